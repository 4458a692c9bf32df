// Packet generator: stream descriptions and their packets, ranges, the
// hand-over to a protocol's registered parser, captures that tshark and
// scapy read, pcap replay, tracing, rate and limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host/vlib/test_host.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"

namespace {

// Source and destination of most descriptions below. packet_builder takes the destination first,
// hence eth(MAC_B, MAC_A, ...).
const char *const MAC_A = "02:00:00:00:00:0a";
const char *const MAC_B = "02:00:00:00:00:0b";

// Builds the stream's next n packets directly, without enabling it or running the main loop. Each
// build steps the ranges.
std::vector<std::vector<u8>> stream_packets(const char *name, u32 n) {
  // A non-fatal check, because the fatal ones work only in functions returning void. A missing
  // stream gives n empty packets, so callers can still index the result.
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  EXPECT_NE(s, nullptr) << name;
  std::vector<std::vector<u8>> v(n);
  if (s)
    for (auto &p : v) pg_stream_build_packet(s, &p);
  return v;
}

// The process id keeps test processes running at the same time from sharing a file.
std::string temp_path(const char *what) {
  return format(std::string(), "/tmp/v2uzur_pg_test_%d_%s.pcap", (int)getpid(), what);
}

// Output of a shell command.
std::string run(const std::string &cmd) {
  // Collects standard output only, unless the command redirects more. A failure to start gives an
  // empty string and the exit status is dropped, so callers judge a command by its text.
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  pclose(f);
  return out;
}

// Gives each test a started host with two pg interfaces. There is no TearDown: each test calls
// test_host_finish() itself as its last step.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    pg0 = pg_interface_add_or_get(&pg_main, 0);
    pg1 = pg_interface_add_or_get(&pg_main, 1);
  }
  // pg0 cross-connected to pg1, both up.
  void xconnect() {
    // Only the direction from pg0 to pg1 is set up, so streams enter at pg0 and are counted and
    // captured at pg1.
    ASSERT_TRUE(test_cli("set interface state pg0 up").ok());
    ASSERT_TRUE(test_cli("set interface state pg1 up").ok());
    ASSERT_TRUE(test_cli("set interface l2 xconnect pg0 pg1").ok());
  }
  // Runs the main loop until no stream is enabled.
  void run_streams() {
    // The bound keeps a stream that never finishes from hanging the test. Streams run here need a
    // limit, because reaching it is what clears their enabled flag.
    for (int i = 0; i < 1000; i++) {
      bool any = false;
      // Slots of deleted streams are null.
      for (auto &s : pg_main.streams) any |= s && (s->flags & PG_STREAM_FLAGS_IS_ENABLED);
      if (!any) break;
      vlib_host_run_once();
    }
  }
  u32 pg0 = ~0u, pg1 = ~0u;
};

