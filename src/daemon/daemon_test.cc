// The daemon end to end: configuration errors, exec scripts, workers, the
// API socket (a plug-in's message, malformed frames), socket permissions and
// stopping on signals, and an echo that arrives in fragments.
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/test_daemon.h"
#include "host/api/client.h"
#include "host/api/memclnt.h"

namespace {

// The build supplies this directory as a macro. Tests that use the `api-test` commands or
// `api_test_dump` must name it in `plugins { path ... }`.
const std::string api_plugins = API_TEST_PLUGIN_DIR;

// std::getline drops the newline and yields no empty element after a final one, so "a\nb\n" gives
// two lines. The exact size checks below rely on that.
std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) v.push_back(l);
  return v;
}

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

// A zero-filled message of the fixed size with only the id set, at offset 0. Tests send it after
// doing something hostile or heavy: a reply shows that the connection is still being served.
std::string ping_msg() {
  std::string m(sizeof(vl_api_control_ping_t), '\0');
  vl_api_put_u16(&m, 0, VL_API_CONTROL_PING);
  return m;
}

// Runs the binary directly, since it must exit before serving. The first table goes through `-c`,
// where messages carry a file and line number; the second goes through arguments, where the source
// reads "command line".
TEST(DaemonTest, ConfigurationErrorsNameTheBadLine) {
  test_daemon_t d;
  std::string bin = test_bin_dir() + "/v2uzurd";
  struct {
    const char *file;
    std::vector<std::string> expected;
  } files[] = {
      {"unix {\n  nodaemon\n  bogus on\n}\n",
       {"cfg:3: unix: unknown parameter `bogus'", "  bogus on"}},
      {"# workers\ncpu { workers lots }\n", {"cfg:2: cpu: workers: expected a number, got `lots'"}},
      {"unix {\n  nodaemon\n", {"cfg:2: unix: missing `}' (opened at line 1)"}},
      {"unix { nodaemon }\nfrobnicate { }\n", {"cfg:2: unknown section `frobnicate'"}},
      {"plugins { plugin x.so { maybe } }\n",
       {"cfg:1: plugins: plugin x.so: unknown parameter `maybe'"}},
  };
  // The expected texts are searched for in standard error. In the first case `bogus on` stands on
  // the third line, hence "cfg:3", and the second text checks that the offending line is quoted. A
  // missing brace is reported at the last line, 2, together with the line that opened the section,
  // 1.
  for (const auto &c : files) {
    SCOPED_TRACE(c.file);
    test_write_file(d.dir + "/cfg", c.file);
    // Relative name, so the message shows what the operator typed.
    test_run_result_t r =
        test_run({"/bin/sh", "-c", "cd " + d.dir + " && exec " + bin + " -c cfg"});
    // The shell replaces itself with the daemon through `exec`, so this is the daemon's own exit
    // status.
    EXPECT_EQ(r.status, 1);
    for (const std::string &e : c.expected) EXPECT_TRUE(contains(r.err, e)) << r.err;
  }
  // main() joins its arguments with single spaces before parsing, so five separate words and one
  // quoted string holding a whole section are read alike.
  struct {
    std::vector<std::string> args;
    std::string expected;
  } cmdline[] = {
      {{"cpu", "{", "workers", "300", "}"},
       "command line: cpu: workers: 300 is out of range 0..254"},
      {{"unix { nodaemon cli-listen }"}, "command line: unix: cli-listen: expected a value"},
      {{"unix { gid no-such-group-here nodaemon }"}, "unknown group `no-such-group-here'"},
      {{"-c", d.dir + "/missing.conf"}, "missing.conf: No such file or directory"},
      // Accepted by the parser, refused by the host at start.
      {{d.base_config() + "plugins { path " + d.dir + "/none }"}, "plugin directory"},
  };
  for (const auto &c : cmdline) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test_run_result_t r = test_run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.expected)) << r.err;
  }
}

