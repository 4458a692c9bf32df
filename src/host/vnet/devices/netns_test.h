// Real-traffic test support: the real v2uzurd inside the test's private
// network namespace, driven with v2uzurctl, and scapy traffic in peer
// namespaces.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/vnet/devices/netns_util.h"

// Moves the test into a network namespace of its own, or skips it.
#define NETNS_TEST_ENTER_OR_SKIP()                                             \
  do {                                                                         \
    std::string why_;                                                          \
    if (!netns::enter_private(&why_))                                          \
      GTEST_SKIP() << "real-traffic test needs a network namespace: " << why_; \
  } while (0)

inline std::string netns_test_env(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

// /usr/bin/python3 running the test's scapy helper with these arguments.
inline std::vector<std::string> netns_scapy(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", netns_test_env("V2UZUR_SOURCE_DIR", ".") +
                                                     "/src/host/vnet/devices/netns_scapy.py"});
  return args;
}

inline std::vector<std::string> netns_split_words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The Linux MAC of an interface ("aa:bb:..."), empty when unknown.
inline std::string netns_link_mac(const std::string &ifname, const netns::peer *ns = nullptr) {
  std::string out;
  netns::run({"ip", "-o", "link", "show", ifname}, &out, ns);
  std::smatch m;
  return std::regex_search(out, m, std::regex("link/ether ([0-9a-f:]{17})")) ? m[1].str() : "";
}

// A counter of `show interface NAME` output ("rx packets", "tx-error", ...), 0 when absent.
inline unsigned long long netns_interface_counter(const std::string &show,
                                                  const std::string &name) {
  std::smatch m;
  std::regex re("(^|\\s)" + name + "\\s+([0-9]+)\\s*$");
  std::istringstream in(show);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, re)) return std::stoull(m[2].str());
  return 0;
}

// The daemon, its sockets in a temporary directory. The kernel kills it
// when the test process dies; the destructor kills it otherwise.
class netns_daemon {
 public:
  netns_daemon() {
    char tmpl[] = "/tmp/v2uzur_netns.XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    cli_ = dir_ + "/cli.sock";
    mkdir((dir_ + "/plugins").c_str(), 0700);
  }
  ~netns_daemon() {
    proc_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts it and waits for its CLI socket.
  // extra: more startup sections (e.g. a dpdk section).
  ::testing::AssertionResult start(unsigned workers, const std::string &extra = "") {
    std::string bin = netns_test_env("V2UZUR_BUILD_DIR", ".") + "/bin/v2uzurd";
    std::string cfg = "unix { nodaemon cli-listen " + cli_ + " } socksvr { socket-name " + dir_ +
                      "/api.sock } plugins { path " + dir_ + "/plugins } cpu { workers " +
                      std::to_string(workers) + " } " + extra;
    std::string log = dir_ + "/daemon.log";
    proc_ =
        std::make_unique<netns::process>(std::vector<std::string>{bin, cfg}, nullptr, log.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st;
    while (stat(cli_.c_str(), &st) != 0) {
      if (!proc_->poll_output(10) || std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << "v2uzurd did not start: " << log_text();
    }
    return ::testing::AssertionSuccess();
  }

  struct result {
    int status;
    std::string out;
  };
  result ctl(const std::string &command) {
    std::vector<std::string> argv = {netns_test_env("V2UZUR_BUILD_DIR", ".") + "/bin/v2uzurctl",
                                     "-s", cli_, "-a", dir_ + "/api.sock"};
    for (std::string &w : netns_split_words(command)) argv.push_back(w);
    result r;
    r.status = netns::run(argv, &r.out);
    return r;
  }
  // Output of a command that must succeed.
  std::string ok(const std::string &command) {
    result r = ctl(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.out;
    return r.out;
  }

  // SIGTERM; the exit status (-1 on timeout).
  int stop() {
    if (!proc_ || !proc_->running()) return -1;
    kill(proc_->pid(), SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (proc_->poll_output(10))
      if (std::chrono::steady_clock::now() > deadline) return -1;
    return proc_->status();
  }
  std::string log_text() const {
    std::string out;
    netns::run({"cat", dir_ + "/daemon.log"}, &out);
    return out;
  }

 private:
  std::string dir_, cli_;
  std::unique_ptr<netns::process> proc_;
};

// ---------------------------------------------------------------------------
// Frames, as lower-case hex strings.

inline std::string netns_hex(const std::string &mac) {
  std::string h;
  for (char c : mac)
    if (c != ':') h += c;
  return h;
}

// An Ethernet frame of len bytes: MACs, the tags (hex, e.g. "81006064"),
// the type and a payload counting up from seed.
inline std::string netns_frame(const std::string &src, const std::string &dst, unsigned type,
                               size_t len, unsigned seed, const std::string &tags = "") {
  char b[8];
  snprintf(b, sizeof b, "%04x", type & 0xffff);
  std::string h = netns_hex(dst) + netns_hex(src) + tags + b;
  for (unsigned i = 0; h.size() < 2 * len; i++) {
    snprintf(b, sizeof b, "%02x", (seed + i) & 0xff);
    h += b;
  }
  return h;
}

// Compares frame lists, naming the first difference rather than printing
// kilobytes of hex.
inline ::testing::AssertionResult netns_same_frames(const std::vector<std::string> &got,
                                                    const std::vector<std::string> &want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
    if (got[i] == want[i]) continue;
    size_t at = 0;
    while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) at++;
    size_t from = at / 2 * 2;
    return ::testing::AssertionFailure()
           << "frame " << i << ": " << got[i].size() / 2 << " bytes, expected "
           << want[i].size() / 2 << "; first difference at byte " << at / 2 << ": got "
           << got[i].substr(from, 16) << "..., expected " << want[i].substr(from, 16) << "...";
  }
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " frames, expected " << want.size();
  return ::testing::AssertionSuccess();
}

// Sends frames, then an end marker, on tx_if inside tx_ns; returns in order
// the frames from src that reached rx_if inside rx_ns before the marker.
inline std::vector<std::string> netns_exchange(const netns::peer &tx_ns, const std::string &tx_if,
                                               const std::vector<std::string> &frames,
                                               const netns::peer &rx_ns, const std::string &rx_if,
                                               const std::string &src) {
  std::string marker = netns_frame(src, "02:00:00:00:ee:ee", 0x88b6, 60, 0);
  netns::process sniffer(netns_scapy({"sniff", rx_if, src, "30"}), &rx_ns);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sniffer.output().find("READY") == std::string::npos) {
    if (!sniffer.poll_output(20) || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sniffer did not start: " << sniffer.output();
      return {};
    }
  }
  std::vector<std::string> args = {"send", tx_if};
  args.insert(args.end(), frames.begin(), frames.end());
  args.push_back(marker);
  std::string out;
  EXPECT_EQ(netns::run(netns_scapy(args), &out, &tx_ns), 0) << out;
  while (sniffer.poll_output(20))
    if (std::chrono::steady_clock::now() > deadline) break;
  std::vector<std::string> got;
  std::istringstream in(sniffer.output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("FRAME ", 0) != 0) continue;
    if (line.substr(6) == marker) return got;
    got.push_back(line.substr(6));
  }
  ADD_FAILURE() << "end marker did not arrive; " << got.size() << " frames did";
  return got;
}
