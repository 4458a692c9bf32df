# ethernet: MAC addresses, ethernet interfaces, ethernet-input
set(VNET_ETHERNET_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_ETHERNET_DIR}/ethernet.cc
  ${VNET_ETHERNET_DIR}/ethernet_input.cc
)

v2uzur_add_test(ethernet_test SOURCES ${VNET_ETHERNET_DIR}/ethernet_test.cc)
v2uzur_add_fuzzer(ethernet_input_fuzz SOURCES ${VNET_ETHERNET_DIR}/ethernet_input_fuzz.cc)
