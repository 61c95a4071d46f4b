# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Bounds-checked standard containers in test builds.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
if(QOR_FAULT_POINTS)
  add_compile_definitions(QOR_FAULT_POINTS=1)
endif()

if(QOR_SANITIZE)
  string(REPLACE "," ";" qor_sanitizers "${QOR_SANITIZE}")
  foreach(s IN LISTS qor_sanitizers)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("undefined" IN_LIST qor_sanitizers)
    # The dynamic-type check probes memory through a pipe, which the locked-down worker may not
    # open: without it the worker runs under the other checks.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()

# Adds a GoogleTest executable of one or more sources (a folder of suites links as one program:
# linking dominates a clean build) and registers each of its test cases with CTest under its own
# name, so `ctest -R Suite.Case` selects one case. The case list is read when ctest runs; the
# timeout leaves room for a loaded machine.
function(qor_add_gtest name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
