// TCP MSS clamping: the option walk and rewrite as one table, each row
// checked against a full recomputation of the TCP checksum and a byte-wise
// comparison (only MSS values and the checksum may change); the inner frame
// parse that bounds the walk; the report's trace text.
#include <gtest/gtest.h>

#include <functional>

#include "host/vnet/packet_builder.h"
#include "plugins/v2uzur/v2uzur.h"

namespace {

// Byte vectors from segment() hold a bare IPv4 packet whose TCP checksum is already valid, so a
// mismatch after the fixup comes from the rewrite. The table test runs the fixup on a copy of a
// row's packet and compares it with the row's own, then checks the report. The parse test puts
// Ethernet headers in front of the same segments to see where the parser places the TCP header and
// how many bytes it grants. The report test formats hand-made reports and needs no packet.
typedef packet_builder::bytes_t bytes_t;

// Offsets in the table count from the TCP header, so the first option's MSS value at 22 is packet
// byte 42.
const size_t IP = 20;  // the TCP header starts here

// IPv4 + TCP with the given options (padded to words with EOL only when
// pad is set) and a valid checksum; data_offset 0: from the options.
bytes_t segment(u8 flags, const bytes_t &options, u8 data_offset = 0, size_t payload = 6) {
  // Bytes 16 and 17 must stay zero until the checksum has been taken over the segment; byte 12 is
  // filled in once the header length is known.
  bytes_t tcp = {0x04, 0x00, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, flags, 0x20, 0, 0, 0, 0, 0};
  tcp.insert(tcp.end(), options.begin(), options.end());
  // The division does not round up, so options come in whole words: one MSS option gives 24 / 4 =
  // 6. An explicit data_offset lets the header misstate its length, as 4 (16 bytes, below the
  // fixed 20) and 15 (60 bytes) do.
  u8 words = data_offset ? data_offset : (u8)(tcp.size() / 4);
  tcp[12] = (u8)(words << 4);
  for (size_t i = 0; i < payload; i++) tcp.push_back((u8)(0xa0 + i));
  bytes_t p = packet_builder().ip4("10.1.0.1", "10.2.0.2", 6).raw(tcp).build();
  u32 len = (u32)(p.size() - IP), sum = 0;
  // Packet bytes 12 to 19 are the two IPv4 addresses; with protocol 6 and the TCP length they form
  // the pseudo header sum.
  for (size_t i = 12; i < 20; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
  u16 c = packet_builder::checksum(sum + 6 + len, p.data() + IP, len);
  p[IP + 16] = (u8)(c >> 8);
  p[IP + 17] = (u8)c;
  return p;
}

// The oracle: the whole segment summed again with its pseudo header.
bool checksum_verifies(const bytes_t &p) {
  u32 len = (u32)(p.size() - IP), sum = 0;
  for (size_t i = 12; i < 20; i += 2) sum += (u32)(p[i] << 8 | p[i + 1]);
  // The stored checksum is part of the bytes summed here, so an intact segment adds up to 0xffff
  // and its complement is 0.
  return packet_builder::checksum(sum + 6 + len, p.data() + IP, len) == 0;
}

// Kind 2, length 4, then the value in network order: 1460 becomes 2, 4, 0x05, 0xb4.
bytes_t mss(u16 v) {
  return {2, 4, (u8)(v >> 8), (u8)v};
}
bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t r;
  for (const bytes_t &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
const bytes_t NOP = {1}, EOL = {0};

TEST(v2uzur_mss, option_walk_and_rewrite) {
  struct row {
    const char *name;
    bytes_t packet;
    u16 clamp;
    std::vector<std::pair<size_t, u16>> values_after;  // (offset in TCP header, MSS) expected
    bool is_mss_set, changed;
    u16 before, after;
    u32 n_bytes = 0;  // 0: the whole segment
  };
  const row rows[] = {
      {"SYN 1460 clamped to 1400",
       segment(0x02, mss(1460)),
       1400,
       {{22, 1400}},
       true,
       true,
       1460,
       1400},
      {"SYN+ACK 1300 below 1400",
       segment(0x12, mss(1300)),
       1400,
       {{22, 1300}},
       true,
       false,
       1300,
       0},
      {"equal to the clamp", segment(0x02, mss(1400)), 1400, {{22, 1400}}, true, false, 1400, 0},
      {"no MSS option",
       segment(0x02, cat({NOP, NOP, {8, 10, 1, 2, 3, 4, 5, 6, 7, 8}})),
       1400,
       {},
       false,
       false,
       0,
       0},
      {"NOP NOP MSS",
       segment(0x02, cat({NOP, NOP, mss(1460), NOP, NOP})),
       1400,
       {{24, 1400}},
       true,
       true,
       1460,
       1400},
      {"MSS at an odd offset",
       segment(0x02, cat({NOP, mss(1460), NOP, NOP, NOP})),
       1400,
       {{23, 1400}},
       true,
       true,
       1460,
       1400},
      {"odd offset, odd value",
       segment(0x02, cat({NOP, mss(0xffff), NOP, NOP, NOP})),
       0x1235,
       {{23, 0x1235}},
       true,
       true,
       0xffff,
       0x1235},
      {"EOL before MSS",
       segment(0x02, cat({EOL, NOP, NOP, NOP, mss(1460)})),
       1400,
       {{26, 1460}},
       false,
       false,
       0,
       0},
      {"length 0 stops",
       segment(0x02, cat({{3, 0, 0, 0}, mss(1460)})),
       1400,
       {{26, 1460}},
       false,
       false,
       0,
       0},
      {"length 1 stops",
       segment(0x02, cat({{3, 1, 0, 0}, mss(1460)})),
       1400,
       {{26, 1460}},
       false,
       false,
       0,
       0},
      {"length past the options",
       segment(0x02, cat({mss(1460), {8, 9, 0, 0}})),
       1400,
       {{22, 1400}},
       true,
       true,
       1460,
       1400},
      {"MSS length 2", segment(0x02, {2, 2, 0x05, 0xb4}), 1400, {{22, 1460}}, false, false, 0, 0},
      {"MSS length 3", segment(0x02, {2, 3, 0x05, 0xb4}), 1400, {{22, 1460}}, false, false, 0, 0},
      {"stray last byte", segment(0x02, cat({NOP, NOP, NOP, {2}})), 1400, {}, false, false, 0, 0},
      {"data offset 5", segment(0x02, {}), 1400, {}, false, false, 0, 0},
      {"data offset 4", segment(0x02, mss(1460), 4), 1400, {{22, 1460}}, false, false, 0, 0},
      {"two MSS options",
       segment(0x02, cat({mss(1500), mss(1460)})),
       1400,
       {{22, 1400}, {26, 1400}},
       true,
       true,
       1460,
       1400},
      {"second only above",
       segment(0x02, cat({mss(1460), mss(1200)})),
       1400,
       {{22, 1400}, {26, 1200}},
       true,
       true,
       1200,
       1400},
      // The walk stays within the bytes present.
      {"options beyond the bytes present",
       segment(0x02, mss(1460)),
       1400,
       {{22, 1460}},
       false,
       false,
       0,
       0,
       20},
      {"MSS cut by the bytes present",
       segment(0x02, mss(1460)),
       1400,
       {{22, 1460}},
       false,
       false,
       0,
       0,
       23},
      // A header claiming more bytes than there are is no header to rewrite.
      {"data offset beyond the segment",
       segment(0x02, mss(1460), 15, 0),
       1400,
       {{22, 1460}},
       false,
       false,
       0,
       0},
      // An MSS option is four bytes long, never more.
      {"MSS length 5",
       segment(0x02, cat({{2, 5, 0x05, 0xb4, 0}, NOP, NOP, NOP})),
       1400,
       {{22, 1460}},
       false,
       false,
       0,
       0},
      {"MSS length 5 before a good one",
       segment(0x02, cat({{2, 5, 0x05, 0xb4, 0}, NOP, NOP, NOP, mss(1460)})),
       1400,
       {{22, 1460}, {30, 1460}},
       false,
       false,
       0,
       0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes_t p = r.packet;
    mss_clamp_report_t rep = {};
    rep.is_tcp_syn = true;  // the caller's: left alone
    u32 n = r.n_bytes ? r.n_bytes : (u32)(p.size() - IP);
    v2uzur_encap_mss_fixup((tcp_header_t *)(p.data() + IP), r.clamp, &rep, n);
    EXPECT_TRUE(checksum_verifies(p));
    for (auto [at, v] : r.values_after)
      EXPECT_EQ((u16)(p[IP + at] << 8 | p[IP + at + 1]), v) << "at " << at;
    for (size_t i = 0; i < p.size(); i++) {
      bool allowed = i == IP + 16 || i == IP + 17;
      for (auto [at, v] : r.values_after) allowed |= i == IP + at || i == IP + at + 1;
      if (!allowed) {
        EXPECT_EQ(p[i], r.packet[i]) << "byte " << i;
      }
    }
    EXPECT_TRUE(rep.is_tcp_syn);
    EXPECT_FALSE(rep.is_tcp_synack);
    EXPECT_EQ(rep.is_mss_set, r.is_mss_set);
    EXPECT_EQ(rep.mss_changed, r.changed);
    EXPECT_EQ(rep.mss_before, r.before);
    EXPECT_EQ(rep.mss_after, r.after);
  }
}

TEST(v2uzur_mss, non_syn_segment_and_its_report_are_untouched) {
  // Flags 0x10 are ACK without SYN, so the option is well formed and above the clamp but must be
  // ignored.
  bytes_t p = segment(0x10, mss(1460));
  bytes_t before = p;
  // Every field is preset to something other than zero, so clearing the report would show as much
  // as filling it in.
  mss_clamp_report_t rep = {true, true, true, true, 7, 8};
  v2uzur_encap_mss_fixup((tcp_header_t *)(p.data() + IP), 1400, &rep, (u32)(p.size() - IP));
  EXPECT_EQ(p, before);
  EXPECT_TRUE(rep.is_mss_set && rep.mss_changed && rep.mss_before == 7 && rep.mss_after == 8);
  // No report at all is fine too.
  p = segment(0x02, mss(1460));
  v2uzur_encap_mss_fixup((tcp_header_t *)(p.data() + IP), 1400, nullptr, (u32)(p.size() - IP));
  EXPECT_EQ((u16)(p[IP + 22] << 8 | p[IP + 23]), 1400);
  EXPECT_TRUE(checksum_verifies(p));
}

// The inner parse finds the TCP header only where the walk may run, and
// bounds it by the segment and the IPv4 total length.
TEST(v2uzur_mss, inner_parse_bounds_the_walk) {
  bytes_t eth = packet_builder().eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800).build();
  bytes_t frame = cat({eth, segment(0x02, mss(1460))});
  v2uzur_inner_t in;
  v2uzur_parse_inner(frame.data(), (u32)frame.size(), &in);
  ASSERT_NE(in.tcp, nullptr);
  // 34 is 14 bytes of Ethernet plus 20 of IPv4.
  EXPECT_EQ((u8 *)in.tcp, frame.data() + 34);
  EXPECT_EQ(in.tcp_bytes, frame.size() - 34);

  bytes_t padded = frame;
  padded.insert(padded.end(), 10, 0);  // Ethernet padding after the IPv4 packet
  v2uzur_parse_inner(padded.data(), (u32)padded.size(), &in);
  // The TCP part stays at 20 + 4 + 6 = 30 bytes although 40 now follow the IPv4 header, because
  // the IPv4 total length excludes the padding.
  EXPECT_EQ(in.tcp_bytes, frame.size() - 34);

  bytes_t ihl4 = frame;
  // Byte 14 holds version and header length; a length of 4 words is 16 bytes, less than the
  // smallest IPv4 header. The result struct is reused, so the parser must also clear the tcp
  // pointer left by the previous call.
  ihl4[14] = 0x44;
  v2uzur_parse_inner(ihl4.data(), (u32)ihl4.size(), &in);
  EXPECT_EQ(in.tcp, nullptr);

  // One byte short of a fixed TCP header: the IPv4 header is still reported, only the TCP one is
  // withheld.
  v2uzur_parse_inner(frame.data(), 34 + 19, &in);  // fixed TCP header cut
  EXPECT_EQ(in.tcp, nullptr);
  EXPECT_NE(in.ip4, nullptr);

  bytes_t tagged = cat({packet_builder()
                            .eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x8100)
                            .vlan(100, 0x0800, 5)
                            .build(),
                        segment(0x02, mss(1460))});
  v2uzur_parse_inner(tagged.data(), (u32)tagged.size(), &in);
  EXPECT_EQ(in.vlan_tag, 100);
  // The VLAN tag moves the TCP header by 4 bytes: 14 + 4 + 20 = 38.
  EXPECT_EQ((u8 *)in.tcp, tagged.data() + 38);
}

// Inner frames that are not the IPv4/TCP they claim to be pass untouched
// through the clamp; the same SYN with honest headers is clamped.
TEST(v2uzur_mss, lying_inner_headers_are_not_clamped) {
  bytes_t eth = packet_builder().eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800).build();
  const bytes_t good = cat({eth, segment(0x02, mss(1460))});
  struct row {
    const char *name;
    std::function<void(bytes_t &)> edit;
    bool clamped;
  } rows[] = {
      {"honest", [](bytes_t &) {}, true},
      {"IPv4 version 0", [](bytes_t &f) { f[14] = 0x05; }, false},
      {"IPv4 version 6", [](bytes_t &f) { f[14] = 0x65; }, false},
      {"total length past the frame",
       [](bytes_t &f) {
         u16 len = (u16)(f.size() - 14 + 1);
         f[16] = (u8)(len >> 8);
         f[17] = (u8)len;
       },
       false},
      {"total length shorter than the TCP header",
       [](bytes_t &f) {
         f[16] = 0;
         f[17] = 30;
       },
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes_t f = good;
    r.edit(f);
    const bytes_t before = f;
    v2uzur_inner_t in;
    v2uzur_parse_inner(f.data(), (u32)f.size(), &in);
    mss_clamp_report_t rep = {};
    v2uzur_mss_clamp(&in, 1400, &rep);
    EXPECT_EQ((u16)(f[14 + IP + 22] << 8 | f[14 + IP + 23]), r.clamped ? 1400 : 1460);
    if (!r.clamped) {
      EXPECT_EQ(f, before);
    }
    EXPECT_EQ(rep.mss_changed, r.clamped);
  }
}

// The SYN flags decide whether anything is printed, so the last row gives no text despite its MSS
// values. The leading "x" checks that the formatter appends to the string it is given.
TEST(v2uzur_mss, report_text) {
  struct row {
    mss_clamp_report_t r;
    const char *text;
  } rows[] = {
      {{}, ""},
      {{true, false, false, false, 0, 0}, "\n    MSS on TCP SYN"},
      {{false, true, false, false, 0, 0}, "\n    MSS on TCP SYN+ACK"},
      {{false, true, true, false, 1300, 0}, "\n    MSS on TCP SYN+ACK, MSS 1300"},
      {{false, true, true, true, 1460, 1400}, "\n    MSS on TCP SYN+ACK, MSS 1460 => 1400"},
      {{false, false, true, true, 1460, 1400}, ""},
  };
  for (const row &x : rows)
    EXPECT_EQ(format(std::string("x"), "%U", format_v2uzur_mss_report, &x.r),
              std::string("x") + x.text);
}

}  // namespace
