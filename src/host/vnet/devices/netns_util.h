// Network namespaces for the real-traffic tests and the benchmark (not part
// of the host library).
//
// The test process moves into a private namespace of its own before any
// thread starts, and each peer namespace is held by a child process that the
// kernel kills when the test process dies; so every veth, TAP and address a
// test creates disappears with it, whatever way it ends.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace netns {

// Puts the calling process in a new network namespace. Call before any
// thread starts (a namespace belongs to a thread). False, with the reason,
// when the system does not allow it.
inline bool enter_private(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs root (CAP_NET_ADMIN and CAP_NET_RAW) and network namespaces";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
    return false;
  }
  return true;
}

// A network namespace held open by a sleeping child process.
class peer {
 public:
  peer() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      if (write(p[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(p[1]);
    char ok = 0;
    if (pid_ > 0 && read(p[0], &ok, 1) == 1 && ok) {
      path_ = "/proc/" + std::to_string(pid_) + "/ns/net";
      fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    close(p[0]);
  }
  ~peer() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;

  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }  // for setns (CLONE_NEWNET)
  const std::string &path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string path_;
};

// A command run in the background (inside `ns` when given), its standard
// output and error collected through a pipe. Killed when destroyed.
class process {
 public:
  // output_path: the command's output goes to that file instead of the pipe.
  explicit process(const std::vector<std::string> &argv, const peer *ns = nullptr,
                   const char *output_path = nullptr) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int ns_fd = ns ? ns->fd() : -1;
    int out_fd = p[1];
    if (output_path) {
      out_fd = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out_fd < 0) out_fd = p[1];
    }
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
      dup2(out_fd, 1);
      dup2(out_fd, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (out_fd != p[1]) close(out_fd);
    close(p[1]);
    fd_ = p[0];
    if (pid_ < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~process() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  // Collects output, waiting up to timeout_ms for some; true while running.
  bool poll_output(int timeout_ms = 0) {
    if (!running()) return false;
    if (fd_ >= 0)
      read_some(timeout_ms);
    else if (timeout_ms > 0)
      usleep((useconds_t)timeout_ms * 1000);
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      done_ = true;
      while (fd_ >= 0 && read_some(0)) {
      }
    }
    return running();
  }
  bool running() const { return pid_ > 0 && !done_; }
  pid_t pid() const { return pid_; }
  // Exit status once it has ended (128 + signal when killed), -1 before.
  int status() const { return done_ ? status_ : -1; }
  const std::string &output() const { return output_; }

 private:
  // Reads what the pipe holds (waiting up to timeout_ms); false when none.
  bool read_some(int timeout_ms) {
    pollfd pfd = {fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, (size_t)n);
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    close(fd_);
    fd_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string output_;
};

// Runs a command to its end (killed after timeout_s): its exit status, and
// its output in *out.
inline int run(const std::vector<std::string> &argv, std::string *out = nullptr,
               const peer *ns = nullptr, double timeout_s = 30) {
  process p(argv, ns);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (p.poll_output(50))
    if (std::chrono::steady_clock::now() > deadline) break;
  if (out) *out = p.output();
  return p.status();
}

// Runs a command; on failure returns its command line and output.
inline std::string run_or_error(const std::vector<std::string> &argv, const peer *ns = nullptr) {
  std::string out;
  if (run(argv, &out, ns) == 0) return {};
  std::string line;
  for (const std::string &a : argv) line += a + " ";
  return line + "failed: " + out;
}

// A veth pair: `here` stays in the calling process's namespace, `there`
// goes to ns; both brought up with the given MTU. Empty on success.
inline std::string make_veth(const std::string &here, const std::string &there, const peer &ns,
                             unsigned mtu = 1500) {
  std::string m = std::to_string(mtu);
  std::string e = run_or_error({"ip", "link", "add", here, "mtu", m, "type", "veth", "peer", "name",
                                there, "mtu", m, "netns", std::to_string(ns.pid())});
  if (e.empty()) e = run_or_error({"ip", "link", "set", here, "up"});
  if (e.empty()) e = run_or_error({"ip", "link", "set", there, "up"}, &ns);
  return e;
}

// Keeps a namespace quiet: no IPv6 (router and neighbour solicitations,
// MLD reports) on interfaces created afterwards.
inline std::string disable_ipv6(const peer *ns = nullptr) {
  return run_or_error({"/bin/sh", "-c",
                       "d=/proc/sys/net/ipv6/conf; [ -d $d ] || exit 0; "
                       "echo 1 > $d/all/disable_ipv6 && echo 1 > $d/default/disable_ipv6"},
                      ns);
}

// The benches' layout: this process in a private namespace, two peer
// namespaces a and b, veth bA (here) <-> bAp (in a) and bB <-> bBp (in b),
// IPv6 off everywhere. Empty on success, else why not.
inline std::string make_two_peer_veths(std::unique_ptr<peer> *a, std::unique_ptr<peer> *b) {
  std::string why;
  if (!enter_private(&why)) return why;
  *a = std::make_unique<peer>();
  *b = std::make_unique<peer>();
  if (!(*a)->ok() || !(*b)->ok()) return "cannot create peer namespaces";
  for (const peer *p : {(const peer *)nullptr, (const peer *)a->get(), (const peer *)b->get()})
    if (std::string e = disable_ipv6(p); !e.empty()) return e;
  if (std::string e = make_veth("bA", "bAp", **a); !e.empty()) return e;
  return make_veth("bB", "bBp", **b);
}

// Sends count copies of one 60-byte frame (02:00:00:00:00:0b from
// 02:00:00:00:00:0a, a local experimental EtherType) out of ifname inside
// ns, from a thread of its own; pause_every > 0 sleeps 200 us after each
// pause_every frames. True when every frame was sent.
inline bool send_raw_frames(const peer &ns, const char *ifname, unsigned count,
                            unsigned pause_every = 0) {
  bool sent = false;
  std::thread([&] {
    if (setns(ns.fd(), CLONE_NEWNET) != 0) return;
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return;
    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    sll.sll_halen = 6;
    unsigned char f[60] = {2, 0, 0, 0, 0, 0xb, 2, 0, 0, 0, 0, 0xa, 0x88, 0xb5};
    unsigned ok = 0;
    for (unsigned i = 0; i < count; i++) {
      ok += sendto(fd, f, sizeof f, 0, (sockaddr *)&sll, sizeof sll) == (ssize_t)sizeof f;
      if (pause_every && i % pause_every == pause_every - 1) usleep(200);
    }
    close(fd);
    sent = ok == count;
  }).join();
  return sent;
}

}  // namespace netns