// Ranges of different lengths in one description must step independently, each starting over after
// its own last value.
TEST_F(PgTest, RangesStepPerPacket) {
  // Three ranges: two source MACs, three source addresses and two destination ports. Lengths and
  // checksums are left to the fix-ups.
  ASSERT_TRUE(test_cli("packet-generator new { name s1 limit 4 interface pg0 node ethernet-input "
                       "data { IP4: 02:00:00:00:00:01 - 02:00:00:00:00:02 -> 02:fe:00:00:00:00 "
                       "UDP: 10.0.0.1 - 10.0.0.3 -> 10.0.1.1 ttl 9 UDP: 1000 -> 2000 - 2001 "
                       "incrementing 10 } }")
                  .ok());
  // Five packets take every range past its end at least once.
  auto got = stream_packets("s1", 5);
  const char *src_mac[] = {"02:00:00:00:00:01", "02:00:00:00:00:02"};
  const char *src_ip[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  // Packet 3, for example, has the second MAC (3 % 2 = 1), the first address again (3 % 3 = 0) and
  // port 2001.
  for (u32 i = 0; i < 5; i++) {
    auto want = packet_builder()
                    .eth("02:fe:00:00:00:00", src_mac[i % 2], 0x0800)
                    .ip4(src_ip[i % 3], "10.0.1.1", 17, 9)
                    .udp(1000, (u16)(2000 + i % 2))
                    .payload(10)
                    .build();
    // Compares whole packets, so a checksum not recomputed after a range stepped would show up
    // here.
    EXPECT_EQ(got[i], want) << "packet " << i;
  }
  test_host_finish();
}

TEST_F(PgTest, HeaderDescriptions) {
  // Each description is paired with the exact bytes it must produce. The cases cover a tagged TCP
  // SYN with an option, named ICMP types, stacked tags over an unknown type, a payload directly
  // after Ethernet, and an IP protocol without a parser, whose "offset 2 mf" becomes 0x2002.
  struct {
    const char *data;
    std::vector<u8> want;
  } cases[] = {
      {"IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b vlan 100 priority 1 "
       "TCP: 1.1.1.1 -> 2.2.2.2 df id 5 TCP: 1234 -> 80 syn mss 1460",
       packet_builder()
           .eth(MAC_B, MAC_A, 0x8100)
           .vlan(100, 0x0800, 1)
           .ip4("1.1.1.1", "2.2.2.2", 6, 64, 5, 0x4000)
           .tcp(1234, 80, 0x02, 0, 0, 1460)
           .build()},
      {"IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b ICMP: 1.1.1.1 -> 2.2.2.2 "
       "ICMP: echo-request id 7 sequence 1 incrementing 8",
       packet_builder()
           .eth(MAC_B, MAC_A, 0x0800)
           .ip4("1.1.1.1", "2.2.2.2", 1)
           .icmp(8, 0, 7, 1)
           .payload(8)
           .build()},
      {"0x88b5: 02:00:00:00:00:0a -> 02:00:00:00:00:0b dot1ad 10 vlan 20 hex 01020304",
       packet_builder()
           .eth(MAC_B, MAC_A, 0x88a8)
           .vlan(10, 0x8100)
           .vlan(20, 0x88b5)
           .raw({1, 2, 3, 4})
           .build()},
      {"ip4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b fill 3 255",
       packet_builder().eth(MAC_B, MAC_A, 0x0800).raw({255, 255, 255}).build()},
      {"IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b 99: 1.1.1.1 -> 2.2.2.2 tos 3 offset 2 mf",
       packet_builder()
           .eth(MAC_B, MAC_A, 0x0800)
           .ip4("1.1.1.1", "2.2.2.2", 99, 64, 0, 0x2002, 3)
           .build()},
  };
  int i = 0;
  for (auto &c : cases) {
    // Every case gets its own stream name, h0, h1 and so on, since the streams all stay defined
    // until the test ends.
    std::string name = "h" + std::to_string(i++);
    vlib_cli_result_t r =
        test_cli("packet-generator new { name " + name + " limit 1 data { " + c.data + " } }");
    ASSERT_TRUE(r.ok()) << c.data << ": " << r.error;
    EXPECT_EQ(stream_packets(name.c_str(), 1)[0], c.want) << c.data;
  }
  // size pads with zeros, cycling through the range; lengths follow.
  ASSERT_TRUE(test_cli("packet-generator new { name sz size 64-65 data { IP4: 02:00:00:00:00:0a -> "
                       "02:00:00:00:00:0b UDP: 1.1.1.1 -> 2.2.2.2 UDP: 1 -> 2 } }")
                  .ok());
  // The third packet starts the range over, so its size is 64 again.
  auto sized = stream_packets("sz", 3);
  EXPECT_EQ(sized[0].size(), 64u);
  EXPECT_EQ(sized[1].size(), 65u);
  EXPECT_EQ(sized[2].size(), 64u);
  // The headers take 14 + 20 + 8 = 42 bytes, which leaves 23 zeros. They count as payload: the UDP
  // length is 31 and the IPv4 length 51.
  EXPECT_EQ(sized[1], packet_builder()
                          .eth(MAC_B, MAC_A, 0x0800)
                          .ip4("1.1.1.1", "2.2.2.2", 17)
                          .udp(1, 2)
                          .raw(std::vector<u8>(65 - 42, 0))
                          .build());
  test_host_finish();
}

// Every line must fail as a whole. Some are syntax errors; others parse and are refused later,
// such as a reversed range, a size of 10 below the 14-byte Ethernet header or a port that does not
// fit 16 bits. The last line's limit is 2^64 + 1, which would wrap to 1.
TEST_F(PgTest, BadDescriptionsCreateNothing) {
  static const char *const bad[] = {
      "packet-generator new { limit 1 data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b } }",
      "packet-generator new { name x colour red data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b "
      "} }",
      "packet-generator new { name x data { IP4: 02:00:00:00:00 -> 02:00:00:00:00:0b } }",
      "packet-generator new { name x data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b garbage } "
      "}",
      "packet-generator new { name x data { IP4: 02:00:00:00:00:0b - 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
      "packet-generator new { name x size 10 data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b } "
      "}",
      "packet-generator new { name x size 70-60 data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b "
      "} }",
      "packet-generator new { name x data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b "
      "UDP: 1.1.1.1 -> 2.2.2.2 UDP: 70000 -> 1 } }",
      "packet-generator new { name x data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b "
      "incrementing 70000 } }",
      "packet-generator new { name x }",
      "packet-generator new { name x pcap /nonexistent.pcap }",
      "packet-generator new { name x node no-such-node data { IP4: 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
      "packet-generator new { name x node l2-output data { IP4: 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
      "packet-generator new { name x interface nosuch data { IP4: 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
      "packet-generator new { name x worker 3 data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b } "
      "}",
      "packet-generator new { name x data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b }",
      "packet-generator enable-stream nosuch",
      "packet-generator delete nosuch",
      "packet-generator capture pg0",
      "packet-generator capture pg0 pcap /nonexistent-dir/x.pcap",
      "packet-generator capture local0 pcap /tmp/x.pcap",
      "create packet-generator interface eth0",
      // Numbers beyond 32 bits are refused, never wrapped: 2^32 would be pg0,
      // and worker 2^32-1 would be the main thread (worker K is thread K+1).
      "create packet-generator interface pg4294967296",
      "packet-generator new { name x worker 4294967295 data { IP4: 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
      "packet-generator new { name x limit 18446744073709551617 data { IP4: 02:00:00:00:00:0a -> "
      "02:00:00:00:00:0b } }",
  };
  for (const char *line : bad) EXPECT_FALSE(test_cli(line).ok()) << line;
  // Empty slots are allowed, but a stream left behind by a command that failed halfway is not.
  for (auto &s : pg_main.streams) EXPECT_EQ(s, nullptr);
  test_host_finish();
}

// A protocol's parser registered in ip_main's table takes over after the
// IPv4 header, as the GRE parser of a plug-in does, and may hand the rest
// to the Ethernet parser of ethernet-input.
uword test_gre_parser(unformat_input_t *in, va_list *args) {
  // Adds a four-byte GRE group and, for "GRE: teb", goes on with an inner Ethernet header. The
  // group is created before the input is looked at, and the parser always reports success.
  pg_stream_t *s = va_arg(*args, pg_stream_t *);
  // Never filled in: it only gives pg_edit_init the size and place of the fields.
  struct gre_t {
    u16 flags_and_version;
    u16 protocol;
  };
  struct pg_gre_t {
    pg_edit_t flags_and_version, protocol;
  };
  u32 gi;
  auto *g = (pg_gre_t *)pg_create_edit_group(s, sizeof(pg_gre_t), sizeof(gre_t), &gi);
  pg_edit_init(&g->flags_and_version, gre_t, flags_and_version);
  pg_edit_init(&g->protocol, gre_t, protocol);
  pg_edit_set_fixed(&g->flags_and_version, 0);
  if (unformat(in, "GRE: teb")) {
    // 0x6558 is the EtherType for transparent Ethernet bridging, so an Ethernet header follows.
    pg_edit_set_fixed(&g->protocol, 0x6558);
    // Reads the value back through the accessors, which checks them too: if they disagreed, the
    // inner headers would stay unparsed and the command would fail.
    if (pg_edit_is_fixed(&g->protocol) && pg_edit_get_value(&g->protocol, PG_EDIT_LO) == 0x6558)
      unformat_user(in, pg_get_node(ethernet_input_node.index)->unformat_edit, s);
  }
  return 1;
}

TEST_F(PgTest, RegisteredProtocolParserTakesOver) {
  // 47 is GRE. The built-in parsers do not cover it, so only this table entry lets the text after
  // the outer IPv4 header be understood.
  ip_get_protocol_info(&ip_main, 47)->unformat_pg_edit = test_gre_parser;
  ASSERT_TRUE(test_cli("packet-generator new { name g limit 1 data { IP4: 02:00:00:00:00:0a -> "
                       "02:00:00:00:00:0b GRE: 10.0.0.1 -> 10.0.0.2 GRE: teb "
                       "IP4: 02:00:00:00:00:01 -> 02:00:00:00:00:02 vlan 5 "
                       "UDP: 1.1.1.1 -> 2.2.2.2 UDP: 1 -> 2 } }")
                  .ok());
  // The outer IPv4 length must cover all inner headers. The inner UDP checksum must use the inner
  // addresses, found because that IPv4 group comes directly before the UDP one.
  auto want = packet_builder()
                  .eth(MAC_B, MAC_A, 0x0800)
                  .ip4("10.0.0.1", "10.0.0.2", 47)
                  .gre(0x6558)
                  .eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x8100)
                  .vlan(5, 0x0800)
                  .ip4("1.1.1.1", "2.2.2.2", 17)
                  .udp(1, 2)
                  .build();
  EXPECT_EQ(stream_packets("g", 1)[0], want);
  // Takes the test's parser out of the global table again, so that it does not stay behind for
  // later tests.
  ip_get_protocol_info(&ip_main, 47)->unformat_pg_edit = nullptr;
  test_host_finish();
}

