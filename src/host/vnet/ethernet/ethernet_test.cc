// Ethernet: the header formatter, MAC parsing and ethernet-input's
// dispatch and counted drops.
#include <gtest/gtest.h>

#include "host/vlib/test_host.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/vnet_test.h"

// Runs the Ethernet code inside a test host that every test starts through SetUp() and ends with
// test_host_finish(). The formatter and parser tests compare text and values directly. The input
// tests inject built frames into ethernet-input and collect what comes out at this sink node,
// which stands in as the next node of EtherType 0x88b5 or as the output node of pg1. A frame
// missing from the sink was dropped, and the node and interface counters then tell under which
// reason.
VLIB_REGISTER_NODE(test_sink_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

namespace {

// The builder's eth() takes the destination first, so eth(B, A, ...) is a frame from A to B, which
// the formatter prints as "A -> B".
const char *const A = "02:00:00:00:00:0a";
const char *const B = "02:00:00:00:00:0b";

// max is passed on apart from the real frame size, so a case can claim fewer bytes than the vector
// holds.
std::string fmt(const std::vector<u8> &frame, u32 max) {
  return format(std::string(), "%U", format_ethernet_header_with_length, frame.data(), max);
}

class EthernetTest : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
};

TEST_F(EthernetTest, HeaderFormatter) {
  auto plain = packet_builder().eth(B, A, 0x0800).build();
  auto tagged = packet_builder().eth(B, A, 0x8100).vlan(100, 0x0800, 1).build();
  // Two tags make the header 14 + 4 + 4 = 22 bytes; the outer 0x88a8 tag prints as dot1ad, the
  // inner 0x8100 tag as vlan.
  auto qinq = packet_builder().eth(B, A, 0x88a8).vlan(10, 0x8100).vlan(20, 0x88b5, 0, true).build();
  struct {
    std::vector<u8> frame;
    // Bytes the formatter is told it may read: 14, 18 and 22 just cover zero, one and two tags,
    // while 13 and 17 are one byte short.
    u32 max;
    const char *want;
  } cases[] = {
      {plain, 14, "IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b"},
      {plain, 0, "IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b"},
      {tagged, 18, "IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b vlan 100 priority 1"},
      {qinq, 22, "0x88b5: 02:00:00:00:00:0a -> 02:00:00:00:00:0b dot1ad 10 vlan 20 dei"},
      {plain, 13, "ethernet header truncated"},
      {tagged, 17, "ethernet header truncated"},
      // Without a length the tags are not read: the outer type is shown.
      {tagged, 0, "VLAN: 02:00:00:00:00:0a -> 02:00:00:00:00:0b"},
  };
  for (auto &c : cases) EXPECT_EQ(fmt(c.frame, c.max), c.want) << c.want;

  // The payload follows through its EtherType's node formatter, indented
  // like the line the header started on.
  vlib_node_t *ip4 = vlib_get_node_by_name(vlib_get_main(), "ip4-input");
  // The payload check depends on ip4-input being registered with a buffer formatter; without one
  // it is skipped.
  if (ip4 && ip4->format_buffer) {
    auto frame =
        packet_builder().eth(B, A, 0x0800).ip4("10.0.0.1", "10.0.0.2", 17).udp(1, 2).build();
    // The string starts with two spaces so that the payload line can be checked for the same
    // indent.
    std::string s = format(std::string("  "), "%U", format_ethernet_header_with_length,
                           frame.data(), (u32)frame.size());
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("  IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b\n  ", 0), 0u) << s;
    EXPECT_NE(s.find("10.0.0.1"), std::string::npos) << s;
  }
  test_host_finish();
}

TEST_F(EthernetTest, MacAddressParsing) {
  struct {
    const char *text;
    bool ok;
    // Compared only when ok is set; the first byte is the most significant one.
    u64 value;
  } cases[] = {
      {"00:1A:2b:3c:4d:5e", true, 0x001a2b3c4d5eull},
      {"001a.2b3c.4d5e", true, 0x001a2b3c4d5eull},
      {"00:1a:2b:3c:4d", false, 0},
      {"00:1a:2b:3c:4d:100", false, 0},
      {"hello", false, 0},
  };
  for (auto &c : cases) {
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    mac_address_t m{};
    EXPECT_EQ(unformat_user(&in, unformat_mac_address_t, &m) != 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(mac_address_as_u64(m.bytes), c.value) << c.text;
      // Both formatters must print the same text for the same six bytes.
      EXPECT_EQ(format(std::string(), "%U", format_mac_address_t, &m),
                format(std::string(), "%U", format_mac_address, m.bytes));
    } else {
      // A refused address must leave the input where it was, so that another parser can be tried
      // on the same text.
      EXPECT_EQ(in.index, 0u) << c.text;
    }
  }
  test_host_finish();
}

