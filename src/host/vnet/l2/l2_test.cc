// L2: bridge learning, forwarding and flooding with split horizon,
// cross-connects, membership changes and the L2 commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/vlib/test_host.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/l2/l2_priv.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/vnet_test.h"

VLIB_REGISTER_NODE(test_sink_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

namespace {

const char *const MAC_A = "02:00:00:00:00:0a";
const char *const MAC_B = "02:00:00:00:00:0b";
const char *const MAC_C = "02:00:00:00:00:0c";
const char *const BCAST = "ff:ff:ff:ff:ff:ff";

std::vector<u8> frame(const char *dst, const char *src, u8 tag = 0) {
  return packet_builder().eth(dst, src, 0x88b5).payload(50, tag).build();
}

// Four pg interfaces, up, whose transmissions reach the test sink.
class L2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    vnm = vnet_get_main();
    for (u32 i = 0; i < 4; i++) {
      pg[i] = pg_interface_add_or_get(&pg_main, i);
      ASSERT_TRUE(test_cli(format(std::string(), "set interface state pg%u up", i)).ok());
      vnet_set_interface_output_node(vnm, vnet_get_sw_interface(vnm, pg[i])->hw_if_index,
                                     test_sink_node.index);
    }
  }
  // Sends one frame in on interface `in` and returns the interfaces it
  // left by, sorted, checking that every copy is the frame unchanged.
  std::vector<u32> send(u32 in, const std::vector<u8> &f) {
    vnet_test_inject(ethernet_input_node.index, pg[in], {f});
    std::vector<u32> out;
    for (auto &p : vnet_test_take_sunk()) {
      EXPECT_EQ(p.bytes, f);
      out.push_back((u32)(std::find(pg, pg + 4, p.tx_sw_if_index) - pg));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  u32 learned_on(u32 bd_index, const char *mac) {
    u32 sw;
    if (!l2fib_lookup(bd_index, packet_builder::mac(mac).data(), &sw)) return ~0u;
    return (u32)(std::find(pg, pg + 4, sw) - pg);
  }
  struct sent_t {
    u32 port;
    std::vector<u8> bytes;
  };
  // Sends the frames in one vector, each on its own port.
  void send_vector(const std::vector<sent_t> &v) {
    vlib_main_t *vm = vlib_get_main();
    vlib_frame_t *f = vlib_get_frame_to_node(vm, ethernet_input_node.index);
    for (const sent_t &s : v) {
      u32 bi;
      ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
      vlib_buffer_t *b = vlib_get_buffer(vm, bi);
      vlib_buffer_t *last = b;
      vlib_buffer_chain_append_data_with_alloc(vm, b, &last, (void *)s.bytes.data(),
                                               (u32)s.bytes.size());
      vnet_buffer(b)->sw_if_index[VLIB_RX] = pg[s.port];
      vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
      f->buffers[f->n_vectors++] = bi;
    }
    vlib_put_frame_to_node(vm, ethernet_input_node.index, f);
    vlib_dispatch_pending(vm);
  }
  // Where each frame of v went, by its place in the vector.
  std::vector<std::vector<u32>> outputs(const std::vector<sent_t> &v) {
    std::vector<std::vector<u32>> out(v.size());
    for (auto &p : vnet_test_take_sunk()) {
      size_t k = 0;
      while (k < v.size() && v[k].bytes != p.bytes) k++;
      EXPECT_LT(k, v.size());
      if (k < v.size()) out[k].push_back((u32)(std::find(pg, pg + 4, p.tx_sw_if_index) - pg));
    }
    for (auto &o : out) std::sort(o.begin(), o.end());
    return out;
  }
  vnet_main_t *vnm = nullptr;
  u32 pg[4];
};

typedef std::vector<u32> ports;

TEST_F(L2Test, BridgeLearnsForwardsAndFloods) {
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 1", i)).ok());
  u32 bd = bd_find_index(1);
  ASSERT_NE(bd, ~0u);

  EXPECT_EQ(send(0, frame(BCAST, MAC_A)), (ports{1, 2}));  // never back to the receive port
  EXPECT_EQ(learned_on(bd, MAC_A), 0u);
  EXPECT_EQ(send(1, frame(MAC_A, MAC_B)), (ports{0}));
  EXPECT_EQ(learned_on(bd, MAC_B), 1u);
  EXPECT_EQ(send(2, frame(MAC_B, MAC_C)), (ports{1}));
  EXPECT_EQ(send(0, frame("02:00:00:00:00:99", MAC_A)), (ports{1, 2}));  // unknown unicast
  EXPECT_EQ(send(0, frame("01:00:5e:00:00:01", MAC_A)), (ports{1, 2}));  // multicast
  // pg3 is not a member: nothing reaches it, and it reaches nobody.
  EXPECT_EQ(send(3, frame(BCAST, "02:00:00:00:00:33")), (ports{}));

  // A MAC seen on another port moves there.
  EXPECT_EQ(send(2, frame(BCAST, MAC_A)), (ports{0, 1}));
  EXPECT_EQ(learned_on(bd, MAC_A), 2u);
  EXPECT_EQ(send(1, frame(MAC_A, MAC_B)), (ports{2}));
  // A frame for a MAC behind its own receive port is filtered.
  EXPECT_EQ(send(2, frame(MAC_A, MAC_C)), (ports{}));

  // A member that is down gets no flood copies.
  ASSERT_TRUE(test_cli("set interface state pg1 down").ok());
  EXPECT_EQ(send(0, frame(BCAST, "02:00:00:00:00:44")), (ports{2}));

  std::string out = test_cli_ok("show bridge-domain 1 detail");
  EXPECT_NE(out.find("pg2"), std::string::npos) << out;
  EXPECT_NE(out.find("02:00:00:00:00:0a"), std::string::npos) << out;
  EXPECT_NE(out.find("learned"), std::string::npos) << out;
  test_host_finish();
}

TEST_F(L2Test, SplitHorizon) {
  ASSERT_TRUE(test_cli("set interface l2 bridge pg0 1").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg1 1 1").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg2 1 1").ok());
  // Floods from a member of group 1 skip the other members of group 1.
  EXPECT_EQ(send(1, frame(BCAST, MAC_B)), (ports{0}));
  EXPECT_EQ(send(2, frame(BCAST, MAC_C)), (ports{0}));
  EXPECT_EQ(send(0, frame(BCAST, MAC_A)), (ports{1, 2}));
  // So does unicast between them, counted.
  u64 before = vlib_node_get_counter(l2_output_node.index, 1);
  EXPECT_EQ(send(1, frame(MAC_C, MAC_B)), (ports{}));
  EXPECT_EQ(vlib_node_get_counter(l2_output_node.index, 1), before + 1);
  EXPECT_EQ(send(0, frame(MAC_C, MAC_A)), (ports{2}));
  test_host_finish();
}

TEST_F(L2Test, BridgeFlags) {
  ASSERT_TRUE(test_cli("create bridge-domain 5 flood 0 uu-flood 0").ok());
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 5", i)).ok());
  EXPECT_EQ(send(0, frame(BCAST, MAC_A)), (ports{}));
  EXPECT_EQ(send(1, frame(MAC_C, MAC_B)), (ports{}));   // unknown unicast
  EXPECT_EQ(send(1, frame(MAC_A, MAC_B)), (ports{0}));  // learned from the broadcast
  ASSERT_TRUE(test_cli("create bridge-domain 5 learn 0 flood 1").ok());
  EXPECT_EQ(send(2, frame(BCAST, MAC_C)), (ports{0, 1}));
  EXPECT_EQ(learned_on(bd_find_index(5), MAC_C), ~0u);

  // The learn limit stops learning, counted.
  ASSERT_TRUE(test_cli("create bridge-domain 5 learn 1").ok());
  bd_set_learn_limit(bd_find_index(5), 2);  // A and B are in
  send(2, frame(BCAST, MAC_C));
  EXPECT_EQ(learned_on(bd_find_index(5), MAC_C), ~0u);
  test_host_finish();
}

// One vector whose frames come from several ports in runs of many lengths,
// a domain that learns and one that does not taking turns: every frame is
// learned, forwarded, filtered or flooded as it would be alone.
TEST_F(L2Test, RunsFromManyPortsInOneVector) {
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 1", i)).ok());
  ASSERT_TRUE(test_cli("create bridge-domain 2 learn 0").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg3 2").ok());
  u32 bd1 = bd_find_index(1), bd2 = bd_find_index(2);
  ASSERT_EQ(l2fib_add_static(bd1, packet_builder::mac(MAC_A).data(), pg[0]), 0);

  // Runs: (port, length); the lengths go round the prefetch distances.
  const std::pair<u32, u32> runs[] = {{0, 1}, {1, 2}, {2, 5}, {3, 3}, {1, 9}, {0, 4},
                                      {3, 1}, {2, 1}, {1, 6}, {2, 3}, {0, 7}, {3, 2}};
  auto src_of = [](u32 k) {
    return format(std::string(), "02:00:00:00:%02x:%02x", k >> 8, k & 0xff);
  };
  auto others = [](u32 port) {
    ports p;
    for (u32 q = 0; q < 3; q++)
      if (q != port) p.push_back(q);
    return p;
  };

  // First pass: new sources to the static MAC, to broadcast, to nobody known.
  std::vector<sent_t> v;
  std::vector<ports> want;
  u32 k = 0;
  for (auto [port, len] : runs) {
    for (u32 j = 0; j < len; j++, k++) {
      const char *dst = k % 3 == 0 ? MAC_A : k % 3 == 1 ? BCAST : "02:00:00:00:ff:ff";
      v.push_back({port, frame(dst, src_of(k).c_str(), (u8)k)});
      if (port == 3) want.push_back(ports{});  // bd 2 has no other member
      else if (k % 3 == 0) want.push_back(port == 0 ? ports{} : ports{0});
      else want.push_back(others(port));
    }
  }
  send_vector(v);
  EXPECT_EQ(outputs(v), want);
  for (u32 i = 0; i < v.size(); i++) {
    u32 port = v[i].port;
    std::string src = src_of(i);
    EXPECT_EQ(learned_on(port == 3 ? bd2 : bd1, src.c_str()), port == 3 ? ~0u : port) << i;
  }

  // Second pass: the same sources, each to the one sent before it in bd 1.
  std::vector<sent_t> w;
  want.clear();
  std::vector<u32> bd1_frames;
  for (u32 i = 0; i < v.size(); i++)
    if (v[i].port != 3) bd1_frames.push_back(i);
  for (u32 i = 0; i < v.size(); i++) {
    u32 port = v[i].port;
    u32 to = bd1_frames[0];
    for (u32 f : bd1_frames)
      if (f < i) to = f;
    w.push_back({port, frame(src_of(to).c_str(), src_of(i).c_str(), (u8)(i + 100))});
    if (port == 3) want.push_back(ports{});  // unknown in bd 2, no other member
    else if (v[to].port == port) want.push_back(ports{});  // filtered
    else want.push_back(ports{v[to].port});
  }
  send_vector(w);
  EXPECT_EQ(outputs(w), want);
  test_host_finish();
}

// Cross-connected and bridged ports take turns within one vector: each
// run goes its own way, wherever it starts.
TEST_F(L2Test, CrossConnectAndBridgeRunsInOneVector) {
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg0 pg3").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg1 1").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg2 1").ok());
  ASSERT_EQ(l2fib_add_static(bd_find_index(1), packet_builder::mac(MAC_A).data(), pg[2]), 0);
  const std::pair<u32, u32> runs[] = {{1, 3}, {0, 2}, {2, 1}, {0, 9}, {1, 5}, {0, 1}};
  std::vector<sent_t> v;
  std::vector<ports> want;
  u8 tag = 0;
  for (auto [port, len] : runs)
    for (u32 j = 0; j < len; j++, tag++) {
      v.push_back({port, frame(MAC_A, MAC_B, tag)});
      // pg1 to MAC_A: forwarded to pg2; from pg2 itself: filtered.
      want.push_back(port == 0 ? ports{3} : port == 1 ? ports{2} : ports{});
    }
  send_vector(v);
  EXPECT_EQ(outputs(v), want);
  test_host_finish();
}

TEST_F(L2Test, CrossConnectBothWays) {
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg0 pg1").ok());
  EXPECT_EQ(send(0, frame(MAC_B, MAC_A)), (ports{1}));
  EXPECT_EQ(send(1, frame(MAC_A, MAC_B)), (ports{})) << "one direction per command";
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg1 pg0").ok());
  EXPECT_EQ(send(1, frame(MAC_A, MAC_B)), (ports{0}));
  EXPECT_EQ(send(0, frame(BCAST, MAC_A)), (ports{1}));
  // Tagged frames cross unchanged.
  EXPECT_EQ(send(0, packet_builder().eth(MAC_B, MAC_A, 0x8100).vlan(9, 0x0800).payload(40).build()),
            (ports{1}));
  EXPECT_EQ(vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_TX, pg[1]).packets, 3u);
  EXPECT_EQ(vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_TX, pg[0]).packets, 1u);

  // Back to L3: frames are no longer cross-connected (dropped: other MAC).
  ASSERT_TRUE(test_cli("set interface l3 pg0").ok());
  EXPECT_EQ(send(0, frame(MAC_B, MAC_A)), (ports{}));
  test_host_finish();
}

