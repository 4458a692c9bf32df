// Test support: builds packets layer by layer (Ethernet, 802.1Q, IPv4, UDP,
// TCP, ICMP, GRE, payload); build() fills in every IPv4 length and checksum,
// UDP length and checksum, TCP and ICMP checksum, innermost layer first.
//
//   auto frame = packet_builder()
//                    .eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800)
//                    .ip4("10.0.0.1", "10.0.0.2", 17)
//                    .udp(1234, 80)
//                    .payload(18)
//                    .build();
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/infra/types.h"

class packet_builder {
 public:
  typedef std::vector<u8> bytes_t;

  static bytes_t mac(const char *text) {
    unsigned a[6] = {};
    bytes_t m(6);
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6)
      for (int i = 0; i < 6; i++) m[i] = (u8)a[i];
    return m;
  }
  static u32 ip4_addr(const char *text) {  // network order
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  }

  packet_builder &eth(const char *dst, const char *src, u16 type) {
    append(mac(dst));
    append(mac(src));
    put16(type);
    return *this;
  }
  // An 802.1Q (or, with tpid 0x88a8, 802.1ad) tag; `type` follows it. The
  // tag's TPID is the EtherType of the layer before, which the caller gives.
  packet_builder &vlan(u16 vid, u16 type, u8 priority = 0, bool dei = false) {
    put16((u16)((priority & 7) << 13 | (dei ? 0x1000 : 0) | (vid & 0xfff)));
    put16(type);
    return *this;
  }
  packet_builder &ip4(const char *src, const char *dst, u8 protocol, u8 ttl = 64, u16 id = 0,
                      u16 flags_and_fragment_offset = 0, u8 tos = 0) {
    layers_.push_back({IP4, (u32)b_.size()});
    put8(0x45);
    put8(tos);
    put16(0);  // length: build()
    put16(id);
    put16(flags_and_fragment_offset);
    put8(ttl);
    put8(protocol);
    put16(0);  // checksum: build()
    put32n(ip4_addr(src));
    put32n(ip4_addr(dst));
    return *this;
  }
  packet_builder &udp(u16 sport, u16 dport) {
    layers_.push_back({UDP, (u32)b_.size()});
    put16(sport);
    put16(dport);
    put16(0);
    put16(0);
    return *this;
  }
  // flags: FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10; mss 0: no option.
  packet_builder &tcp(u16 sport, u16 dport, u8 flags, u32 seq = 0, u32 ack = 0, u16 mss = 0,
                      u16 window = 8192) {
    layers_.push_back({TCP, (u32)b_.size()});
    put16(sport);
    put16(dport);
    put32(seq);
    put32(ack);
    put8((u8)((mss ? 6 : 5) << 4));
    put8(flags);
    put16(window);
    put16(0);
    put16(0);
    if (mss) {
      put8(2);
      put8(4);
      put16(mss);
    }
    return *this;
  }
  packet_builder &icmp(u8 type, u8 code, u16 id = 0, u16 seq = 0) {
    layers_.push_back({ICMP, (u32)b_.size()});
    put8(type);
    put8(code);
    put16(0);
    put16(id);
    put16(seq);
    return *this;
  }
  packet_builder &gre(u16 protocol, u16 flags_and_version = 0) {
    put16(flags_and_version);
    put16(protocol);
    return *this;
  }
  // n bytes counting up from `first`.
  packet_builder &payload(size_t n, u8 first = 0) {
    for (size_t i = 0; i < n; i++) b_.push_back((u8)(first + i));
    return *this;
  }
  packet_builder &raw(const bytes_t &bytes) {
    append(bytes);
    return *this;
  }

  bytes_t build() const {
    bytes_t p = b_;
    for (size_t i = layers_.size(); i-- > 0;) {
      const layer_t &l = layers_[i];
      u8 *h = p.data() + l.offset;
      u32 len = (u32)p.size() - l.offset;
      const layer_t *ip = nullptr;
      for (size_t j = i; j-- > 0;)
        if (layers_[j].kind == IP4) {
          ip = &layers_[j];
          break;
        }
      switch (l.kind) {
        case IP4:
          set16(h + 2, (u16)len);
          set16(h + 10, 0);
          set16(h + 10, checksum(0, h, 20));
          break;
        case UDP: {
          set16(h + 4, (u16)len);
          u16 c = checksum(ip ? pseudo(p, *ip, 17, len) : 0, h, len);
          set16(h + 6, c ? c : 0xffff);
          break;
        }
        case TCP:
          set16(h + 16, checksum(ip ? pseudo(p, *ip, 6, len) : 0, h, len));
          break;
        case ICMP:
          set16(h + 2, checksum(0, h, len));
          break;
      }
    }
    return p;
  }

  // Ones'-complement checksum (the value to store) of data plus an initial sum.
  static u16 checksum(u32 sum, const u8 *data, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (u32)(data[i] << 8 | data[i + 1]);
    if (n & 1) sum += (u32)data[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
  }

 private:
  enum kind_t { IP4, UDP, TCP, ICMP };
  struct layer_t {
    kind_t kind;
    u32 offset;
  };
  static u32 pseudo(const bytes_t &p, const layer_t &ip, u8 proto, u32 len) {
    const u8 *h = p.data() + ip.offset;
    u32 sum = 0;
    for (int i = 12; i < 20; i += 2) sum += (u32)(h[i] << 8 | h[i + 1]);
    return sum + proto + len;
  }
  static void set16(u8 *p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
  }
  void append(const bytes_t &v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void put8(u8 v) { b_.push_back(v); }
  void put16(u16 v) {
    put8((u8)(v >> 8));
    put8((u8)v);
  }
  void put32(u32 v) {
    put16((u16)(v >> 16));
    put16((u16)v);
  }
  void put32n(u32 network_order) {
    u8 tmp[4];
    memcpy(tmp, &network_order, 4);
    b_.insert(b_.end(), tmp, tmp + 4);
  }
  bytes_t b_;
  std::vector<layer_t> layers_;
};
