// CLI sessions over the socket and on standard input, served from the main
// loop without blocking it (a command itself runs to completion).
#include "daemon/cli_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "daemon/cli_protocol.h"
#include "host/api/unix_socket.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"

namespace {

constexpr u32 MAX_COMMANDS_PER_ITERATION = 16;
constexpr u32 MAX_CLIENTS = 256;
constexpr size_t MAX_PENDING_OUTPUT = 512u << 20;

struct cli_conn_t {
  int fd = -1;
  std::string rx, tx;
  size_t tx_off = 0;
  bool closing = false;  // no more requests; close once the output is out
};

// Sockets are polled at most this often while nothing is pending, so a busy
// main loop does not pay a system call per iteration.
constexpr double POLL_INTERVAL = 200e-6;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct cli_server_t {
  unix_listener_t listener;
  bool hook_added = false;
  bool in_hook = false;
  double last_poll = 0;
  std::vector<cli_conn_t> conns;
};

cli_server_t &srv() {
  static cli_server_t *s = new cli_server_t;
  return *s;
}

bool is_quit(const std::string &line) {
  size_t b = line.find_first_not_of(" \t\r\n");
  size_t e = line.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  std::string w = line.substr(b, e - b + 1);
  return w == "quit" || w == "exit";
}

void flush(cli_conn_t &c) {
  while (c.tx_off < c.tx.size()) {
    ssize_t n =
        send(c.fd, c.tx.data() + c.tx_off, c.tx.size() - c.tx_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.tx_off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer is gone: drop its output and whatever it still asked for.
    c.tx.clear();
    c.tx_off = 0;
    c.rx.clear();
    c.closing = true;
    return;
  }
  c.tx.clear();
  c.tx_off = 0;
}

void read_input(cli_conn_t &c) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.rx.append(buf, (size_t)n);
      if (c.rx.size() > 4 + CLI_MAX_REQUEST_BYTES) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c.closing = true;  // end of input: answer what is complete, then close
    return;
  }
}

void run_requests(vlib_main_t *vm, cli_conn_t &c) {
  size_t off = 0;
  for (u32 n = 0; n < MAX_COMMANDS_PER_ITERATION; n++) {
    if (c.rx.size() - off < 4) break;
    u32 len = cli_get_u32(c.rx.data() + off);
    if (len == 0 || len > CLI_MAX_REQUEST_BYTES) {
      c.closing = true;
      c.rx.clear();
      return;
    }
    if (c.rx.size() - off < 4 + (size_t)len) break;
    std::string line = c.rx.substr(off + 4, len);
    off += 4 + len;
    if (is_quit(line)) {
      c.tx += cli_encode_reply(CLI_STATUS_OK, "", "");
      c.closing = true;
      c.rx.clear();
      return;
    }
    vlib_cli_result_t r = vlib_cli_run(vm, line);
    c.tx += cli_encode_reply(r.ok() ? CLI_STATUS_OK : CLI_STATUS_ERROR, r.output, r.error);
    if (c.tx.size() > MAX_PENDING_OUTPUT) {
      c.tx.clear();
      c.closing = true;
      c.rx.clear();
      return;
    }
  }
  c.rx.erase(0, off);
}

bool has_request(const cli_conn_t &c) {
  if (c.rx.size() < 4) return false;
  u32 len = cli_get_u32(c.rx.data());
  return len == 0 || len > CLI_MAX_REQUEST_BYTES || c.rx.size() >= 4 + (size_t)len;
}

