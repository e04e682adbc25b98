# Warning and sanitizer flags shared by every target of the project.
add_library(pelmo_flags INTERFACE)
target_compile_options(pelmo_flags INTERFACE -Wall -Wextra)
if(PELMO_WERROR)
  target_compile_options(pelmo_flags INTERFACE -Werror)
  # GCC 12's optimiser sees an overlapping memcpy in libstdc++'s own
  # `"text" + std::string` (GCC bug 105651): in optimised builds still
  # shown, never fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(pelmo_flags INTERFACE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-error=restrict>)
  endif()
endif()

if(PELMO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PELMO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELMO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# pelmo_add_test(NAME SOURCES ... LIBS ... [THREADS] [LABELS ...])
# THREADS marks a test binary that runs threads (the integration tests among
# them); the ThreadSanitizer build holds only those, and they carry the label
# "threads" that scripts/test.sh --stress selects.
function(pelmo_add_test name)
  cmake_parse_arguments(T "THREADS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(PELMO_SANITIZE STREQUAL "thread" AND NOT T_THREADS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pelmo_flags)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # An empty LABELS value would swallow the next property name.
  set(props ENVIRONMENT "PELMO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_THREADS)
    list(APPEND T_LABELS threads)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Every parameterised suite names its cases; NO_PRETTY_VALUES keeps the
  # printed parameter (raw bytes, pointers) out of the ctest name.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()
