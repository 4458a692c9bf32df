# Shared helpers for the per-folder CMake lists.

# v2uzur_add_test(NAME SOURCES a.cc b.cc [LIBS x y] [LABELS threads])
# Every test of the executable runs in its own process (gtest discovery), so
# the host's process-wide state never leaks from one test into the next.
function(v2uzur_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(V2UZUR_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE v2uzurhost GTest::gtest GTest::gtest_main
                        ${T_LIBS})
  set(labels unit ${T_LABELS})
  # List-valued properties do not survive gtest_discover_tests' PROPERTIES
  # argument, so they are applied by an include file run after discovery.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 120)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"V2UZUR_BUILD_DIR=${CMAKE_BINARY_DIR};V2UZUR_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# v2uzur_add_bench(NAME SOURCES a.cc [LIBS x])
function(v2uzur_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT V2UZUR_BENCH OR V2UZUR_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE v2uzurhost benchmark::benchmark ${B_LIBS})
endfunction()

# v2uzur_add_fuzzer(NAME SOURCES a.cc [LIBS x]) - built only with V2UZUR_FUZZ.
function(v2uzur_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT V2UZUR_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE v2uzurhost ${F_LIBS})
endfunction()

# v2uzur_add_plugin(NAME SOURCES a.cc [TEST]) - hidden visibility; only the
# registration record is exported. TEST plug-ins go to lib/test-plugins.
function(v2uzur_add_plugin name)
  cmake_parse_arguments(P "TEST" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX ""
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(P_TEST)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${V2UZUR_TEST_PLUGIN_DIR})
  else()
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${V2UZUR_PLUGIN_DIR})
  endif()
  # Host symbols stay undefined here and resolve against the running process.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE V2UZUR_HOST_VERSION="${V2UZUR_HOST_VERSION}")
  target_link_libraries(${name} PRIVATE ${P_LIBS})
endfunction()