TEST_F(L2Test, MembershipChanges) {
  ASSERT_TRUE(test_cli("set interface l2 bridge pg0 1").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg1 1").ok());
  u32 bd = bd_find_index(1);
  send(0, frame(BCAST, MAC_A));
  ASSERT_EQ(learned_on(bd, MAC_A), 0u);
  // Moving pg0 to another bridge domain flushes what it learned in the first.
  ASSERT_TRUE(test_cli("set interface l2 bridge pg0 2").ok());
  EXPECT_EQ(learned_on(bd, MAC_A), ~0u);
  EXPECT_EQ(bd_get_members(bd).size(), 1u);
  EXPECT_EQ(send(1, frame(BCAST, MAC_B)), (ports{}));
  // A bridge domain with members cannot be deleted; an empty one can.
  EXPECT_FALSE(test_cli("create bridge-domain 1 del").ok());
  ASSERT_TRUE(test_cli("set interface l3 pg1").ok());
  EXPECT_TRUE(test_cli("create bridge-domain 1 del").ok());
  EXPECT_EQ(bd_find_index(1), ~0u);

  // Deleting an interface takes it out of its bridge domain and undoes
  // cross-connects towards it.
  ASSERT_TRUE(test_cli("set interface l2 xconnect pg2 pg0").ok());
  pg_interface_delete(&pg_main, 0);
  EXPECT_TRUE(bd_get_members(bd_find_index(2)).empty());
  EXPECT_EQ(l2_input_config(pg[2])->mode, MODE_L3);
  test_host_finish();
}

// However a port leaves its bridge domain, every MAC entry there that points
// at it goes, learned or static: otherwise the same index back in the domain
// (the port rejoining, or a new interface taking a deleted one's slot)
// would receive frames meant for hosts it never had.
class L2PortExitTest : public L2Test, public ::testing::WithParamInterface<const char *> {};

TEST_P(L2PortExitTest, ForgetsItsMacs) {
  const std::string exit = GetParam();
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 1", i)).ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg3 3").ok());
  u32 bd = bd_find_index(1), other = bd_find_index(3);
  bd_set_learn_limit(bd, 2);
  send(1, frame(BCAST, MAC_B));
  ASSERT_EQ(learned_on(bd, MAC_B), 1u);
  ASSERT_EQ(l2fib_add_static(bd, packet_builder::mac(MAC_C).data(), pg[1]), 0);
  // Points at an interface that is not a member of that domain.
  ASSERT_EQ(l2fib_add_static(other, packet_builder::mac(MAC_A).data(), pg[1]), 0);
  ASSERT_EQ(send(0, frame(MAC_B, MAC_A)), (ports{1}));
  ASSERT_EQ(send(0, frame(MAC_C, MAC_A)), (ports{1}));
  l2fib_del(bd, packet_builder::mac(MAC_A).data());

  std::string name = "pg1";
  if (exit == "delete") {
    pg_interface_delete(&pg_main, 1);
    EXPECT_EQ(learned_on(other, MAC_A), ~0u) << "entries of every domain go with the interface";
    ASSERT_EQ(pg_interface_add_or_get(&pg_main, 9), pg[1]) << "the freed slot is reused";
    name = "pg9";
    ASSERT_TRUE(test_cli("set interface state pg9 up").ok());
    vnet_set_interface_output_node(vnm, vnet_get_sw_interface(vnm, pg[1])->hw_if_index,
                                   test_sink_node.index);
  } else {
    ASSERT_TRUE(test_cli(exit).ok()) << exit;
  }
  EXPECT_EQ(learned_on(bd, MAC_B), ~0u);
  EXPECT_EQ(learned_on(bd, MAC_C), ~0u);
  ASSERT_TRUE(test_cli("set interface l2 bridge " + name + " 1").ok());
  std::string out = test_cli_ok("show bridge-domain 1 detail");
  EXPECT_EQ(out.find("02:00:00:00:00:0b"), std::string::npos) << out;
  EXPECT_EQ(out.find("02:00:00:00:00:0c"), std::string::npos) << out;
  // Unknown again: flooded, not forwarded to the port alone.
  EXPECT_EQ(send(0, frame(MAC_B, MAC_A)), (ports{1, 2}));
  EXPECT_EQ(send(0, frame(MAC_C, MAC_A)), (ports{1, 2}));
  // The learned count went down with them (by exactly one): A and D fit
  // under the limit of 2, E does not.
  send(2, frame(BCAST, "02:00:00:00:00:0d"));
  send(2, frame(BCAST, "02:00:00:00:00:0e"));
  EXPECT_EQ(learned_on(bd, MAC_A), 0u);
  EXPECT_EQ(learned_on(bd, "02:00:00:00:00:0d"), 2u);
  EXPECT_EQ(learned_on(bd, "02:00:00:00:00:0e"), ~0u);
  test_host_finish();
}

