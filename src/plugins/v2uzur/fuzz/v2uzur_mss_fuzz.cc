// Arbitrary TCP headers through the MSS clamp. Input: clamp (2 bytes), how
// many bytes to hide from the walk (1 byte), then the TCP header and what
// follows. After every call the checksum must still verify, and the only
// bytes changed are the checksum and MSS option values lowered to the clamp.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plugins/v2uzur/v2uzur.h"

namespace {
u16 sum_of(const std::vector<u8> &seg, u32 pseudo) {
  u64 sum = pseudo;
  for (size_t i = 0; i + 1 < seg.size(); i += 2) sum += (u32)(seg[i] << 8 | seg[i + 1]);
  if (seg.size() & 1) sum += (u32)seg.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)sum;
}
[[noreturn]] void fail(const char *what, size_t at) {
  fprintf(stderr, "mss fuzz: %s (byte %zu)\n", what, at);
  abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size < 3 + sizeof(tcp_header_t) || size > 3 + 1500) return 0;
  u16 clamp = (u16)(data[0] << 8 | data[1]);
  if (clamp == 0) clamp = 1;  // callers never clamp with 0
  std::vector<u8> seg(data + 3, data + size);
  u32 hidden = data[2] % (u32)(seg.size() - sizeof(tcp_header_t) + 1);
  u32 n_bytes = (u32)seg.size() - hidden;
  // A pseudo header sum of some addresses, protocol 6 and the length.
  const u32 pseudo = 0x0a01 + 0x0001 + 0x0a02 + 0x0002 + 6 + (u32)seg.size();
  seg[16] = seg[17] = 0;
  u16 c = (u16)~sum_of(seg, pseudo);
  seg[16] = (u8)(c >> 8);
  seg[17] = (u8)c;
  const std::vector<u8> before = seg;

  mss_clamp_report_t report = {};
  v2uzur_encap_mss_fixup((tcp_header_t *)seg.data(), clamp, &report, n_bytes);

  if (sum_of(seg, pseudo) != 0xffff) fail("checksum no longer verifies", 16);
  for (size_t i = 0; i < seg.size(); i++) {
    if (seg[i] == before[i] || i == 16 || i == 17) continue;
    if (i >= n_bytes) fail("changed a byte beyond the bytes present", i);
    // Part of an MSS value: kind 2, length >= 4 in front, lowered to the clamp.
    size_t v = i;
    if (v >= 22 && before[v - 2] == TCP_OPTION_MSS && before[v - 1] >= 4) {
    } else if (v >= 23 && before[v - 3] == TCP_OPTION_MSS && before[v - 2] >= 4) {
      v--;
    } else {
      fail("changed a byte that is not an MSS value", i);
    }
    u16 old_value = (u16)(before[v] << 8 | before[v + 1]);
    u16 new_value = (u16)(seg[v] << 8 | seg[v + 1]);
    if (new_value != clamp || old_value <= clamp) fail("MSS not lowered to the clamp", v);
  }
  if (report.mss_changed && report.mss_after != clamp) fail("report after", 0);
  return 0;
}
