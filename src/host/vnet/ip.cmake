# ipv4 input/lookup/local/rewrite/frag, arp, fib, adjacencies, checksums, tunnel types
set(V2UZUR_IP_SOURCES
  adj.cc
  arp.cc
  arp_input.cc
  fib.cc
  ip4.cc
  ip4_arp.cc
  ip4_frag.cc
  ip4_icmp_input.cc
  ip4_input.cc
  ip4_local.cc
  ip4_local_reassembly.cc
  ip4_lookup.cc
  ip4_packet.cc
  ip4_reass.cc
  ip4_reassembly_expire.cc
  ip4_rewrite.cc
  tunnel.cc
)
foreach(src ${V2UZUR_IP_SOURCES})
  target_sources(v2uzurhost PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${src})
endforeach()

v2uzur_add_test(ip4_packet_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_packet_test.cc)
v2uzur_add_test(ip4_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_test.cc)
v2uzur_add_test(ip4_reass_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_reass_test.cc)
v2uzur_add_test(ip4_mt_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_mt_test.cc LABELS threads)
v2uzur_add_fuzzer(ip4_input_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_input_fuzz.cc)
v2uzur_add_fuzzer(ip4_reass_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_reass_fuzz.cc)
v2uzur_add_bench(ip4_reass_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ip4_reass_bench.cc)
