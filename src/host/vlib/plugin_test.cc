/*
 * Exercises the plug-in loader on real shared objects, first through a started test host and then
 * by calling vlib_plugins_load directly on a directory of broken files. The fixture collects
 * warnings in a shared list, which the tests search for refusal reasons. Environment variables,
 * commands and graph nodes reveal whether a plug-in's code ran. The loader's list is process-wide
 * and never shrinks, so expectations of an exact list depend on no earlier test in the same
 * process having loaded other plug-ins.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "host/vlib/node.h"
#include "host/vlib/plugin.h"
#include "host/vlib/test_host.h"

static const std::string dir = VLIB_TEST_PLUGIN_DIR;

static std::vector<std::string> warnings;
static void capture_warning(void *, const std::string &line) {
  warnings.push_back(line);
}

static std::vector<std::string> loaded_names() {
  std::vector<std::string> names;
  for (const vlib_plugin_info_t &p : vlib_plugins_loaded()) names.push_back(p.name);
  return names;
}

// All parts must occur in one and the same warning; a file name in one line and a reason in
// another do not count.
static bool warned(const std::vector<std::string> &parts) {
  for (const std::string &w : warnings) {
    bool all = true;
    for (const std::string &p : parts) all = all && w.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings.clear();
    clib_error_register_handler(capture_warning, nullptr);
  }
  void TearDown() override { clib_error_register_handler(nullptr, nullptr); }
};

TEST_F(PluginTest, LoadsEnabledRefusesForeignVersionSkipsDisabled) {
  test_host_options o;
  o.plugin_path = dir;
  test_host_start(o);
  EXPECT_EQ(loaded_names(), std::vector<std::string>{"vlib_test_plugin.so"});

  // Its registrations reached the host: init ran once, command, node.
  EXPECT_EQ(test_cli_ok("vlib-test status"), "vlib-test init calls 1\n");
  EXPECT_NE(vlib_get_node_by_name(vlib_get_main(), "vlib-test-node"), nullptr);
  std::string shown = test_cli_ok("show plugins");
  EXPECT_NE(shown.find("vlib_test_plugin.so"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Test plug-in vlib-test"), std::string::npos) << shown;
  EXPECT_NE(shown.find(vlib_host_version()), std::string::npos) << shown;

  // The foreign build was refused from its file: none of its code ran.
  EXPECT_TRUE(warned({"vlib_test_plugin_bad_version.so", "0.0-other", vlib_host_version()}));
  EXPECT_EQ(getenv("VLIB_TEST_PLUGIN_BAD"), nullptr);
  EXPECT_FALSE(test_cli("vlib-test-bad status").ok());
  EXPECT_EQ(vlib_get_node_by_name(vlib_get_main(), "vlib-test-bad-node"), nullptr);
  // Disabled by default and not enabled by the configuration.
  EXPECT_EQ(getenv("VLIB_TEST_PLUGIN_OFF"), nullptr);
  // The loaded plug-in's variable is set, which gives the null checks on the other two their
  // meaning.
  EXPECT_NE(getenv("VLIB_TEST_PLUGIN"), nullptr);
  test_host_finish();
}

TEST_F(PluginTest, ConfigurationEnablesAndDisables) {
  test_host_options o;
  o.plugin_path = dir;
  // Covers both spellings: the second entry lacks ".so", which names_plugin appends before
  // comparing.
  o.plugin_config = {{"vlib_test_plugin.so", 0}, {"vlib_test_plugin_off", 1}};
  test_host_start(o);
  EXPECT_EQ(loaded_names(), std::vector<std::string>{"vlib_test_plugin_off.so"});
  EXPECT_EQ(getenv("VLIB_TEST_PLUGIN"), nullptr);
  EXPECT_EQ(test_cli("vlib-test status").error, "unknown input `vlib-test status'");
  EXPECT_EQ(test_cli_ok("vlib-test-off status"), "vlib-test-off init calls 1\n");
  test_host_finish();
}

TEST_F(PluginTest, PluginsExportOnlyTheRegistrationRecord) {
  // Names that the linker or start-up code may add to an object, not exports of the plug-in's
  // source.
  const std::set<std::string> standard = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  for (const char *name :
       {"vlib_test_plugin.so", "vlib_test_plugin_bad_version.so", "vlib_test_plugin_off.so"}) {
    std::string cmd = "nm -D --defined-only " + dir + "/" + name;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> symbols;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // The symbol name follows the last space. Without a space, rfind gives npos, and npos + 1
      // wraps to 0, taking the whole line.
      std::string sym = line.substr(line.rfind(' ') + 1);
      if (!standard.count(sym)) symbols.insert(sym);
    }
    // A failing nm is reported through its exit status as well as through an incomplete symbol
    // set.
    EXPECT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(symbols, std::set<std::string>{"vlib_plugin_registration"}) << name;
  }
}

// Files the loader must refuse before opening them, without a host.
TEST_F(PluginTest, RefusesBrokenFilesAndReportsAMissingDirectory) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path bad = fs::path(::testing::TempDir()) / ("plugin_test_" + std::to_string(getpid()));
  fs::create_directories(bad);
  std::ofstream(bad / "garbage.so") << "not an object file at all";
  {
    std::ifstream in(dir + "/vlib_test_plugin.so", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Linkers usually put the section headers at the end of the file, so half of it keeps a valid
    // ELF header that points past the cut.
    std::ofstream(bad / "truncated.so", std::ios::binary).write(bytes.data(), bytes.size() / 2);
    // 64 bytes are exactly one Elf64_Ehdr: the header checks pass and reading section 0 fails.
    std::ofstream(bad / "header-only.so", std::ios::binary).write(bytes.data(), 64);
  }
  // A well-formed library without the record gets through the whole section search; being a link,
  // it also shows that links are followed.
  fs::create_symlink(test_build_dir() + "/lib/libv2uzurhost.so", bad / "no-record.so");
  std::ofstream(bad / "not-a-plugin.txt") << "ignored";

  // Refused files leave the call itself successful.
  EXPECT_EQ(vlib_plugins_load(bad.string(), {}), nullptr);
  EXPECT_TRUE(loaded_names().empty());
  EXPECT_TRUE(warned({"garbage.so", "not an ELF file"}));
  EXPECT_TRUE(warned({"truncated.so", "truncated"}));
  EXPECT_TRUE(warned({"header-only.so", "truncated section headers"}));
  EXPECT_TRUE(warned({"no-record.so", "no registration record"}));
  // The suffix filter drops this file before it is read, so no warning mentions it.
  EXPECT_FALSE(warned({"not-a-plugin.txt"}));
  fs::remove_all(bad);

  clib_error_t *e = vlib_plugins_load("/nonexistent/plugins", {});
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->what.find("/nonexistent/plugins"), std::string::npos);
  clib_error_free(e);
}
