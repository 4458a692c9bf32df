# fib: the IPv4 forwarding tables
target_sources(v2uzurhost PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fib.cc)
