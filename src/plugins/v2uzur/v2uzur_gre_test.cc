// GRE protocol registration and text: the formatters with and without a
// byte count, the IPv4 header printer's hand-over, and the packet
// generator's GRE header with its optional words, ranges and inner frame.
#include <gtest/gtest.h>

#include "host/vlib/test_host.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_gre.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

// Each test starts and stops its own host. The tests never register anything themselves, so what
// they see is what the init functions did during start-up, and streams made in one test are gone
// in the next.
class v2uzur_gre : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

// Formats h after the text in before, whose last line sets the indent of an inner header. max is
// passed on as given and not tied to h.size(), so a row can announce fewer bytes than the buffer
// holds; 0 means that no length is known.
std::string gre_text(const bytes_t &h, u32 max, std::string before = "") {
  return format(std::move(before), "%U", format_gre_header_with_length, h.data(), max);
}

TEST_F(v2uzur_gre, registration_after_start) {
  vlib_main_t *vm = vlib_get_main();
  const gre_protocol_info_t *teb = gre_get_protocol_info(&gre_main, GRE_PROTOCOL_teb);
  EXPECT_EQ(teb->node_index, vlib_get_node_by_name(vm, "ethernet-input")->index);
  // The slot that vlib_node_add_next returned for the edge from v2uzur4-input to ethernet-input.
  EXPECT_EQ(teb->next_index, 2u);
  EXPECT_EQ(teb->tunnel_type, V2UZUR_TUNNEL_TYPE_TEB);
  // An entry without a node keeps ~0u, which makes the formatter stop after the protocol name; the
  // "ip4 has no input node" row below depends on it.
  for (const gre_protocol_info_t &pi : gre_main.protocol_infos)
    if (pi.protocol != GRE_PROTOCOL_teb) {
      EXPECT_EQ(pi.node_index, ~0u) << pi.name;
    }
  u32 decap = vlib_get_node_by_name(vm, "v2uzur4-input")->index;
  EXPECT_EQ(vlib_get_node(vm, decap)->format_buffer, format_gre_header_with_length);
  EXPECT_EQ(pg_get_node(decap)->unformat_edit, unformat_pg_gre_header);
  // 47 is the IP protocol number of GRE. Through this entry the IPv4 printer finds the GRE
  // formatter, which the end of the next test exercises.
  const ip_protocol_info_t *ip = ip_get_protocol_info(&ip_main, 47);
  EXPECT_EQ(ip->format_header, format_gre_header);
  EXPECT_EQ(ip->unformat_pg_edit, unformat_pg_gre_header);
}

TEST_F(v2uzur_gre, header_text_honours_the_byte_count) {
  // 14 bytes of Ethernet and 42 of payload make 56, so teb is 4 + 56 = 60 bytes and keyed, with
  // its key word, is 64.
  bytes_t inner =
      packet_builder().eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800).payload(42).build();
  bytes_t teb = packet_builder().gre(0x6558).raw(inner).build();
  bytes_t keyed = packet_builder().gre(0x6558, 0x2000).raw(bytes_t(4, 0xee)).raw(inner).build();
  // The expected inner text comes from the Ethernet formatter itself, so the rows check the offset
  // and remaining length handed to it, not its wording.
  std::string eth56 =
      format(std::string(), "%U", format_ethernet_header_with_length, inner.data(), 56u);
  // max decides how far the formatter reads. With 4 the header is complete but nothing is left to
  // print as a frame; with 6 and the key flag set, 8 header bytes are needed, so the text is "gre
  // header truncated".
  struct row {
    const char *name;
    bytes_t header;
    u32 max;
    std::string want;
  } rows[] = {
      {"teb, no length", teb, 0, "GRE teb"},
      {"teb, 4 bytes", teb, 4, "GRE teb"},
      {"1 byte", teb, 1, "gre header truncated"},
      {"2 bytes", teb, 2, "gre header truncated"},
      {"3 bytes", teb, 3, "gre header truncated"},
      {"unknown protocol", packet_builder().gre(0x1234).build(), 0, "GRE 0x1234"},
      {"ip4", packet_builder().gre(0x0800).build(), 0, "GRE ip4"},
      {"ip4 has no input node", packet_builder().gre(0x0800).payload(56).build(), 60, "GRE ip4"},
      {"teb with its frame", teb, 60, "GRE teb\n" + eth56},
      // The payload starts after the key word, and a count that ends inside
      // the optional words is a truncated header.
      {"key, frame after it", keyed, 64, "GRE teb\n" + eth56},
      {"key cut", keyed, 6, "gre header truncated"},
      {"routing: payload not located", packet_builder().gre(0x6558, 0x4000).payload(60).build(), 64,
       "GRE teb"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gre_text(r.header, r.max), r.want);
  }
  // The inner header is indented like the line on which GRE began.
  EXPECT_EQ(gre_text(teb, 60, "x\n   "),
            format(std::string("x\n   GRE teb\n   "), "%U", format_ethernet_header_with_length,
                   inner.data(), 56u));
  // format_gre_header passes length 0, so the frame that follows in teb is not printed.
  EXPECT_EQ(format(std::string("> "), "%U", format_gre_header, teb.data()), "> GRE teb");
  EXPECT_EQ(format(std::string(), "%U", format_gre_protocol, 0x6558u), "teb");
  // The host's IPv4 header printer hands the GRE header over.
  bytes_t packet = packet_builder().ip4("10.0.0.1", "10.0.0.2", 47).raw(teb).build();
  std::string ip =
      format(std::string(), "%U", format_ip4_header, packet.data(), (u32)packet.size());
  EXPECT_NE(ip.find("GRE teb"), std::string::npos) << ip;
}

