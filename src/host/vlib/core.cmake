# buffers, nodes, dispatch, threads, frame queues, processes, trace storage
target_sources(v2uzurhost PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/buffer.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/dispatch.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/error_drop.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/error_punt.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/errors.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/frame_queue.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/host.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/node.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/process.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/stats.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/trace.cc
)

v2uzur_add_test(node_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/node_test.cc)
v2uzur_add_test(buffer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/buffer_test.cc)
v2uzur_add_test(clone_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clone_test.cc)
v2uzur_add_test(barrier_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/barrier_test.cc LABELS threads)
v2uzur_add_test(frame_queue_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_queue_test.cc LABELS threads)
v2uzur_add_test(process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cc LABELS threads)
v2uzur_add_test(stats_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stats_test.cc)
v2uzur_add_test(trace_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/trace_test.cc LABELS threads)

v2uzur_add_bench(dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cc)
