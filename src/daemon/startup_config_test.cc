// The startup configuration parser: what each setting becomes, and the
// errors with the line they name.
#include "daemon/startup_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Parses text that must be good. A refusal is recorded with EXPECT, not ASSERT, because ASSERT's
// bare return does not compile in a function that returns a value. After a failure the half-filled
// config still comes back, so the caller's own checks may fail as well.
daemon_config_t parse_ok(const std::string &text) {
  daemon_config_t cfg;
  startup_config_error_t err;
  EXPECT_TRUE(startup_config_parse(text, &cfg, &err)) << text << ": " << err.message;
  return cfg;
}

// One text that touches most sections, so a setting stored in the wrong field shows up here. It
// also exercises the word rules: a comment after words, several flags on one line, quoted words
// with spaces, and `cpu{workers 3}` with no white space around its braces.
TEST(StartupConfig, SettingsOfEverySection) {
  daemon_config_t c = parse_ok(R"(
# comments run to the end of the line
unix {
  nodaemon interactive          # several per line
  cli-listen /tmp/x/cli.sock
  exec "/etc/v2uzur/start up.cli"
  log /var/log/v2uzurd.log
  gid 123
  cli-prompt "vpp# "
}
cpu{workers 3}
buffers { buffers-per-numa 8192 default data-size 4096 frame-queue-size 8 }
plugins {
  path /opt/plugins
  plugin v2uzur_plugin.so { disable }
  plugin other { enable }
}
socksvr { socket-name /tmp/x/api.sock }
logging {
  default-log-level notice
  default-syslog-log-level err
  size 100
  class v2uzur { level debug }
}
)");
  EXPECT_TRUE(c.nodaemon);
  EXPECT_TRUE(c.interactive);
  EXPECT_EQ(c.cli_listen, "/tmp/x/cli.sock");
  // The quotes are dropped and the space inside them is kept, so the path stays one word.
  EXPECT_EQ(c.exec_file, "/etc/v2uzur/start up.cli");
  EXPECT_EQ(c.log_file, "/var/log/v2uzurd.log");
  // The group stays as the text that was written, even when it is a number. The parser does not
  // turn it into a gid.
  EXPECT_EQ(c.socket_group, "123");
  EXPECT_EQ(c.cli_prompt, "vpp# ");
  EXPECT_EQ(c.host.n_workers, 3u);
  EXPECT_EQ(c.host.buffers_per_numa, 8192u);
  EXPECT_EQ(c.host.buffer_data_size, 4096u);
  EXPECT_EQ(c.host.frame_queue_default_nelts, 8u);
  EXPECT_TRUE(c.plugin_path_set);
  EXPECT_EQ(c.host.plugin_path, "/opt/plugins");
  // ASSERT rather than EXPECT, since the next two lines index the vector and would read past its
  // end if an entry were missing.
  ASSERT_EQ(c.host.plugin_config.size(), 2u);
  // Entries keep the order of the text, and the number is 0 for disable and 1 for enable. A name
  // that already ends in .so is left alone, while `other' below becomes `other.so'.
  EXPECT_EQ(c.host.plugin_config[0], std::make_pair(std::string("v2uzur_plugin.so"), 0));
  EXPECT_EQ(c.host.plugin_config[1], std::make_pair(std::string("other.so"), 1));
  EXPECT_EQ(c.api_socket, "/tmp/x/api.sock");
  EXPECT_TRUE(c.default_log_level_set);
  EXPECT_EQ(c.default_log_level, VLIB_LOG_LEVEL_NOTICE);
  EXPECT_EQ(c.syslog_level, VLIB_LOG_LEVEL_ERR);
  EXPECT_EQ(c.host.log_ring_size, 100u);
  ASSERT_EQ(c.class_levels.size(), 1u);
  EXPECT_EQ(c.class_levels[0].first, "v2uzur");
  EXPECT_EQ(c.class_levels[0].second, VLIB_LOG_LEVEL_DEBUG);
}

