/*
 * Runs command lines through the CLI of a test host and compares output and error texts, mostly
 * exactly. The small "vt" commands registered here make the engine's choices visible: which path
 * won, what input was left, how deep the barrier was. Constructors register them before the tests
 * run, while the fixtures start and finish a host around each test. Two file-level variables carry
 * values from handlers back to the tests, so they mean something only after the matching command
 * has run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "host/vlib/cli.h"
#include "host/vlib/plugin.h"
#include "host/vlib/test_host.h"

// Prints "PATH|REST" so a test sees which command ran and what it was given.
static clib_error_t *path_rest_fn(vlib_main_t *vm, unformat_input_t *input,
                                  vlib_cli_command_t *cmd) {
  std::string rest;
  // Skips the white space after the path, so the printed rest starts at its first word.
  unformat_check_input(input);
  // With nothing left, `rest` stays empty and the line reads "vt a|".
  unformat(input, "%U", unformat_rest_of_input, &rest);
  vlib_cli_output(vm, "%s|%s", cmd->path, rest.c_str());
  return 0;
}

VLIB_CLI_COMMAND(t_a) = {"vt a", "vt a help", nullptr, path_rest_fn, 1};
VLIB_CLI_COMMAND(t_ab) = {"vt a b", "vt a b help", nullptr, path_rest_fn, 1};
// The two blanks in the path matter: lines match it word by word and listings show "vt a b c", but
// the handler prints the path as written here.
VLIB_CLI_COMMAND(t_abc) = {"vt a  b c", nullptr, nullptr, path_rest_fn, 1};
// Shares its first characters with "vt a" but not its second word, so it must be neither matched
// nor listed as a command below it.
VLIB_CLI_COMMAND(t_abc_word) = {"vt abc", "vt abc help", nullptr, path_rest_fn, 1};

// Prints before it fails, which lets the tests see that output made before an error is kept beside
// it.
static clib_error_t *fail_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vlib_cli_output(vm, "partial");
  return clib_error_return(0, "failed %d", 7);
}
VLIB_CLI_COMMAND(t_fail) = {"vt fail", nullptr, nullptr, fail_fn, 0};

// Covers the newline rule: text without a newline gets one, text ending in one gets no second, and
// empty text becomes an empty line. The result is "one\ntwo\n\n3-x\n".
static clib_error_t *out_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vlib_cli_output(vm, "one");
  vlib_cli_output(vm, "two\n");
  vlib_cli_output(vm, "");
  vlib_cli_output(vm, "%d-%s", 3, "x");
  return 0;
}
VLIB_CLI_COMMAND(t_out) = {"vt out", nullptr, nullptr, out_fn, 0};

static clib_error_t *throw_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  throw std::runtime_error("boom");
}
VLIB_CLI_COMMAND(t_throw) = {"vt throw", nullptr, nullptr, throw_fn, 0};

static std::string nested_output;
// Runs a command from inside a handler and stores its output apart, printing before and after so
// that mixed-up output would show on either side.
static clib_error_t *nest_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vlib_cli_output(vm, "before");
  nested_output = vlib_cli_run(vm, "vt out").output;
  vlib_cli_output(vm, "after");
  return 0;
}
VLIB_CLI_COMMAND(t_nest) = {"vt nest", nullptr, nullptr, nest_fn, 0};

static u32 seen_depth;
// Records the barrier depth seen while the handler runs; the test reads it once the command has
// returned.
static clib_error_t *depth_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  seen_depth = vlib_worker_thread_barrier_depth();
  return 0;
}
VLIB_CLI_COMMAND(t_barrier) = {"vt barrier", nullptr, nullptr, depth_fn, 0};
// Same handler as above, differing in the mp-safe flag. This path extends "vt barrier", so the
// longest-path rule selects it.
VLIB_CLI_COMMAND(t_barrier_mp) = {"vt barrier mp-safe", nullptr, nullptr, depth_fn, 1};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { test_host_start(); }
  void TearDown() override { test_host_finish(); }
};

TEST_F(CliTest, LongestWholeWordPathWins) {
  struct {
    const char *line, *output;
  } cases[] = {
      {"vt a", "vt a|\n"},
      {"vt a b", "vt a b|\n"},
      {"vt a b c d e", "vt a  b c|d e\n"},
      {"vt a bc", "vt a|bc\n"},  // "b" must not match "bc"
      {"vt abc", "vt abc|\n"},
      {"  vt\ta    b  x", "vt a b|x\n"},
  };
  for (const auto &c : cases) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_TRUE(r.ok()) << c.line << ": " << r.error;
    EXPECT_EQ(r.output, c.output) << c.line;
  }
}

// Words that lead towards a registered path are left out of the quote: "vt" is known, so `vt zz
// top` reports "zz top", while an unknown first word leaves the whole line quoted.
TEST_F(CliTest, UnknownInputQuotesTheUnparsedRest) {
  struct {
    const char *line, *error;
  } cases[] = {
      {"nosuch command", "unknown input `nosuch command'"},
      {"vt ab", "unknown input `ab'"},
      {"vt zz top", "unknown input `zz top'"},
      {"show versionx", "unknown input `versionx'"},
  };
  for (const auto &c : cases) {
    vlib_cli_result_t r = test_cli(c.line);
    EXPECT_EQ(r.error, c.error) << c.line;
    // An unknown line must not print a listing as well.
    EXPECT_EQ(r.output, "") << c.line;
  }
}

TEST_F(CliTest, BlankAndCommentLinesDoNothing) {
  // If "   #vt fail" were run, it would return an error, so the blanks before '#' have to be
  // skipped.
  for (const char *line : {"", "   ", "\t", "# vt a", "   #vt fail"}) {
    vlib_cli_result_t r = test_cli(line);
    EXPECT_TRUE(r.ok()) << line;
    EXPECT_EQ(r.output, "") << line;
  }
}

TEST_F(CliTest, HelpListsCommandsWithShortHelp) {
  auto cmds = vlib_cli_list_commands("vt a");
  // The last path was registered with two blanks but is listed with one, and its null help comes
  // back as an empty string.
  std::vector<std::pair<std::string, std::string>> want = {
      {"vt a", "vt a help"}, {"vt a b", "vt a b help"}, {"vt a b c", ""}};
  EXPECT_EQ(cmds, want);  // sorted, "vt abc" is not below "vt a"

  // Help starts after 40 columns and a blank: "vt a" has 4 characters and needs 37 blanks, "vt a
  // b" has 6 and needs 35. The last line has no help and so no padding.
  std::string listing = "  " + std::string("vt a") + std::string(37, ' ') + "vt a help\n" +
                        "  vt a b" + std::string(35, ' ') + "vt a b help\n" + "  vt a b c\n";
  EXPECT_EQ(test_cli_ok("vt a ?"), listing);
  EXPECT_EQ(test_cli_ok("help vt a"), listing);
  // An incomplete command lists what may follow it.
  std::string incomplete = test_cli_ok("vt");
  EXPECT_NE(incomplete.find("vt abc"), std::string::npos);
  EXPECT_NE(incomplete.find("vt barrier mp-safe"), std::string::npos);

  std::string all = test_cli_ok("?");
  // The blanks around each name pin it down: two before it mark the start of a line, and the one
  // after it rules out a longer word.
  for (const char *p : {"help", "exec", "wait", "echo", "show version", "show plugins",
                        "show logging", "clear logging", "set logging"})
    EXPECT_NE(all.find("  " + std::string(p) + " "), std::string::npos) << p;
  EXPECT_EQ(test_cli_ok("help"), all);
  EXPECT_EQ(test_cli("help nosuch").error, "no command starts with `nosuch'");
}

TEST_F(CliTest, OutputLinesAndErrors) {
  EXPECT_EQ(test_cli_ok("vt out"), "one\ntwo\n\n3-x\n");
  vlib_cli_result_t r = test_cli("vt fail");
  EXPECT_EQ(r.error, "failed 7");
  EXPECT_EQ(r.output, "partial\n");
  // Blanks before the first word are dropped, those between words are kept.
  EXPECT_EQ(test_cli_ok("echo  hello   world"), "hello   world\n");
  EXPECT_EQ(test_cli_ok("echo"), "\n");
  EXPECT_NE(test_cli_ok("show version").find(vlib_host_version()), std::string::npos);
}

TEST_F(CliTest, NestedRunKeepsOutputsApart) {
  EXPECT_EQ(test_cli_ok("vt nest"), "before\nafter\n");
  EXPECT_EQ(nested_output, "one\ntwo\n\n3-x\n");
}

TEST_F(CliTest, ThrowingHandlerBecomesAnError) {
  vlib_cli_result_t r = test_cli("vt throw");
  EXPECT_EQ(r.error, "vt throw: boom");
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);  // released on the way out
  EXPECT_EQ(test_cli_ok("vt a"), "vt a|\n");
}

TEST_F(CliTest, CommandsRegisteredAfterStartAreFound) {
  // Static because the registry links the object itself rather than taking its fields; it must
  // stay valid while registered.
  static vlib_cli_command_t late = {"vt late", "late help", nullptr, path_rest_fn, 1, nullptr};
  EXPECT_EQ(test_cli("vt late x").error, "unknown input `late x'");
  vlib_cli_command_registration_add(&late);
  EXPECT_EQ(test_cli_ok("vt late x"), "vt late|x\n");
  vlib_cli_command_registration_remove(&late);
  vlib_cli_command_registration_remove(&late);  // absent: nothing happens
  EXPECT_EQ(test_cli("vt late x").error, "unknown input `late x'");
  EXPECT_EQ(test_cli_ok("vt a b"), "vt a b|\n");  // the others are still linked
}

TEST_F(CliTest, WaitRunsTheHostClockAndRefusesBadTimes) {
  f64 t0 = vlib_time_now(vlib_get_main());
  EXPECT_TRUE(test_cli("wait 2.5").ok());
  // Measured on the host's clock, which has to advance by the requested time to within a
  // microsecond.
  EXPECT_NEAR(vlib_time_now(vlib_get_main()) - t0, 2.5, 1e-6);
  struct {
    const char *line, *error;
  } cases[] = {
      {"wait", "wait: expected SECONDS"},
      {"wait -1", "wait: invalid time -1.000000"},
      {"wait foo", "unknown input `foo'"},
      {"wait 1 2", "unknown input `2'"},
  };
  for (const auto &c : cases) EXPECT_EQ(test_cli(c.line).error, c.error) << c.line;
}

class CliExecTest : public CliTest {
 protected:
  std::string write_script(const std::string &name, const std::string &text) {
    std::string path = ::testing::TempDir() + name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a command reads it.
    std::ofstream(path) << text;
    paths_.push_back(path);
    return path;
  }
  // Deletes the scripts, then calls the base version explicitly; without that call the host would
  // not be finished.
  void TearDown() override {
    for (const std::string &p : paths_) remove(p.c_str());
    CliTest::TearDown();
  }
  std::vector<std::string> paths_;
};

TEST_F(CliExecTest, ScriptStopsAtFirstErrorWithItsLine) {
  std::string path = write_script("cli_test_script.txt",
                                  "# a comment\n"
                                  "\n"
                                  "echo hello\n"
                                  "vt a \\\n"
                                  "  b\r\n"
                                  "vt fail\n"
                                  "echo never\n");
  std::string out;
  clib_error_t *e = vlib_cli_exec_file(vlib_get_main(), path.c_str(), &out);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->what, path + ":6: failed 7");
  clib_error_free(e);
  // The joined command prints "vt a b|" with nothing after the bar, so the carriage return did not
  // reach the handler. "never" is missing because the script stopped.
  EXPECT_EQ(out, "hello\nvt a b|\npartial\n");

  // The same through the exec command: output and error of the script.
  vlib_cli_result_t r = test_cli("exec " + path);
  EXPECT_EQ(r.error, path + ":6: failed 7");
  EXPECT_EQ(r.output, "hello\nvt a b|\npartial\n");

  // Just the start is compared, since the rest is the system's error text.
  EXPECT_TRUE(test_cli("exec /nonexistent/script").error.find("/nonexistent/script: ") == 0);
  // A directory can be opened for reading, so it is the check of the file type that refuses it.
  EXPECT_EQ(test_cli("exec " + ::testing::TempDir()).error,
            ::testing::TempDir() + ": not a regular file");
}

TEST_F(CliExecTest, SelfExecutingScriptEndsWithAnError) {
  // Built by hand because the script has to contain its own path; it must equal the one
  // write_script makes.
  std::string path = ::testing::TempDir() + "cli_test_loop.txt";
  write_script("cli_test_loop.txt", "echo again\nexec " + path + "\n");
  vlib_cli_result_t r = test_cli("exec " + path);
  EXPECT_NE(r.error.find("commands nested too deeply"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.rfind(path + ":2: ", 0), 0u) << r.error;
}

TEST_F(CliTest, GarbageLinesNeverCrash) {
  std::string junk = "vt ";
  // Adds each byte value once, NUL and newline included.
  for (int i = 0; i < 256; i++) junk += (char)i;
  const std::string lines[] = {
      junk,
      std::string(100000, 'x'),
      std::string("vt a\0b", 6),
      "? ? ?",
      "vt a ?",
      "help ?",
      "%s%s%s%n %U",
      "echo %s%n%U",
      "set logging class",
      "set logging class nosuch level err",
      "set logging level bogus",
      "show",
      "\xff\xfe",
  };
  // Results are ignored here; the two checks below show that the CLI still works afterwards.
  for (const std::string &l : lines) test_cli(l);
  EXPECT_EQ(test_cli_ok("echo %s%d"), "%s%d\n");
  EXPECT_EQ(test_cli_ok("vt a"), "vt a|\n");
}

// Needs a worker so that the barrier means something.
TEST(CliBarrierTest, NonMpSafeCommandsRunUnderTheBarrier) {
  // Uses no fixture, because the worker count must be set before the host starts.
  test_host_options o;
  o.workers = 1;
  test_host_start(o);
  seen_depth = 99;
  EXPECT_TRUE(test_cli("vt barrier").ok());
  EXPECT_GE(seen_depth, 1u);
  EXPECT_TRUE(test_cli("vt barrier mp-safe").ok());
  // The earlier command left at least 1 here, so 0 also shows that the second handler ran.
  EXPECT_EQ(seen_depth, 0u);
  EXPECT_EQ(vlib_worker_thread_barrier_depth(), 0u);
  // Called by hand for want of a fixture. The checks above are EXPECTs, which continue after a
  // failure, so this line is still reached.
  test_host_finish();
}