INSTANTIATE_TEST_SUITE_P(Exits, L2PortExitTest,
                         ::testing::Values("set interface l3 pg1", "set interface l2 bridge pg1 2",
                                           "set interface l2 xconnect pg1 pg2", "delete"));

TEST_F(L2Test, ModeErrors) {
  vlib_main_t *vm = vlib_get_main();
  u32 bd = bd_add_bd_index(3);
  struct {
    u32 mode, sw, bd_index, port, shg, xc;
    int want;
  } cases[] = {
      {MODE_L2_BRIDGE, 999, bd, 0, 0, 0, VNET_API_ERROR_INVALID_SW_IF_INDEX},
      {MODE_L2_BRIDGE, 0, bd, 0, 0, 0, VNET_API_ERROR_INVALID_SW_IF_INDEX},  // local0
      {MODE_L2_BRIDGE, pg[0], 77, 0, 0, 0, VNET_API_ERROR_NO_SUCH_ENTRY},
      {MODE_L2_BRIDGE, pg[0], 0, 0, 0, 0, VNET_API_ERROR_BD_NOT_MODIFIABLE},
      {MODE_L2_BRIDGE, pg[0], bd, 0, 256, 0, VNET_API_ERROR_INVALID_VALUE},
      {MODE_L2_BRIDGE, pg[0], bd, L2_BD_PORT_TYPE_BVI, 0, 0, VNET_API_ERROR_UNIMPLEMENTED},
      {MODE_L2_XC, pg[0], 0, 0, 0, 999, VNET_API_ERROR_INVALID_SW_IF_INDEX_2},
      {MODE_L2_CLASSIFY, pg[0], 0, 0, 0, 0, VNET_API_ERROR_UNIMPLEMENTED},
  };
  for (auto &c : cases)
    EXPECT_EQ((int)set_int_l2_mode(vm, vnm, c.mode, c.sw, c.bd_index, (l2_bd_port_type_t)c.port,
                                   c.shg, c.xc),
              c.want);
  EXPECT_EQ(l2_input_config(pg[0])->mode, MODE_L3);

  static const char *const bad[] = {
      "set interface l2 bridge pg0",
      "set interface l2 bridge nosuch 1",
      "set interface l2 bridge pg0 0",
      "set interface l2 bridge pg0 1 300",
      "set interface l2 bridge pg0 1 bvi",
      "set interface l2 bridge pg0 x",
      "set interface l2 xconnect pg0",
      "set interface l2 xconnect pg0 nosuch",
      "set interface l2 xconnect pg0 pg1 pg2",
      "create bridge-domain 0",
      "create bridge-domain 7 learn 2",
      "create bridge-domain 7 colour blue",
      "create bridge-domain",
      "show bridge-domain 9",
  };
  for (const char *line : bad) EXPECT_FALSE(test_cli(line).ok()) << line;
  EXPECT_EQ(l2_input_config(pg[0])->mode, MODE_L3);
  EXPECT_EQ(bd_find_index(7), ~0u);
  test_host_finish();
}

}  // namespace

