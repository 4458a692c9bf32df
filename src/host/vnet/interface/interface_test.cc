// Interfaces: slots, names, device class hooks, MTU, the output path and
// the interface commands.
#include <gtest/gtest.h>

#include <functional>

#include "host/vlib/test_host.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/tunnel/tunnel.h"
#include "host/vnet/vnet_test.h"

namespace {

// Exercises interfaces through a made-up device class whose hooks write each call to one shared
// log, next to a packet generator interface for the show command. The fixture starts a host and
// empties the log before each test, and each test body ends by finishing that host. Tests register
// interfaces named after their instance number, act on them through CLI commands or direct calls,
// then compare the log, the counters, the printed text or the packets that reached a sink node.
struct hook_log_t {
  std::vector<std::pair<u32, u32>> admin;    // (hw_if_index, flags)
  std::vector<std::pair<u32, u32>> add_del;  // (hw_if_index, is_add)
  bool refuse_up = false;
} hooks;

// The call is logged before it may be refused, so a refused "up" is in the log too. Only a request
// with the admin-up flag can fail; bringing the device down still works while refuse_up is set.
clib_error_t *test_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  hooks.admin.push_back({hw_if_index, flags});
  if (hooks.refuse_up && (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP))
    return clib_error_return(0, "device refuses to come up");
  return 0;
}

clib_error_t *test_add_del(vnet_main_t *vnm, u32 hw_if_index, u32 is_add) {
  hooks.add_del.push_back({hw_if_index, is_add});
  return 0;
}

std::string format_test_name(std::string s, va_list *args) {
  return format(s, "tdev%u", va_arg(*args, u32));
}

int test_tunnel_desc(u32 sw_if_index, ip46_address_t *src, ip46_address_t *dst, u8 *is_l2) {
  src->ip4.as_u32 = clib_host_to_net_u32(0x0a000001);
  *is_l2 = 1;
  return 0;
}

std::string format_test_device(std::string s, va_list *args) {
  u32 instance = va_arg(*args, u32);
  int verbose = va_arg(*args, int);
  // Two lines on purpose, to check that the show command indents every line of a device's text:
  // "Test device 7" must come out with two spaces in front, and the second line, which has two of
  // its own, with four.
  return format(s, "Test device %u\n  second line%s\n", instance, verbose ? " (verbose)" : "");
}

}  // namespace

// There is no transmit function, so ShowHardwareInterfaces expects "output node: none" and
// OutputPath has to set an output node itself.
VNET_DEVICE_CLASS(test_device_class) = {
    .name = "test device",
    .tx_function = nullptr,
    .format_device_name = format_test_name,
    .format_device = format_test_device,
    .format_tx_trace = nullptr,
    .admin_up_down_function = test_admin_up_down,
    .interface_add_del_function = test_add_del,
    .ip_tun_desc = test_tunnel_desc,
};

// Stands in for a device's transmit node in OutputPath; the packets it receives are read back with
// vnet_test_take_sunk.
VLIB_REGISTER_NODE(test_sink_node) = {
    .function = vnet_test_sink_fn,
    .name = "test-sink",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

namespace {

// The instance gives both the name (7 becomes "tdev7") and the last byte of the MAC address, so
// addresses differ only for instances below 256. Returns the hardware index, from which callers
// look up the software index, or ~0 when the registration is refused.
u32 make_test_interface(u32 instance) {
  u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)instance};
  vnet_eth_interface_registration_t r{};
  r.dev_class_index = test_device_class.index;
  r.dev_instance = instance;
  r.address = mac;
  return vnet_eth_register_interface(vnet_get_main(), &r);
}

std::string sw_name(u32 sw_if_index) {
  return format(std::string(), "%U", format_vnet_sw_if_index_name, vnet_get_main(), sw_if_index);
}

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_host_start();
    // Cleared after the host has started, so that nothing logged during startup counts towards a
    // test, and refuse_up is off again.
    hooks = hook_log_t{};
    vnm = vnet_get_main();
  }
  vnet_main_t *vnm = nullptr;
};

