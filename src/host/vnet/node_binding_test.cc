// The host library's node loops call the library's own functions directly:
// a call through the PLT would mean the build lost its direct-binding flags
// (every such call costs an indirect jump and blocks inlining). The check
// reads the built library's disassembly of each named node function.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string host_library() {
  const char *dir = getenv("V2UZUR_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/lib/libv2uzurhost.so";
}

// Mangled names of the functions the library itself defines.
std::set<std::string> defined_functions(const std::string &lib) {
  std::set<std::string> names;
  std::string out = run("nm -D --defined-only '" + lib + "'");
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    // "<address> <type> <name>"
    size_t sp = line.rfind(' ');
    if (sp == std::string::npos || sp < 2) continue;
    char type = line[sp - 1];
    if (type == 'T' || type == 'W' || type == 'i') names.insert(line.substr(sp + 1));
  }
  return names;
}

TEST(NodeBinding, NodeLoopsCallTheHostDirectly) {
  std::string lib = host_library();
  ASSERT_FALSE(run("command -v objdump").empty()) << "objdump (binutils) is needed";
  std::set<std::string> own = defined_functions(lib);
  ASSERT_FALSE(own.empty()) << "no dynamic symbols read from " << lib;
  const char *node_functions[] = {
      "ethernet_input_node_fn", "l2_input_node_fn", "l2_output_node_fn", "l2_flood_node_fn",
      "ip4_input_node_fn",      "ip4_lookup_node_fn", "ip4_rewrite_node_fn",
  };
  for (const char *fn : node_functions) {
    SCOPED_TRACE(fn);
    std::string mangled = std::string("_ZL") + std::to_string(strlen(fn)) + fn +
                          "P11vlib_main_tP19vlib_node_runtime_tP12vlib_frame_t";
    std::string dis = run("objdump -d --no-show-raw-insn --disassemble='" + mangled + "' '" +
                          lib + "'");
    ASSERT_NE(dis.find("<" + mangled + ">:"), std::string::npos)
        << "node function not found in " << lib;
    // "call <addr> <name@plt>": a call the dynamic linker resolves.
    size_t at = 0;
    while ((at = dis.find("@plt>", at)) != std::string::npos) {
      size_t open = dis.rfind('<', at);
      std::string target = dis.substr(open + 1, at - open - 1);
      EXPECT_EQ(own.count(target), 0u) << "calls its own library's " << target << " via the PLT";
      at += 5;
    }
  }
}

}  // namespace