// Generated packets cross pg0 -> pg1 and land in a capture that tshark and
// scapy dissect.
TEST_F(PgTest, CaptureOpensInTsharkAndScapy) {
  xconnect();
  std::string path = temp_path("capture");
  // Started before the stream is enabled, so that the first packet is caught too.
  ASSERT_TRUE(test_cli("packet-generator capture pg1 pcap " + path).ok());
  ASSERT_TRUE(test_cli("packet-generator new { name c limit 5 interface pg0 data { IP4: "
                       "02:00:00:00:00:0a -> 02:00:00:00:00:0b UDP: 10.0.0.1 - 10.0.0.5 -> "
                       "10.0.0.9 UDP: 4000 -> 53 incrementing 20 } }")
                  .ok());
  auto want = stream_packets("c", 5);
  ASSERT_TRUE(test_cli("packet-generator enable-stream c").ok());
  run_streams();
  // Looked at while the capture is still running, since it has no count that would end it.
  std::string shown = test_cli_ok("show packet-generator");
  EXPECT_NE(shown.find("Capture: pg1"), std::string::npos) << shown;
  // Ends the capture before the file is read below.
  ASSERT_TRUE(test_cli("packet-generator capture pg1 disable").ok());
  EXPECT_EQ(pg_interface_tx_frames(&pg_main, pg1), 5u);

  std::vector<vnet_pcap_packet_t> got;
  ASSERT_EQ(vnet_pcap_read(path, &got), nullptr);
  ASSERT_EQ(got.size(), 5u);
  // The captured bytes must equal the built ones, so nothing on the way from pg0 to pg1 may alter
  // a frame.
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(got[i].data, want[i]) << i;

  // The tool is optional: without it this part is skipped and the test can still pass.
  if (access("/usr/bin/tshark", X_OK) == 0) {
    // Checksum checking is switched on explicitly, as tshark does not verify IPv4 checksums by
    // default. Status 1 in the last column means the checksum is good.
    std::string out = run("/usr/bin/tshark -r " + path +
                          " -T fields -e eth.src -e ip.src -e udp.dstport -e ip.checksum.status"
                          " -o ip.check_checksum:TRUE 2>/dev/null");
    EXPECT_EQ(out,
              "02:00:00:00:00:0a\t10.0.0.1\t53\t1\n02:00:00:00:00:0a\t10.0.0.2\t53\t1\n"
              "02:00:00:00:00:0a\t10.0.0.3\t53\t1\n02:00:00:00:00:0a\t10.0.0.4\t53\t1\n"
              "02:00:00:00:00:0a\t10.0.0.5\t53\t1\n")
        << "tshark output";
  } else {
    printf("tshark not installed: skipping its dissection\n");
  }
  // A successful import prints nothing. With errors redirected into the output, any text means
  // that scapy cannot be used.
  if (access("/usr/bin/python3", X_OK) == 0 &&
      run("/usr/bin/python3 -c 'import scapy' 2>&1").empty()) {
    // Deleting the checksum makes scapy compute it anew when the packet is turned into bytes; the
    // last value printed tells whether it equals the captured one.
    std::string out =
        run("/usr/bin/python3 -c \"from scapy.all import rdpcap, IP, UDP; "
            "ps = rdpcap('" +
            path +
            "'); p = ps[4][IP].copy(); c = p.chksum; "
            "del p.chksum; "
            "print(len(ps), ps[4][IP].src, ps[4][UDP].dport, IP(bytes(p)).chksum == c)\" "
            "2>/dev/null");
    EXPECT_EQ(out, "5 10.0.0.5 53 True\n") << "scapy output";
  } else {
    printf("scapy not installed: skipping its dissection\n");
  }
  unlink(path.c_str());
  test_host_finish();
}