// Builds n packets straight from the named stream, without enabling it. Successive builds step the
// stream's ranges. A missing stream fails the test but still yields n empty packets, so callers
// can index the result.
std::vector<bytes_t> stream_packets(const char *name, u32 n) {
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  EXPECT_NE(s, nullptr) << name;
  std::vector<bytes_t> v(n);
  if (s)
    for (auto &p : v) pg_stream_build_packet(s, &p);
  return v;
}

// Stream text names the source first, while packet_builder::eth takes the destination first. The
// spaces at the inner ends of OUTER and INNER keep the tokens apart when a GRE part, or none, is
// put between them.
const char *const OUTER =
    "IP4: 02:fe:00:00:00:01 -> 02:fe:00:00:00:00 GRE: 10.0.0.1 -> 10.0.0.254 ";
const char *const INNER =
    " IP4: 02:00:00:00:00:01 -> 02:00:00:00:00:02 UDP: 172.16.0.1 -> 172.16.0.2 UDP: 1000 -> 2000 "
    "incrementing 4";

// The packet a stream should produce, assembled without the packet generator's parser. words holds
// the optional GRE words in wire order (checksum, key, sequence) and big-endian, and must agree
// with flags, because nothing here derives one from the other.
bytes_t expected(u16 flags, const bytes_t &words, const char *inner_src = "02:00:00:00:00:01") {
  bytes_t inner = packet_builder()
                      .eth("02:00:00:00:00:02", inner_src, 0x0800)
                      .ip4("172.16.0.1", "172.16.0.2", 17)
                      .udp(1000, 2000)
                      .payload(4)
                      .build();
  return packet_builder()
      .eth("02:fe:00:00:00:00", "02:fe:00:00:00:01", 0x0800)
      .ip4("10.0.0.1", "10.0.0.254", 47)
      .gre(0x6558, flags)
      .raw(words)
      .raw(inner)
      .build();
}

TEST_F(v2uzur_gre, packet_generator_gre_header) {
  test_cli_ok("create packet-generator interface pg0");
  // Key 16909060 is 0x01020304, hence the bytes 1, 2, 3, 4. The last row gives the sequence before
  // the key, yet the key must come first in the packet; its flags are 0x2000 | 0x1000 = 0x3000.
  struct row {
    const char *name;
    std::string gre;
    bytes_t want;
  } rows[] = {
      {"by name", "GRE: teb", expected(0, {})},
      {"by number", "GRE: 0x6558", expected(0, {})},
      {"teb when not given", "", expected(0, {})},
      {"key", "GRE: teb key 16909060", expected(0x2000, {1, 2, 3, 4})},
      {"sequence", "GRE: teb sequence 9", expected(0x1000, {0, 0, 0, 9})},
      {"key and sequence", "GRE: teb sequence 9 key 5", expected(0x3000, {0, 0, 0, 5, 0, 0, 0, 9})},
  };
  int i = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A name of its own for each row, so that the lookup finds this row's stream.
    std::string name = "g" + std::to_string(i++);
    vlib_cli_result_t res = test_cli("packet-generator new { name " + name + " limit 1 data { " +
                                     OUTER + r.gre + INNER + " } }");
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(stream_packets(name.c_str(), 1)[0], r.want);
  }

  // The checksum covers the GRE header and the frame.
  ASSERT_TRUE(test_cli(std::string("packet-generator new { name c limit 1 data { ") + OUTER +
                       "GRE: teb checksum key 7" + INNER + " } }")
                  .ok());
  bytes_t c = stream_packets("c", 1)[0];
  // 0xa000 is the checksum flag 0x8000 with the key flag 0x2000. The first word is the checksum
  // and two reserved bytes, left zero here, and the second is key 7.
  bytes_t want = expected(0xa000, {0, 0, 0, 0, 0, 0, 0, 7});
  // Must hold before the fixed offsets below are used to index c.
  ASSERT_EQ(c.size(), want.size());
  const size_t gre_at = 14 + 20;
  // A ones' complement sum taken over data that includes its own correct checksum comes out as 0.
  EXPECT_EQ(packet_builder::checksum(0, c.data() + gre_at, c.size() - gre_at), 0);
  EXPECT_NE(c[gre_at + 4] | c[gre_at + 5], 0);
  // The template has a zero checksum, so the field is cleared once verified and the remaining
  // bytes can be compared exactly.
  c[gre_at + 4] = c[gre_at + 5] = 0;
  EXPECT_EQ(c, want);

  // Ranges of peers, keys and clients.
  ASSERT_TRUE(test_cli("packet-generator new { name r limit 2 data { IP4: 02:fe:00:00:00:01 -> "
                       "02:fe:00:00:00:00 GRE: 10.0.0.1 -> 10.0.0.254 GRE: teb key 5 - 6 IP4: "
                       "02:00:00:00:00:01 - 02:00:00:00:00:02 -> 02:00:00:00:00:02 UDP: 172.16.0.1 "
                       "-> 172.16.0.2 UDP: 1000 -> 2000 incrementing 4 } }")
                  .ok());
  // Both ranges advance by one with each packet: key 5 goes with source MAC ending 01, then key 6
  // with 02.
  std::vector<bytes_t> r = stream_packets("r", 2);
  EXPECT_EQ(r[0], expected(0x2000, {0, 0, 0, 5}));
  EXPECT_EQ(r[1], expected(0x2000, {0, 0, 0, 6}, "02:00:00:00:00:02"));
}

}  // namespace
