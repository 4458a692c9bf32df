# ip4: input, lookup, local delivery with reassembly, rewrite,
# fragmentation, ICMP, checksums
set(VNET_IP4_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_IP4_DIR}/ip4.cc
  ${VNET_IP4_DIR}/ip4_frag.cc
  ${VNET_IP4_DIR}/ip4_icmp_input.cc
  ${VNET_IP4_DIR}/ip4_input.cc
  ${VNET_IP4_DIR}/ip4_local.cc
  ${VNET_IP4_DIR}/ip4_local_reassembly.cc
  ${VNET_IP4_DIR}/ip4_lookup.cc
  ${VNET_IP4_DIR}/ip4_packet.cc
  ${VNET_IP4_DIR}/ip4_reass.cc
  ${VNET_IP4_DIR}/ip4_reassembly_expire.cc
  ${VNET_IP4_DIR}/ip4_rewrite.cc
)

v2uzur_add_test(ip4_packet_test SOURCES ${VNET_IP4_DIR}/ip4_packet_test.cc)
v2uzur_add_test(ip4_test SOURCES ${VNET_IP4_DIR}/ip4_test.cc)
v2uzur_add_test(ip4_reass_test SOURCES ${VNET_IP4_DIR}/ip4_reass_test.cc)
v2uzur_add_test(ip4_mt_test SOURCES ${VNET_IP4_DIR}/ip4_mt_test.cc LABELS threads)
v2uzur_add_fuzzer(ip4_input_fuzz SOURCES ${VNET_IP4_DIR}/ip4_input_fuzz.cc)
v2uzur_add_fuzzer(ip4_reass_fuzz SOURCES ${VNET_IP4_DIR}/ip4_reass_fuzz.cc)
v2uzur_add_bench(ip4_reass_bench SOURCES ${VNET_IP4_DIR}/ip4_reass_bench.cc)