TEST_F(PgTest, PcapReplayAndCaptureCount) {
  xconnect();
  std::string in_path = temp_path("in"), out_path = temp_path("out");
  // Three different sizes, 60, 114 and 1814 bytes with the Ethernet header, so that a frame out of
  // order is noticed.
  std::vector<std::vector<u8>> frames = {
      packet_builder().eth(MAC_B, MAC_A, 0x88b5).payload(46, 1).build(),
      packet_builder().eth(MAC_B, MAC_A, 0x88b5).payload(100, 2).build(),
      packet_builder().eth(MAC_B, MAC_A, 0x88b5).payload(1800, 3).build(),  // chained
  };
  vnet_pcap_writer_t w;
  ASSERT_EQ(vnet_pcap_writer_open(&w, in_path), nullptr);
  for (auto &f : frames) {
    const u8 *seg = f.data();
    u32 len = (u32)f.size();
    // The writer takes a list of segments and their lengths; here each frame is a single segment,
    // stamped 1.5 seconds.
    vnet_pcap_write(&w, 1.5, &seg, &len, 1);
  }
  vnet_pcap_writer_close(&w);

  // The count is below the stream's limit, so the capture must end while frames are still being
  // sent.
  ASSERT_TRUE(test_cli("packet-generator capture pg1 pcap " + out_path + " count 4").ok());
  // A limit of 6 on a file of three records plays it twice.
  ASSERT_TRUE(test_cli("packet-generator new { name r limit 6 interface pg0 node ethernet-input "
                       "pcap " +
                       in_path + " }")
                  .ok());
  // Without a name the command enables all streams; there is only one.
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
  run_streams();
  EXPECT_EQ(pg_interface_tx_frames(&pg_main, pg1), 6u);
  std::vector<vnet_pcap_packet_t> got;
  // No disable command is needed before reading: reaching the count has finished the file.
  ASSERT_EQ(vnet_pcap_read(out_path, &got), nullptr);
  ASSERT_EQ(got.size(), 4u) << "the capture stops after its count";
  // The fourth captured frame is the first record again, 3 % 3 = 0.
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(got[i].data, frames[i % 3]) << i;
  // Generated packets count as received on the stream's interface, all six of them, whatever the
  // capture kept.
  EXPECT_EQ(
      vnet_interface_counter_get_combined(vnet_get_main(), VNET_INTERFACE_COUNTER_RX, pg0).packets,
      6u);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  test_host_finish();
}

