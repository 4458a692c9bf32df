// The management plane under hostile clients, through the real daemon and
// its sockets: a wait that keeps the others served, clients that never read,
// output past its bound, idle clients, files that would block, files a
// group member names, requests left unfinished, slots kept for root, one
// command at a time and programs taking turns.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "daemon/cli_protocol.h"
#include "daemon/test_daemon.h"
#include "host/api/client.h"
#include "host/api/memclnt.h"
#include "host/infra/unix_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The thread sanitizer's shadow and per-thread state grow a process's RSS
// several times over what the process itself holds.
#if defined(__SANITIZE_THREAD__)
constexpr long rss_scale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long rss_scale = 4;
#else
constexpr long rss_scale = 1;
#endif
#else
constexpr long rss_scale = 1;
#endif

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

bool send_all(int fd, const std::string &s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

bool recv_exact(int fd, std::string *s, size_t n, int timeout_ms) {
  s->resize(n);
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t off = 0; off < n;) {
    int left =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, &(*s)[off], n - off);  // sockets and pipes
    if (r <= 0) return false;
    off += (size_t)r;
  }
  return true;
}

struct cli_reply_t {
  bool ok = false;  // a well-formed reply arrived
  u8 status = 0xff;
  std::string out, err;
};

cli_reply_t cli_recv(int fd, int timeout_ms = 10000) {
  cli_reply_t r;
  std::string len, body;
  if (!recv_exact(fd, &len, 4, timeout_ms)) return r;
  if (!recv_exact(fd, &body, cli_get_u32(len.data()), timeout_ms)) return r;
  r.ok = cli_decode_reply(body, &r.status, &r.out, &r.err);
  return r;
}

cli_reply_t cli_call(int fd, const std::string &line) {
  if (!send_all(fd, cli_encode_request(line))) return {};
  return cli_recv(fd);
}

// True once the daemon has closed the connection (what it sent before is
// read and dropped); false when it is still open after timeout_ms.
bool closed_by_peer(int fd, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    int left =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("VmRSS:", 0) == 0) return atol(l.c_str() + 6);
  return -1;
}

