/*
 * Checks the Prometheus and JSON renderers against exact text, then the lookup of sections by
 * name. The rendering tests start from one two-row table, built anew on every call, and alter
 * their own copy to reach paging and infinity. The last test registers a collector under its own
 * name, collects through it and unregisters it again, so the section does not outlive the test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "host/vlib/stats.h"

namespace {

vlib_stats_table_t table() {
  vlib_stats_table_t t;
  t.prefix = "demo_port";
  t.label_names = {"name"};
  t.columns = {{"rx_packets", VLIB_STATS_COUNTER, "Packets in."},
               {"up", VLIB_STATS_GAUGE, "1 when up."}};
  // Row a is filled before the next row() call, because growing the rows vector may move its
  // elements and leave the reference dangling.
  vlib_stats_row_t &a = t.row({"a\"b\\c\nd"});
  // 2^64 - 1 has no exact double, so a renderer going through floating point would print other
  // digits.
  vlib_stats_add(a, 18446744073709551615ull);
  vlib_stats_add(a, 1);
  vlib_stats_row_t &b = t.row({"e"});
  vlib_stats_add(b, 0);
  vlib_stats_add_real(b, 0.25);
  return t;
}

// Families stay together, counters end in _total, label values are escaped
// and 64-bit counters print exactly.
TEST(Stats, PrometheusText) {
  EXPECT_EQ(vlib_stats_format_prometheus(std::string(), {table()}),
            "# HELP demo_port_rx_packets_total Packets in.\n"
            "# TYPE demo_port_rx_packets_total counter\n"
            "demo_port_rx_packets_total{name=\"a\\\"b\\\\c\\nd\"} 18446744073709551615\n"
            "demo_port_rx_packets_total{name=\"e\"} 0\n"
            "# HELP demo_port_up 1 when up.\n"
            "# TYPE demo_port_up gauge\n"
            "demo_port_up{name=\"a\\\"b\\\\c\\nd\"} 1\n"
            "demo_port_up{name=\"e\"} 0.25\n");
  vlib_stats_table_t paged = table();
  paged.rows.resize(1);
  paged.next_start = 7;
  std::string s = vlib_stats_format_prometheus(std::string(), {paged});
  EXPECT_NE(s.find("# TYPE demo_port_page_next_start gauge\ndemo_port_page_next_start 7\n"),
            std::string::npos)
      << s;
}

TEST(Stats, Json) {
  vlib_stats_table_t t = table();
  t.next_start = 9;
  // This cell was added as a real (0.25), so f is the value rendered; JSON has no infinity, hence
  // the null expected below.
  t.rows[1].values[1].f = std::numeric_limits<double>::infinity();
  EXPECT_EQ(vlib_stats_format_json(std::string(), {t}),
            "{\"demo_port\":{\"rows\":[{\"name\":\"a\\\"b\\\\c\\u000ad\",\"rx_packets\":"
            "18446744073709551615,\"up\":1},{\"name\":\"e\",\"rx_packets\":0,\"up\":null}],"
            "\"next_start\":9}}\n");
}

// Echoes the count it receives, which lets the test see the request after vlib_stats_collect has
// bounded it.
void collect_two(const vlib_stats_request_t &req, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t t;
  t.prefix = "two";
  t.columns = {{"count", VLIB_STATS_GAUGE, "The page's size."}};
  vlib_stats_add(t.row({}), req.count);
  out->push_back(std::move(t));
}

// A scrape naming no section takes those marked for it; unknown names are
// refused; the page size is bounded.
TEST(Stats, SectionsByName) {
  vlib_stats_register_section({"test-two", "two", collect_two, true, false});
  std::vector<vlib_stats_table_t> out;
  std::string err;
  ASSERT_TRUE(vlib_stats_collect({}, {}, &out, &err));
  for (const vlib_stats_table_t &t : out) EXPECT_NE(t.prefix, "two");
  // Collecting appends to out, so the scrape's tables must go before the size is checked.
  out.clear();
  vlib_stats_request_t big;
  big.count = ~0u;
  ASSERT_TRUE(vlib_stats_collect({"test-two"}, big, &out, &err));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rows[0].values[0].u, VLIB_STATS_MAX_PAGE);
  // One unknown name fails the whole call, even after a known one.
  EXPECT_FALSE(vlib_stats_collect({"test-two", "nosuch"}, {}, &out, &err));
  EXPECT_EQ(err, "unknown stats section `nosuch'");
  vlib_stats_unregister_section("test-two");
  EXPECT_FALSE(vlib_stats_collect({"test-two"}, {}, &out, &err));
}

}  // namespace
