// Helpers of the packet path: the shared counter texts, the MAC formatter
// of the encapsulation messages, and TCP MSS clamping with its report.
#include "host/infra/format.h"
#include "host/vlib/buffer.h"
#include "plugins/v2uzur/v2uzur.h"

// Indexed by gre_error_t. Both expand foreach_gre_error, so a new counter added there keeps texts
// and numbers in step.
const char *const gre_error_strings[GRE_N_ERROR] = {
#define _(sym, str) str,
    foreach_gre_error
#undef _
};

// The host's formatter under the plug-in's name: one text for a MAC everywhere.
std::string my_format_mac_address(std::string s, va_list *args) {
  return format_mac_address(std::move(s), args);
}


void v2uzur_encap_mss_fixup(tcp_header_t *tcp0, u16 mss_clamping, mss_clamp_report_t *report,
                            u32 n_bytes) {
  if (!(tcp0->flags & TCP_FLAG_SYN)) return;
  if (report) {
    report->is_mss_set = false;
    report->mss_changed = false;
    report->mss_before = 0;
    report->mss_after = 0;
  }
  u8 *h = (u8 *)tcp0;
  u32 header_bytes = (u32)(tcp0->data_offset_and_reserved >> 4) * 4;
  // A header running past the bytes present is no TCP header to rewrite.
  if (header_bytes < sizeof(tcp_header_t) || header_bytes > n_bytes) return;
  if (header_bytes == sizeof(tcp_header_t)) return;

  u32 at = sizeof(tcp_header_t);
  u32 left = header_bytes - at;
  while (left > 0) {
    u8 kind = h[at];
    if (kind == TCP_OPTION_EOL) return;
    if (kind == TCP_OPTION_NOOP) {
      at++;
      left--;
      continue;
    }
    if (left < 2) return;
    u8 len = h[at + 1];
    if (len < 2 || len > left) return;
    if (kind == TCP_OPTION_MSS) {
      // An MSS option is exactly four bytes; any other length is not one.
      if (len != 4) return;
      u16 mss = v2uzur_load_be16(h + at + 2);
      if (report) {
        report->is_mss_set = true;
        report->mss_before = mss;
      }
      if (mss > mss_clamping) {
        if (report) {
          report->mss_changed = true;
          report->mss_after = mss_clamping;
        }
        v2uzur_store_be16(h + at + 2, mss_clamping);
        // Ones'-complement update of the checksum; a value at an odd offset
        // straddles two checksum words, so it counts byte-swapped.
        u32 value_offset = at + 2;
        auto swapped = [](u16 v) { return (u16)(v << 8 | v >> 8); };
        ip_csum_t old_word = value_offset & 1 ? swapped(mss) : mss;
        ip_csum_t new_word = value_offset & 1 ? swapped(mss_clamping) : mss_clamping;
        ip_csum_t sum = tcp0->checksum.host();
        sum = ip_csum_update_inline(sum, old_word, new_word, 0, 2);
        tcp0->checksum.set(ip_csum_fold(sum));
      }
    }
    at += len;
    left -= len;
  }
}

std::string format_v2uzur_mss_report(std::string s, va_list *args) {
  const mss_clamp_report_t *r = va_arg(*args, const mss_clamp_report_t *);
  if (r->is_tcp_syn)
    s = format(std::move(s), "\n    MSS on %s", "TCP SYN");
  else if (r->is_tcp_synack)
    s = format(std::move(s), "\n    MSS on %s", "TCP SYN+ACK");
  else
    return s;
  // A SYN without an MSS option, or one passed with no clamp, ends after the packet kind. A
  // lowered value reads like ", MSS 1460 => 1400".
  if (r->is_mss_set) {
    s = format(std::move(s), ", MSS %d", (int)r->mss_before);
    if (r->mss_changed) s = format(std::move(s), " => %d", (int)r->mss_after);
  }
  return s;
}

