# Linux packet I/O: AF_PACKET host interfaces, TAP interfaces, rx placement.
set(V2UZUR_DEVICES_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${V2UZUR_DEVICES_DIR}/af_packet.cc
  ${V2UZUR_DEVICES_DIR}/af_packet_cli.cc
  ${V2UZUR_DEVICES_DIR}/af_packet_input.cc
  ${V2UZUR_DEVICES_DIR}/rx_queue.cc
  ${V2UZUR_DEVICES_DIR}/tap.cc
  ${V2UZUR_DEVICES_DIR}/tap_input.cc
)

v2uzur_add_test(rx_queue_test SOURCES ${V2UZUR_DEVICES_DIR}/rx_queue_test.cc LABELS threads)
# Real traffic through the daemon in network namespaces (skipped without
# root); the daemon runs workers, hence the label.
v2uzur_add_test(af_packet_test SOURCES ${V2UZUR_DEVICES_DIR}/af_packet_test.cc LABELS threads)
v2uzur_add_test(tap_test SOURCES ${V2UZUR_DEVICES_DIR}/tap_test.cc LABELS threads)
# The daemon and client are defined later in the tree.
foreach(t af_packet_test tap_test)
  if(TARGET ${t})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/daemon/CMakeLists.txt)
      add_dependencies(${t} v2uzurd)
    endif()
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/ctl/CMakeLists.txt)
      add_dependencies(${t} v2uzurctl)
    endif()
  endif()
endforeach()
v2uzur_add_bench(af_packet_bench SOURCES ${V2UZUR_DEVICES_DIR}/af_packet_bench.cc)
