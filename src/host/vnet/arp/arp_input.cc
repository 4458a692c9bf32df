// arp-input: ARP received on L3 interfaces (current data at the ARP header).
// Requests for one of the receive interface's addresses are answered in
// place; the sender of such a request and of a reply to us is learned
// (through the main thread, see arp.h) when it lies on a connected subnet;
// gratuitous ARP refreshes known neighbours only.
#include "host/vlib/trace.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"

// Answers ARP requests in the buffer they arrived in and feeds sender bindings to the neighbour
// table's learn queue. The node function walks a frame and calls arp_input_one for each packet,
// which checks the header, decides what may be learned and picks a next slot; arp_make_reply then
// turns an accepted request around. Whatever is not a reply goes to the drop slot with an error as
// its reason. Nothing here changes the neighbour table directly, since this code runs on packet
// threads.
enum arp_input_next_t : u16 {
  ARP_INPUT_NEXT_DROP,
  ARP_INPUT_NEXT_INTERFACE_OUTPUT,
  ARP_INPUT_N_NEXT,
};

static const char *const arp_input_error_strings[] = {
#define _(f, s) s,
    foreach_arp_input_error
#undef _
};

// Sized for exactly one ARP header, so n_bytes below 28 tells the formatter that the header was
// cut short.
struct arp_input_trace_t {
  u8 packet_data[28];
  u16 n_bytes;
};

static std::string format_arp_input_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const arp_input_trace_t *t = va_arg(*args, const arp_input_trace_t *);
  if (t->n_bytes < sizeof(ethernet_arp_header_t)) {
    s += "arp header truncated";
    return s;
  }
  return format(std::move(s), "%U", format_ethernet_arp_header, t->packet_data, (u32)t->n_bytes);
}

// Rewrites a request for `ours` into the reply, with its Ethernet header.
static bool arp_make_reply(vlib_main_t *vm, vlib_buffer_t *b, const u8 *our_mac) {
  // Tested before anything is written, so a false return leaves the request unchanged. The 14 byte
  // Ethernet header goes in front of the ARP header and may reach into the pre-data area, where
  // current_data is negative.
  if (b->current_data - (i32)sizeof(ethernet_header_t) < -(i32)VLIB_BUFFER_PRE_DATA_SIZE)
    return false;
  ethernet_arp_header_t *arp = (ethernet_arp_header_t *)vlib_buffer_get_current(b);
  // Both values are copied out first because the swap below overwrites the two slots they come
  // from; the asker's MAC is needed again for the Ethernet destination.
  ethernet_arp_ip4_over_ethernet_address_t asker = arp->ip4_over_ethernet[0];
  ip4_address_t ours = arp->ip4_over_ethernet[1].ip4;
  arp->opcode = clib_host_to_net_u16(ETHERNET_ARP_OPCODE_reply);
  arp->ip4_over_ethernet[1] = asker;
  memcpy(arp->ip4_over_ethernet[0].mac, our_mac, 6);
  arp->ip4_over_ethernet[0].ip4 = ours;

  // Only the ARP header goes back, padded to the Ethernet minimum when room allows.
  if (b->flags & VLIB_BUFFER_NEXT_PRESENT) {
    // The reply fits in the first buffer, so the rest of the chain is released, and the flags and
    // length that described it are cleared with it.
    vlib_buffer_free(vm, &b->next_buffer, 1);
    b->flags &= ~(VLIB_BUFFER_NEXT_PRESENT | VLIB_BUFFER_TOTAL_LENGTH_VALID);
    b->total_length_not_including_first_buffer = 0;
  }
  // 60 - 14 leaves 46 bytes for the payload. A 28 byte request gets 18 zero bytes after it, so
  // stale buffer contents are not sent as padding.
  u32 padded = 60 - sizeof(ethernet_header_t);
  if (b->current_data + (i32)padded <= (i32)vlib_buffer_get_default_data_size(vm)) {
    if (b->current_length < padded)
      memset((u8 *)arp + b->current_length, 0, padded - b->current_length);
    b->current_length = (u16)padded;
  } else {
    b->current_length = sizeof(ethernet_arp_header_t);
  }

  // The negative advance moves the start back over the Ethernet header and adds 14 to the length,
  // giving 60 bytes when padded and 42 when not. The L2 offset is taken after this step for that
  // reason.
  vlib_buffer_advance(b, -(word)sizeof(ethernet_header_t));
  ethernet_header_t *eh = (ethernet_header_t *)vlib_buffer_get_current(b);
  memcpy(eh->dst_address, asker.mac, 6);
  memcpy(eh->src_address, our_mac, 6);
  eh->type = clib_host_to_net_u16(ETHERNET_TYPE_ARP);
  vnet_buffer(b)->l2_hdr_offset = b->current_data;
  b->flags |= VNET_BUFFER_F_L2_HDR_OFFSET_VALID | VNET_BUFFER_F_LOCALLY_ORIGINATED;
  vnet_buffer(b)->sw_if_index[VLIB_TX] = vnet_buffer(b)->sw_if_index[VLIB_RX];
  return true;
}