// A capture may hold empty records: replayed, they are dropped as truncated
// frames and the stream goes on.
TEST_F(PgTest, PcapReplayOfAnEmptyRecord) {
  xconnect();
  std::string in_path = temp_path("empty");
  std::vector<u8> frame = packet_builder().eth(MAC_B, MAC_A, 0x88b5).payload(46, 1).build();
  vnet_pcap_writer_t w;
  ASSERT_EQ(vnet_pcap_writer_open(&w, in_path), nullptr);
  // Both entries point at the same bytes; the first is written with length 0 and becomes the empty
  // record.
  const u8 *segs[2] = {frame.data(), frame.data()};
  u32 lens[2] = {0, (u32)frame.size()};
  for (u32 i = 0; i < 2; i++) vnet_pcap_write(&w, 1.5, &segs[i], &lens[i], 1);
  vnet_pcap_writer_close(&w);
  // Enough for both packets, so that the empty one is certain to be traced.
  ASSERT_TRUE(test_cli("trace add pg-input 2").ok());
  // A limit of 2 plays the empty record and then the full one, once each.
  ASSERT_TRUE(test_cli("packet-generator new { name e limit 2 interface pg0 node ethernet-input "
                       "pcap " +
                       in_path + " }")
                  .ok());
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
  run_streams();
  // Only the full frame reaches pg1, which also shows that the empty one did not stop the stream.
  EXPECT_EQ(pg_interface_tx_frames(&pg_main, pg1), 1u);
  EXPECT_NE(test_cli_ok("show trace").find("stream e, 0 bytes"), std::string::npos);
  unlink(in_path.c_str());
  test_host_finish();
}