TEST_F(InterfaceTest, Local0IsIndexZeroAndCarriesNoTraffic) {
  EXPECT_EQ(sw_name(0), "local0");
  EXPECT_FALSE(vnet_sw_interface_is_admin_up(vnm, 0));
  // Even when brought up, frames received on it are dropped.
  ASSERT_TRUE(test_cli("set interface state local0 up").ok());
  vnet_test_inject(
      ethernet_input_node.index, 0,
      {packet_builder().eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:01", 0x0800).payload(46).build()});
  // Checks the reason for the drop, not just that the frame went missing.
  EXPECT_EQ(vlib_node_get_counter(ethernet_input_node.index, ETHERNET_ERROR_NOT_ETHERNET), 1u);
  test_host_finish();
}

TEST_F(InterfaceTest, DeletedSlotIsFreeAndReused) {
  // Two interfaces, so that freeing the first leaves a hole below the second; an index that was
  // appended instead of reused would then differ from a.
  u32 a = make_test_interface(1), b = make_test_interface(2);
  u32 sw_a = vnet_get_hw_interface(vnm, a)->sw_if_index;
  u32 sw_b = vnet_get_hw_interface(vnm, b)->sw_if_index;
  EXPECT_EQ(sw_name(sw_a), "tdev1");
  EXPECT_EQ(hooks.add_del, (std::vector<std::pair<u32, u32>>{{a, 1}, {b, 1}}));

  ethernet_delete_interface(vnm, a);
  EXPECT_EQ(hooks.add_del.back(), (std::pair<u32, u32>{a, 0}));
  EXPECT_FALSE(vnet_sw_interface_is_valid(vnm, sw_a));
  EXPECT_EQ(sw_name(sw_a), "DELETED (" + std::to_string(sw_a) + ")");
  EXPECT_EQ(vnet_sw_interface_find_by_name(vnm, "tdev1"), ~0u);
  u32 idx;
  unformat_input_t in;
  unformat_init_cstring(&in, "tdev1");
  EXPECT_FALSE(unformat_user(&in, unformat_vnet_sw_interface, vnm, &idx));
  // A name that does not match must leave the input where it was, so that another parser can still
  // try the same word.
  EXPECT_EQ(in.index, 0u);

  u32 c = make_test_interface(3);
  EXPECT_EQ(c, a);
  // Both the hardware and the software slot are reused, and the name has to follow the new owner:
  // the index that printed "tdev1" now prints "tdev3".
  EXPECT_EQ(vnet_get_hw_interface(vnm, c)->sw_if_index, sw_a);
  EXPECT_EQ(sw_name(sw_a), "tdev3");
  EXPECT_EQ(sw_name(sw_b), "tdev2");
  // A second interface of the same name is refused.
  EXPECT_EQ(make_test_interface(3), ~0u);
  test_host_finish();
}

TEST_F(InterfaceTest, AdminStateCallsTheDeviceHook) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  ASSERT_TRUE(test_cli("set interface state tdev1 up").ok());
  EXPECT_TRUE(vnet_sw_interface_is_admin_up(vnm, sw));
  // The same state again does not call the hook.
  ASSERT_TRUE(test_cli("set interface state tdev1 up").ok());
  ASSERT_TRUE(test_cli("set interface state tdev1 down").ok());
  // Three commands but two entries: the repeated "up" is missing, and flags 0 stands for "down".
  EXPECT_EQ(hooks.admin,
            (std::vector<std::pair<u32, u32>>{{hw, VNET_SW_INTERFACE_FLAG_ADMIN_UP}, {hw, 0}}));

  // A hook error is returned and leaves the interface down.
  hooks.refuse_up = true;
  vlib_cli_result_t r = test_cli("set interface state tdev1 up");
  EXPECT_NE(r.error.find("device refuses to come up"), std::string::npos) << r.error;
  EXPECT_FALSE(vnet_sw_interface_is_admin_up(vnm, sw));

  // Deleting an interface that is up brings it down through the hook first.
  hooks.refuse_up = false;
  ASSERT_TRUE(test_cli("set interface state tdev1 up").ok());
  // Emptied so that only the call made by the deletion is left to compare.
  hooks.admin.clear();
  ethernet_delete_interface(vnm, hw);
  EXPECT_EQ(hooks.admin, (std::vector<std::pair<u32, u32>>{{hw, 0}}));
  test_host_finish();
}

TEST_F(InterfaceTest, MalformedCommandsChangeNothing) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  // Gives every MTU kind a known value that differs from the default of 9000, so that a partial
  // change by one of the bad lines would show below.
  ASSERT_TRUE(test_cli("set interface mtu 1500 tdev1").ok());
  // Covers missing arguments, unknown words, unknown interfaces, values out of range and trailing
  // words. Lines such as "tdev1 up now" begin with a complete valid command, so they also show
  // that nothing is applied before the whole line has been parsed.
  static const char *const bad[] = {
      "set interface state tdev1",
      "set interface state tdev1 sideways",
      "set interface state nosuch up",
      "set interface state tdev1 up now",
      "set interface mtu 1400",
      "set interface mtu 1400 nosuch",
      "set interface mtu 10 tdev1",
      "set interface mtu 70000 tdev1",
      "set interface mtu ip4 1400 tdev1 x",
      "show interface nosuch",
      "clear interfaces now",
  };
  for (const char *line : bad) {
    vlib_cli_result_t r = test_cli(line);
    EXPECT_FALSE(r.ok()) << line;
  }
  EXPECT_FALSE(vnet_sw_interface_is_admin_up(vnm, sw));
  for (int m = 0; m < VNET_N_MTU; m++)
    EXPECT_EQ(vnet_sw_interface_get_mtu(vnm, sw, (vnet_mtu_t)m), 1500u);
  test_host_finish();
}

