# tunnel: tunnel types and tunnel-output
target_sources(v2uzurhost PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tunnel.cc
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_output.cc
)
