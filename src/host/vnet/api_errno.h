// Result codes of the vnet operations (0: success). Values follow the
// framework's binary API so that management clients read them unchanged.
#pragma once

#include "host/infra/format.h"
#include "host/infra/types.h"

// Holds each result code once, as a row of name, value and text, and lets the including code
// decide what a row becomes. A user defines the macro _ with three parameters, expands the list
// and undefines _ again. The enum below takes name and value from a row, while
// format_vnet_api_errno takes value and text, so a new row reaches both without further edits.
// Values must stay distinct, because the formatter turns each into a case label and a duplicate
// would not compile. Rows need a trailing backslash except the last.
#define foreach_vnet_api_error                                                     \
  _(UNSPECIFIED, -1, "Unspecified Error")                                          \
  _(INVALID_SW_IF_INDEX, -2, "Invalid sw_if_index")                                \
  _(NO_SUCH_FIB, -3, "No such FIB / VRF")                                          \
  _(NO_SUCH_INNER_FIB, -4, "No such inner FIB / VRF")                              \
  _(NO_SUCH_LABEL, -5, "No such label")                                            \
  _(NO_SUCH_ENTRY, -6, "No such entry")                                            \
  _(INVALID_VALUE, -7, "Invalid value")                                            \
  _(INVALID_VALUE_2, -8, "Invalid value #2")                                       \
  _(UNIMPLEMENTED, -9, "Unimplemented")                                            \
  _(INVALID_SW_IF_INDEX_2, -10, "Invalid sw_if_index #2")                          \
  _(SYSCALL_ERROR_1, -11, "System call error #1")                                  \
  _(SYSCALL_ERROR_2, -12, "System call error #2")                                  \
  _(SYSCALL_ERROR_3, -13, "System call error #3")                                  \
  _(FEATURE_DISABLED, -30, "Feature disabled by configuration")                    \
  _(INVALID_REGISTRATION, -31, "Invalid registration")                             \
  _(NEXT_HOP_NOT_IN_FIB, -50, "Next hop not in FIB")                               \
  _(UNKNOWN_DESTINATION, -51, "Unknown destination")                               \
  _(NO_PATHS_IN_ROUTE, -52, "No paths specified in route")                         \
  _(NEXT_HOP_NOT_FOUND_MP, -53, "Next hop not found (multipath)")                  \
  _(NO_MATCHING_INTERFACE, -54, "No matching interface for probe")                 \
  _(INVALID_VLAN, -55, "Invalid VLAN")                                             \
  _(VLAN_ALREADY_EXISTS, -56, "VLAN subif already exists")                         \
  _(INVALID_SRC_ADDRESS, -57, "Invalid src address")                               \
  _(INVALID_DST_ADDRESS, -58, "Invalid dst address")                               \
  _(ADDRESS_LENGTH_MISMATCH, -59, "Address length mismatch")                       \
  _(ADDRESS_NOT_FOUND_FOR_INTERFACE, -60, "Address not found for interface")       \
  _(ADDRESS_NOT_DELETABLE, -61, "Address not deletable")                           \
  _(IP6_NOT_ENABLED, -62, "ip6 not enabled")                                       \
  _(NO_SUCH_NODE, -63, "No such graph node")                                       \
  _(NO_SUCH_NODE2, -64, "No such graph node #2")                                   \
  _(NO_SUCH_TABLE, -65, "No such table")                                           \
  _(NO_SUCH_TABLE2, -66, "No such table #2")                                       \
  _(NO_SUCH_TABLE3, -67, "No such table #3")                                       \
  _(SUBIF_ALREADY_EXISTS, -68, "Subinterface already exists")                      \
  _(SUBIF_CREATE_FAILED, -69, "Subinterface creation failed")                      \
  _(INVALID_MEMORY_SIZE, -70, "Invalid memory size requested")                     \
  _(INVALID_INTERFACE, -71, "Invalid interface")                                   \
  _(INVALID_VLAN_TAG_COUNT, -72, "Invalid number of tags for requested operation") \
  _(INVALID_ARGUMENT, -73, "Invalid argument")                                     \
  _(UNEXPECTED_INTF_STATE, -74, "Unexpected interface state")                      \
  _(TUNNEL_EXIST, -75, "Tunnel already exists")                                    \
  _(INVALID_DECAP_NEXT, -76, "Invalid decap-next")                                 \
  _(RESPONSE_NOT_READY, -77, "Response not ready")                                 \
  _(NOT_CONNECTED, -78, "Not connected to the data plane")                         \
  _(IF_ALREADY_EXISTS, -79, "Interface already exists")                            \
  _(VALUE_EXIST, -81, "Value already exists")                                      \
  _(SAME_SRC_DST, -82, "Source and destination are the same")                      \
  _(CANNOT_CREATE_PCAP_FILE, -93, "Cannot create pcap file")                       \
  _(INVALID_ADDRESS_FAMILY, -97, "Invalid address family")                         \
  _(ADDRESS_IN_USE, -105, "Address in use")                                        \
  _(ADDRESS_NOT_IN_USE, -106, "Address not in use")                                \
  _(QUEUE_FULL, -107, "Queue full")                                                \
  _(BD_NOT_MODIFIABLE, -119, "Bridge domain 0 can't be deleted/modified")          \
  _(BD_ID_EXCEED_MAX, -120, "Bridge domain ID exceeds 16M limit")                  \
  _(BD_IN_USE, -121, "Bridge domain has member interfaces")                        \
  _(INSTANCE_IN_USE, -147, "Instance in use")                                      \
  _(INVALID_SESSION_ID, -148, "Session ID out of range")

// Success has no enumerator: it is plain 0, and all the codes are negative, so a caller can test
// for failure with rv != 0 or rv < 0. The fixed 32-bit underlying type lets a code be passed
// through variable arguments as an int, which is how the formatter reads it. The numbering has
// gaps, for instance between -13 and -30, so the codes cannot serve as indices into a dense array,
// and a received value need not match an enumerator.
enum vnet_api_error_t : i32 {
// Pastes the row's name onto the prefix: the row NO_SUCH_FIB, -3 becomes
// VNET_API_ERROR_NO_SUCH_FIB = (-3). The text is dropped here. The undefine afterwards matters
// because a leftover one-character macro would clash with the next user of the list, who defines _
// with another body.
#define _(a, b, c) VNET_API_ERROR_##a = (b),
  foreach_vnet_api_error
#undef _
};

// (int rv): the code's text, "Unknown error N" for a code not in the table.
format_function_t format_vnet_api_errno;
