// The GRE protocol table that the plug-in's init function builds.
#include <gtest/gtest.h>

#include "host/vlib/init.h"
#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur.h"

namespace {

class v2uzur_protocol_table : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

TEST_F(v2uzur_protocol_table, protocol_table_after_init) {
  struct row {
    const char *name;
    u16 protocol;
  };
  const row rows[] = {{"ip4", 0x0800}, {"ip6", 0x86DD},          {"teb", 0x6558},
                      {"arp", 0x0806}, {"mpls_unicast", 0x8847}, {"erspan", 0x88BE},
                      {"nsh", 0x894F}};
  ASSERT_EQ(gre_main.protocol_infos.size(), ARRAY_LEN(rows));
  for (size_t i = 0; i < ARRAY_LEN(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    const gre_protocol_info_t &pi = gre_main.protocol_infos[i];
    EXPECT_STREQ(pi.name, rows[i].name);
    EXPECT_EQ(pi.protocol, rows[i].protocol);
    EXPECT_EQ(pi.tunnel_type, V2UZUR_TUNNEL_TYPE_TEB);
    // Only teb has an input node: ethernet-input, slot 2 of the receive node.
    bool teb = rows[i].protocol == 0x6558;
    EXPECT_EQ(pi.node_index, teb ? vlib_get_node_by_name(vlib_get_main(), "ethernet-input")->index
                                 : ~0u);
    EXPECT_EQ(pi.next_index, teb ? 2u : ~0u);
    EXPECT_EQ(gre_get_protocol_info(&gre_main, (gre_protocol_t)rows[i].protocol), &pi);
    EXPECT_EQ(gre_main.protocol_info_by_name.at(rows[i].name), i);
  }
  EXPECT_EQ(gre_main.vlib_main, vlib_get_main());
  EXPECT_EQ(gre_main.vnet_main, vnet_get_main());
  EXPECT_TRUE(gre_main.tunnels.empty());
  EXPECT_TRUE(gre_main.tunnel_index_by_sw_if_index.empty());
  EXPECT_TRUE(gre_main.instance_used.empty());
}

TEST_F(v2uzur_protocol_table, protocol_lookups) {
  gre_protocol_info_t *teb = gre_get_protocol_info(&gre_main, GRE_PROTOCOL_teb);
  ASSERT_NE(teb, nullptr);
  EXPECT_EQ(teb - gre_main.protocol_infos.data(), 2);
  EXPECT_STREQ(teb->name, "teb");

  gre_protocol_info_t *nsh = gre_get_protocol_info(&gre_main, (gre_protocol_t)0x894F);
  ASSERT_NE(nsh, nullptr);
  EXPECT_EQ(nsh - gre_main.protocol_infos.data(), 6);
  EXPECT_STREQ(nsh->name, "nsh");

  EXPECT_EQ(gre_get_protocol_info(&gre_main, (gre_protocol_t)0x1234), nullptr);

  auto &by_name = gre_main.protocol_info_by_name;
  ASSERT_EQ(by_name.count("mpls_unicast"), 1u);
  EXPECT_EQ(by_name.at("mpls_unicast"), 4u);
  EXPECT_EQ(by_name.count("MPLS_UNICAST"), 0u);
}

TEST_F(v2uzur_protocol_table, init_runs_once) {
  ASSERT_TRUE(vlib_init_function_called(gre_init));
  // gre_init clears the module state first: a second run would wipe this mark.
  gre_main.msg_id_base = 77;
  EXPECT_EQ(vlib_call_init_function(vlib_get_main(), gre_init), nullptr);
  EXPECT_EQ(vlib_call_init_function(vlib_get_main(), gre_init), nullptr);
  EXPECT_EQ(gre_main.msg_id_base, 77);
  EXPECT_EQ(gre_main.protocol_infos.size(), 7u);
}

}  // namespace
