# CLI engine, log, init functions, plug-in loader
target_sources(v2uzurhost PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/cli.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/cli_session.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/cli_builtin.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/clock_cli.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/init.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/log.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/plugin.cc
)

v2uzur_add_test(cli_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cc LABELS threads)
v2uzur_add_test(log_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_test.cc LABELS threads)
v2uzur_add_test(init_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/init_test.cc)

# Test plug-ins, in a folder of their own so the loader test sees only them:
# the good one, one built for another host version, one disabled by default.
set(VLIB_TEST_PLUGIN_DIR ${V2UZUR_TEST_PLUGIN_DIR}/vlib)
foreach(variant vlib_test_plugin vlib_test_plugin_bad_version vlib_test_plugin_off)
  v2uzur_add_plugin(${variant} TEST SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vlib_test_plugin.cc)
  set_target_properties(${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VLIB_TEST_PLUGIN_DIR})
endforeach()
target_compile_definitions(vlib_test_plugin_bad_version PRIVATE V2UZUR_TEST_BAD_VERSION)
target_compile_definitions(vlib_test_plugin_off PRIVATE V2UZUR_TEST_DEFAULT_DISABLED)

v2uzur_add_test(plugin_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_test.cc)
if(TARGET plugin_test)
  add_dependencies(plugin_test vlib_test_plugin vlib_test_plugin_bad_version vlib_test_plugin_off)
  target_compile_definitions(plugin_test PRIVATE VLIB_TEST_PLUGIN_DIR="${VLIB_TEST_PLUGIN_DIR}")
endif()