void server_hook(vlib_main_t *vm, void *arg) {
  cli_server_t &s = srv();
  // A command that runs the main loop (wait) must not re-enter its own server.
  if (s.in_hook || s.listener.fd < 0) return;
  bool pending = false;
  for (const cli_conn_t &c : s.conns) pending |= has_request(c) || c.closing;
  double now = now_seconds();
  if (!pending && now - s.last_poll < POLL_INTERVAL) return;
  s.last_poll = now;
  s.in_hook = true;
  std::vector<pollfd> fds;
  fds.push_back({s.listener.fd, POLLIN, 0});
  for (const cli_conn_t &c : s.conns)
    fds.push_back({c.fd, (short)((c.closing ? 0 : POLLIN) | (c.tx.empty() ? 0 : POLLOUT)), 0});
  int ready = poll(fds.data(), fds.size(), 0);
  if (ready <= 0 && !pending) {
    s.in_hook = false;
    return;
  }
  size_t n_conns = s.conns.size();
  for (size_t i = 0; i < n_conns; i++) {
    short re = ready > 0 ? fds[i + 1].revents : 0;
    // Commands may run the main loop; index, do not hold references across.
    if (!s.conns[i].closing && (re & (POLLIN | POLLHUP | POLLERR))) read_input(s.conns[i]);
    run_requests(vm, s.conns[i]);
    flush(s.conns[i]);
  }
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    for (int k = 0; k < 16; k++) {
      int fd = unix_listener_accept(&s.listener);
      if (fd < 0) break;
      if (s.conns.size() >= MAX_CLIENTS) {
        close(fd);
        continue;
      }
      cli_conn_t c;
      c.fd = fd;
      s.conns.push_back(std::move(c));
    }
  }
  std::vector<cli_conn_t> keep;
  for (cli_conn_t &c : s.conns) {
    if (c.closing && c.tx.empty() && !has_request(c))
      close(c.fd);
    else
      keep.push_back(std::move(c));
  }
  s.conns.swap(keep);
  s.in_hook = false;
}

// ---------------------------------------------------------------------------
// Standard input

struct stdin_cli_t {
  bool active = false;
  bool in_hook = false;
  bool tty = false;
  std::string prompt;
  std::string pending;
  double last_poll = 0;
};

stdin_cli_t &sin() {
  static stdin_cli_t *s = new stdin_cli_t;
  return *s;
}

void prompt() {
  stdin_cli_t &s = sin();
  if (s.tty) {
    fputs(s.prompt.c_str(), stdout);
    fflush(stdout);
  }
}

void stdin_hook(vlib_main_t *vm, void *arg) {
  stdin_cli_t &s = sin();
  if (!s.active || s.in_hook) return;
  double now = now_seconds();
  if (s.pending.find('\n') == std::string::npos && now - s.last_poll < POLL_INTERVAL) return;
  s.last_poll = now;
  s.in_hook = true;
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & POLLNVAL) {
      s.active = false;
    } else {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n > 0) {
        s.pending.append(buf, (size_t)n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.active = false;
        vlib_host_request_stop();
      }
    }
  }
  size_t nl;
  while (s.active && (nl = s.pending.find('\n')) != std::string::npos) {
    std::string line = s.pending.substr(0, nl);
    s.pending.erase(0, nl + 1);
    if (is_quit(line)) {
      s.active = false;
      vlib_host_request_stop();
      break;
    }
    vlib_cli_result_t r = vlib_cli_run(vm, line);
    fputs(r.output.c_str(), stdout);
    fflush(stdout);
    if (!r.ok()) fprintf(stderr, "%s\n", r.error.c_str());
    prompt();
  }
  s.in_hook = false;
}

}  // namespace

clib_error_t *cli_server_start(const std::string &path, int gid) {
  cli_server_t &s = srv();
  if (clib_error_t *e = unix_listener_open(&s.listener, path, gid)) return e;
  if (!s.hook_added) {
    vlib_main_loop_add_hook(server_hook, nullptr);
    s.hook_added = true;
  }
  return nullptr;
}

void cli_server_stop(void) {
  cli_server_t &s = srv();
  for (cli_conn_t &c : s.conns) {
    flush(c);
    close(c.fd);
  }
  s.conns.clear();
  unix_listener_close(&s.listener);
}

void cli_stdin_start(const std::string &p) {
  stdin_cli_t &s = sin();
  s.prompt = p;
  s.tty = isatty(0);
  s.active = true;
  vlib_main_loop_add_hook(stdin_hook, nullptr);
  prompt();
}
