// The plug-in log: gated by the logging flag, written by the main thread,
// carried as events from workers.
#include <gtest/gtest.h>

#include "host/vlib/test_host.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_log.h"
#include "plugins/v2uzur/test_support/v2uzur_test_util.h"

namespace {

// Filtering by class name keeps entries from other log classes out of the counts below.
std::vector<vlib_log_entry_t> v2uzur_entries() {
  std::vector<vlib_log_entry_t> r;
  for (const vlib_log_entry_t &e : vlib_log_get_entries())
    if (vlib_log_class_name(e.class_) == "v2uzur") r.push_back(e);
  return r;
}

// Callback for %U: it takes its own argument from the shared va_list, so the %v that follows finds
// the next one.
std::string format_word(std::string s, va_list *args) {
  return s + va_arg(*args, const char *);
}

class v2uzur_log : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

TEST_F(v2uzur_log, off_by_default_even_at_start_up) {
  EXPECT_FALSE(get_db_logging());
  // Shows that start-up has registered the class, so the empty list below comes from the flag
  // alone.
  EXPECT_EQ(vlib_log_class_name(v2uzur_log_class), "v2uzur");
  v2uzur_log_notice("notice %d", 1);
  v2uzur_log_warn("warn");
  v2uzur_log_error("error");
  v2uzur_log_noarg(VLIB_LOG_LEVEL_NOTICE, "plain");
  EXPECT_TRUE(v2uzur_entries().empty());
}

TEST_F(v2uzur_log, main_thread_writes_at_once) {
  db_set_logging(true);
  std::string v = "vec";
  v2uzur_log_notice("notice %d %U %v", 5, format_word, "word", &v);
  v2uzur_log_warn("warn %s", "x");
  v2uzur_log_error("error");
  // No argument matches the %d; the text must reach the log as data, not as a format.
  v2uzur_log_noarg(VLIB_LOG_LEVEL_WARNING, "ready %d text");
  std::vector<vlib_log_entry_t> e = v2uzur_entries();
  // Logging was switched on after start-up, so only these four calls count; the assert also guards
  // the indexing below.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].level, VLIB_LOG_LEVEL_NOTICE);
  EXPECT_EQ(e[0].string, "notice 5 word vec");
  EXPECT_EQ(e[1].level, VLIB_LOG_LEVEL_WARNING);
  EXPECT_EQ(e[1].string, "warn x");
  EXPECT_EQ(e[2].level, VLIB_LOG_LEVEL_ERR);
  EXPECT_EQ(e[2].string, "error");
  EXPECT_EQ(e[3].string, "ready %d text");  // not formatted again

  db_set_logging(false);
  v2uzur_log_notice("after");
  EXPECT_EQ(v2uzur_entries().size(), 4u);
}

TEST(v2uzur_log_threads, worker_messages_travel_as_events) {
  test_host_start({.workers = 1});
  v2uzur_weqs_init();
  db_set_logging(true);
  test_run_on_worker(1, [] {
    // The temporary string lives until the call returns, which is enough because the text is
    // formatted within the call.
    v2uzur_log_warn("%s", std::string(300, 'w').c_str());
    // Returns at the thread check, so it leaves neither a log entry nor an event.
    v2uzur_log_noarg(VLIB_LOG_LEVEL_ERR, "never written");
  });
  EXPECT_TRUE(v2uzur_entries().empty());

  // One event from two calls: only the warning was queued.
  ASSERT_EQ(v2uzur_weqs_collect(), 1u);
  const v2uzur_evt_t &e = v2uzur_weqs[1].drain[0];
  EXPECT_EQ(e.type, V2UZUR_EVT_LOG);
  EXPECT_EQ(e.log.severity, VLIB_LOG_LEVEL_WARNING);
  // The event keeps 255 of the 300 characters; the rest is cut off.
  EXPECT_EQ(std::string(e.log.msg), std::string(255, 'w'));

  // What the event process does with it on the main thread.
  v2uzur_log_noarg(e.log.severity, e.log.msg);
  // Logging is still on and this is the main thread, so the write passes both checks.
  std::vector<vlib_log_entry_t> written = v2uzur_entries();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].level, VLIB_LOG_LEVEL_WARNING);
  EXPECT_EQ(written[0].string, std::string(255, 'w'));
  test_host_finish();
}

TEST(v2uzur_log_threads, worker_messages_with_logging_off_are_not_queued) {
  test_host_start({.workers = 1});
  v2uzur_weqs_init();
  // The flag is still at its default, off, so the call returns before formatting or queueing.
  test_run_on_worker(1, [] { v2uzur_log_error("quiet"); });
  EXPECT_EQ(v2uzur_weqs_collect(), 0u);
  test_host_finish();
}

}  // namespace
