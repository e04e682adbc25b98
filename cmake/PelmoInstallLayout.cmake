# The installation layout: <root>/tool/ holds the executables, the settings
# files with their defaults, the DA files and the manual; <root>/bin/ the
# local package folders; <root>/output/ the NCK files. Key files and the
# authentication file belong to one installation and are put in place by
# pelmo-install-keys (packaging/), from the maker's set or pelmo-sim-keys'.
set(PELMO_INSTALL_SRC ${CMAKE_SOURCE_DIR}/install)

# pelmo-cli is a front end of the same tool: its settings file follows the
# executable-name rule too, with the same defaults.
install(FILES ${PELMO_INSTALL_SRC}/pelmo.ini DESTINATION tool)
install(FILES ${PELMO_INSTALL_SRC}/pelmo.ini DESTINATION tool RENAME pelmo-cli.ini)
install(FILES ${PELMO_INSTALL_SRC}/pelmo-install.ini DESTINATION tool)
install(FILES ${CMAKE_SOURCE_DIR}/docs/manual.html ${CMAKE_SOURCE_DIR}/docs/manual.css
        DESTINATION tool/docs OPTIONAL)
install(DIRECTORY DESTINATION tool/keys DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION bin/configuration)
install(DIRECTORY DESTINATION bin/data)
install(DIRECTORY DESTINATION bin/downloaded)
install(DIRECTORY DESTINATION output)

# The two DA files, made by the flash library's own writer.
if(TARGET pelmo-pack)
  install(CODE "
    foreach(da QRN_AllInOne_DA.bin 6589_MTK_AllInOne_DA.bin)
      set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/tool/\${da}\")
      if(NOT EXISTS \"\${target}\")
        execute_process(COMMAND \"$<TARGET_FILE:pelmo-pack>\" da \"\${target}\" \"${PROJECT_VERSION}\"
                        RESULT_VARIABLE rc OUTPUT_QUIET)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"pelmo-pack da \${target} failed: \${rc}\")
        endif()
        message(STATUS \"Generated: \${target}\")
      endif()
    endforeach()
  ")
endif()
