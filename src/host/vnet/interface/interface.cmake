# interfaces: device and hardware classes, software interfaces, counters,
# interface-output
set(VNET_INTERFACE_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(v2uzurhost PRIVATE
  ${VNET_INTERFACE_DIR}/interface.cc
  ${VNET_INTERFACE_DIR}/interface_cli.cc
  ${VNET_INTERFACE_DIR}/interface_output.cc
  ${VNET_INTERFACE_DIR}/interface_stats.cc
)

v2uzur_add_test(interface_test SOURCES ${VNET_INTERFACE_DIR}/interface_test.cc)
v2uzur_add_test(interface_mt_test SOURCES ${VNET_INTERFACE_DIR}/interface_mt_test.cc LABELS threads)
