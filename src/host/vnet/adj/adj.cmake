# adj: adjacencies (next hops with their link rewrites)
target_sources(v2uzurhost PRIVATE ${CMAKE_CURRENT_LIST_DIR}/adj.cc)
