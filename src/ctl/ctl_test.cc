// v2uzurctl against a real daemon: one command, interactive sessions, API
// calls that go wrong, and a daemon that is not there.
#include <gtest/gtest.h>

#include "daemon/test_daemon.h"

namespace {

const std::string api_plugins = API_TEST_PLUGIN_DIR;

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

size_t count(const std::string &s, const std::string &part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
  return n;
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.start("plugins { path " + api_plugins + " }")) << d.stderr_text();
  }
  void TearDown() override { EXPECT_EQ(d.stop(), 0); }
  test_daemon_t d;
};

TEST_F(CtlTest, OneCommandPrintsItsOutputOrItsError) {
  test_run_result_t r = d.ctl({"api-test", "counter", "add", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "api-test counter 3\n");
  EXPECT_EQ(r.err, "");

  r = d.ctl({"api-test", "counter", "add", "lots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown input `add lots'\n");

  r = d.ctl({"no", "such", "command"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "unknown input")) << r.err;
}

TEST_F(CtlTest, InteractiveSessionRunsLinesUntilQuit) {
  // Not a terminal: lines are read plainly; errors do not end the session.
  test_run_result_t r = d.ctl({},
                              "api-test counter add 1\n\nbogus\napi-test counter add 1\n"
                              "quit\napi-test counter add 100\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "api-test counter 1\napi-test counter 2\n");
  EXPECT_TRUE(contains(r.err, "unknown input")) << r.err;
  // End of input ends the session too; the daemon runs on.
  r = d.ctl({}, "api-test counter\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "api-test counter 2\n");
}

TEST_F(CtlTest, ApiCallsThatGoWrong) {
  struct {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"api", "nonesuch_dump"}, 1, "unknown message `nonesuch_dump'"},
      {{"api", "api_test_dump", "count"}, 2, "fields come in FIELD VALUE pairs"},
      {{"api", "api_test_dump", "colour", "red"}, 1, "unknown field `colour'"},
      {{"api", "api_test_dump", "text", std::string(40, 'x')}, 1, "longer than 31 bytes"},
      {{"api", "api_test_dump", "addr", "10.0.0"}, 1, "field `addr': expected an address"},
      // Deep enough to overflow the stack of whatever walks it recursively.
      {{"api", "control_ping", "context", std::string(45000, '[') + std::string(45000, ']')},
       2,
       "field `context': JSON nested deeper than 64 levels"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    test_run_result_t r = d.ctl(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No message: the table, one name_crc per line.
  test_run_result_t r = d.ctl({"api"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "api_test_dump_88bc41c8\n")) << r.out;
  EXPECT_EQ(count(r.out, "control_ping_d727b934\n"), 1u);
  // A core message works the same way; an empty dump prints nothing.
  r = d.ctl({"api", "api_test_dump", "count", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = d.ctl({"api", "control_ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "\"_msgname\":\"control_ping_reply\""), 1u) << r.out;
  r = d.ctl({"api", "get_first_msg_id", "name", "api_test_2be1a1f1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"_msgname\":\"get_first_msg_id_reply\"")) << r.out;
}

TEST(CtlNoDaemon, ReportsTheSocketItCouldNotReach) {
  test_run_result_t r =
      test_run({test_bin_dir() + "/v2uzurctl", "-s", "/nonexistent/cli.sock", "show", "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "/nonexistent/cli.sock")) << r.err;
  r = test_run({test_bin_dir() + "/v2uzurctl", "-a", "/nonexistent/api.sock", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "/nonexistent/api.sock")) << r.err;
}

}  // namespace