// An empty text is valid and leaves the defaults. The later parses then check that repeated
// settings replace earlier ones and that a second spelling reaches the same field.
TEST(StartupConfig, DefaultsAndOverrides) {
  daemon_config_t c = parse_ok("");
  EXPECT_FALSE(c.nodaemon);
  EXPECT_EQ(c.cli_listen, "/run/v2uzur/cli.sock");
  EXPECT_EQ(c.api_socket, "/run/v2uzur/api.sock");
  EXPECT_EQ(c.host.n_workers, 0u);
  EXPECT_FALSE(c.plugin_path_set);
  EXPECT_TRUE(c.socket_group.empty());
  // Sections may repeat; the later value wins; `default' restores the socket.
  c = parse_ok(
      "cpu { workers 1 } cpu { workers 0 } socksvr { socket-name /a } socksvr { default }");
  // The 1 from the first cpu section is replaced by the 0 from the second, so an explicit zero
  // counts as a setting and is not taken for "not given".
  EXPECT_EQ(c.host.n_workers, 0u);
  EXPECT_EQ(c.api_socket, "/run/v2uzur/api.sock");
  c = parse_ok(
      "unix { startup-config /s.cli socket-group wheel } logging { default-log-level disabled }");
  // startup-config fills the same field as exec, and socket-group the same one as gid.
  EXPECT_EQ(c.exec_file, "/s.cli");
  EXPECT_EQ(c.socket_group, "wheel");
  EXPECT_EQ(c.default_log_level, VLIB_LOG_LEVEL_DISABLED);
}