// A stream that names a deleted interface stops and forgets it, so that it
// never runs on (or pins) the interface that reuses the index.
TEST_F(PgTest, DeletedInterfaceDisablesItsStreams) {
  u32 pg2 = pg_interface_add_or_get(&pg_main, 2);
  // Receives on the interface to be deleted but transmits on one that stays, so the two can be
  // told apart afterwards.
  ASSERT_TRUE(test_cli("packet-generator new { name s interface pg2 tx-interface pg1 data { IP4: "
                       "02:00:00:00:00:0a -> 02:00:00:00:00:0b } }")
                  .ok());
  ASSERT_TRUE(test_cli("packet-generator new { name other interface pg0 data { IP4: "
                       "02:00:00:00:00:0a -> 02:00:00:00:00:0b } }")
                  .ok());
  ASSERT_TRUE(test_cli("packet-generator enable-stream s").ok());
  // Deleted the way any device deletes its interface (the pg command refuses).
  pg_interface_delete(&pg_main, 2);
  pg_stream_t *s = pg_stream_find(&pg_main, "s");
  EXPECT_FALSE(s->flags & PG_STREAM_FLAGS_IS_ENABLED);
  // Only the deleted interface is forgotten; the transmit side still names pg1, and the stream
  // that never used pg2 is untouched.
  EXPECT_EQ(s->sw_if_index[VLIB_RX], ~0u);
  EXPECT_EQ(s->sw_if_index[VLIB_TX], pg1);
  EXPECT_EQ(pg_stream_find(&pg_main, "other")->sw_if_index[VLIB_RX], pg0);

  u32 pg5 = pg_interface_add_or_get(&pg_main, 5);
  // The rest of the test depends on this: a stream still holding the old index would now run on
  // pg5.
  ASSERT_EQ(pg5, pg2);  // the index is reused
  // Enabling the stream by name reports the reason, whereas enabling all streams below succeeds
  // and leaves this one off.
  EXPECT_EQ(test_cli("packet-generator enable-stream s").error,
            "stream s: its interface was deleted");
  ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());  // all the others
  EXPECT_FALSE(s->flags & PG_STREAM_FLAGS_IS_ENABLED);
  // The other stream has no limit, so it is switched off before the loop runs.
  ASSERT_TRUE(test_cli("packet-generator disable-stream").ok());
  vlib_host_run_once();
  EXPECT_EQ(
      vnet_interface_counter_get_combined(vnet_get_main(), VNET_INTERFACE_COUNTER_RX, pg5).packets,
      0u);
  // Succeeds because no stream refers to pg5, not even the one that once had its index.
  EXPECT_TRUE(test_cli("delete packet-generator interface pg5").ok());
  test_host_finish();
}