// The script's state must outlive the script: a separate CLI client reads 5 + 2 = 7 afterwards.
TEST(DaemonTest, ExecScriptRunsAtStart) {
  test_daemon_t d;
  std::string script = d.dir + "/start.cli";
  test_write_file(script,
                  "api-test counter add 5\n# a comment\napi-test counter add 2\necho started\n");
  test_write_file(d.dir + "/v2uzurd.conf", d.base_config() + "\nunix {\n  exec " + script +
                                               "\n}\nplugins { path " + api_plugins + " }\n");
  ASSERT_TRUE(d.start("", d.dir + "/v2uzurd.conf")) << d.stderr_text();
  test_run_result_t r = d.ctl({"api-test", "counter"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "api-test counter 7\n");
  // main() writes the script's collected output to standard output, so the last counter value and
  // the echo must appear there in script order.
  EXPECT_TRUE(contains(d.stdout_text(), "api-test counter 7\nstarted\n")) << d.stdout_text();
  EXPECT_EQ(d.stop(), 0);

  // Told to, the daemon runs on past a failing line (what follows it does not run).
  test_daemon_t d2;
  test_write_file(script, "api-test counter add 1\nno such command\napi-test counter add 10\n");
  ASSERT_TRUE(d2.start("unix { exec " + script + " exec-errors warn } plugins { path " +
                       api_plugins + " }"))
      << d2.stderr_text();
  r = d2.ctl({"api-test", "counter"});
  EXPECT_EQ(r.out, "api-test counter 1\n");
  EXPECT_TRUE(contains(d2.stderr_text(), "v2uzurd: exec: " + script + ":2: unknown input"))
      << d2.stderr_text();
  EXPECT_EQ(d2.stop(), 0);
}

// A start-up script that fails must give exit status 1, the same message on standard error and in
// the log file, and no socket left on disk. In the background case the parent learns of the
// failure when the pipe closes without the ready byte; it then exits with 1.
TEST(DaemonTest, FailingStartUpScriptStopsStartUp) {
  std::string bin = test_bin_dir() + "/v2uzurd";
  struct {
    const char *what;
    const char *script;  // null: no such file
    bool background;
    const char *message;  // after "v2uzurd: exec: SCRIPT"
  } cases[] = {
      {"bad line", "api-test counter add 1\nv2uzur alow ipv4 10.0.0.0/8\n", false,
       ":2: unknown input"},
      {"no file", nullptr, false, ": No such file or directory"},
      {"bad line, in the background", "echo one\n\nno such command\n", true, ":3: unknown input"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_daemon_t d;
    std::string script = d.dir + "/start.cli", log = d.dir + "/v2uzurd.log";
    // With a null script the file is simply not created, which produces the "No such file" case.
    if (c.script) test_write_file(script, c.script);
    // The test daemon's own settings, less `nodaemon' when in the background.
    std::string cfg = d.base_config() + "unix { exec " + script + " log " + log +
                      " } plugins { path " + api_plugins + " }";
    // Cuts the 8 characters of `nodaemon` out of the settings. The word must be in base_config():
    // if find() fails, replace() throws on the npos position.
    if (c.background) cfg.replace(cfg.find("nodaemon"), 8, "");
    test_run_result_t r = test_run({bin, cfg}, "", 20);
    EXPECT_EQ(r.status, 1);
    std::string line = "v2uzurd: exec: " + script + c.message;
    EXPECT_TRUE(contains(r.err, line)) << r.err;
    // The log file puts a time and a level before the message, so this looks for the text within
    // the file instead of comparing whole lines.
    EXPECT_TRUE(contains(test_read_file(log), line)) << test_read_file(log);
    struct stat st;
    // This holds without polling in the background case too: the child's end of the pipe closes
    // when it exits, after stop_all(), and only then does the parent exit.
    EXPECT_NE(stat(d.cli.c_str(), &st), 0) << "the CLI socket is left behind";
  }
}

TEST(DaemonTest, PidfileOfADaemonInTheBackground) {
  test_daemon_t d;
  std::string pidfile = d.dir + "/run/v2uzurd.pid";
  std::string cfg = d.base_config() + "unix { pidfile " + pidfile + " }";
  cfg.replace(cfg.find("nodaemon"), 8, "");
  // The process run here is the parent, which exits with 0 once the child has sent its ready byte.
  // The child writes the pidfile before that byte, so the file can be read at once.
  test_run_result_t r = test_run({test_bin_dir() + "/v2uzurd", cfg}, "", 20);
  ASSERT_EQ(r.status, 0) << r.err;
  // Started, so the pidfile is there and names the daemon.
  pid_t pid = (pid_t)atol(test_read_file(pidfile).c_str());
  ASSERT_GT(pid, 0) << test_read_file(pidfile);
  // Should the test stop early: the daemon goes too, while it is still there.
  struct guard_t {
    pid_t pid;
    std::string pidfile;
    // A failing ASSERT returns from the test, and this destructor then kills the daemon. It looks
    // for the pidfile first because the daemon removes it on a clean exit; after that the pid
    // could belong to another process.
    ~guard_t() {
      struct stat st;
      if (stat(pidfile.c_str(), &st) == 0) kill(pid, SIGKILL);
    }
  } guard{pid, pidfile};
  // The kernel's name for the process confirms that the pid read from the file is the daemon
  // itself and not the parent that has exited.
  EXPECT_EQ(test_read_file("/proc/" + std::to_string(pid) + "/comm"), "v2uzurd\n");
  EXPECT_EQ(d.ctl({"show", "version"}).status, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Gone with the daemon (not our child: its parent exited).
  struct stat st;
  // Waits up to 1000 x 10 ms = 10 seconds. The file is the last thing main() cleans up, after
  // stop_all(), so its absence also means that the servers and the host have been stopped.
  for (int i = 0; i < 1000 && stat(pidfile.c_str(), &st) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(stat(pidfile.c_str(), &st), 0);
}

TEST(DaemonTest, VersionAndHelp) {
  std::string bin = test_bin_dir() + "/v2uzurd";
  test_run_result_t r = test_run({bin, "--version"});
  EXPECT_EQ(r.status, 0);
  // rfind() with position 0 can match only at the start, so this is a prefix test that leaves the
  // version itself open.
  EXPECT_EQ(r.out.rfind("v2uzurd ", 0), 0u) << r.out;
  r = test_run({bin, "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *part : {"usage: v2uzurd -c FILE", "unix { ... }\n", "  exec-errors fatal|warn",
                           "  pidfile PATH", "socksvr { ... }\n", "  request-timeout SECONDS"})
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
}

// The daemon as a user without privileges: it says what it lacks, once.
TEST(DaemonTest, LackOfPrivilegeSaysWhatIsNeeded) {
  // The setpriv arguments below spell out the same number, so the two must change together.
  const uid_t nobody = 65534;
  std::string bin = test_bin_dir() + "/v2uzurd";
  test_daemon_t d;
  // The unprivileged user has to pass through this directory to reach the ones inside it.
  chmod(d.dir.c_str(), 0755);
  std::string own = d.dir + "/own", root_only = d.dir + "/root-only";
  mkdir(own.c_str(), 0700);
  mkdir(root_only.c_str(), 0755);
  // Only root can give the directory away. Without root the daemon runs as the test's own user,
  // who already owns it.
  if (geteuid() == 0 && chown(own.c_str(), nobody, nobody) != 0) FAIL() << strerror(errno);
  test_write_file(own + "/start.cli", "create host-interface name lo\n");
  // When the test runs as root, the script belongs to root and the daemon reads it as another
  // user, so it must be readable by others.
  chmod((own + "/start.cli").c_str(), 0644);
  // Both sockets and the plug-in path point to the directory the daemon's user owns, so that the
  // step under test is the one that fails. The second case then names `cli-listen` again, and the
  // later value is the one that counts.
  std::string sockets = "unix { nodaemon cli-listen " + own + "/cli.sock } socksvr { socket-name " +
                        own + "/api.sock } plugins { path " + own + " } ";
  struct {
    const char *what;
    std::string cfg;
    const char *needs;
  } cases[] = {
      {"interface", sockets + "unix { exec " + own + "/start.cli }",
       "host-interface lo: socket: Operation not permitted (needs root, or CAP_NET_RAW and "
       "CAP_NET_ADMIN)"},
      {"socket", sockets + "unix { cli-listen " + root_only + "/cli.sock }",
       "Permission denied (needs root, or write access to the directory)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run_result_t r;
    if (geteuid() != 0) {
      r = test_run({bin, c.cfg}, "", 20);
    } else {
      // As nobody: without root's capabilities.
      r = test_run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "--inh-caps=-all", bin, c.cfg},
                   "", 20);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.needs)) << r.err;
    // The first and the last match are at the same place, so the hint appears once; the check
    // above has already shown that it is there.
    EXPECT_EQ(r.err.find("(needs"), r.err.rfind("(needs")) << r.err;
    EXPECT_FALSE(contains(r.err, "not permitted: Operation not permitted")) << r.err;
  }
}

TEST(DaemonTest, WorkersShownInShowThreads) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 2 }")) << d.stderr_text();
  test_run_result_t r = d.ctl({"show", "threads"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  // One heading line, the main thread and two workers. The loop starts at 1 to skip the heading,
  // so the row at index i must begin with thread number i - 1.
  ASSERT_EQ(l.size(), 4u) << r.out;
  int workers = 0;
  for (size_t i = 1; i < l.size(); i++) {
    EXPECT_EQ(l[i].rfind(std::to_string(i - 1), 0), 0u) << l[i];
    workers += contains(l[i], "workers");
  }
  EXPECT_TRUE(contains(l[1], "main"));
  EXPECT_EQ(workers, 2);
  EXPECT_EQ(d.stop(), 0);
}

// Sends one plug-in message by two routes: as JSON through the CLI client, then in binary through
// the client library. Both depend on the same ids, CRCs and field layout.
TEST(DaemonTest, PluginMessageAnsweredAsJson) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 2 } plugins { path " + api_plugins + " }")) << d.stderr_text();
  test_run_result_t r = d.ctl(
      {"api", "api_test_dump", "count", "3", "value", "40", "text", "hello", "addr", "10.1.2.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  // The handler numbers its replies from 0 and adds that number to `value`, so a count of 3 from
  // 40 gives 40, 41 and 42.
  for (u32 i = 0; i < 3; i++) {
    nlohmann::json j = nlohmann::json::parse(l[i]);
    EXPECT_EQ(j["_msgname"], "api_test_details");
    EXPECT_EQ(j["_crc"], "568eccb1");
    EXPECT_EQ(j["seq"], i);
    EXPECT_EQ(j["value"], 40 + i);
    EXPECT_EQ(j["text"], "hello");
    EXPECT_EQ(j["addr"], "10.1.2.3");
    EXPECT_EQ(j["retval"], 0);
    EXPECT_EQ(j["barrier_held"], true) << "the handler is not mp-safe";
  }
  // A reply with an error makes the exit status 1.
  r = d.ctl({"api", "api_test_dump", "count", "5000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "\"retval\":-2")) << r.out;
  // Values the message's converter refuses.
  r = d.ctl({"api", "api_test_dump", "count", "-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "field `count': expected an integer")) << r.err;

  // The same through the client library, in binary: ids by name and CRC,
  // the stream ended by the control ping, the context echoed.
  vl_api_client_t c;
  ASSERT_TRUE(c.connect(d.api, "daemon_test")) << c.error();
  // Messages are looked up by name and CRC joined by an underscore, so a changed definition is not
  // found under the old string. The check below treats 0xffff as not found.
  u16 dump = c.msg_id("api_test_dump_88bc41c8");
  ASSERT_NE(dump, 0xffff);
  EXPECT_EQ(c.msg_id("api_test_details_568eccb1"), dump + 1);
  // A zero-filled request with two fields written: the id at offset 0 and the count at offset 10.
  // A count of 2 must give two replies, and the second has seq 1.
  std::string m(67, '\0');
  vl_api_put_u16(&m, 0, dump);
  vl_api_put_u32(&m, 10, 2);
  std::vector<std::string> replies;
  ASSERT_TRUE(c.dump(m, &replies)) << c.error();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(vl_api_get_u16(replies[1], 0), dump + 1);
  EXPECT_EQ(vl_api_get_u32(replies[1], 10), 1u);  // seq
  EXPECT_EQ(vl_api_get_u32(replies[1], 2), vl_api_get_u32(replies[0], 2));
  c.disconnect();
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonTest, DeeplyNestedJsonRefusedAndTheDaemonLives) {
  test_daemon_t d;
  ASSERT_TRUE(d.start()) << d.stderr_text();
  vl_api_client_t c;
  ASSERT_TRUE(c.connect(d.api, "deep")) << c.error();
  // The brackets are balanced, so the depth of 50000 is what gets the text refused, not a syntax
  // error.
  std::string json = R"({"_msgname":"control_ping","context":)" + std::string(50000, '[') +
                     std::string(50000, ']') + R"(,"after":1})";
  std::string m(sizeof(vl_api_api_json_encode_t), '\0');
  vl_api_put_u16(&m, 0, VL_API_API_JSON_ENCODE);
  // The JSON text follows the fixed part of the message, and its length goes in at offset 10. The
  // two must agree, or the message would describe a different text.
  vl_api_put_u32(&m, 10, (u32)json.size());
  std::string reply;
  ASSERT_TRUE(c.request(m + json, &reply)) << c.error();
  EXPECT_NE((i32)vl_api_get_u32(reply, 6), 0);
  // The error text fills the rest of the reply after its fixed part; comparing the whole remainder
  // also rules out trailing bytes.
  EXPECT_EQ(reply.substr(sizeof(vl_api_api_json_encode_reply_t)),
            "JSON nested deeper than 64 levels");
  // The same connection must still answer, which shows that the refusal neither closed it nor
  // brought the daemon down.
  ASSERT_TRUE(c.request(ping_msg(), &reply)) << c.error();
  EXPECT_EQ(vl_api_get_u16(reply, 0), VL_API_CONTROL_PING_REPLY);
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonTest, MessagesNeedingTheBarrierShareOne) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 2 } plugins { path " + api_plugins + " }")) << d.stderr_text();
  vl_api_client_t c;
  ASSERT_TRUE(c.connect(d.api, "flood")) << c.error();
  u16 dump = c.msg_id("api_test_dump_88bc41c8");
  ASSERT_NE(dump, 0xffff);
  // 320 dumps (not mp-safe) in one write, then a ping that waits for them all.
  std::string m(67, '\0'), burst;
  vl_api_put_u16(&m, 0, dump);
  for (int i = 0; i < 320; i++) {
    // A frame is a 16-byte header with the message length at offset 8, followed by the message.
    // Each one here takes 16 + 67 = 83 bytes, and the length excludes the header.
    std::string f(16, '\0');
    vl_api_put_u32(&f, 8, (u32)m.size());
    burst += f + m;
  }
  ASSERT_TRUE(c.send_bytes(burst.data(), burst.size()));
  std::string reply;
  ASSERT_TRUE(c.request(ping_msg(), &reply)) << c.error();
  test_run_result_t r = d.ctl({"show", "api"});
  unsigned long requests = 0, batches = 0;
  size_t at = r.out.find("barrier: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "barrier: %lu requests in %lu batches", &requests, &batches),
            2);
  // An exact count: the ping that follows the burst must not ask for the barrier itself.
  EXPECT_EQ(requests, 320u);
  // One barrier per server iteration (of up to 64 requests a client), not one per request.
  EXPECT_LE(batches, 40u) << r.out;
  // At up to 64 requests an iteration, 320 need at least 5 batches. The upper bound of 40 leaves
  // room for the burst arriving in pieces, yet still demands an average of 8 requests a batch.
  EXPECT_GE(batches, 320u / 64);
  c.disconnect();
  EXPECT_EQ(d.stop(), 0);
}

// Takes the length on trust and adds no message, so a test can announce a size that differs from
// what it sends.
std::string frame_header(u32 len) {
  std::string f(16, '\0');
  vl_api_put_u32(&f, 8, len);
  return f;
}

// One well-behaved client stays connected throughout, while each malformed input comes from a
// connection of its own. The server must close the bad one, keep answering the good one and count
// each refusal under its reason.
TEST(DaemonTest, MalformedFramesRefusedWhileOtherClientsWork) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 1 }")) << d.stderr_text();
  vl_api_client_t good;
  ASSERT_TRUE(good.connect(d.api, "good")) << good.error();
  // The frame around this message is correct, with 10 bytes announced and 10 sent, so the id alone
  // is at fault.
  std::string unknown(10, '\0');
  vl_api_put_u16(&unknown, 0, 0x7ff0);
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"oversized", frame_header(64u << 20)},
      {"short", frame_header(1) + "x"},
      {"unknown id", frame_header(10) + unknown},
      {"garbage", std::string(100, '\xa5')},
  };
  // The oversized case announces 64 MiB and sends none of it, so the header alone must bring the
  // refusal. In the garbage case the length field reads 0xa5a5a5a5, which is too large as well;
  // that is why the totals below show 2 oversized.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vl_api_client_t bad;
    ASSERT_TRUE(bad.connect_raw(d.api)) << bad.error();
    ASSERT_TRUE(bad.send_bytes(c.bytes.data(), c.bytes.size()));
    std::string m;
    EXPECT_FALSE(bad.recv(&m, 10000));
    // recv() would also fail on a timeout; the error text shows that the server closed the
    // connection.
    EXPECT_EQ(bad.error(), "the server closed the connection");
    std::string reply;
    ASSERT_TRUE(good.request(ping_msg(), &reply)) << good.error();
    EXPECT_EQ(vl_api_get_u16(reply, 0), VL_API_CONTROL_PING_REPLY);
  }
  // Gone in the middle of a frame: the others never notice.
  {
    vl_api_client_t partial;
    ASSERT_TRUE(partial.connect(d.api, "partial"));
    std::string f = frame_header(10) + ping_msg();
    // The whole frame has 16 + 10 = 26 bytes. Sending 20 delivers the header and 4 bytes of the
    // message, so it counts as ended mid-frame and not as one of the refusals.
    ASSERT_TRUE(partial.send_bytes(f.data(), 20));
  }
  std::string reply;
  ASSERT_TRUE(good.request(ping_msg(), &reply)) << good.error();

  test_run_result_t r = d.ctl({"show", "api"});
  EXPECT_TRUE(contains(r.out,
                       "refused: 1 short, 2 oversized, 1 unknown id, 0 no handler, "
                       "0 truncated"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "ended mid-frame: 1")) << r.out;
  r = d.ctl({"show", "api", "clients"});
  EXPECT_TRUE(contains(r.out, "good")) << r.out;
  good.disconnect();
  EXPECT_EQ(d.stop(), 0);
}

// Returns the permission bits with setuid, setgid and sticky, without the file type. If stat()
// fails, the result equals none of the modes the tests expect. The caller's `st` is filled on the
// way, for checks of type, owner and group.
mode_t mode_of(const std::string &p, struct stat *st) {
  if (stat(p.c_str(), st) != 0) return (mode_t)-1;
  return st->st_mode & 07777;
}

TEST(DaemonTest, SocketsOwnerOnlyByDefault) {
  test_daemon_t d;
  ASSERT_TRUE(d.start()) << d.stderr_text();
  struct stat st;
  for (const std::string &p : {d.cli, d.api}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_of(p, &st), 0600u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_EQ(mode_of(d.dir + "/run", &st), 0700u);
  EXPECT_EQ(d.stop(), 0);
}

// A group other than our own that we may give files to.
bool other_group(gid_t *gid, std::string *name) {
  // The first call only asks for the number of groups. The extra element keeps the size above
  // zero, since a size of 0 would make the second call count again instead of filling the array.
  std::vector<gid_t> mine(getgroups(0, nullptr) + 1);
  int n = getgroups((int)mine.size(), mine.data());
  mine.resize(n > 0 ? (size_t)n : 0);
  // Root can give files to any group, so the whole group database is a source of candidates. Other
  // users are limited to groups they belong to.
  if (geteuid() == 0) {
    setgrent();
    while (struct group *g = getgrent())
      if (g->gr_gid != getegid()) mine.push_back(g->gr_gid);
    endgrent();
  }
  for (gid_t g : mine) {
    // The group must have a name, because the test puts the name and not the number in the
    // configuration.
    struct group *gr = getgrgid(g);
    if (g != getegid() && gr) {
      *gid = g;
      *name = gr->gr_name;
      return true;
    }
  }
  return false;
}

TEST(DaemonTest, SocketsSharedWithTheConfiguredGroup) {
  gid_t gid;
  std::string name;
  if (!other_group(&gid, &name)) GTEST_SKIP() << "no group other than our own to test with";
  test_daemon_t d;
  // main() resolves the name once and hands the same gid to both socket servers, so both sockets
  // must show it.
  ASSERT_TRUE(d.start("unix { gid " + name + " }")) << d.stderr_text();
  struct stat st;
  for (const std::string &p : {d.cli, d.api}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_of(p, &st), 0660u);
    EXPECT_EQ(st.st_gid, gid);
  }
  // The group may enter and list the directory but not create or remove files in it.
  EXPECT_EQ(mode_of(d.dir + "/run", &st), 0750u);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonTest, StopSignalsEndItCleanlyAndRemoveTheSockets) {
  // Both signals lead to the same handler in main(), which asks the host to stop; main() then
  // cleans up and returns 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    test_daemon_t d;
    ASSERT_TRUE(d.start("cpu { workers 2 }")) << d.stderr_text();
    // Clients still connected when the signal comes.
    vl_api_client_t c;
    ASSERT_TRUE(c.connect(d.api, "idle")) << c.error();
    EXPECT_EQ(d.stop(sig), 0) << d.stderr_text();
    struct stat st;
    EXPECT_NE(stat(d.cli.c_str(), &st), 0);
    EXPECT_NE(stat(d.api.c_str(), &st), 0);
    std::string m;
    // The idle client must see its connection end, without a message and without needing to send
    // anything first.
    EXPECT_FALSE(c.recv(&m, 5000));
  }
}

TEST(DaemonTest, InteractiveReadsCommandsUntilQuit) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { interactive }", "", true)) << d.stderr_text();
  // The bad middle line must not end the session: `quit` after it still has to be read. Output and
  // errors are checked on separate streams.
  std::string in = "show threads\nno such thing\nquit\n";
  ASSERT_EQ(write(d.stdin_fd, in.data(), in.size()), (ssize_t)in.size());
  // No signal is sent here, so the exit comes from `quit` alone.
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_TRUE(contains(d.stdout_text(), "main")) << d.stdout_text();
  EXPECT_TRUE(contains(d.stderr_text(), "unknown input")) << d.stderr_text();
  struct stat st;
  EXPECT_NE(stat(d.cli.c_str(), &st), 0);
}

TEST(DaemonTest, ConsoleWaitLeavesTheSocketsServed) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { interactive }", "", true)) << d.stderr_text();
  std::string in = "wait 30\necho after the wait\n";
  ASSERT_EQ(write(d.stdin_fd, in.data(), in.size()), (ssize_t)in.size());
  // Gives the console time to take up its `wait` before the socket is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  test_run_result_t r = d.ctl({"echo", "served"});
  EXPECT_EQ(r.out, "served\n");
  // The limit lies far below the console's 30 seconds: if that wait held up the main loop, the
  // reply would come too late.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  // The console's next line waits for its own wait.
  EXPECT_FALSE(contains(d.stdout_text(), "after the wait")) << d.stdout_text();
  // The console is still waiting at this point, so the stop must not depend on its wait running
  // out.
  EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonTest, RefusesASocketPathInUse) {
  test_daemon_t a, b;
  ASSERT_TRUE(a.start()) << a.stderr_text();
  std::string bin = test_bin_dir() + "/v2uzurd";
  // The second daemon takes everything but the API socket from its own settings, so that path is
  // the only clash.
  test_run_result_t r = test_run({bin, b.base_config() + "socksvr { socket-name " + a.api + " }"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "is in use by another process")) << r.err;
  // The first daemon still owns its socket.
  vl_api_client_t c;
  // The refused daemon runs stop_all() on its way out. A successful connection shows that this did
  // not remove the first one's socket file.
  EXPECT_TRUE(c.connect(a.api, "still")) << c.error();
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace

// An ICMP echo of 3000 bytes that arrives as three fragments (written by
// scapy, replayed by the packet generator) is reassembled and answered; the
// reply leaves in fragments that scapy puts back together. With workers the
// fragments arrive on the second one.
TEST(DaemonTest, FragmentedEchoAnswered) {
  if (system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "scapy not installed";
  for (int workers : {0, 2}) {
    SCOPED_TRACE(workers);
    test_daemon_t d;
    std::string in = d.dir + "/in.pcap", out = d.dir + "/out.pcap", py = d.dir + "/check.py";
    // An 8-byte ICMP header and 2972 bytes of data make 2980, which splits into 1480 + 1480 + 20;
    // with the 20-byte IP header the datagram has 3000 bytes. The fragments are written in
    // reverse, so the last arrives first. When checking, the script deletes the ICMP checksum so
    // that scapy computes it anew, and compares it with the one received.
    test_write_file(py,
                    "import sys\n"
                    "from scapy.all import Ether, IP, ICMP, Raw, fragment, defragment, rdpcap, "
                    "wrpcap\n"
                    "data = bytes((i * 7) & 0xff for i in range(2972))\n"
                    "if sys.argv[1] == 'write':\n"
                    "  p = IP(src='10.0.0.2', dst='10.0.0.1', id=0x777) / ICMP(id=5, seq=1) / "
                    "Raw(data)\n"
                    "  fs = fragment(p, fragsize=1480)\n"
                    "  wrpcap(sys.argv[2], [Ether(src='02:00:00:00:00:02', "
                    "dst='02:fe:00:00:00:00') / f for f in fs[::-1]])\n"
                    "else:\n"
                    "  fs = [f[IP] for f in rdpcap(sys.argv[2])]\n"
                    "  whole = defragment(fs)[0]\n"
                    "  c = whole[ICMP].chksum\n"
                    "  del whole[ICMP].chksum\n"
                    "  ok = IP(bytes(whole))[ICMP].chksum == c\n"
                    "  print(len(fs), whole[ICMP].type, whole.src, bytes(whole[Raw]) == data, "
                    "ok)\n");
    test_run_result_t w = test_run({"/usr/bin/python3", py, "write", in});
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_TRUE(d.start("cpu { workers " + std::to_string(workers) + " }")) << d.stderr_text();
    // The order matters: the neighbour entry lets the reply leave without address resolution, and
    // the capture runs before the stream is enabled. The limit of 3 matches the number of
    // fragments.
    for (const std::string &line : std::vector<std::string>{
             "create packet-generator interface pg0", "set interface mtu 1500 pg0",
             "set interface state pg0 up", "set interface ip address pg0 10.0.0.1/24",
             "set ip neighbor pg0 10.0.0.2 02:00:00:00:00:02",
             "packet-generator capture pg0 pcap " + out,
             "packet-generator new { name frags limit 3 interface pg0 node ethernet-input " +
                 std::string(workers ? "worker 1 " : "") + "pcap " + in + " }",
             "packet-generator enable-stream frags"}) {
      test_run_result_t r = d.ctl({line});
      ASSERT_EQ(r.status, 0) << line << ": " << r.out << r.err;
    }
    std::string errors;
    // Enabling the stream does not wait for its packets, so the counters are polled for up to 500
    // rounds, at least 10 ms apart. The echo reply is the last step, so once it is counted the
    // reassembly has been counted too.
    for (int i = 0; i < 500 && !contains(errors, "echo replies sent"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      errors = d.ctl({"show errors"}).out;
    }
    EXPECT_TRUE(contains(errors, "ip4 datagrams reassembled")) << errors;
    // Workers are numbered from 0 in the stream's settings, but thread 0 is the main thread;
    // worker 1 is therefore thread 2. Nothing may remain held once the datagram is complete.
    std::string shown = d.ctl({"show ip reassembly"}).out;
    // Reassembled on the thread that received the fragments.
    EXPECT_TRUE(contains(shown, "thread " + std::to_string(workers ? 2 : 0) +
                                    ": 0 entries, 0 fragments held, 1 reassembled"))
        << shown;
    // Ends the capture before the script reads its file.
    ASSERT_EQ(d.ctl({"packet-generator capture pg0 disable"}).status, 0);
    test_run_result_t r = test_run({"/usr/bin/python3", py, "check", out});
    // Three fragments, ICMP type 0 (echo reply), the interface's address as source, the data
    // unchanged and a correct checksum over the whole.
    EXPECT_EQ(r.out, "3 0 10.0.0.1 True True\n") << r.err;
    EXPECT_EQ(d.stop(), 0);
  }
}
