// GRE protocol registration and the text of a GRE header: the receive
// node's input protocols, formatters and packet-generator parser.
#pragma once

#include "host/infra/format.h"
#include "plugins/v2uzur/v2uzur.h"

clib_error_t *gre_input_init(vlib_main_t *vm);
void gre_register_input_protocol(vlib_main_t *vm, gre_protocol_t protocol, u32 node_index,
                                 gre_tunnel_type_t tunnel_type);
format_function_t format_gre_protocol;            // (u32 protocol, host order)
format_function_t format_gre_header_with_length;  // (gre_header_t *h, u32 max_header_bytes)
format_function_t format_gre_header;              // (gre_header_t *h)
unformat_function_t unformat_pg_gre_header;       // (pg_stream_t *s)