// `show cli` until its text holds `want`, for up to timeout_ms.
bool show_cli_reaches(test_daemon_t &d, const std::string &want, int timeout_ms,
                      std::string *last) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  do {
    *last = d.ctl({"show", "cli"}).out;
    if (contains(*last, want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (clock_type::now() < deadline);
  return false;
}

// Holds the daemon still, as a loaded machine may: what arrives meanwhile
// reaches it all in one round.
bool hold_daemon(test_daemon_t &d) {
  if (kill(d.pid, SIGSTOP) != 0) return false;
  for (int i = 0; i < 10000; i++) {
    std::string stat = test_read_file("/proc/" + std::to_string(d.pid) + "/stat");
    size_t at = stat.rfind(") ");
    if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void release_daemon(test_daemon_t &d) { kill(d.pid, SIGCONT); }

std::string ping_msg() {
  std::string m(sizeof(vl_api_control_ping_t), '\0');
  vl_api_put_u16(&m, 0, VL_API_CONTROL_PING);
  return m;
}

TEST(MgmtTest, WaitKeepsOthersServedAndEndsWithItsClient) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 1 }")) << d.stderr_text();
  int waiter = unix_socket_connect(d.cli);
  ASSERT_GE(waiter, 0);
  ASSERT_TRUE(send_all(waiter, cli_encode_request("wait 30")));
  std::string text;
  // The command asking is running too.
  ASSERT_TRUE(show_cli_reaches(d, "2 running a command", 10000, &text)) << text;

  auto t0 = clock_type::now();
  test_run_result_t r = d.ctl({"show", "version"});
  EXPECT_EQ(r.status, 0) << r.err;
  vl_api_client_t api;
  ASSERT_TRUE(api.connect(d.api, "meanwhile")) << api.error();
  std::string reply;
  ASSERT_TRUE(api.request(ping_msg(), &reply, 5000)) << api.error();
  EXPECT_LT(seconds_since(t0), 5.0);

  // A short wait on another connection ends in time, and its next request
  // is answered after it, in order.
  int other = unix_socket_connect(d.cli);
  ASSERT_TRUE(send_all(other, cli_encode_request("wait 0.3") + cli_encode_request("echo after")));
  cli_reply_t w = cli_recv(other, 5000), e = cli_recv(other, 5000);
  EXPECT_TRUE(w.ok && w.status == CLI_STATUS_OK) << w.err;
  EXPECT_EQ(e.out, "after\n");
  close(other);

  // The waiting client goes away: its wait ends with it.
  close(waiter);
  EXPECT_TRUE(show_cli_reaches(d, "1 running a command", 10000, &text)) << text;
  api.disconnect();
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, ClientsThatNeverReadAreClosedAndMemoryStaysBounded) {
  // Measured is the daemon's memory, not what a sanitizer keeps of what it freed.
  const char *asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { cli-drain-timeout 1 } socksvr { drain-timeout 1 }"))
      << d.stderr_text();
  long before = rss_kb(d.pid);
  ASSERT_GT(before, 0);

  // Each client sends, for about a second, all the requests the daemon takes
  // (replies of 60 kB on the CLI, pings on the API) and reads nothing.
  std::string cli_req = cli_encode_request("echo " + std::string(60000, 'x'));
  std::string api_req;
  std::string frame(16, '\0');
  vl_api_put_u32(&frame, 8, (u32)ping_msg().size());
  frame += ping_msg();
  for (int i = 0; i < 256; i++) api_req += frame;
  std::vector<int> fds;
  std::vector<const std::string *> reqs;
  for (int i = 0; i < 10; i++) {
    fds.push_back(unix_socket_connect(d.cli));
    reqs.push_back(&cli_req);
    fds.push_back(unix_socket_connect(d.api));
    reqs.push_back(&api_req);
  }
  for (int fd : fds) ASSERT_GE(fd, 0);
  // Sends go on where a short one stopped, so the framing holds.
  std::vector<size_t> off(fds.size(), 0);
  auto t0 = clock_type::now();
  while (seconds_since(t0) < 1.0) {
    for (size_t i = 0; i < fds.size(); i++) {
      const std::string &q = *reqs[i];
      ssize_t n = send(fds[i], q.data() + off[i], q.size() - off[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) off[i] = (off[i] + (size_t)n) % q.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long during = rss_kb(d.pid);
  // Without bounds this is hundreds of megabytes.
  EXPECT_LT(during - before, 64 * 1024 * rss_scale)
      << "RSS grew from " << before << " kB to " << during;

  // Still reading nothing past the drain timeout (reading now would make
  // them clients that read).
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (size_t i = 0; i < fds.size(); i++) {
    EXPECT_TRUE(closed_by_peer(fds[i], 2000)) << (i % 2 ? "API" : "CLI") << " client " << i / 2;
    close(fds[i]);
  }
  test_run_result_t r = d.ctl({"show", "cli"});
  EXPECT_TRUE(contains(r.out, "closed slow 10")) << r.out;
  r = d.ctl({"show", "api"});
  EXPECT_TRUE(contains(r.out, "closed slow 10")) << r.out;
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, OutputPastTheBoundEndsTheCommandWithAnError) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { cli-max-output 65536 }")) << d.stderr_text();
  // Three levels of a hundred lines each: a gigabyte of output unbounded.
  std::string script = d.dir + "/fan0.cli";
  for (int level = 0; level < 3; level++) {
    std::string next = d.dir + "/fan" + std::to_string(level + 1) + ".cli", text;
    for (int i = 0; i < 100; i++) text += "exec " + next + "\n";
    test_write_file(d.dir + "/fan" + std::to_string(level) + ".cli", text);
  }
  std::string leaf;
  for (int i = 0; i < 100; i++) leaf += "echo " + std::string(1000, 'x') + "\n";
  test_write_file(d.dir + "/fan3.cli", leaf);
  auto t0 = clock_type::now();
  test_run_result_t r = d.ctl({"exec", script});
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "output exceeds the limit of 65536 bytes: command stopped")) << r.err;
  EXPECT_LE(r.out.size(), 65536u);
  EXPECT_GT(r.out.size(), 60000u);
  // The connection and the daemon are fine afterwards.
  r = d.ctl({"echo", "still", "here"});
  EXPECT_EQ(r.out, "still here\n");
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, IdleClientsTimeOutAndNewClientsFindRoom) {
  // Room first, on connections that would stay for the default quarter of
  // an hour: however slowly this runs, only the eviction closes one.
  {
    test_daemon_t d;
    ASSERT_TRUE(d.start("unix { cli-max-clients 3 } socksvr { max-clients 3 }")) << d.stderr_text();
    // The CLI: three idle connections fill it; a new client is served, and
    // the one idle longest made room.
    std::vector<int> idle;
    for (int i = 0; i < 3; i++) {
      idle.push_back(unix_socket_connect(d.cli));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (int fd : idle) ASSERT_GE(fd, 0);
    test_run_result_t r = d.ctl({"echo", "served"});
    EXPECT_EQ(r.out, "served\n") << r.err;
    EXPECT_TRUE(closed_by_peer(idle[0], 10000));
    // Only it: the others are still served.
    EXPECT_FALSE(closed_by_peer(idle[1], 100));
    for (int i : {1, 2}) EXPECT_EQ(cli_call(idle[i], "echo open").out, "open\n") << i;
    for (int fd : idle) close(fd);

    // The API the same way.
    std::vector<std::unique_ptr<vl_api_client_t>> clients;
    for (int i = 0; i < 3; i++) {
      clients.push_back(std::make_unique<vl_api_client_t>());
      ASSERT_TRUE(clients.back()->connect(d.api, "idle")) << clients.back()->error();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    vl_api_client_t fresh;
    ASSERT_TRUE(fresh.connect(d.api, "fresh")) << fresh.error();
    std::string m;
    EXPECT_FALSE(clients[0]->recv(&m, 10000));
    EXPECT_EQ(clients[0]->error(), "the server closed the connection");
    std::string reply;
    EXPECT_TRUE(clients[1]->request(ping_msg(), &reply, 10000)) << clients[1]->error();

    r = d.ctl({"show", "cli"});
    EXPECT_TRUE(contains(r.out, "evicted idle 1, timed out idle 0")) << r.out;
    r = d.ctl({"show", "api"});
    EXPECT_TRUE(contains(r.out, "evicted idle 1, timed out idle 0")) << r.out;
    EXPECT_EQ(d.stop(), 0);
  }
  // Then the timeout.
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { cli-idle-timeout 2 } socksvr { idle-timeout 2 }")) << d.stderr_text();
  auto t0 = clock_type::now();
  std::vector<int> idle;
  for (int i = 0; i < 2; i++) idle.push_back(unix_socket_connect(d.cli));
  std::vector<std::unique_ptr<vl_api_client_t>> clients;
  for (int i = 0; i < 2; i++) {
    clients.push_back(std::make_unique<vl_api_client_t>());
    ASSERT_TRUE(clients.back()->connect(d.api, "idle")) << clients.back()->error();
  }
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 30000));
    close(fd);
  }
  for (auto &c : clients) {
    std::string m;
    EXPECT_FALSE(c->recv(&m, 30000));
    EXPECT_EQ(c->error(), "the server closed the connection");
  }
  // Not before their time.
  EXPECT_GT(seconds_since(t0), 1.9);
  test_run_result_t r = d.ctl({"show", "cli"});
  EXPECT_TRUE(contains(r.out, "evicted idle 0, timed out idle 2")) << r.out;
  r = d.ctl({"show", "api"});
  EXPECT_TRUE(contains(r.out, "evicted idle 0, timed out idle 2")) << r.out;
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, FilesThatWouldBlockAreRefusedAtOnce) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("cpu { workers 1 }")) << d.stderr_text();
  ASSERT_EQ(d.ctl({"create", "packet-generator", "interface", "pg0"}).status, 0);
  std::string fifo = d.dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::vector<std::string> words;
    const char *error;
  } cases[] = {
      {{"packet-generator", "new", "{", "name", "s", "pcap", fifo, "}"}, "not a regular file"},
      {{"packet-generator", "capture", "pg0", "pcap", fifo}, "No such device or address"},
      {{"exec", fifo}, "not a regular file"},
      {{"exec", d.dir}, "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words[1]);
    auto t0 = clock_type::now();
    test_run_result_t r = d.ctl(c.words);
    EXPECT_LT(seconds_since(t0), 3.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
  }
  EXPECT_EQ(d.ctl({"show", "version"}).status, 0);
  EXPECT_EQ(d.stop(), 0);
}

// A group other than root's that the sockets can be shared with.
bool some_group(gid_t *gid, std::string *name) {
  setgrent();
  bool found = false;
  while (struct group *g = getgrent())
    if (g->gr_gid != 0) {
      *gid = g->gr_gid;
      *name = g->gr_name;
      found = true;
      break;
    }
  endgrent();
  return found;
}

TEST(MgmtTest, GroupMemberOpensOnlyWhatItCouldItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  gid_t gid;
  std::string group;
  if (!some_group(&gid, &group)) GTEST_SKIP() << "no group to share the sockets with";
  const uid_t nobody = 65534;
  test_daemon_t d;
  chmod(d.dir.c_str(), 0755);
  std::string files = d.dir + "/files", mine = d.dir + "/mine";
  mkdir(files.c_str(), 0755);
  mkdir(mine.c_str(), 0700);
  ASSERT_EQ(chown(mine.c_str(), nobody, gid), 0);
  std::string secret = files + "/secret", victim = files + "/victim";
  test_write_file(secret, "top secret line\n");
  chmod(secret.c_str(), 0600);
  test_write_file(victim, "keep me\n");
  chmod(victim.c_str(), 0644);
  ASSERT_TRUE(d.start("unix { gid " + group + " }")) << d.stderr_text();
  ASSERT_EQ(d.ctl({"create", "packet-generator", "interface", "pg0"}).status, 0);

  const std::string commands[] = {
      "exec " + secret,
      "packet-generator capture pg0 pcap " + victim,
      "packet-generator capture pg0 pcap " + mine + "/cap.pcap",
      "packet-generator capture pg0 disable",
  };
  // The client: a member of the group, as nobody. Its replies come back
  // through a pipe, in the socket's own framing.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(nobody) != 0) _exit(2);
    int fd = unix_socket_connect(d.cli);
    if (fd < 0) {
      perror(d.cli.c_str());
      _exit(3);
    }
    for (const std::string &c : commands) {
      cli_reply_t r = cli_call(fd, c);
      std::string m = cli_encode_reply(r.status, r.out, r.err);
      if (write(p[1], m.data(), m.size()) != (ssize_t)m.size()) _exit(4);
    }
    _exit(0);
  }
  close(p[1]);
  std::vector<cli_reply_t> replies;
  for (size_t i = 0; i < std::size(commands); i++) replies.push_back(cli_recv(p[0]));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  EXPECT_EQ(replies[0].status, CLI_STATUS_ERROR);
  EXPECT_TRUE(contains(replies[0].err, "Permission denied")) << replies[0].err;
  EXPECT_FALSE(contains(replies[0].err, "top secret")) << replies[0].err;
  EXPECT_EQ(replies[1].status, CLI_STATUS_ERROR);
  EXPECT_TRUE(contains(replies[1].err, "Permission denied")) << replies[1].err;
  EXPECT_EQ(test_read_file(victim), "keep me\n");
  // What it may write, it may capture to; the file is its own.
  EXPECT_EQ(replies[2].status, CLI_STATUS_OK) << replies[2].err;
  struct stat sb;
  ASSERT_EQ(stat((mine + "/cap.pcap").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, nobody);
  EXPECT_EQ(replies[3].status, CLI_STATUS_OK) << replies[3].err;
  // Root is unaffected.
  test_run_result_t r = d.ctl({"exec", secret});
  EXPECT_TRUE(contains(r.err, "unknown input `top secret line'")) << r.err;
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, OneUserCannotTakeEveryConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  gid_t gid;
  std::string group;
  if (!some_group(&gid, &group)) GTEST_SKIP() << "no group to share the sockets with";
  test_daemon_t d;
  chmod(d.dir.c_str(), 0755);
  ASSERT_TRUE(d.start("unix { gid " + group + " cli-max-clients 8 cli-max-clients-per-uid 2 }"))
      << d.stderr_text();
  ASSERT_EQ(d.ctl({"show", "version"}).status, 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(2);
    int a = unix_socket_connect(d.cli);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int b = unix_socket_connect(d.cli);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int c = unix_socket_connect(d.cli);
    if (a < 0 || b < 0 || c < 0) _exit(3);
    // The third makes its own user's idlest connection give way, no one else's.
    if (cli_call(c, "echo third").out != "third\n") _exit(4);
    if (!closed_by_peer(a, 10000)) _exit(5);
    if (closed_by_peer(b, 100)) _exit(6);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Root is not held to the per-user limit.
  std::vector<int> mine;
  for (int i = 0; i < 4; i++) mine.push_back(unix_socket_connect(d.cli));
  for (int fd : mine) EXPECT_EQ(cli_call(fd, "echo root").out, "root\n");
  for (int fd : mine) close(fd);
  test_run_result_t r = d.ctl({"show", "cli"});
  EXPECT_TRUE(contains(r.out, "evicted idle 1,")) << r.out;
  EXPECT_EQ(d.stop(), 0);
}

// Connects to path as uid (with gid for the socket's group); the socket
// keeps the credentials of the connect.
int connect_as(const std::string &path, uid_t uid, gid_t gid) {
  if (setegid(gid) != 0 || seteuid(uid) != 0) return -1;
  int fd = unix_socket_connect(path);
  if (seteuid(0) != 0 || setegid(0) != 0) abort();
  return fd;
}

std::string api_frame_header(u32 len) {
  std::string f(16, '\0');
  vl_api_put_u32(&f, 8, len);
  return f;
}

TEST(MgmtTest, UnfinishedRequestsNeitherHoldSlotsNorLast) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  gid_t gid;
  std::string group;
  if (!some_group(&gid, &group)) GTEST_SKIP() << "no group to share the sockets with";
  test_daemon_t d;
  chmod(d.dir.c_str(), 0755);
  ASSERT_TRUE(d.start("unix { gid " + group +
                      " cli-max-clients 8 cli-max-clients-per-uid 4 cli-request-timeout 2 } "
                      "socksvr { max-clients 8 max-clients-per-uid 4 request-timeout 2 }"))
      << d.stderr_text();
  // Served, so the sockets have their group by now.
  ASSERT_EQ(d.ctl({"show", "version"}).status, 0);
  std::string cli_partial = cli_encode_request("show version").substr(0, 5);
  std::string api_partial = api_frame_header(10) + "x";
  struct {
    const char *name;
    std::string path;
    const std::string &partial;
    const char *show;
  } sockets[] = {
      {"CLI", d.cli, cli_partial, "cli"},
      {"API", d.api, api_partial, "api"},
  };
  for (const auto &s : sockets) {
    SCOPED_TRACE(s.name);
    // Two users begin four requests each and never finish them.
    std::vector<int> fds;
    for (uid_t uid : {65534u, 65533u})
      for (int i = 0; i < 4; i++) {
        int fd = connect_as(s.path, uid, gid);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(send_all(fd, s.partial));
        fds.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    // The last one made the first give way: an unfinished request is idle.
    EXPECT_TRUE(closed_by_peer(fds[0], 10000));
    EXPECT_FALSE(closed_by_peer(fds[1], 50));
    // Root finds a slot at once, without taking anyone's.
    auto t0 = clock_type::now();
    if (s.path == d.cli) {
      test_run_result_t r = d.ctl({"show", "version"});
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      vl_api_client_t api;
      ASSERT_TRUE(api.connect(d.api, "root")) << api.error();
      std::string reply;
      EXPECT_TRUE(api.request(ping_msg(), &reply, 5000)) << api.error();
    }
    EXPECT_LT(seconds_since(t0), 5.0);
    // The rest run out of time.
    for (size_t i = 1; i < fds.size(); i++) EXPECT_TRUE(closed_by_peer(fds[i], 30000)) << i;
    for (int fd : fds) close(fd);
    test_run_result_t r = d.ctl({"show", s.show});
    EXPECT_TRUE(contains(r.out, "evicted idle 1,")) << r.out;
    EXPECT_TRUE(contains(r.out, "timed out mid-request 7")) << r.out;
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, SlotsKeptForRootWhileOthersAreBusy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  gid_t gid;
  std::string group;
  if (!some_group(&gid, &group)) GTEST_SKIP() << "no group to share the sockets with";
  // Commands that keep their connections busy take what others may have,
  // whether they come one by one or all in one round of a daemon held up.
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "one by one");
    test_daemon_t d;
    chmod(d.dir.c_str(), 0755);
    ASSERT_TRUE(d.start("unix { gid " + group + " cli-max-clients 4 cli-max-clients-per-uid 4 }"))
        << d.stderr_text();
    ASSERT_EQ(d.ctl({"show", "version"}).status, 0);
    std::string text;
    std::vector<int> fds;
    if (together) {
      ASSERT_TRUE(hold_daemon(d));
    }
    for (int i = 0; i < 4; i++) {
      int fd = connect_as(d.cli, 65534, gid);
      ASSERT_GE(fd, 0);
      // The fourth may be refused before its command is sent.
      bool sent = send_all(fd, cli_encode_request("wait 30"));
      if (i < 3) {
        ASSERT_TRUE(sent);
      }
      fds.push_back(fd);
      // Running before the next one comes (the `show cli` asking runs too).
      if (!together && i < 3) {
        ASSERT_TRUE(show_cli_reaches(d, std::to_string(i + 2) + " running a command", 10000, &text))
            << text;
      }
    }
    if (together) release_daemon(d);
    EXPECT_TRUE(closed_by_peer(fds[3], 10000));
    // Once the three are running (a round's time budget may leave some for
    // the next), the fourth has been refused and the others stay open.
    ASSERT_TRUE(show_cli_reaches(d, "4 running a command", 10000, &text)) << text;
    EXPECT_TRUE(contains(text, "refused 1,")) << text;
    EXPECT_FALSE(closed_by_peer(fds[2], 50));
    for (int fd : fds) close(fd);
    EXPECT_EQ(d.stop(), 0);
  }
}

TEST(MgmtTest, OneCommandAtATimeForAClientThatDoesNotRead) {
  test_daemon_t d;
  ASSERT_TRUE(d.start()) << d.stderr_text();
  int fd = unix_socket_connect(d.cli);
  ASSERT_GE(fd, 0);
  std::string line = "echo " + std::string(60000, 'x');
  const size_t reply = cli_encode_reply(CLI_STATUS_OK, line.substr(5) + "\n", "").size();
  std::string burst;
  for (int i = 0; i < 40; i++) burst += cli_encode_request(line);
  // As much of it as the daemon takes.
  size_t sent = 0;
  for (auto t0 = clock_type::now(); sent < burst.size() && seconds_since(t0) < 0.5;) {
    ssize_t n = send(fd, burst.data() + sent, burst.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += (size_t)n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(sent, burst.size()) << "the daemon read on while its replies went unread";
  // Once the socket is full, the daemon holds at most the reply of the one
  // command it ran last; the next waits for it to go out.
  std::string text, last;
  for (int i = 0; i < 40 && (text.empty() || text != last); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = text;
    text = d.ctl({"show", "cli"}).out;
  }
  size_t at = text.find("backlog ");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned long long backlog = strtoull(text.c_str() + at + 8, nullptr, 10);
  EXPECT_GT(backlog, 0u) << text;
  EXPECT_LE(backlog, reply) << text;
  // Reading now gets the replies, in order.
  cli_reply_t r = cli_recv(fd, 5000);
  EXPECT_TRUE(r.ok && r.out == line.substr(5) + "\n");
  close(fd);
  EXPECT_EQ(d.stop(), 0);
}

TEST(MgmtTest, UnreadRepliesOverTheTotalAreShedAndOthersServed) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("unix { cli-max-total-backlog 65536 cli-drain-timeout 60 }"))
      << d.stderr_text();
  std::string script = d.dir + "/big.cli", text;
  for (int i = 0; i < 1000; i++) text += "echo " + std::string(1000, 'x') + "\n";
  test_write_file(script, text);
  // Three replies of a megabyte each, never read: far over the total.
  std::vector<int> fds;
  for (int i = 0; i < 3; i++) {
    fds.push_back(unix_socket_connect(d.cli));
    ASSERT_TRUE(send_all(fds.back(), cli_encode_request("exec " + script)));
  }
  // A program that owes nothing is served meanwhile.
  auto t0 = clock_type::now();
  EXPECT_EQ(d.ctl({"show", "version"}).status, 0);
  EXPECT_LT(seconds_since(t0), 10.0);
  // Those that read nothing give way within seconds, not the drain timeout.
  std::string shown;
  EXPECT_TRUE(show_cli_reaches(d, "closed slow 3,", 10000, &shown)) << shown;
  EXPECT_LT(seconds_since(t0), 20.0);
  for (int fd : fds) close(fd);
  EXPECT_EQ(d.stop(), 0);
}

unsigned long counter_of(const cli_reply_t &r) {
  size_t at = r.out.rfind(' ');
  return at == std::string::npos ? 0 : strtoul(r.out.c_str() + at + 1, nullptr, 10);
}

TEST(MgmtTest, ProgramsTakeTurns) {
  test_daemon_t d;
  ASSERT_TRUE(d.start("plugins { path " API_TEST_PLUGIN_DIR " }")) << d.stderr_text();
  // A few milliseconds of commands, each counted.
  std::string script = d.dir + "/heavy.cli", text = "api-test counter add 1\n";
  for (int i = 0; i < 2000; i++) text += "echo " + std::to_string(i) + "\n";
  test_write_file(script, text);

  // Another program pipelines 800 of them over four connections and reads
  // the replies as they come.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t heavy = fork();
  if (heavy == 0) {
    close(go[0]);
    std::vector<pollfd> fds;
    std::string burst;
    for (int i = 0; i < 200; i++) burst += cli_encode_request("exec " + script);
    for (int i = 0; i < 4; i++) {
      int fd = unix_socket_connect(d.cli);
      if (fd < 0) _exit(2);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fds.push_back({fd, POLLIN | POLLOUT, 0});
    }
    std::vector<size_t> sent(fds.size(), 0);
    if (write(go[1], "g", 1) != 1) _exit(3);
    char buf[65536];
    for (;;) {
      if (poll(fds.data(), fds.size(), 1000) < 0) _exit(4);
      for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents & POLLIN)
          if (recv(fds[i].fd, buf, sizeof buf, 0) == 0) _exit(0);
        if (sent[i] < burst.size()) {
          ssize_t n = send(fds[i].fd, burst.data() + sent[i], burst.size() - sent[i], MSG_NOSIGNAL);
          if (n > 0) sent[i] += (size_t)n;
        }
        if (sent[i] == burst.size()) fds[i].events = POLLIN;
      }
    }
  }
  close(go[1]);
  char g;
  ASSERT_EQ(read(go[0], &g, 1), 1);
  close(go[0]);
  // Connected after the other program's connections, and served before them.
  int observer = unix_socket_connect(d.cli);
  ASSERT_GE(observer, 0);
  // Its next command is sent before the reply to the last is read, so one
  // is always waiting at the daemon: what is measured is the daemon's
  // choice, not how soon this process gets the processor back to ask.
  const std::string ask = cli_encode_request("api-test counter");
  ASSERT_TRUE(send_all(observer, ask));
  unsigned long first;
  do {
    ASSERT_TRUE(send_all(observer, ask));
    cli_reply_t r = cli_recv(observer);
    ASSERT_TRUE(r.ok);
    first = counter_of(r);
  } while (first == 0);
  // Between two of this program's commands the other one gets a turn, not
  // a queue of its commands.
  unsigned long prev = first, most = 0;
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(send_all(observer, ask));
    cli_reply_t r = cli_recv(observer);
    ASSERT_TRUE(r.ok);
    unsigned long now = counter_of(r);
    most = std::max(most, now - prev);
    prev = now;
  }
  EXPECT_TRUE(cli_recv(observer).ok);
  EXPECT_LT(most, 64u);
  EXPECT_GT(prev, first) << "the other program was not served";
  EXPECT_LT(prev, 800u) << "the other program's commands were too cheap to tell";
  kill(heavy, SIGKILL);
  waitpid(heavy, nullptr, 0);
  close(observer);
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
