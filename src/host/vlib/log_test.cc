/*
 * Exercises the event log through its public functions, first alone and then through the host's
 * CLI. Most cases register a class of their own, log through it and read the ring back with
 * messages_of, which filters by class. The ring, levels, ring size and copy file belong to one log
 * per process, so cases clear or resize what they depend on. The last case starts a test host to
 * check timestamps, `show logging`, `set logging` and `clear logging`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/vlib/log.h"
#include "host/vlib/test_host.h"

// Returns the texts oldest first, in ring order. Filtering by class keeps messages logged by other
// code out of the expectations.
static std::vector<std::string> messages_of(vlib_log_class_t c) {
  std::vector<std::string> out;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (e.class_ == c) out.push_back(e.string);
  return out;
}

TEST(LogTest, SameClassNameGivesSameHandle) {
  vlib_log_class_t a = vlib_log_register_class("lt", nullptr);
  vlib_log_class_t b = vlib_log_register_class("lt", "sub");
  EXPECT_EQ(vlib_log_register_class("lt", nullptr), a);
  // An empty subclass must give the same handle as a null one.
  EXPECT_EQ(vlib_log_register_class("lt", ""), a);
  EXPECT_EQ(vlib_log_register_class("lt", "sub"), b);
  EXPECT_NE(a, b);
  EXPECT_EQ(vlib_log_class_name(a), "lt");
  EXPECT_EQ(vlib_log_class_name(b), "lt/sub");
}

TEST(LogTest, RingLevelGatesMessages) {
  vlib_log_class_t c = vlib_log_register_class("gate", nullptr);
  vlib_log_class_t other = vlib_log_register_class("gate-other", nullptr);
  // Lower numbers are more severe, and a message is kept when its level is not above the ring
  // level: with warn (4), err (3) and warn (4) stay while notice (5) goes. The disabled row checks
  // that even emerg is dropped.
  struct {
    vlib_log_level_t ring_level, level;
    bool kept;
  } cases[] = {
      {VLIB_LOG_LEVEL_WARNING, VLIB_LOG_LEVEL_ERR, true},
      {VLIB_LOG_LEVEL_WARNING, VLIB_LOG_LEVEL_WARNING, true},
      {VLIB_LOG_LEVEL_WARNING, VLIB_LOG_LEVEL_NOTICE, false},
      {VLIB_LOG_LEVEL_DEBUG, VLIB_LOG_LEVEL_DEBUG, true},
      {VLIB_LOG_LEVEL_EMERG, VLIB_LOG_LEVEL_ALERT, false},
      {VLIB_LOG_LEVEL_DISABLED, VLIB_LOG_LEVEL_EMERG, false},
  };
  for (const auto &t : cases) {
    // Emptied for each row, so the counts below cover only that row's two messages.
    vlib_log_clear();
    vlib_log_set_class_level(c, t.ring_level);
    vlib_log(t.level, c, "m %d", 1);
    vlib_log(t.level, other, "o");  // other classes keep the default (everything)
    EXPECT_EQ(messages_of(c).size(), t.kept ? 1u : 0u)
        << vlib_log_level_name(t.ring_level) << " " << vlib_log_level_name(t.level);
    EXPECT_EQ(messages_of(other).size(), 1u);
  }
  // The default level applies to classes without a level of their own.
  vlib_log_clear();
  // `other` was never given a level, so it follows the new default err (3): warn (4) is dropped
  // and err is kept.
  vlib_log_set_default_level(VLIB_LOG_LEVEL_ERR);
  vlib_log(VLIB_LOG_LEVEL_WARNING, other, "dropped");
  vlib_log(VLIB_LOG_LEVEL_ERR, other, "kept %s", "too");
  EXPECT_EQ(messages_of(other), std::vector<std::string>{"kept too"});
}

TEST(LogTest, RingKeepsTheNewestEntries) {
  vlib_log_class_t c = vlib_log_register_class("ring", nullptr);
  vlib_log_set_ring_size(3);
  // Five messages into three slots: m3 evicts m0 and m4 evicts m1.
  for (int i = 0; i < 5; i++) vlib_log(VLIB_LOG_LEVEL_NOTICE, c, "m%d", i);
  EXPECT_EQ(messages_of(c), (std::vector<std::string>{"m2", "m3", "m4"}));
  vlib_log_set_ring_size(2);  // shrinking drops the oldest
  EXPECT_EQ(messages_of(c), (std::vector<std::string>{"m3", "m4"}));
  // Size 0 both discards the two entries still held and keeps the next message out.
  vlib_log_set_ring_size(0);
  vlib_log(VLIB_LOG_LEVEL_NOTICE, c, "nothing kept");
  EXPECT_TRUE(vlib_log_get_entries().empty());
}

TEST(LogTest, ConcurrentWritersLoseNothing) {
  vlib_log_class_t c = vlib_log_register_class("threads", nullptr);
  // Far above the 4 x 1000 messages written, so a missing one would mean a lost write and not an
  // eviction.
  vlib_log_set_ring_size(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([c, t] {
      for (int i = 0; i < 1000; i++) vlib_log(VLIB_LOG_LEVEL_INFO, c, "t%d %d", t, i);
    });
  // All writers must have finished before the ring is counted.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(messages_of(c).size(), 4000u);
}

TEST(LogTest, EntryLayoutAndLevelNames) {
  vlib_log_class_t c = vlib_log_register_class("v2uzur", nullptr);
  // 2027-01-03 11:20:33.123 UTC
  vlib_log_entry_t e{12.345, VLIB_LOG_LEVEL_NOTICE, c, "started", 1798975233.1234};
  // The entry is built by hand and never logged; only its class must be registered, for the name
  // lookup. The host time 12.345 does not appear in the line, and the fraction .1234 is cut to
  // 123.
  EXPECT_EQ(vlib_log_format_entry(e), "2027-01-03T11:20:33.123Z notice     v2uzur       started");
  // Leap day, midnight, the epoch itself.
  EXPECT_EQ(vlib_log_format_wall_time(1709164800.0), "2024-02-29T00:00:00.000Z");
  EXPECT_EQ(vlib_log_format_wall_time(0), "1970-01-01T00:00:00.000Z");
  EXPECT_STREQ(vlib_log_level_name(VLIB_LOG_LEVEL_ERR), "err");
  EXPECT_STREQ(vlib_log_level_name(VLIB_LOG_LEVEL_WARNING), "warn");
  vlib_log_level_t l;
  EXPECT_TRUE(vlib_log_level_from_name("warning", &l));
  EXPECT_EQ(l, VLIB_LOG_LEVEL_WARNING);
  // "disabled" is accepted as a name although no message can be logged at that level.
  EXPECT_TRUE(vlib_log_level_from_name("disabled", &l));
  EXPECT_EQ(l, VLIB_LOG_LEVEL_DISABLED);
  EXPECT_FALSE(vlib_log_level_from_name("loud", &l));
}

TEST(LogTest, CopiesKeptMessagesToAFile) {
  std::string path = ::testing::TempDir() + "log_test_copy.log";
  // The log appends, so a file left by an earlier run would break the whole-text match below.
  remove(path.c_str());
  vlib_log_class_t c = vlib_log_register_class("file", nullptr);
  vlib_log_set_class_level(c, VLIB_LOG_LEVEL_NOTICE);
  ASSERT_EQ(vlib_log_set_file(path.c_str()), 0);
  vlib_log(VLIB_LOG_LEVEL_NOTICE, c, "to the file");
  vlib_log(VLIB_LOG_LEVEL_DEBUG, c, "gated");
  // An empty path closes the file, so "after" must not reach it.
  ASSERT_EQ(vlib_log_set_file(""), 0);
  vlib_log(VLIB_LOG_LEVEL_NOTICE, c, "after");
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // A wall-clock time of about now, then the entry.
  std::regex line(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) notice     file         to the file\n$)");
  std::smatch m;
  std::string got = text.str();
  // regex_match must cover the whole text, so a line for "gated" or "after" would fail here too.
  ASSERT_TRUE(std::regex_match(got, m, line)) << got;
  struct tm tm {};
  // Parsing stops after the seconds and leaves the milliseconds and the Z unread. timegm then
  // reads the fields as UTC, whatever the local time zone.
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  EXPECT_LT(std::abs((double)(timegm(&tm) - time(nullptr))), 60.0);
  // The directory does not exist, so opening fails and the call returns -1.
  EXPECT_EQ(vlib_log_set_file("/nonexistent/dir/x.log"), -1);
  remove(path.c_str());
}

TEST(LogHostTest, ShowSetAndClearLogging) {
  test_host_start();
  vlib_log_class_t c = vlib_log_register_class("lhost", "sub");
  vlib_time_advance(5);
  // Read just before logging; the comparison below holds only if host time stands still between
  // the two.
  f64 now = vlib_time_now(vlib_get_main());
  vlib_log(VLIB_LOG_LEVEL_WARNING, c, "w %d", 1);
  auto entries = vlib_log_get_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_DOUBLE_EQ(entries.back().timestamp, now);

  std::string shown = test_cli_ok("show logging");
  // The newline in the search text checks that the entry ends its output line.
  EXPECT_NE(shown.find(vlib_log_format_entry(entries.back()) + "\n"), std::string::npos) << shown;

  // "lhost" names the class with all its subclasses.
  EXPECT_TRUE(test_cli("set logging class lhost level err").ok());
  // The class was registered only as "lhost/sub", so dropping this warning shows that the bare
  // class name reached the subclass. "w 1" stays in the ring because a new level does not remove
  // stored entries.
  vlib_log(VLIB_LOG_LEVEL_WARNING, c, "dropped");
  vlib_log(VLIB_LOG_LEVEL_ERR, c, "kept");
  EXPECT_EQ(messages_of(c), (std::vector<std::string>{"w 1", "kept"}));

  struct {
    const char *line, *error;
  } cases[] = {
      {"set logging class nosuch level err", "unknown log class `nosuch'"},
      {"set logging class lhost level loud", "unknown log level `loud'"},
      {"set logging class lhost", "set logging: expected class NAME level LEVEL"},
      {"set logging class lhost level err junk", "unknown input `junk'"},
  };
  // Each malformed command must give its exact error text: unknown class, unknown level, missing
  // level, trailing word.
  for (const auto &t : cases) EXPECT_EQ(test_cli(t.line).error, t.error) << t.line;

  EXPECT_TRUE(test_cli("clear logging").ok());
  EXPECT_TRUE(vlib_log_get_entries().empty());
  EXPECT_EQ(test_cli_ok("show logging"), "");
  test_host_finish();
}
