# l2: bridge domains (learning, flooding) and cross-connects
set(VNET_L2_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_L2_DIR}/l2.cc
  ${VNET_L2_DIR}/l2_cli.cc
  ${VNET_L2_DIR}/l2_flood.cc
  ${VNET_L2_DIR}/l2_input.cc
  ${VNET_L2_DIR}/l2_output.cc
)

v2uzur_add_test(l2_test SOURCES ${VNET_L2_DIR}/l2_test.cc)
v2uzur_add_test(l2_worker_test SOURCES ${VNET_L2_DIR}/l2_worker_test.cc LABELS threads)
v2uzur_add_bench(l2_xconnect_bench SOURCES ${VNET_L2_DIR}/l2_xconnect_bench.cc)
