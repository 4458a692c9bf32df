// Checksum completion and software segmentation of received frames.
#include "host/vnet/devices/af_packet_offload.h"

#include <endian.h>

#include <cstring>

namespace {

// These are in host byte order because load16() and load32() turn the big-endian frame bytes into
// host values before any comparison.
constexpr u16 kEtherIp4 = 0x0800, kEtherIp6 = 0x86dd, kEtherVlan = 0x8100, kEtherQinQ = 0x88a8;
constexpr u8 kProtoTcp = 6, kProtoUdp = 17;
constexpr u8 kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;
// More segments than this from one frame is a header no stack writes.
constexpr u32 kMaxSegments = 1024;

// Reads byte by byte, so p needs no alignment: an IP header behind a 14-byte Ethernet header is
// not 4-byte aligned.
u16 load16(const u8 *p) {
  return (u16)(p[0] << 8 | p[1]);
}
u32 load32(const u8 *p) {
  return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
void store16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void store32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

// Ones'-complement sum of big-endian 16-bit words, not yet folded.
u64 sum16(const u8 *p, u32 n, u64 sum = 0) {
  // A running sum may be passed in and continued, provided what was summed before had an even
  // length. An odd last byte counts as the high half of a word padded with zero.
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  if (n) sum += (u64)p[0] << 8;
  return sum;
}
u16 fold(u64 sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carry can itself carry, hence the loop: 0x1ffff becomes 0x10000, which becomes 1.
  return (u16)sum;
}

// Where the headers of a frame lie.
struct layout_t {
  // Offsets count from the start of the frame. After a successful parse(), l3 < l4 < hdr <= len
  // holds, and the code below indexes headers without further checks.
  u32 l3;      // IP header
  u32 l4;      // TCP or UDP header
  u32 hdr;     // first payload byte
  bool ip6;
  u8 proto;
};

// Returns true only if the headers up to the payload lie within len. On false, lo may be partly
// filled and must not be used.
bool parse(const u8 *f, u32 len, layout_t *lo) {
  if (len < 14) return false;
  u32 off = 12;
  u16 type = load16(f + off);
  // Steps over stacked tags, 4 bytes each. A tag cut off by the end of the frame leaves a tag type
  // in place, which is refused below as not IP.
  while ((type == kEtherVlan || type == kEtherQinQ) && off + 6 <= len) {
    off += 4;
    type = load16(f + off);
  }
  off += 2;
  if (type == kEtherIp4) {
    if (off + 20 > len || (f[off] >> 4) != 4) return false;
    u32 ihl = (f[off] & 0xf) * 4u;
    // The length nibble counts 32-bit words, so 5 gives the minimum of 20 bytes and larger values
    // leave room for options.
    if (ihl < 20 || off + ihl > len) return false;
    // A fragment carries no transport header to segment or sum.
    if (load16(f + off + 6) & 0x3fff) return false;
    lo->ip6 = false;
    lo->proto = f[off + 9];
    lo->l4 = off + ihl;
  } else if (type == kEtherIp6) {
    if (off + 40 > len || (f[off] >> 4) != 6) return false;
    lo->ip6 = true;
    lo->proto = f[off + 6];  // extension headers are not segmented
    lo->l4 = off + 40;
  } else {
    return false;
  }
  lo->l3 = off;
  if (lo->proto == kProtoTcp) {
    if (lo->l4 + 20 > len) return false;
    // The upper nibble counts 32-bit words: 8 means a 32-byte header, 12 of them options.
    u32 doff = (f[lo->l4 + 12] >> 4) * 4u;
    if (doff < 20 || lo->l4 + doff > len) return false;
    lo->hdr = lo->l4 + doff;
  } else if (lo->proto == kProtoUdp) {
    if (lo->l4 + 8 > len) return false;
    lo->hdr = lo->l4 + 8;
  } else {
    return false;
  }
  return true;
}

// Writes the lengths and checksums of a frame laid out as lo, of len bytes.
void finish_headers(u8 *f, u32 len, const layout_t &lo) {
  u32 l4_len = len - lo.l4;
  u64 pseudo;
  if (lo.ip6) {
    // IPv6 counts what follows its fixed 40-byte header, while IPv4 below counts its own header
    // too.
    store16(f + lo.l3 + 4, (u16)(len - lo.l3 - 40));
    pseudo = sum16(f + lo.l3 + 8, 32);
  } else {
    store16(f + lo.l3 + 2, (u16)(len - lo.l3));
    // The field lies inside the summed range, so it must be zero while the sum is taken.
    store16(f + lo.l3 + 10, 0);
    store16(f + lo.l3 + 10, (u16)~fold(sum16(f + lo.l3, lo.l4 - lo.l3)));
    pseudo = sum16(f + lo.l3 + 12, 8);
  }
  pseudo += lo.proto + l4_len;
  u32 field = lo.l4 + (lo.proto == kProtoTcp ? 16 : 6);
  // Must come before the sum below, which covers the UDP length field.
  if (lo.proto == kProtoUdp) store16(f + lo.l4 + 4, (u16)l4_len);
  store16(f + field, 0);
  u16 c = (u16)~fold(sum16(f + lo.l4, l4_len, pseudo));
  // UDP sends 0 as "no checksum"; 0xffff is the same sum.
  store16(f + field, c == 0 && lo.proto == kProtoUdp ? 0xffff : c);
}

}  // namespace

af_packet_offload_result_t af_packet_offload_complete_csum(u8 *frame, u32 len, u32 csum_start,
                                                           u32 csum_offset) {
  // The subtractions are checked in this order so that none wraps; adding start and offset instead
  // could wrap past 32 bits.
  if (csum_start >= len || csum_offset > len - csum_start || len - csum_start - csum_offset < 2)
    return AF_PACKET_OFFLOAD_BAD;
  u16 c = (u16)~fold(sum16(frame + csum_start, len - csum_start));
  // The protocol is not known here, so 0 is replaced for TCP as well; both values verify alike.
  store16(frame + csum_start + csum_offset, c ? c : 0xffff);
  return AF_PACKET_OFFLOAD_OK;
}

af_packet_offload_result_t af_packet_offload_segment(const u8 *frame, u32 len,
                                                     const virtio_net_hdr &h, u8 *scratch,
                                                     af_packet_segment_fn_t *emit, void *ctx) {
  layout_t lo;
  // The size limit also keeps each segment within scratch, as a segment is never longer than the
  // frame.
  if (len > AF_PACKET_OFFLOAD_MAX_FRAME || !parse(frame, len, &lo)) return AF_PACKET_OFFLOAD_BAD;
  u8 type = h.gso_type & (u8)~VIRTIO_NET_HDR_GSO_ECN;
  bool fits = type == VIRTIO_NET_HDR_GSO_TCPV4   ? lo.proto == kProtoTcp && !lo.ip6
              : type == VIRTIO_NET_HDR_GSO_TCPV6 ? lo.proto == kProtoTcp && lo.ip6
              : type == VIRTIO_NET_HDR_GSO_UDP_L4 ? lo.proto == kProtoUdp
                                                  : false;
  u32 mss = le16toh(h.gso_size);
  if (!fits || mss == 0) return AF_PACKET_OFFLOAD_BAD;
  // The IP header's length (0: larger than 64 KiB) wins over padding after it.
  u32 ip_len = lo.ip6 ? load16(frame + lo.l3 + 4) + 40u : load16(frame + lo.l3 + 2);
  if (ip_len != 0 && ip_len != (lo.ip6 ? 40u : 0u)) {
    // The length must also cover the transport header, or the payload size below would wrap.
    if (ip_len > len - lo.l3 || lo.l3 + ip_len < lo.hdr) return AF_PACKET_OFFLOAD_BAD;
    len = lo.l3 + ip_len;
  }
  u32 payload = len - lo.hdr;
  // Rounds up: 4000 bytes at 1448 give 3 segments of 1448, 1448 and 1104. Without payload, one
  // bare header still goes out.
  u32 n_segs = payload ? (payload + mss - 1) / mss : 1;
  if (n_segs > kMaxSegments) return AF_PACKET_OFFLOAD_BAD;

  u32 seq = lo.proto == kProtoTcp ? load32(frame + lo.l4 + 4) : 0;
  u16 id = lo.ip6 ? 0 : load16(frame + lo.l3 + 4);
  u8 tcp_flags = lo.proto == kProtoTcp ? frame[lo.l4 + 13] : 0;
  for (u32 i = 0; i < n_segs; i++) {
    u32 off = i * mss, n = payload - off < mss ? payload - off : mss;
    // The headers are copied afresh from the untouched frame each time, so edits to one segment do
    // not leak into the next.
    memcpy(scratch, frame, lo.hdr);
    memcpy(scratch + lo.hdr, frame + lo.hdr + off, n);
    if (!lo.ip6) store16(scratch + lo.l3 + 4, (u16)(id + i));
    if (lo.proto == kProtoTcp) {
      store32(scratch + lo.l4 + 4, seq + off);
      u8 f = tcp_flags;
      // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR stays
      // on the first alone.
      if (i + 1 < n_segs) f &= (u8)~(kTcpFin | kTcpPsh);
      if (i > 0) f &= (u8)~kTcpCwr;
      scratch[lo.l4 + 13] = f;
    }
    // Comes after the sequence number and flags are set, since the TCP checksum covers them.
    finish_headers(scratch, lo.hdr + n, lo);
    emit(ctx, scratch, lo.hdr + n);
  }
  return AF_PACKET_OFFLOAD_OK;
}

af_packet_offload_result_t af_packet_offload_frame(u8 *frame, u32 len, const virtio_net_hdr &h,
                                                   u8 *scratch, af_packet_segment_fn_t *emit,
                                                   void *ctx) {
  // NEEDS_CSUM is not looked at for GSO frames, because segmentation computes each checksum from
  // scratch.
  if ((h.gso_type & (u8)~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_NONE)
    return af_packet_offload_segment(frame, len, h, scratch, emit, ctx);
  if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    af_packet_offload_result_t r = af_packet_offload_complete_csum(
        frame, len, le16toh(h.csum_start), le16toh(h.csum_offset));
    if (r != AF_PACKET_OFFLOAD_OK) return r;
  }
  emit(ctx, frame, len);
  return AF_PACKET_OFFLOAD_OK;
}