static u16 arp_input_one(vlib_main_t *vm, vlib_node_runtime_t *node, vnet_main_t *vnm,
                         vlib_buffer_t *b, arp_input_error_t *error) {
  // Must come before any header field is read.
  if (b->current_length < sizeof(ethernet_arp_header_t)) {
    *error = ARP_INPUT_ERROR_TRUNCATED;
    return ARP_INPUT_NEXT_DROP;
  }
  ethernet_arp_header_t *arp = (ethernet_arp_header_t *)vlib_buffer_get_current(b);
  if (arp->l2_type != clib_host_to_net_u16(ETHERNET_ARP_HARDWARE_TYPE_ethernet) ||
      arp->l3_type != clib_host_to_net_u16(ETHERNET_TYPE_IP4) || arp->n_l2_address_bytes != 6 ||
      arp->n_l3_address_bytes != 4) {
    *error = ARP_INPUT_ERROR_UNSUPPORTED;
    return ARP_INPUT_NEXT_DROP;
  }
  u16 op = clib_net_to_host_u16(arp->opcode);
  if (op != ETHERNET_ARP_OPCODE_request && op != ETHERNET_ARP_OPCODE_reply) {
    *error = ARP_INPUT_ERROR_BAD_OPCODE;
    return ARP_INPUT_NEXT_DROP;
  }
  u32 rx = vnet_buffer(b)->sw_if_index[VLIB_RX];
  // The index is validated before the hardware lookup. The hardware interface supplies the MAC
  // used both for the sender check and in the reply.
  vnet_hw_interface_t *hi =
      vnet_sw_interface_is_valid(vnm, rx) ? vnet_get_sup_hw_interface_or_null(vnm, rx) : nullptr;
  if (!hi || !ip4_interface_is_enabled(rx)) {
    *error = ARP_INPUT_ERROR_NOT_ENABLED;
    return ARP_INPUT_NEXT_DROP;
  }
  // Copies: the packed header's addresses may be unaligned.
  struct {
    u8 mac[6];
    ip4_address_t ip4;
  } sender;
  memcpy(sender.mac, arp->ip4_over_ethernet[0].mac, 6);
  sender.ip4 = arp->ip4_over_ethernet[0].ip4;
  const ip4_address_t target = arp->ip4_over_ethernet[1].ip4;
  // A group address cannot belong to one host, and our own MAC as sender means the packet claims
  // to come from this interface.
  if (mac_address_is_group(sender.mac) || memcmp(sender.mac, hi->hw_address, 6) == 0) {
    *error = ARP_INPUT_ERROR_BAD_SENDER_MAC;
    return ARP_INPUT_NEXT_DROP;
  }
  bool gratuitous = sender.ip4.as_u32 == target.as_u32;
  bool for_us = !gratuitous && ip4_interface_has_address(rx, &target);
  // A zero sender address, as in an address probe, is still answered but not learned. Our own
  // addresses are refused so that no neighbour entry can shadow them.
  bool learnable = sender.ip4.as_u32 != 0 && ip4_interface_address_on_subnet(rx, &sender.ip4) &&
                   !ip4_interface_has_address(rx, &sender.ip4);

  if (op == ETHERNET_ARP_OPCODE_request) {
    if (!for_us) {
      if (gratuitous && learnable) ip4_neighbor_learn(rx, &sender.ip4, sender.mac, true);
      *error = ARP_INPUT_ERROR_REQUESTS_RECEIVED;
      return ARP_INPUT_NEXT_DROP;
    }
    // A full queue costs only the learning: the reply still goes out, and the loss is counted here
    // because the error slot will hold the reply's outcome.
    if (learnable && !ip4_neighbor_learn(rx, &sender.ip4, sender.mac, false))
      vlib_node_increment_counter(vm, node->node_index, ARP_INPUT_ERROR_LEARN_QUEUE_FULL, 1);
    if (!arp_make_reply(vm, b, hi->hw_address)) {
      *error = ARP_INPUT_ERROR_NO_HEADROOM;
      return ARP_INPUT_NEXT_DROP;
    }
    *error = ARP_INPUT_ERROR_REPLIES_SENT;
    return ARP_INPUT_NEXT_INTERFACE_OUTPUT;
  }

  // A reply sent to one of our addresses may create an entry; any other, gratuitous ones included,
  // may only refresh one. Either way the packet ends here.
  if (!learnable) {
    *error = ARP_INPUT_ERROR_NOT_ON_SUBNET;
    return ARP_INPUT_NEXT_DROP;
  }
  *error = ip4_neighbor_learn(rx, &sender.ip4, sender.mac, !for_us)
               ? ARP_INPUT_ERROR_REPLIES_RECEIVED
               : ARP_INPUT_ERROR_LEARN_QUEUE_FULL;
  return ARP_INPUT_NEXT_DROP;
}

