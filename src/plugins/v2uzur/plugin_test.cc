// The plug-in module as the host loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "host/vlib/init.h"
#include "host/vlib/test_host.h"

namespace {

// Must equal the description in plugin.cc character for character, because the test looks for it
// as one substring of the command output.
const char *description = "L2 over Generic Routing Encapsulation (V2uZUR) plugin";

TEST(v2uzur_plugin, loads_enabled_and_shows_its_description) {
  test_host_start({.plugin_path = test_build_dir() + "/lib/plugins"});
  std::string out = test_cli_ok("show plugins");
  EXPECT_NE(out.find("v2uzur_plugin.so"), std::string::npos) << out;
  EXPECT_NE(out.find(description), std::string::npos) << out;

  bool has_gre_init = false;
  // The list holds registrations, so finding the name shows that gre_init was registered, not that
  // it ran.
  for (auto *e = vlib_init_function_list_head(VLIB_INIT_LIST_INIT); e; e = e->next_init_function)
    if (std::string(e->name) == "gre_init") has_gre_init = true;
  EXPECT_TRUE(has_gre_init);
  test_host_finish();
}

TEST(v2uzur_plugin, exports_only_the_registration_record) {
  std::string cmd = std::string("nm -D --defined-only ") + V2UZUR_PLUGIN_FILE;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Symbols a linker can add by itself; leaving them out allows an exact comparison below.
  const std::set<std::string> linker_symbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // The name follows the last space. Without a space, rfind gives npos, npos + 1 wraps to 0 and
    // the whole line is kept.
    std::string name = s.substr(s.rfind(' ') + 1);
    if (!linker_symbols.count(name)) exported.insert(name);
  }
  // A failing nm is reported here instead of as a puzzling difference between the sets.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(exported, std::set<std::string>{"vlib_plugin_registration"});
}

}  // namespace
