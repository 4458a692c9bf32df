# Linux packet I/O: AF_PACKET host interfaces, TAP interfaces, DPDK ports,
# rx placement.
set(V2UZUR_DEVICES_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${V2UZUR_DEVICES_DIR}/af_packet.cc
  ${V2UZUR_DEVICES_DIR}/af_packet_cli.cc
  ${V2UZUR_DEVICES_DIR}/af_packet_input.cc
  ${V2UZUR_DEVICES_DIR}/af_packet_offload.cc
  ${V2UZUR_DEVICES_DIR}/dpdk_config.cc
  ${V2UZUR_DEVICES_DIR}/rx_queue.cc
  ${V2UZUR_DEVICES_DIR}/tap.cc
  ${V2UZUR_DEVICES_DIR}/tap_input.cc
)

# DPDK from Debian (libdpdk-dev and the librte-net-* drivers; scripts/deps.sh).
find_package(PkgConfig REQUIRED)
pkg_check_modules(DPDK IMPORTED_TARGET libdpdk)
if(NOT DPDK_FOUND)
  message(FATAL_ERROR
    "DPDK not found (pkg-config libdpdk): install Debian's libdpdk-dev, librte-net-null23, "
    "librte-net-ring23, librte-net-af-packet23 and librte-net-af-xdp23, e.g. with "
    "`source scripts/deps.sh && install_deps`")
endif()
# Its headers are system headers (they do not build warning-free as C++20),
# and want their own configuration header and instruction set.
function(v2uzur_use_dpdk target)
  target_include_directories(${target} SYSTEM PRIVATE ${DPDK_INCLUDE_DIRS})
  target_compile_options(${target} PRIVATE ${DPDK_CFLAGS_OTHER})
  target_link_libraries(${target} PRIVATE ${DPDK_LINK_LIBRARIES} ${ARGN})
endfunction()
set(V2UZUR_DPDK_SOURCES
  ${V2UZUR_DEVICES_DIR}/dpdk.cc
  ${V2UZUR_DEVICES_DIR}/dpdk_cli.cc
  ${V2UZUR_DEVICES_DIR}/dpdk_input.cc
)
target_sources(v2uzurhost PRIVATE ${V2UZUR_DPDK_SOURCES})
set_source_files_properties(${V2UZUR_DPDK_SOURCES} TARGET_DIRECTORY v2uzurhost PROPERTIES COMPILE_OPTIONS "${DPDK_CFLAGS_OTHER}")
target_include_directories(v2uzurhost SYSTEM PRIVATE ${DPDK_INCLUDE_DIRS})
target_link_libraries(v2uzurhost PRIVATE ${DPDK_LINK_LIBRARIES})

v2uzur_add_test(rx_queue_test SOURCES ${V2UZUR_DEVICES_DIR}/rx_queue_test.cc LABELS threads)
# Real traffic through the daemon in network namespaces (skipped without
# root); the daemon runs workers, hence the label.
v2uzur_add_test(af_packet_test SOURCES ${V2UZUR_DEVICES_DIR}/af_packet_test.cc LABELS threads)
v2uzur_add_test(af_packet_offload_test SOURCES ${V2UZUR_DEVICES_DIR}/af_packet_offload_test.cc)
v2uzur_add_fuzzer(af_packet_offload_fuzz SOURCES ${V2UZUR_DEVICES_DIR}/af_packet_offload_fuzz.cc)
v2uzur_add_test(tap_test SOURCES ${V2UZUR_DEVICES_DIR}/tap_test.cc LABELS threads)
# DPDK ports in-process (net_ring, net_null: no kernel needed) and through
# the daemon on veth pairs (net_af_xdp, net_af_packet).
v2uzur_add_test(dpdk_test SOURCES ${V2UZUR_DEVICES_DIR}/dpdk_test.cc LIBS v2uzurd_config
  LABELS threads)
if(TARGET dpdk_test)
  v2uzur_use_dpdk(dpdk_test -l:librte_net_ring.so.23)
endif()
# The daemon and client are defined later in the tree.
foreach(t af_packet_test tap_test dpdk_test)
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
v2uzur_add_bench(dpdk_bench SOURCES ${V2UZUR_DEVICES_DIR}/dpdk_bench.cc)
if(TARGET dpdk_bench)
  v2uzur_use_dpdk(dpdk_bench)
endif()