TEST_F(PgTest, TraceRateLimitAndDelete) {
  xconnect();
  ASSERT_TRUE(test_cli("packet-generator new { name t limit 3 interface pg0 data { IP4: "
                       "02:00:00:00:00:0a -> 02:00:00:00:00:0b UDP: 10.0.0.1 -> 10.0.0.2 "
                       "UDP: 1 -> 2 } }")
                  .ok());
  // Fewer traces than packets; the limit of 3 must still be reached.
  ASSERT_TRUE(test_cli("trace add pg-input 2").ok());
  ASSERT_TRUE(test_cli("packet-generator enable-stream t").ok());
  run_streams();
  std::string trace = test_cli_ok("show trace");
  // 42 bytes are the three headers, 14 + 20 + 8, with no payload. Index 1 is pg0.
  EXPECT_NE(trace.find("stream t, 42 bytes, sw_if_index 1"), std::string::npos) << trace;
  // The Ethernet line, the l2-input node and pg1's transmit line show that the trace follows the
  // packet through the whole path.
  EXPECT_NE(trace.find("IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b"), std::string::npos) << trace;
  EXPECT_NE(trace.find("l2-input"), std::string::npos) << trace;
  EXPECT_NE(trace.find("pg1 tx, 42 bytes"), std::string::npos) << trace;
  // Finished streams disable themselves.
  std::string shown = test_cli_ok("show packet-generator");
  // Looks for the enabled column followed by the number 3, so the spacing of the table matters
  // here.
  EXPECT_NE(shown.find("No             3"), std::string::npos) << shown;
  EXPECT_EQ(pg_stream_find(&pg_main, "t")->n_packets_generated, 3u);

  // 100 packets a second for half a second of host time.
  ASSERT_TRUE(test_cli("packet-generator new { name rate rate 100 interface pg0 data { IP4: "
                       "02:00:00:00:00:0a -> 02:00:00:00:00:0b } }")
                  .ok());
  ASSERT_TRUE(test_cli("packet-generator enable-stream rate").ok());
  // Host time moves only on request, which makes the result exact: 100 * 0.5 = 50 packets, all
  // sent in one loop iteration.
  vlib_time_advance(0.5);
  vlib_host_run_once();
  EXPECT_EQ(pg_stream_find(&pg_main, "rate")->n_packets_generated, 50u);
  ASSERT_TRUE(test_cli("packet-generator disable-stream rate").ok());
  // The same time passes again, but a disabled stream generates nothing.
  vlib_time_advance(0.5);
  vlib_host_run_once();
  EXPECT_EQ(pg_stream_find(&pg_main, "rate")->n_packets_generated, 50u);
  // Stream t remains defined after its limit, so pg0 is still in use for the check below.
  ASSERT_TRUE(test_cli("packet-generator delete rate").ok());
  EXPECT_EQ(pg_stream_find(&pg_main, "rate"), nullptr);
  // An interface used by a stream cannot be deleted.
  EXPECT_FALSE(test_cli("delete packet-generator interface pg0").ok());
  test_host_finish();
}

}  // namespace