TEST_F(InterfaceTest, MtuCommands) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  EXPECT_EQ(vnet_sw_interface_get_mtu(vnm, sw, VNET_MTU_L3), 9000u);
  ASSERT_TRUE(test_cli("set interface mtu packet 1500 tdev1").ok());
  ASSERT_TRUE(test_cli("set interface mtu ip4 1400 tdev1").ok());
  // The hardware limit is the packet MTU plus the 14-byte Ethernet header, 1500 + 14 = 1514; the
  // smaller ip4 value set afterwards does not lower it.
  EXPECT_EQ(vnet_get_hw_interface(vnm, hw)->max_frame_size, 1514u);
  std::string out = test_cli_ok("show interface tdev1");
  // The first figure is the packet MTU and the second the ip4 one, the only figure the second
  // command changed.
  EXPECT_NE(out.find("1500/1400/1500/1500"), std::string::npos) << out;
  test_host_finish();
}

TEST_F(InterfaceTest, ShowHardwareInterfaces) {
  u32 sw = pg_interface_add_or_get(&pg_main, 0);
  ASSERT_NE(sw, ~0u);
  std::string out = test_cli_ok("show hardware-interfaces pg0");
  EXPECT_NE(out.find("pg0"), std::string::npos);
  EXPECT_NE(out.find("down"), std::string::npos) << out;
  EXPECT_NE(out.find("Ethernet address 02:fe:00:00:00:00"), std::string::npos) << out;
  EXPECT_NE(out.find("Packet generator interface"), std::string::npos) << out;
  // The pg device's link follows its admin state.
  ASSERT_TRUE(test_cli("set interface state pg0 up").ok());
  out = test_cli_ok("show hardware-interfaces pg0");
  // The spaces around the word keep it from matching inside a longer one.
  EXPECT_NE(out.find(" up "), std::string::npos) << out;

  make_test_interface(7);
  out = test_cli_ok("show hardware-interfaces tdev7 detail");
  EXPECT_NE(out.find("  Test device 7\n    second line (verbose)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("output node: none"), std::string::npos) << out;
  EXPECT_NE(out.find("tunnel src 10.0.0.1 dst "), std::string::npos) << out;
  test_host_finish();
}

// Output path: interface-output counts, drops when down, computes an
// offloaded IPv4 checksum unless the hardware does, then hands over to the
// interface's output node.
TEST_F(InterfaceTest, OutputPath) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  vnet_set_interface_output_node(vnm, hw, test_sink_node.index);
  auto frame = packet_builder()
                   .eth("02:00:00:00:00:09", "02:00:00:00:00:01", 0x0800)
                   .ip4("10.0.0.1", "10.0.0.2", 17)
                   .udp(1, 2)
                   .payload(10)
                   .build();
  std::vector<u8> zeroed = frame;
  // The checksum is at bytes 10 and 11 of the IPv4 header, which follows 14 bytes of Ethernet, so
  // bytes 24 and 25 of the frame are cleared. The untouched frame is what the software checksum
  // must reproduce.
  zeroed[14 + 10] = zeroed[14 + 11] = 0;

  // Down: dropped and counted as a transmit error.
  vnet_test_inject(vnet_interface_output_node_index(), ~0u, {zeroed}, sw);
  EXPECT_TRUE(vnet_test_take_sunk().empty());
  EXPECT_EQ(vnet_interface_counter_get_simple(vnm, VNET_INTERFACE_COUNTER_TX_ERROR, sw), 1u);

  ASSERT_TRUE(test_cli("set interface state tdev1 up").ok());
  // Builds the buffer by hand because the packet has to carry an offload request and the position
  // of its IPv4 header. The lambda returns nothing, which ASSERT_EQ requires of the function it is
  // used in.
  auto send_offloaded = [&](void) {
    vlib_main_t *vm = vlib_get_main();
    u32 bi;
    ASSERT_EQ(vlib_buffer_alloc(vm, &bi, 1), 1u);
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    memcpy(b->data, zeroed.data(), zeroed.size());
    b->current_length = (u16)zeroed.size();
    vnet_buffer(b)->sw_if_index[VLIB_TX] = sw;
    vnet_buffer(b)->l3_hdr_offset = 14;
    vnet_buffer_offload_flags_set(b, VNET_BUFFER_OFFLOAD_F_IP_CKSUM);
    // The frame is fetched, filled and handed back before the dispatch, which runs the pending
    // nodes so that the packet has reached the sink when the lambda returns.
    vlib_frame_t *f = vlib_get_frame_to_node(vm, vnet_interface_output_node_index());
    f->buffers[f->n_vectors++] = bi;
    vlib_put_frame_to_node(vm, vnet_interface_output_node_index(), f);
    vlib_dispatch_pending(vm);
  };
  send_offloaded();
  // Taking the packets also empties the sink, which is why the second send can expect exactly one
  // again.
  auto got = vnet_test_take_sunk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, frame) << "software checksum";
  // Once software has filled in the checksum the request must be gone, or a later stage could act
  // on it again.
  EXPECT_FALSE(got[0].flags & VNET_BUFFER_F_OFFLOAD);

  // Sets the capability directly on the interface; the same packet must now arrive with its
  // checksum still zero and the request still set.
  vnet_get_hw_interface(vnm, hw)->caps |= VNET_HW_IF_CAP_TX_IP4_CKSUM;
  send_offloaded();
  got = vnet_test_take_sunk();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, zeroed) << "left to the device";
  EXPECT_TRUE(got[0].flags & VNET_BUFFER_F_OFFLOAD);

  vnet_counter_t tx = vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_TX, sw);
  // Only the two offloaded sends count; the packet dropped while the interface was down went to
  // the transmit error counter instead.
  EXPECT_EQ(tx.packets, 2u);
  EXPECT_EQ(tx.bytes, 2 * frame.size());
  std::string out = test_cli_ok("show interface tdev1");
  EXPECT_NE(out.find("tx packets"), std::string::npos) << out;
  ASSERT_TRUE(test_cli("clear interfaces").ok());
  EXPECT_EQ(vnet_interface_counter_get_combined(vnm, VNET_INTERFACE_COUNTER_TX, sw).packets, 0u);

  // A deleted transmit interface is dropped too.
  ethernet_delete_interface(vnm, hw);
  // The software index is stale by now, as it would be for a packet still on its way when its
  // interface goes.
  vnet_test_inject(vnet_interface_output_node_index(), ~0u, {frame}, sw);
  EXPECT_TRUE(vnet_test_take_sunk().empty());
  test_host_finish();
}