// Every refused frame is dropped under its own reason and counted on the
// interface; accepted frames go to their EtherType's node with the header
// stripped and the offsets set.
TEST_F(EthernetTest, InputDispatchAndDrops) {
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  // pg1 is never brought up here: the "admin down" case below needs it that way.
  u32 pg1 = pg_interface_add_or_get(&pg_main, 1);
  ASSERT_TRUE(test_cli("set interface state pg0 up").ok());
  // Routes a type with no node of its own to the sink, so that accepted frames can be inspected.
  ethernet_register_input_type(vm, 0x88b5, test_sink_node.index);
  const char *own = "02:fe:00:00:00:00";  // pg0

  auto ok = packet_builder().eth(own, A, 0x88b5).payload(46).build();
  vnet_test_inject(ethernet_input_node.index, pg0, {ok});
  auto got = vnet_test_take_sunk();
  ASSERT_EQ(got.size(), 1u);
  // The sink sees the current data, which starts after the 14-byte header.
  EXPECT_EQ(got[0].bytes, std::vector<u8>(ok.begin() + 14, ok.end()));
  EXPECT_EQ(got[0].meta.l2_hdr_offset, 0);
  EXPECT_EQ(got[0].meta.l3_hdr_offset, 14);
  EXPECT_TRUE(got[0].flags & VNET_BUFFER_F_L2_HDR_OFFSET_VALID);
  EXPECT_TRUE(got[0].flags & VNET_BUFFER_F_L3_HDR_OFFSET_VALID);
  // Broadcast is accepted on an L3 interface too.
  vnet_test_inject(ethernet_input_node.index, pg0,
                   {packet_builder().eth("ff:ff:ff:ff:ff:ff", A, 0x88b5).build()});
  // Exactly one buffer is expected, so the earlier take must have emptied the sink.
  EXPECT_EQ(vnet_test_take_sunk().size(), 1u);

  struct {
    const char *what;
    u32 rx;
    // "tag cut short" holds 14 + 2 = 16 bytes: enough for the Ethernet header but not for the 18
    // bytes of a tagged one, so it counts as truncated and not as a VLAN on L3.
    std::vector<u8> frame;
    u32 error;
    // Truncated frames are expected on the RX error counter, the other refusals on the drop
    // counter.
    u32 counter;  // interface counter, ~0: none
  } cases[] = {
      {"empty", pg0, {}, ETHERNET_ERROR_TRUNCATED, VNET_INTERFACE_COUNTER_RX_ERROR},
      {"13 bytes", pg0, std::vector<u8>(ok.begin(), ok.begin() + 13), ETHERNET_ERROR_TRUNCATED,
       VNET_INTERFACE_COUNTER_RX_ERROR},
      {"tag cut short", pg0, packet_builder().eth(own, A, 0x8100).raw({0, 100}).build(),
       ETHERNET_ERROR_TRUNCATED, VNET_INTERFACE_COUNTER_RX_ERROR},
      {"tagged on L3", pg0,
       packet_builder().eth(own, A, 0x8100).vlan(100, 0x0800).payload(40).build(),
       ETHERNET_ERROR_VLAN_ON_L3, VNET_INTERFACE_COUNTER_DROP},
      {"802.1ad on L3", pg0,
       packet_builder().eth(own, A, 0x88a8).vlan(100, 0x0800).payload(40).build(),
       ETHERNET_ERROR_VLAN_ON_L3, VNET_INTERFACE_COUNTER_DROP},
      {"other MAC", pg0, packet_builder().eth(B, A, 0x88b5).payload(46).build(),
       ETHERNET_ERROR_L3_MAC_MISMATCH, VNET_INTERFACE_COUNTER_DROP},
      {"unknown type", pg0, packet_builder().eth(own, A, 0x1234).payload(46).build(),
       ETHERNET_ERROR_UNKNOWN_TYPE, VNET_INTERFACE_COUNTER_DROP},
      {"admin down", pg1, ok, ETHERNET_ERROR_INTERFACE_DOWN, VNET_INTERFACE_COUNTER_DROP},
      {"no such interface", 4000, ok, ETHERNET_ERROR_INVALID_INTERFACE, ~0u},
  };
  for (auto &c : cases) {
    // The counters run on from case to case and several cases share pg0, so each case checks the
    // difference and not the total.
    u64 before = vlib_node_get_counter(ethernet_input_node.index, c.error);
    // Interface 4000 does not exist and has no counter to read; ~0 keeps its case to the node
    // counter alone.
    u64 if_before = c.counter == ~0u ? 0 : vnet_interface_counter_get_simple(vnm, c.counter, c.rx);
    vnet_test_inject(ethernet_input_node.index, c.rx, {c.frame});
    EXPECT_TRUE(vnet_test_take_sunk().empty()) << c.what;
    EXPECT_EQ(vlib_node_get_counter(ethernet_input_node.index, c.error), before + 1) << c.what;
    if (c.counter != ~0u) {
      EXPECT_EQ(vnet_interface_counter_get_simple(vnm, c.counter, c.rx), if_before + 1) << c.what;
    }
  }
  test_host_finish();
}

// On an L2 interface the whole frame, tags included, goes on to the L2 path.
TEST_F(EthernetTest, L2InterfaceKeepsTheWholeFrame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  u32 pg1 = pg_interface_add_or_get(&pg_main, 1);
  ASSERT_TRUE(test_cli("set interface state pg0 up").ok());
  ASSERT_TRUE(test_cli("set interface state pg1 up").ok());
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg0 pg1").ok());
  // The sink replaces pg1's output node, so the frame is caught after it has crossed the L2 path.
  // The call wants a hardware index, hence the step through the software interface.
  vnet_set_interface_output_node(vnm, vnet_get_sw_interface(vnm, pg1)->hw_if_index,
                                 test_sink_node.index);
  auto frame = packet_builder().eth(B, A, 0x8100).vlan(7, 0x0800, 5).payload(42).build();
  vnet_test_inject(ethernet_input_node.index, pg0, {frame});
  auto got = vnet_test_take_sunk();
  ASSERT_EQ(got.size(), 1u);
  // All 14 + 4 + 42 = 60 bytes arrive, because an L2 interface does not strip the header.
  EXPECT_EQ(got[0].bytes, frame);
  EXPECT_EQ(got[0].tx_sw_if_index, pg1);
  // The L3 offset lies behind the tag: 14 + 4 = 18.
  EXPECT_EQ(got[0].meta.l3_hdr_offset, 18);
  test_host_finish();
}

}  // namespace