static uword arp_input_node_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  u16 nexts[VLIB_FRAME_SIZE];
  u64 n_replies = 0;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      arp_input_trace_t *t = (arp_input_trace_t *)vlib_add_trace(vm, node, b, sizeof(*t));
      // Captured before arp_input_one, which may rewrite the packet into a reply.
      t->n_bytes = (u16)clib_min((u32)b->current_length, (u32)sizeof(t->packet_data));
      memcpy(t->packet_data, vlib_buffer_get_current(b), t->n_bytes);
    }
    arp_input_error_t error = ARP_INPUT_ERROR_NONE;
    nexts[i] = arp_input_one(vm, node, vnm, b, &error);
    if (nexts[i] == ARP_INPUT_NEXT_DROP)
      b->error = vlib_node_error(node, error);
    else
      n_replies++;
  }
  vlib_buffer_enqueue_to_next(vm, node, from, nexts, n);
  // Replies are counted once per frame, as their buffers carry no error for the drop node to
  // count.
  if (n_replies)
    vlib_node_increment_counter(vm, node->node_index, ARP_INPUT_ERROR_REPLIES_SENT, n_replies);
  return n;
}

// The order of next_nodes must match arp_input_next_t, whose values index it.
VLIB_REGISTER_NODE(arp_input_node) = {
    .function = arp_input_node_fn,
    .name = "arp-input",
    .vector_size = sizeof(u32),
    .format_buffer = format_ethernet_arp_header,
    .format_trace = format_arp_input_trace,
    .type = VLIB_NODE_TYPE_INTERNAL,
    .n_errors = ARP_INPUT_N_ERROR,
    .error_strings = arp_input_error_strings,
    .n_next_nodes = ARP_INPUT_N_NEXT,
    .next_nodes = {"error-drop", "interface-output"},
};