// Thread placement from the cpu section, on a machine whose process may use
// CPUs 0-7 and 12.
TEST(StartupConfig, CpuPlacement) {
  // In a row that must succeed, main_cpu -1 means the main thread is not pinned, and workers of -1
  // stand for that many unpinned workers. In a row with an error both fields are only filler,
  // because the loop never looks at them.
  struct {
    const char *text;
    int main_cpu;
    // Free CPUs are handed out upwards from the main thread's and wrap around: main-core 6 with 3
    // workers gives 7, 12, 0. skip-cores 2 drops CPUs 0 and 1, so main gets 2 and the workers 3
    // and 4. An explicit main-core may lie among the skipped CPUs, as in the row with main-core 0
    // and skip-cores 4. A core list keeps its written order, so 5,3 is not sorted.
    std::vector<int> workers;
    const char *error;  // with the line it names, when it must fail
  } cases[] = {
      {"cpu { workers 2 }", -1, {-1, -1}, nullptr},  // nothing pinned
      {"cpu { main-core 1 }", 1, {}, nullptr},
      {"cpu { main-core 1 workers 3 }", 1, {2, 3, 4}, nullptr},
      {"cpu { main-core 6 workers 3 }", 6, {7, 12, 0}, nullptr},
      {"cpu { skip-cores 2 workers 2 }", 2, {3, 4}, nullptr},
      {"cpu { main-core 0 skip-cores 4 workers 2 }", 0, {4, 5}, nullptr},
      {"cpu { corelist-workers 2-4,12 }", -1, {2, 3, 4, 12}, nullptr},
      {"cpu { main-core 1 corelist-workers 5,3 workers 2 }", 1, {5, 3}, nullptr},
      {"cpu {\n main-core 9 }", 0, {}, "2: cpu: main-core 9 is not available (this process may "
                                        "use 0-7,12)"},
      {"cpu { corelist-workers 2-9 }", 0, {},
       "1: cpu: corelist-workers: cpu 8 is not available (this process may use 0-7,12)"},
      {"cpu { corelist-workers 2,3,2 }", 0, {}, "1: cpu: corelist-workers: cpu 2 is listed twice"},
      {"cpu { main-core 3 corelist-workers 2-4 }", 0, {},
       "1: cpu: corelist-workers: cpu 3 is the main thread's"},
      {"cpu {\n workers 2\n corelist-workers 1-3 }", 0, {},
       "2: cpu: workers 2, but corelist-workers lists 3 CPUs"},
      {"cpu { skip-cores 9 }", 0, {}, "1: cpu: skip-cores 9 leaves no CPU (this process may use "
                                      "0-7,12)"},
      {"cpu { main-core 0\n workers 9 }", 0, {},
       "2: cpu: 9 workers need as many free CPUs besides the main thread's, 8 left (this process "
       "may use 0-7,12)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    daemon_config_t cfg;
    // Set before parsing, so the result does not depend on the CPUs of the machine that runs the
    // test. The 12 comes first on purpose: the expected placements and the `0-7,12' in the
    // messages hold only if the parser sorts the list. It has nine CPUs, hence "8 left" once
    // main-core has taken one.
    cfg.available_cpus = {12, 0, 1, 2, 3, 4, 5, 6, 7};
    startup_config_error_t err;
    bool ok = startup_config_parse(c.text, &cfg, &err);
    if (c.error) {
      EXPECT_FALSE(ok);
      // Line and message are joined so that one string in the table covers both.
      EXPECT_EQ(std::to_string(err.line) + ": " + err.message, c.error);
      continue;
    }
    ASSERT_TRUE(ok) << err.message;
    EXPECT_EQ(cfg.host.main_cpu, c.main_cpu);
    // Unpinned workers have a count but no CPU list. A row with an empty workers list takes the
    // other branch, where both the count and the list must come out empty.
    if (c.workers.size() && c.workers[0] == -1) {
      EXPECT_EQ(cfg.host.n_workers, c.workers.size());
      EXPECT_TRUE(cfg.host.worker_cpus.empty());
    } else {
      EXPECT_EQ(cfg.host.n_workers, c.workers.size());
      EXPECT_EQ(cfg.host.worker_cpus, c.workers);
    }
  }
}

// Each text has one mistake, and both the line and the full wording are compared, so rewording a
// message in the parser means changing its row here.
TEST(StartupConfig, ErrorsNameTheLine) {
  struct {
    const char *text;
    u32 line;
    // A number that does not fit 64 bits, such as 18446744073709551616 (2 to the 64th), is
    // reported as no number at all, while 255 workers parse and then fail the range. A
    // frame-queue-size of 33 appears as 64 in its message, so the size is rounded up before it is
    // checked against the buffer pool, and that check needs the workers of another section.
    const char *message;
  } cases[] = {
      {"bogus { }", 1, "unknown section `bogus'"},
      {"\n\nunix { nodaemon\n  nodeamon }", 4, "unix: unknown parameter `nodeamon'"},
      {"unix nodaemon", 1, "unix: expected `{'"},
      {"unix", 1, "unix: expected `{'"},
      {"}", 1, "unexpected `}'"},
      {"{ }", 1, "unexpected `{'"},
      {"unix {\n nodaemon\n\n", 2, "unix: missing `}' (opened at line 1)"},
      {"unix { { } }", 1, "unix: unexpected `{'"},
      {"unix { cli-listen }", 1, "unix: cli-listen: expected a value"},
      {"unix {\n cli-listen", 2, "unix: cli-listen: expected a value"},
      {"unix { cli-listen relative.sock }", 1,
       "unix: cli-listen: expected an absolute socket path, got `relative.sock'"},
      {"unix { cli-listen localhost:5002 }", 1,
       "unix: cli-listen: expected an absolute socket path, got `localhost:5002'"},
      {"unix { exec \"unterminated }", 1, "unterminated quoted word"},
      {"unix { exec \"a\nb\" }", 1, "unterminated quoted word"},
      {"cpu { workers }", 1, "cpu: workers: expected a value"},
      {"cpu { workers -1 }", 1, "cpu: workers: expected a number, got `-1'"},
      {"cpu { workers 2x }", 1, "cpu: workers: expected a number, got `2x'"},
      {"cpu { workers 255 }", 1, "cpu: workers: 255 is out of range 0..254"},
      {"cpu { workers 99999999999999999999999 }", 1,
       "cpu: workers: expected a number, got `99999999999999999999999'"},
      {"cpu { workers 18446744073709551616 }", 1,
       "cpu: workers: expected a number, got `18446744073709551616'"},
      {"cpu { main_core 1 }", 1, "cpu: unknown parameter `main_core'"},
      {"cpu { corelist-workers 3-1 }", 1,
       "cpu: corelist-workers: expected CPUs and ranges such as `2-4,6', got `3-1'"},
      {"cpu { corelist-workers 1,,2 }", 1,
       "cpu: corelist-workers: expected CPUs and ranges such as `2-4,6', got `1,,2'"},
      {"cpu { corelist-workers 1, }", 1,
       "cpu: corelist-workers: expected CPUs and ranges such as `2-4,6', got `1,'"},
      {"cpu { main-core 1024 }", 1, "cpu: main-core: 1024 is out of range 0..1023"},
      {"buffers { buffers-per-numa 0 }", 1,
       "buffers: buffers-per-numa: 0 is out of range 1..16777216"},
      {"buffers { default 2048 }", 1, "buffers: default: expected data-size"},
      {"buffers { frame-queue-size 0 }", 1, "buffers: frame-queue-size: 0 is out of range 1..256"},
      {"cpu { workers 2 }\nbuffers { frame-queue-size 33 }", 2,
       "buffers: frame-queue-size 64: the rings to one stalled thread would hold 32768 buffers, "
       "the whole pool of 16384 (raise buffers-per-numa)"},
      {"buffers { default data-size 64 }", 1, "buffers: data-size: 64 is out of range 128..65407"},
      {"plugins { plugin x }", 1, "plugins: plugin x.so: expected `{'"},
      {"plugins { plugin x { } }", 1, "plugins: plugin x.so: expected enable or disable"},
      {"plugins {\n plugin x {\n  on\n }\n}", 3, "plugins: plugin x.so: unknown parameter `on'"},
      {"plugins { plugin { enable } }", 1, "plugins: plugin: expected a value"},
      {"socksvr { socket-name }", 1, "socksvr: socket-name: expected a value"},
      {"socksvr { socket-name api.sock }", 1,
       "socksvr: socket-name: expected an absolute socket path, got `api.sock'"},
      {"logging { default-log-level loud }", 1,
       "logging: default-log-level: unknown log level `loud'"},
      {"logging { size 0 }", 1, "logging: size: 0 is out of range 1..1048576"},
      {"logging { class x { } }", 1, "logging: class x: expected level LEVEL"},
      {"logging { class x { level } }", 1, "logging: class x: level: expected a value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // available_cpus stays empty here, so a row must not have an outcome that depends on which
    // CPUs the machine has. Rows of that kind belong in CpuPlacement.
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_FALSE(startup_config_parse(c.text, &cfg, &err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_EQ(err.message, c.message);
  }
}

// Gives the two sockets different values for the same limits, so that a value stored for the wrong
// socket is noticed.
TEST(StartupConfig, ConnectionLimitsOfBothSockets) {
  daemon_config_t c = parse_ok(
      "unix { cli-max-clients 3 cli-max-clients-per-uid 2 cli-idle-timeout 0 "
      "cli-drain-timeout 2 cli-max-total-backlog 1048576 cli-max-output 65536 "
      "cli-request-timeout 3 } "
      "socksvr { max-clients 5 idle-timeout 7 max-backlog 131072 request-timeout 4 }");
  EXPECT_EQ(c.cli_limits.max_clients, 3u);
  EXPECT_EQ(c.cli_limits.max_clients_per_uid, 2u);
  // Zero is a legal idle-timeout, unlike request-timeout and max-clients, which are refused at
  // zero further down.
  EXPECT_EQ(c.cli_limits.idle_timeout, 0u);
  EXPECT_EQ(c.cli_limits.drain_timeout, 2u);
  EXPECT_EQ(c.cli_limits.max_total_backlog, 1048576u);
  EXPECT_EQ(c.cli_max_output, 65536u);
  EXPECT_EQ(c.api_limits.max_clients, 5u);
  EXPECT_EQ(c.api_limits.idle_timeout, 7u);
  EXPECT_EQ(c.api_limits.max_backlog, 131072u);
  // The text sets no drain-timeout for socksvr, so this is the default. It also shows that the 2
  // given to the CLI socket did not carry over.
  EXPECT_EQ(c.api_limits.drain_timeout, 10u);
  EXPECT_EQ(c.cli_limits.request_timeout, 3u);
  EXPECT_EQ(c.api_limits.request_timeout, 4u);
  // The limits keep to their own socket's names.
  daemon_config_t cfg;
  startup_config_error_t err;
  // The same cfg and err serve three failing parses in a row. Only the message is compared, and
  // each failure has to replace the one before it.
  EXPECT_FALSE(startup_config_parse("socksvr { cli-max-clients 3 }", &cfg, &err));
  EXPECT_EQ(err.message, "socksvr: unknown parameter `cli-max-clients'");
  EXPECT_FALSE(startup_config_parse("unix { cli-max-clients 0 }", &cfg, &err));
  EXPECT_EQ(err.message, "unix: cli-max-clients: 0 is out of range 1..65534");
  EXPECT_FALSE(startup_config_parse("socksvr { request-timeout 0 }", &cfg, &err));
  EXPECT_EQ(err.message, "socksvr: request-timeout: 0 is out of range 1..1073741824");
}

// A path is handed to the system as a C string, which ends at the first NUL, so `/tmp/a\0b.sock'
// would quietly become `/tmp/a'. The parser has to refuse it instead.
TEST(StartupConfig, NulInASocketPathRefusedWithItsLine) {
  using namespace std::string_literals;
  struct {
    // A std::string built with the s suffix, because a plain const char * would lose everything
    // from the NUL on and the case would test a shorter text.
    std::string text;
    const char *message;
  } cases[] = {
      {"unix {\n cli-listen /tmp/a\0b.sock\n}"s,
       "unix: cli-listen: the socket path holds a NUL byte"},
      {"socksvr {\n socket-name /tmp/\0api.sock }"s,
       "socksvr: socket-name: the socket path holds a NUL byte"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_FALSE(startup_config_parse(c.text, &cfg, &err));
    EXPECT_EQ(err.line, 2u);
    EXPECT_EQ(err.message, c.message);
  }
}

// Formats one and the same error in both styles, as for a file and as for the command line.
TEST(StartupConfig, ErrorTextShowsTheLine) {
  std::string text = "unix {\n  nodaemon\n  frob 1\n}\n";
  daemon_config_t cfg;
  startup_config_error_t err;
  ASSERT_FALSE(startup_config_parse(text, &cfg, &err));
  // With line numbers on, the source is followed by the line number and the offending line is
  // added below. Its two leading spaces in the text come out as four.
  EXPECT_EQ(startup_config_format_error("/etc/v2uzurd.conf", text, err, true),
            "/etc/v2uzurd.conf:3: unix: unknown parameter `frob'\n    frob 1");
  // With line numbers off, both the number and the quoted line are left out, although err.line is
  // still 3.
  EXPECT_EQ(startup_config_format_error("command line", text, err, false),
            "command line: unix: unknown parameter `frob'");
}

// The exec-errors and pidfile settings: their defaults, their effect and the values they refuse.
TEST(StartupConfig, StartUpSettings) {
  daemon_config_t c = parse_ok("");
  EXPECT_TRUE(c.exec_errors_fatal);
  EXPECT_TRUE(c.pidfile.empty());
  c = parse_ok("unix { exec-errors warn pidfile /run/v2uzurd.pid }");
  EXPECT_FALSE(c.exec_errors_fatal);
  EXPECT_EQ(c.pidfile, "/run/v2uzurd.pid");
  // The later word wins within one section too, and `fatal' has to set the flag again rather than
  // merely leave the default in place.
  EXPECT_TRUE(parse_ok("unix { exec-errors warn exec-errors fatal }").exec_errors_fatal);
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"unix { exec-errors }", "unix: exec-errors: expected a value"},
      {"unix { exec-errors ignore }", "unix: exec-errors: expected fatal or warn, got `ignore'"},
      {"unix { pidfile run/v2uzurd.pid }",
       "unix: pidfile: expected an absolute path, got `run/v2uzurd.pid'"},
  };
  for (const auto &e : cases) {
    SCOPED_TRACE(e.text);
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_FALSE(startup_config_parse(e.text, &cfg, &err));
    EXPECT_EQ(err.message, e.message);
  }
}

// What --help lists is what the parser takes.
TEST(StartupConfig, EveryParameterInTheHelpIsTaken) {
  std::string help = startup_config_format_help();
  for (const char *section :
       {"unix", "cpu", "buffers", "plugins", "socksvr", "logging", "stats", "dpdk"})
    EXPECT_NE(help.find(std::string(section) + " { ... }\n"), std::string::npos) << section;
  // Every table entry must appear in the help as it is written and must also parse, so a parameter
  // that is documented but not implemented fails here.
  for (const startup_config_param_t &p : startup_config_params()) {
    SCOPED_TRACE(p.usage);
    EXPECT_NE(help.find(p.usage), std::string::npos);
    if (p.section == "dpdk") continue;  // its own parser's words
    // The leading words of the usage name the parameter; the example is its value.
    std::string name;
    // Collects leading words made only of a-z and '-', and stops at the first other word, such as
    // a placeholder in capitals or a brace. `default data-size N' gives the name `default
    // data-size', which the example value then completes.
    std::istringstream words(p.usage);
    for (std::string w;
         words >> w && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;)
      name += (name.empty() ? "" : " ") + w;
    // A usage that starts with something other than a lower-case word gives no name, and the text
    // built below would then test nothing useful.
    ASSERT_FALSE(name.empty());
    // Each parameter stands alone in its section, so its example must be valid without the help of
    // other settings. A flag has an empty example, which only leaves an extra space.
    std::string text = p.section + " { " + name + " " + p.example + " }";
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_TRUE(startup_config_parse(text, &cfg, &err)) << text << ": " << err.message;
  }
}

}  // namespace

// Covers the endpoint's settings and the form of its listen address. The address messages are word
// for word those that parse_address in stats_server.cc writes.
TEST(StartupConfig, StatsEndpoint) {
  daemon_config_t off = parse_ok("unix { nodaemon }");
  // A configuration without a stats section leaves both addresses empty, which means no endpoint.
  EXPECT_TRUE(off.stats_listen.empty() && off.stats_socket.empty());
  daemon_config_t c = parse_ok(
      "stats { prometheus-listen 127.0.0.1:9487 socket /run/v2uzur/stats.sock\n"
      "        max-connections 4 page-size 500 }");
  EXPECT_EQ(c.stats_listen, "127.0.0.1:9487");
  EXPECT_EQ(c.stats_socket, "/run/v2uzur/stats.sock");
  EXPECT_EQ(c.stats_max_connections, 4u);
  EXPECT_EQ(c.stats_page_size, 500u);
  // The address is checked but stored as written, so the brackets stay in the string and have to
  // be taken off again when the socket is opened.
  EXPECT_EQ(parse_ok("stats { prometheus-listen [::1]:9487 }").stats_listen, "[::1]:9487");

  // The port is what follows the last colon. `[::1]:1:2' therefore splits into host `[::1]:1' and
  // port 2, and as that host does not end in a bracket it is judged as IPv4. Host names are not
  // looked up, so localhost is refused.
  const struct {
    const char *text;
    u32 line;
    const char *message;
  } cases[] = {
      {"stats {\n prometheus-listen 9487 }", 2,
       "stats: prometheus-listen: expected ADDR:PORT, got `9487'"},
      {"stats { prometheus-listen localhost:9487 }", 1,
       "stats: prometheus-listen: `localhost' is not an IPv4 address (IPv6 goes in brackets)"},
      {"stats { prometheus-listen 127.0.0.1:70000 }", 1,
       "stats: prometheus-listen: port `70000' is not a number 0..65535"},
      {"stats { prometheus-listen 127.0.0.1:-1 }", 1,
       "stats: prometheus-listen: port `-1' is not a number 0..65535"},
      {"stats { prometheus-listen [::1]:1:2 }", 1,
       "stats: prometheus-listen: `[::1]:1' is not an IPv4 address (IPv6 goes in brackets)"},
      {"stats { socket stats.sock }", 1,
       "stats: socket: expected an absolute socket path, got `stats.sock'"},
      {"stats { page-size 0 }", 1, "stats: page-size: 0 is out of range 1..100000"},
      {"stats { listen 1.2.3.4:5 }", 1, "stats: unknown parameter `listen'"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.text);
    daemon_config_t cfg;
    startup_config_error_t err;
    EXPECT_FALSE(startup_config_parse(k.text, &cfg, &err));
    EXPECT_EQ(err.line, k.line);
    EXPECT_EQ(err.message, k.message);
  }
}
