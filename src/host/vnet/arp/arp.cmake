# arp: the neighbour table, arp-input and ip4-arp (requests for next hops)
target_sources(v2uzurhost PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/arp.cc
  ${CMAKE_CURRENT_LIST_DIR}/arp_input.cc
  ${CMAKE_CURRENT_LIST_DIR}/ip4_arp.cc
)
