// ip4-input: header checks of received IPv4 packets (version, header length,
// checksum, total length against the bytes held, TTL); the valid ones, cut
// to their total length, go to ip4-lookup.
#include "host/vlib/trace.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_priv.h"

// Runs each buffer of a frame through ip4_input_check, whose result code decides the next index. A
// failure leaves its reason in b->error and selects the drop entry; a pass fills in the metadata
// that ip4-lookup reads. The enumerators index next_nodes in the registration below, so both must
// keep the same order.
enum ip4_input_next_t : u16 {
  IP4_INPUT_NEXT_DROP,
  IP4_INPUT_NEXT_LOOKUP,
  IP4_INPUT_N_NEXT,
};

static const char *const ip4_input_error_strings[] = {
#define _(f, s) s,
    foreach_ip4_input_error
#undef _
};

// Returns the first failure found, so the order matters: each test makes the reads after it valid.
// The buffer is altered only once all tests have passed.
static ip4_input_error_t ip4_input_check(vlib_main_t *vm, vlib_buffer_t *b) {
  u32 rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  if (PREDICT_FALSE(!ip4_interface_is_enabled(rx))) return IP4_INPUT_ERROR_NOT_ENABLED;
  if (PREDICT_FALSE(b->current_length < sizeof(ip4_header_t))) return IP4_INPUT_ERROR_TOO_SHORT;
  ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
  if (PREDICT_FALSE(ip4_header_version(ip) != 4)) return IP4_INPUT_ERROR_BAD_VERSION;
  u32 header_bytes = ip4_header_bytes(ip);
  // The header length field counts 4-byte words, so a value of 4 gives 16 bytes and fails, while 5
  // gives the minimum of 20.
  if (PREDICT_FALSE(header_bytes < sizeof(ip4_header_t))) return IP4_INPUT_ERROR_BAD_HEADER_LENGTH;
  // The checksum covers options too, so the whole header must lie in the first segment before it
  // is summed.
  if (PREDICT_FALSE(header_bytes > b->current_length)) return IP4_INPUT_ERROR_HEADER_TRUNCATED;
  if (PREDICT_FALSE(!ip4_header_checksum_is_valid(ip))) return IP4_INPUT_ERROR_BAD_CHECKSUM;
  u32 total = clib_net_to_host_u16(ip->length);
  if (PREDICT_FALSE(total < header_bytes)) return IP4_INPUT_ERROR_BAD_LENGTH;
  // The payload may span segments, hence the chain's length here and not current_length.
  if (PREDICT_FALSE(total > vlib_buffer_length_in_chain(vm, b)))
    return IP4_INPUT_ERROR_LENGTH_BEYOND_BUFFER;
  if (PREDICT_FALSE(ip->ttl == 0)) return IP4_INPUT_ERROR_TIME_EXPIRED;
  // Link padding after the packet is not part of it.
  ip4_buffer_chain_trim(vm, b, total);
  return IP4_INPUT_ERROR_NONE;
}

static uword ip4_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  return vlib_node_foreach_buffer<VLIB_NODE_PREFETCH_LOAD>(
      vm, node, frame,
      [&](vlib_buffer_t *b) -> u16 {
        ip4_input_error_t e = ip4_input_check(vm, b);
        if (PREDICT_FALSE(e != IP4_INPUT_ERROR_NONE)) {
          b->error = vlib_node_error(node, e);
          return IP4_INPUT_NEXT_DROP;
        }
        vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;  // look up in the receive interface's table
        // Records where the header starts, so it can still be found after current_data moves.
        vnet_buffer(b)->l3_hdr_offset = b->current_data;
        b->flags |= VNET_BUFFER_F_L3_HDR_OFFSET_VALID | VNET_BUFFER_F_IS_IP4;
        return IP4_INPUT_NEXT_LOOKUP;
      },
      [&](vlib_buffer_t *b, u16 next) { ip4_add_trace(vm, node, b, ~0u, ~0u, next); });
}

VLIB_REGISTER_NODE(ip4_input_node) = {
    .function = ip4_input_node_fn,
    .name = "ip4-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_ip4_header,
    .format_trace = format_ip4_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = IP4_INPUT_N_ERROR,
    .error_strings = ip4_input_error_strings,
    .n_next_nodes = IP4_INPUT_N_NEXT,
    .next_nodes = {"error-drop", "ip4-lookup"},
};
