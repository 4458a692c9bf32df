// Checksum completion and software segmentation of received frames, checked
// against the host's own IPv4 checksum and an independent transport sum.
#include "host/vnet/devices/af_packet_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/vnet/ip4/ip4_packet.h"

namespace {

using bytes = std::vector<u8>;

void put16(bytes &b, size_t at, u16 v) {
  b[at] = (u8)(v >> 8);
  b[at + 1] = (u8)v;
}
u16 get16(const bytes &b, size_t at) {
  return (u16)(b[at] << 8 | b[at + 1]);
}
u32 get32(const bytes &b, size_t at) {
  return (u32)get16(b, at) << 16 | get16(b, at + 2);
}

// Transport checksum over the pseudo header, summed 32 bits at a time the
// way the kernel's generic code does; 0 when the segment verifies.
u16 l4_verify(const bytes &f, size_t l3, size_t l4, bool ip6, u8 proto) {
  // The sum includes the checksum field as received. A correct field brings the folded total to
  // 0xffff, whose complement is 0. None of the code under test is used here, so a mistake there
  // cannot hide itself.
  u64 sum = 0;
  auto add = [&](const u8 *p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (u32)p[n - 1] << 8;
  };
  if (ip6)
    add(&f[l3 + 8], 32);
  else
    add(&f[l3 + 12], 8);
  // The transport length is taken from the frame's real size, not from its IP header, so bytes
  // left over at the end would show as a mismatch.
  sum += proto + (f.size() - l4);
  add(&f[l4], f.size() - l4);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}

// Ethernet (optionally one 802.1Q tag), IPv4 or IPv6, TCP or UDP, payload
// bytes i & 0xff. Lengths cover the whole frame; checksums hold only the
// pseudo header's sum, as a stack leaving them to offload writes them.
struct frame_t {
  bytes b;
  // Offsets of the IP header, the transport header and the first payload byte. They also hold for
  // every segment cut from the frame, as segmentation keeps header sizes.
  size_t l3, l4, hdr;
};
// The default flags 0x18 are ACK and PSH.
frame_t make(bool ip6, u8 proto, u32 payload, bool tagged = false, u8 tcp_flags = 0x18) {
  frame_t f;
  bytes &b = f.b;
  b = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  if (tagged) b.insert(b.end(), {0x81, 0x00, 0x00, 0x64});
  b.insert(b.end(), {(u8)(ip6 ? 0x86 : 0x08), (u8)(ip6 ? 0xdd : 0x00)});
  f.l3 = b.size();
  // Options make the header longer than the 20-byte minimum, so code that assumed a fixed size
  // would put the payload in the wrong place.
  u32 l4_hdr = proto == 6 ? 32 : 8;  // TCP with 12 bytes of options
  if (ip6) {
    b.insert(b.end(), {0x60, 0, 0, 0, 0, 0, proto, 64});
    for (int i = 0; i < 32; i++) b.push_back((u8)(i < 16 ? 0x20 + i : 0x30 + i));
  } else {
    // Identification is 0x1234 and 0x4000 sets only "don't fragment", which parse() must not take
    // for a fragment. Total length is filled in below; the header checksum stays 0 until
    // segmentation writes it.
    b.insert(b.end(), {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  }
  f.l4 = b.size();
  b.resize(f.l4 + l4_hdr);
  put16(b, f.l4, 1234);
  put16(b, f.l4 + 2, 80);
  if (proto == 6) {
    put16(b, f.l4 + 4, 0xfffe);  // sequence numbers wrap within the frame
    // The sequence number starts at 0xfffeff00. Adding one segment of 1448 bytes gives 0xffff04a8,
    // so a carry from the low into the high 16 bits is covered.
    put16(b, f.l4 + 6, 0xff00);
    b[f.l4 + 12] = (u8)((l4_hdr / 4) << 4);
    b[f.l4 + 13] = tcp_flags;
    put16(b, f.l4 + 14, 501);
    for (u32 i = 20; i < l4_hdr; i++) b[f.l4 + i] = 1;  // NOPs
  }
  f.hdr = b.size();
  for (u32 i = 0; i < payload; i++) b.push_back((u8)i);
  if (ip6)
    put16(b, f.l3 + 4, (u16)(b.size() - f.l3 - 40));
  else
    put16(b, f.l3 + 2, (u16)(b.size() - f.l3));
  if (proto == 17) put16(b, f.l4 + 4, (u16)(b.size() - f.l4));
  // Pseudo-header sum in the checksum field, not complemented.
  u64 sum = proto + (b.size() - f.l4);
  // The loop covers just the two addresses, which end where the transport header begins: 8 bytes
  // for IPv4, 32 for IPv6.
  for (size_t i = ip6 ? f.l3 + 8 : f.l3 + 12; i < f.l4; i += 2) sum += get16(b, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(b, f.l4 + (proto == 6 ? 16 : 6), (u16)sum);
  return f;
}

// Works on the caller's frame, which checksum completion changes in place; tests that compare
// against the input copy it first. Each emitted frame is copied out because scratch is overwritten
// by the next segment.
std::vector<bytes> run(bytes &frame, const virtio_net_hdr &h, af_packet_offload_result_t *r) {
  std::vector<bytes> out;
  std::vector<u8> scratch(AF_PACKET_OFFLOAD_MAX_FRAME);
  *r = af_packet_offload_frame(
      frame.data(), (u32)frame.size(), h, scratch.data(),
      [](void *ctx, const u8 *p, u32 n) { ((std::vector<bytes> *)ctx)->push_back(bytes(p, p + n)); },
      &out);
  return out;
}

virtio_net_hdr gso(u8 type, u16 size, const frame_t &f) {
  virtio_net_hdr h = {};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = type;
  h.gso_size = size;
  h.hdr_len = (u16)f.hdr;
  h.csum_start = (u16)f.l4;
  // Reads the protocol back from the frame, at byte 6 of an IPv6 header or byte 9 of an IPv4 one,
  // and picks the checksum's place: 16 in TCP, 6 in UDP.
  h.csum_offset = (u16)(f.b[f.l3 + (f.b[f.l3] >> 4 == 6 ? 6 : 9)] == 6 ? 16 : 6);
  return h;
}

TEST(AfPacketOffload, SegmentsIntoWireFramesWithTheirOwnHeaders) {
  struct {
    const char *name;
    bool ip6, tagged;
    u8 proto, gso_type;
    u32 payload;
    u16 mss;
    u8 flags;
  } cases[] = {
      {"tcp4 uneven tail", false, false, 6, VIRTIO_NET_HDR_GSO_TCPV4, 4000, 1448, 0x19},
      {"tcp4 tagged, exact multiple", false, true, 6, VIRTIO_NET_HDR_GSO_TCPV4, 2 * 1448, 1448,
       0x98},
      {"tcp6", true, false, 6, VIRTIO_NET_HDR_GSO_TCPV6, 3000, 1428, 0x18},
      {"tcp4 with ECN", false, false, 6, VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN, 2000,
       1000, 0x18},
      {"udp4 l4", false, false, 17, VIRTIO_NET_HDR_GSO_UDP_L4, 2500, 1000, 0},
      {"udp6 l4", true, false, 17, VIRTIO_NET_HDR_GSO_UDP_L4, 1001, 1000, 0},
      {"one segment only", false, false, 6, VIRTIO_NET_HDR_GSO_TCPV4, 500, 1448, 0x18},
      {"no payload", false, false, 6, VIRTIO_NET_HDR_GSO_TCPV4, 0, 1448, 0x11},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    frame_t f = make(c.ip6, c.proto, c.payload, c.tagged, c.flags);
    bytes orig = f.b;
    af_packet_offload_result_t r;
    std::vector<bytes> segs = run(f.b, gso(c.gso_type, c.mss, f), &r);
    ASSERT_EQ(r, AF_PACKET_OFFLOAD_OK);
    // The same rounding up as in the code under test, with one frame expected for an empty
    // payload. 1001 bytes at 1000 give 2, the second carrying a single byte.
    u32 want = c.payload ? (c.payload + c.mss - 1) / c.mss : 1;
    ASSERT_EQ(segs.size(), want);
    bytes payload;
    for (u32 i = 0; i < segs.size(); i++) {
      const bytes &s = segs[i];
      u32 n = (u32)(s.size() - f.hdr);
      EXPECT_EQ(n, i + 1 < want ? c.mss : c.payload - c.mss * (want - 1)) << i;
      // Link layer and addresses as they were.
      EXPECT_EQ(memcmp(s.data(), orig.data(), f.l3), 0) << i;
      if (c.ip6) {
        EXPECT_EQ(get16(s, f.l3 + 4), s.size() - f.l3 - 40) << i;
      } else {
        EXPECT_EQ(get16(s, f.l3 + 2), s.size() - f.l3) << i;
        // The identification goes up by one per segment from the 0x1234 that make() wrote.
        EXPECT_EQ(get16(s, f.l3 + 4), 0x1234 + i) << i;
        EXPECT_TRUE(ip4_header_checksum_is_valid((const ip4_header_t *)&s[f.l3])) << i;
      }
      EXPECT_EQ(l4_verify(s, f.l3, f.l4, c.ip6, c.proto), 0) << i;
      if (c.proto == 6) {
        EXPECT_EQ(get32(s, f.l4 + 4), 0xfffeff00u + i * c.mss) << i;
        // Flags 0x19 over three segments become 0x10, 0x10, 0x19. Flags 0x98 over two become 0x90
        // and 0x18, so CWR and PSH end up on different segments.
        u8 fl = c.flags;
        if (i + 1 < want) fl &= (u8)~0x09;  // FIN and PSH on the last segment only
        if (i > 0) fl &= (u8)~0x80;         // CWR on the first only
        EXPECT_EQ(s[f.l4 + 13], fl) << i;
        EXPECT_EQ(memcmp(&s[f.l4 + 20], &orig[f.l4 + 20], 12), 0) << "options";
      } else {
        EXPECT_EQ(get16(s, f.l4 + 4), s.size() - f.l4) << i;
      }
      payload.insert(payload.end(), s.begin() + (long)f.hdr, s.end());
    }
    // Joined in order, the segment payloads must give back the original, which rules out gaps,
    // overlaps and reordering.
    EXPECT_EQ(payload, bytes(orig.begin() + (long)f.hdr, orig.end()));
  }
}

TEST(AfPacketOffload, CompletesChecksumLeftToOffload) {
  for (bool ip6 : {false, true})
    for (u8 proto : {(u8)6, (u8)17}) {
      SCOPED_TRACE(std::to_string(ip6) + "/" + std::to_string(proto));
      // An odd payload of 333 bytes makes the sum end on a single byte, and the tag moves the
      // headers by 4.
      frame_t f = make(ip6, proto, 333, true);
      virtio_net_hdr h = gso(VIRTIO_NET_HDR_GSO_NONE, 0, f);
      bytes orig = f.b;
      af_packet_offload_result_t r;
      std::vector<bytes> out = run(f.b, h, &r);
      ASSERT_EQ(r, AF_PACKET_OFFLOAD_OK);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(l4_verify(out[0], f.l3, f.l4, ip6, proto), 0);
      size_t field = f.l4 + (proto == 6 ? 16 : 6);
      // Puts the unfinished checksum back, so that comparing whole frames shows a change anywhere
      // else.
      out[0][field] = orig[field];
      out[0][field + 1] = orig[field + 1];
      EXPECT_EQ(out[0], orig) << "only the checksum changes";
    }
  // Without offload work the frame passes untouched.
  frame_t f = make(false, 6, 100);
  bytes orig = f.b;
  af_packet_offload_result_t r;
  // A zeroed header means no GSO type and no checksum flag.
  std::vector<bytes> out = run(f.b, virtio_net_hdr{}, &r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], orig);
}

// Headers that do not describe the frame: nothing comes out.
TEST(AfPacketOffload, RefusesHeadersThatDoNotFitTheFrame) {
  frame_t tcp4 = make(false, 6, 3000), udp4 = make(false, 17, 3000);
  struct {
    const char *name;
    frame_t f;
    virtio_net_hdr h;
    // Edits a copy of the frame after its header was built, so the two disagree; null leaves the
    // frame alone. Offsets are for an untagged IPv4 frame: 16 is the total length, set 14 too
    // large here, 20 holds the flags, where 0x20 means more fragments follow, and 12 is the
    // EtherType. Cutting to 44 bytes leaves half of the minimal TCP header. Size 1 would ask for
    // 3000 segments, above the limit of 1024.
    std::function<void(bytes &)> mangle;
  } cases[] = {
      {"tcp6 type on IPv4", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV6, 1000, tcp4), nullptr},
      {"tcp type on UDP", udp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1000, udp4), nullptr},
      {"legacy UFO", udp4, gso(VIRTIO_NET_HDR_GSO_UDP, 1000, udp4), nullptr},
      {"gso size 0", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 0, tcp4), nullptr},
      {"too many segments", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1, tcp4), nullptr},
      {"IP length beyond the frame", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1000, tcp4),
       [](bytes &b) { put16(b, 16, (u16)(b.size())); }},
      {"IPv4 fragment", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1000, tcp4),
       [](bytes &b) { b[20] = 0x20; }},
      {"TCP header beyond the frame", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1000, tcp4),
       [](bytes &b) { b.resize(14 + 20 + 10); }},
      {"not IP", tcp4, gso(VIRTIO_NET_HDR_GSO_TCPV4, 1000, tcp4), [](bytes &b) { b[12] = 0x88; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes b = c.f.b;
    if (c.mangle) c.mangle(b);
    af_packet_offload_result_t r;
    EXPECT_TRUE(run(b, c.h, &r).empty());
    EXPECT_EQ(r, AF_PACKET_OFFLOAD_BAD);
  }
  // The frame has 3066 bytes. In turn: a start beyond it, an offset beyond it, one byte left for a
  // two-byte field, and an offset that would wrap if it were added to another value.
  struct {
    u32 start, offset;
  } csum_cases[] = {{5000, 0}, {100, 5000}, {(u32)tcp4.b.size() - 1, 0}, {0, ~0u}};
  for (auto &c : csum_cases) {
    bytes b = tcp4.b;
    EXPECT_EQ(af_packet_offload_complete_csum(b.data(), (u32)b.size(), c.start, c.offset),
              AF_PACKET_OFFLOAD_BAD)
        << c.start << "+" << c.offset;
    // A refused frame must also be left unmodified.
    EXPECT_EQ(b, tcp4.b);
  }
}

}  // namespace