namespace {

u64 l2_input_count(u32 code) {
  return vlib_node_get_counter(l2_input_node.index, code);
}

// Learned MACs age out on the manual clock once unseen for longer than the
// domain's mac-age; a MAC seen again is kept; static entries never age; the
// learn limit refuses (and counts) MACs until ageing makes room.
TEST_F(L2Test, LearnedMacsAgeAndTheLearnLimitIsCounted) {
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(test_cli(format(std::string(), "set interface l2 bridge pg%d 1", i)).ok());
  u32 bd = bd_find_index(1);
  EXPECT_FALSE(test_cli("set bridge-domain 1 mac-age 256").ok());
  EXPECT_FALSE(test_cli("set bridge-domain 7 mac-age 1").ok());
  ASSERT_TRUE(test_cli("set bridge-domain 1 mac-age 1 learn-limit 2").ok());
  EXPECT_EQ(bd_get_mac_age(bd), 1u);
  EXPECT_EQ(bd_get_learn_limit(bd), 2u);
  ASSERT_EQ(l2fib_add_static(bd, packet_builder::mac(MAC_C).data(), pg[2]), 0);

  send(0, frame(BCAST, MAC_A));
  send(1, frame(BCAST, MAC_B));
  EXPECT_EQ(l2fib_n_learned(bd), 2u);
  const char *const MAC_D = "02:00:00:00:00:0d";
  send(2, frame(BCAST, MAC_D));
  EXPECT_EQ(learned_on(bd, MAC_D), ~0u);
  EXPECT_EQ(l2_input_count(L2_INPUT_ERROR_LEARN_LIMIT), 1u);
  EXPECT_EQ(l2_input_count(L2_INPUT_ERROR_LEARNED), 2u);

  // A moves to pg2: counted, and no new entry.
  EXPECT_EQ(send(2, frame(BCAST, MAC_A)), (ports{0, 1}));
  EXPECT_EQ(learned_on(bd, MAC_A), 2u);
  EXPECT_EQ(l2_input_count(L2_INPUT_ERROR_MAC_MOVE), 1u);
  EXPECT_EQ(l2fib_n_learned(bd), 2u);

  vlib_host_run_for(50);
  send(1, frame(BCAST, MAC_B));  // B seen again
  vlib_host_run_for(30);         // A unseen for 80 s, B for 30 s
  EXPECT_EQ(learned_on(bd, MAC_A), ~0u);
  EXPECT_EQ(learned_on(bd, MAC_B), 1u);
  EXPECT_EQ(l2fib_n_learned(bd), 1u);
  send(2, frame(BCAST, MAC_D));  // room again
  EXPECT_EQ(learned_on(bd, MAC_D), 2u);
  vlib_host_run_for(80);
  EXPECT_EQ(learned_on(bd, MAC_B), ~0u);
  EXPECT_EQ(learned_on(bd, MAC_D), ~0u);
  EXPECT_EQ(learned_on(bd, MAC_C), 2u) << "static entries never age";
  EXPECT_EQ(l2fib_n_learned(bd), 0u);

  // mac-age 0: nothing ages.
  ASSERT_TRUE(test_cli("set bridge-domain 1 mac-age 0").ok());
  send(0, frame(BCAST, MAC_A));
  vlib_host_run_for(600);
  EXPECT_EQ(learned_on(bd, MAC_A), 0u);
  std::string out = test_cli_ok("show bridge-domain 1 detail");
  EXPECT_NE(out.find("mac-age 0 minutes, learn-limit 2, learned 1"), std::string::npos) << out;
  EXPECT_NE(out.find("02:00:00:00:00:0a"), std::string::npos) << out;
  test_host_finish();
}

// A limit above what the table was sized for grows the table, keeping its entries.
TEST_F(L2Test, RaisingTheLearnLimitKeepsWhatWasLearned) {
  ASSERT_TRUE(test_cli("set interface l2 bridge pg0 1").ok());
  ASSERT_TRUE(test_cli("set interface l2 bridge pg1 1").ok());
  u32 bd = bd_find_index(1);
  bd_set_learn_limit(bd, 100);
  std::vector<std::vector<u8>> frames;
  for (u32 i = 0; i < 100; i++) {
    std::string mac = format(std::string(), "02:00:00:01:00:%02x", i);
    frames.push_back(frame(BCAST, mac.c_str()));
  }
  vnet_test_inject(ethernet_input_node.index, pg[0], frames);
  vnet_test_take_sunk();
  EXPECT_EQ(l2fib_n_learned(bd), 100u);
  bd_set_learn_limit(bd, 4u << 20);
  EXPECT_EQ(l2fib_n_learned(bd), 100u);
  EXPECT_EQ(learned_on(bd, "02:00:00:01:00:63"), 0u);
  EXPECT_EQ(l2fib_entries(bd).size(), 100u);
  test_host_finish();
}

}  // namespace
