# The bench package: `cmake --build BUILD --target package` makes
# pelmo_<version>_<arch>.deb. It holds the installation layout under
# /opt/pelmo and, in the "bench" component that `cmake --install` leaves
# out, what a bench needs from the system: the udev rule, the pelmo group,
# the desktop entry and icon, man pages, bash completion, the commands
# in /usr/bin and /usr/sbin (pelmo-install-keys, pelmo-sim-keys) and the
# settings files' defaults. What the tool writes lives in folders of
# /opt/pelmo that the package's postinst hands to the pelmo group; nothing
# else there is writable. The settings files are not the package's files:
# postinst makes them from the defaults when missing and adds new keys to
# them, so an upgrade or a reinstall never loses an edit; purge removes them.
set(PELMO_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(PELMO_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PELMO_PACKAGE_STAGE})

# Man pages and changelog, compressed as Debian wants them.
set(PELMO_MAN_PAGES pelmo.1 pelmo-cli.1 pelmo-sim-keys.1 pelmo-install-keys.8)
foreach(page ${PELMO_MAN_PAGES})
  set(PELMO_VERSION ${PROJECT_VERSION})
  configure_file(${PELMO_PACKAGING}/${page} ${PELMO_PACKAGE_STAGE}/${page} @ONLY)
endforeach()
string(TIMESTAMP PELMO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PELMO_PACKAGE_STAGE}/changelog
  "pelmo (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Bench package of Pelmo ${PROJECT_VERSION}.\n\n"
  " -- Pelmo developers <pelmo@example.com>  ${PELMO_CHANGELOG_DATE}\n")
set(PELMO_COMPRESSED)
foreach(name ${PELMO_MAN_PAGES} changelog)
  add_custom_command(OUTPUT ${PELMO_PACKAGE_STAGE}/${name}.gz
    COMMAND gzip -9nf -k ${PELMO_PACKAGE_STAGE}/${name}
    DEPENDS ${PELMO_PACKAGE_STAGE}/${name} VERBATIM)
  list(APPEND PELMO_COMPRESSED ${PELMO_PACKAGE_STAGE}/${name}.gz)
endforeach()

set(PELMO_BENCH_FILES ${PELMO_COMPRESSED})
if(TARGET pelmo_gui)
  # The icon is the tool's own artwork, drawn by the GUI's picture code.
  add_executable(pelmo-render-icon ${PELMO_PACKAGING}/render_icon.cpp)
  target_link_libraries(pelmo-render-icon PRIVATE pelmo_gui pelmo_flags)
  add_custom_command(OUTPUT ${PELMO_PACKAGE_STAGE}/pelmo.png
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:pelmo-render-icon> 256 ${PELMO_PACKAGE_STAGE}/pelmo.png
    DEPENDS pelmo-render-icon VERBATIM)
  list(APPEND PELMO_BENCH_FILES ${PELMO_PACKAGE_STAGE}/pelmo.png)
  install(FILES ${PELMO_PACKAGE_STAGE}/pelmo.png
          DESTINATION /usr/share/icons/hicolor/256x256/apps COMPONENT bench EXCLUDE_FROM_ALL)
  install(FILES ${PELMO_PACKAGING}/pelmo.desktop
          DESTINATION /usr/share/applications COMPONENT bench EXCLUDE_FROM_ALL)
endif()
add_custom_target(pelmo_bench_files ALL DEPENDS ${PELMO_BENCH_FILES})

install(FILES ${PELMO_PACKAGING}/70-pelmo.rules
        DESTINATION /usr/lib/udev/rules.d COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGING}/pelmo.sysusers RENAME pelmo.conf
        DESTINATION /usr/lib/sysusers.d COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGE_STAGE}/pelmo.1.gz ${PELMO_PACKAGE_STAGE}/pelmo-cli.1.gz
              ${PELMO_PACKAGE_STAGE}/pelmo-sim-keys.1.gz
        DESTINATION /usr/share/man/man1 COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGE_STAGE}/pelmo-install-keys.8.gz
        DESTINATION /usr/share/man/man8 COMPONENT bench EXCLUDE_FROM_ALL)
# Setting up a bench's keys: the maker's set, or a simulated one.
install(PROGRAMS ${PELMO_PACKAGING}/pelmo-install-keys
        DESTINATION /usr/sbin COMPONENT bench EXCLUDE_FROM_ALL)
install(PROGRAMS ${PELMO_PACKAGING}/pelmo-sim-keys
        DESTINATION /usr/bin COMPONENT bench EXCLUDE_FROM_ALL)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-sim-pki.sh ${CMAKE_SOURCE_DIR}/scripts/make-fota-keys.sh
        DESTINATION /usr/lib/pelmo COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGING}/merge-settings.awk
        DESTINATION /usr/lib/pelmo COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/install/pelmo.ini ${CMAKE_SOURCE_DIR}/install/pelmo-install.ini
        DESTINATION /usr/share/pelmo/defaults COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGING}/pelmo-cli.bash-completion RENAME pelmo-cli
        DESTINATION /usr/share/bash-completion/completions COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGING}/copyright ${PELMO_PACKAGE_STAGE}/changelog.gz
        DESTINATION /usr/share/doc/pelmo COMPONENT bench EXCLUDE_FROM_ALL)
install(FILES ${PELMO_PACKAGING}/lintian-overrides RENAME pelmo
        DESTINATION /usr/share/lintian/overrides COMPONENT bench EXCLUDE_FROM_ALL)
# The state folders, and links in the tool folder (which stays read-only)
# to the settings files postinst makes: the front ends' in settings/, where
# they write the user name back, the installation's in /etc/pelmo.
install(CODE [[
  set(opt "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  foreach(d settings logs output outbox state bin/downloaded)
    file(MAKE_DIRECTORY "${opt}/${d}")
  endforeach()
  foreach(ini pelmo.ini pelmo-cli.ini)
    file(REMOVE "${opt}/tool/${ini}")
    file(CREATE_LINK "../settings/${ini}" "${opt}/tool/${ini}" SYMBOLIC)
  endforeach()
  file(REMOVE "${opt}/tool/pelmo-install.ini")
  file(CREATE_LINK "/etc/pelmo/pelmo-install.ini" "${opt}/tool/pelmo-install.ini" SYMBOLIC)
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/usr/bin")
  foreach(program pelmo pelmo-cli)
    if(EXISTS "${opt}/tool/${program}")
      file(CREATE_LINK "/opt/pelmo/tool/${program}" "$ENV{DESTDIR}/usr/bin/${program}" SYMBOLIC)
    endif()
  endforeach()
]] COMPONENT bench EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelmo developers")
set(CPACK_PACKAGE_CONTACT "Pelmo developers <pelmo@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade tool for Ostrel handsets")
# The synopsis is the summary; CPack indents these lines of the body.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Pelmo upgrades the firmware of up to eight Ostrel handsets at once over\n"
  "USB: a desktop application (pelmo) and a command-line front end\n"
  "(pelmo-cli) for scripts. The package installs the tool under /opt/pelmo,\n"
  "a udev rule giving the seated user and the pelmo group access to the\n"
  "handsets' ports and keeping ModemManager away from them, a desktop\n"
  "entry, man pages and bash completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/pelmo)
# Installed with DESTDIR, so that the bench component's absolute paths land
# in the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/pelmo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PELMO_PACKAGING}/preinst ${PELMO_PACKAGING}/postinst
    ${PELMO_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
# The layout as `cmake --install` makes it, then the bench component.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};Pelmo;ALL;/"
  "${CMAKE_BINARY_DIR};Pelmo;bench;/")
include(CPack)