TEST_F(InterfaceTest, L3OutputNode) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  vlib_main_t *vm = vlib_get_main();
  EXPECT_EQ(vnet_get_sw_interface(vnm, sw)->l3_output_node_index,
            vnet_interface_output_node_index());
  vnet_set_interface_l3_output_node(vm, sw, "tunnel-output");
  EXPECT_EQ(vnet_get_sw_interface(vnm, sw)->l3_output_node_index,
            vlib_get_node_by_name(vm, "tunnel-output")->index);
  // An unknown node name leaves the earlier choice in place: the index is still that of
  // tunnel-output, not the default.
  vnet_set_interface_l3_output_node(vm, sw, "no-such-node");
  EXPECT_EQ(vnet_get_sw_interface(vnm, sw)->l3_output_node_index,
            vlib_get_node_by_name(vm, "tunnel-output")->index);
  vnet_reset_interface_l3_output_node(vm, sw);
  EXPECT_EQ(vnet_get_sw_interface(vnm, sw)->l3_output_node_index,
            vnet_interface_output_node_index());
  test_host_finish();
}

// Formatters append to the text they are given: a large show formats line
// after line into one buffer, and a copy per call made it quadratic.
std::string appended_in_place(const std::function<std::string(std::string)> &f) {
  std::string s(100000, '.');
  // Room for twice the text, so a short append never has to reallocate. A changed data pointer can
  // then only mean that a formatter worked on a copy.
  s.reserve(200000);
  const char *before = s.data();
  s = f(std::move(s));
  if (s.data() != before) return "copied";
  // Returns just the appended part, so one comparison in the caller checks both the text and that
  // it was added in place; "copied" matches none of the expected texts.
  return s.substr(100000);
}