// Ones'-complement sum of big-endian words over n bytes of a chain, starting
// offset bytes into the segment b; false when the chain is shorter.
static bool chain_sum_be16(vlib_main_t *vm, vlib_buffer_t *b, u32 offset, u32 n, u64 *sum) {
  // Summed in a local copy, so the caller's sum is unchanged when the chain turns out too short.
  u64 s = *sum;
  u32 at = 0;  // byte position within the summed range
  while (n) {
    // A loop, not a single test, because the offset may lie several segments on and segments may
    // be empty. It also moves on after a segment has been used up.
    while (offset >= b->current_length) {
      if (!(b->flags & VLIB_BUFFER_NEXT_PRESENT)) return false;
      offset -= b->current_length;
      b = vlib_get_buffer(vm, b->next_buffer);
    }
    const u8 *p = (const u8 *)vlib_buffer_get_current(b) + offset;
    u32 k = clib_min(n, (u32)b->current_length - offset);
    // Parity follows the position in the range, not in the segment. Bytes 12 | 34 56 split after
    // the first still add 0x1200 + 0x34 + 0x5600.
    for (u32 i = 0; i < k; i++, at++) s += (at & 1) ? p[i] : (u64)p[i] << 8;
    offset += k;
    n -= k;
  }
  *sum = s;
  return true;
}


bool v2uzur_complete_inner_offloads(vlib_main_t *vm, vlib_buffer_t *b, const v2uzur_inner_t *in) {
  constexpr u8 inner_flags = VNET_BUFFER_OFFLOAD_F_IP_CKSUM | VNET_BUFFER_OFFLOAD_F_TCP_CKSUM |
                             VNET_BUFFER_OFFLOAD_F_UDP_CKSUM;
  if (!(b->flags & VNET_BUFFER_F_OFFLOAD)) return true;
  u8 pending = vnet_buffer(b)->oflags & inner_flags;
  if (!pending) return true;
  ip4_header_t *ip = in->ip4;
  if (!ip) return false;
  // Everything is checked before anything is written.
  u32 l3_offset = (u32)((u8 *)ip - (u8 *)vlib_buffer_get_current(b));
  u32 ihl = ip4_header_bytes(ip);
  u32 ip_len = v2uzur_be(ip->length).host();
  if (ihl < sizeof(ip4_header_t) || l3_offset + ihl > b->current_length || ip_len < ihl)
    return false;
  const bool l4 = pending & (VNET_BUFFER_OFFLOAD_F_TCP_CKSUM | VNET_BUFFER_OFFLOAD_F_UDP_CKSUM);
  u32 field = 0;
  if (l4) {
    if (ip4_is_fragment(ip)) return false;
    if (ip->protocol == IP_PROTOCOL_TCP)
      field = 16;
    else if (ip->protocol == IP_PROTOCOL_UDP)
      field = 6;
    else
      return false;
    if (ip_len < ihl + field + 2 || l3_offset + ihl + field + 2 > b->current_length) return false;
  }
  if (l4) {
    u8 *l4h = (u8 *)ip + ihl;
    u32 l4_len = ip_len - ihl;
    u64 sum = (u64)v2uzur_load_be16(ip->src_address.data) + v2uzur_load_be16(ip->src_address.data + 2) +
              v2uzur_load_be16(ip->dst_address.data) + v2uzur_load_be16(ip->dst_address.data + 2) +
              ip->protocol + l4_len;
    // The sum with the checksum field as it stands, less that field.
    if (!chain_sum_be16(vm, b, l3_offset + ihl, l4_len, &sum)) return false;
    u16 old = v2uzur_load_be16(l4h + field);
    u16 c = (u16)~v2uzur_fold_be16(sum + (u16)~old);
    if (c == 0 && ip->protocol == IP_PROTOCOL_UDP) c = 0xffff;
    v2uzur_store_be16(l4h + field, c);
  }
  if (pending & VNET_BUFFER_OFFLOAD_F_IP_CKSUM) {
    ip->checksum = 0;
    ip->checksum = ip4_header_checksum(ip);
  }
  vnet_buffer_offload_flags_clear(b, pending);
  return true;
}
