# pg: the packet generator, its capture interfaces and pcap files
set(VNET_PG_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_PG_DIR}/pcap.cc
  ${VNET_PG_DIR}/pg.cc
  ${VNET_PG_DIR}/pg_cli.cc
  ${VNET_PG_DIR}/pg_edit.cc
  ${VNET_PG_DIR}/pg_input.cc
  ${VNET_PG_DIR}/pg_tx.cc
)
target_link_libraries(v2uzurhost PUBLIC pcap)

v2uzur_add_test(pg_test SOURCES ${VNET_PG_DIR}/pg_test.cc)
v2uzur_add_test(pg_capture_test SOURCES ${VNET_PG_DIR}/pg_capture_test.cc LABELS threads)
v2uzur_add_fuzzer(pcap_replay_fuzz SOURCES ${VNET_PG_DIR}/pcap_replay_fuzz.cc)