TEST_F(InterfaceTest, FormattersAppendInPlace) {
  u32 hw = make_test_interface(1);
  u32 sw = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  const u8 mac[6] = {2, 0, 0, 0, 0, 1};
  // Four bytes are fewer than an Ethernet header (14) or an IPv4 header (20), so both header
  // formatters take their truncated path.
  const u8 short_frame[4] = {};
  ip4_address_t a = {{10, 0, 0, 1}};
  using F = std::function<std::string(std::string)>;
  // Fallback paths are listed beside the normal ones, since each has its own way of returning
  // text: an index without an interface (77), a null hardware interface, and an Ethernet type
  // printed as a number.
  const std::pair<F, const char *> cases[] = {
      {[&](std::string s) {
         return format(std::move(s), "%U", format_vnet_sw_if_index_name, vnm, sw);
       },
       "tdev1"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_vnet_sw_if_index_name, vnm, 77u);
       },
       "DELETED (77)"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_vnet_hw_if_index_name, vnm, hw);
       },
       "tdev1"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_vnet_sw_interface_name, vnm,
                       vnet_get_sw_interface(vnm, sw));
       },
       "tdev1"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_vnet_hw_interface_name, vnm,
                       (vnet_hw_interface_t *)nullptr);
       },
       "DELETED"},
      {[](std::string s) { return format(std::move(s), "%U", format_ethernet_type, 0x0800u); },
       "IP4"},
      {[](std::string s) { return format(std::move(s), "%U", format_ethernet_type, 0x88b5u); },
       "0x88b5"},
      {[&](std::string s) { return format(std::move(s), "%U", format_mac_address, mac); },
       "02:00:00:00:00:01"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_ethernet_header_with_length, short_frame, 4u);
       },
       "ethernet header truncated"},
      {[&](std::string s) {
         return format(std::move(s), "%U", format_ip4_header, short_frame, 4u);
       },
       "ip4 header truncated"},
      {[&](std::string s) { return format(std::move(s), "%U", format_ip4_address, &a); },
       "10.0.0.1"},
      {[](std::string s) { return format(std::move(s), "%U", format_vnet_api_errno, -6); },
       "No such entry"},
      {[](std::string s) { return format(std::move(s), "%U", format_fib_source, 2u); }, "cli"},
      {[](std::string s) { return format(std::move(s), "%U", format_fib_protocol, 0u); }, "ipv4"},
      {[](std::string s) { return format(std::move(s), "%U", format_tunnel_mode, 0); },
       "point-to-point"},
      {[](std::string s) { return format(std::move(s), "%U", format_tunnel_encap_decap_flags, 0); },
       "none"},
      {[](std::string s) { return format(std::move(s), "%U", format_vnet_link, 0u); }, "ip4"},
  };
  for (const auto &[f, want] : cases) EXPECT_EQ(appended_in_place(f), want);
  test_host_finish();
}

}  // namespace
