# interfaces, ethernet, l2 bridge/xconnect, packet generator, pcap
set(VNET_L2_DIR ${CMAKE_CURRENT_SOURCE_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_L2_DIR}/interface/api_errno.cc
  ${VNET_L2_DIR}/interface/buffer.cc
  ${VNET_L2_DIR}/interface/interface.cc
  ${VNET_L2_DIR}/interface/interface_cli.cc
  ${VNET_L2_DIR}/interface/interface_output.cc
  ${VNET_L2_DIR}/interface/tunnel_output.cc
  ${VNET_L2_DIR}/ethernet/ethernet.cc
  ${VNET_L2_DIR}/ethernet/ethernet_input.cc
  ${VNET_L2_DIR}/l2/l2.cc
  ${VNET_L2_DIR}/l2/l2_cli.cc
  ${VNET_L2_DIR}/l2/l2_flood.cc
  ${VNET_L2_DIR}/l2/l2_input.cc
  ${VNET_L2_DIR}/l2/l2_output.cc
  ${VNET_L2_DIR}/pg/pcap.cc
  ${VNET_L2_DIR}/pg/pg.cc
  ${VNET_L2_DIR}/pg/pg_cli.cc
  ${VNET_L2_DIR}/pg/pg_edit.cc
  ${VNET_L2_DIR}/pg/pg_input.cc
  ${VNET_L2_DIR}/pg/pg_tx.cc
)
target_link_libraries(v2uzurhost PUBLIC pcap)

v2uzur_add_test(interface_test SOURCES ${VNET_L2_DIR}/interface/interface_test.cc)
v2uzur_add_test(interface_mt_test SOURCES ${VNET_L2_DIR}/interface/interface_mt_test.cc LABELS threads)
v2uzur_add_test(ethernet_test SOURCES ${VNET_L2_DIR}/ethernet/ethernet_test.cc)
v2uzur_add_test(l2_test SOURCES ${VNET_L2_DIR}/l2/l2_test.cc)
v2uzur_add_test(pg_test SOURCES ${VNET_L2_DIR}/pg/pg_test.cc)
v2uzur_add_test(pg_capture_test SOURCES ${VNET_L2_DIR}/pg/pg_capture_test.cc LABELS threads)
v2uzur_add_test(l2_worker_test SOURCES ${VNET_L2_DIR}/l2/l2_worker_test.cc LABELS threads)
v2uzur_add_bench(l2_xconnect_bench SOURCES ${VNET_L2_DIR}/l2/l2_xconnect_bench.cc)
v2uzur_add_bench(l2_scaling_bench SOURCES ${VNET_L2_DIR}/l2/l2_scaling_bench.cc)
v2uzur_add_fuzzer(ethernet_input_fuzz SOURCES ${VNET_L2_DIR}/ethernet/ethernet_input_fuzz.cc)
v2uzur_add_fuzzer(pcap_replay_fuzz SOURCES ${VNET_L2_DIR}/pg/pcap_replay_fuzz.cc)
