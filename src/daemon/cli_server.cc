// CLI sessions over the socket and on standard input, served from the main
// loop without blocking it. Commands run in sessions (a wait suspends only
// its own session), one per socket client and one for standard input.
#include "daemon/cli_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "daemon/cli_protocol.h"
#include "host/api/mgmt_server.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"

namespace {

// Sockets (and standard input) are polled at most this often while nothing
// is pending.
constexpr double POLL_INTERVAL = 200e-6;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool is_quit(const std::string &line) {
  size_t b = line.find_first_not_of(" \t\r\n");
  size_t e = line.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  std::string w = line.substr(b, e - b + 1);
  return w == "quit" || w == "exit";
}

struct cli_protocol_t final : mgmt_protocol_t {
  mgmt_server_t server;
  size_t running = 0;  // commands started and not finished

  size_t frame_length(const char *p, size_t n) override {
    if (n < 4) return 0;
    u32 len = cli_get_u32(p);
    if (len == 0 || len > CLI_MAX_REQUEST_BYTES) return MGMT_FRAME_BAD;
    return n >= 4 + (size_t)len ? 4 + (size_t)len : 0;
  }

  size_t max_frame_bytes() const override { return 4 + CLI_MAX_REQUEST_BYTES; }

  void opened(mgmt_conn_t *c) override {
    c->user = vlib_cli_session_create((u32)c->uid, (u32)c->gid,
                                      std::vector<u32>(c->groups.begin(), c->groups.end()));
  }

  void reply(mgmt_conn_t *c) {
    vlib_cli_result_t r = vlib_cli_session_take_result((vlib_cli_session_t *)c->user);
    std::string m = cli_encode_reply(r.ok() ? CLI_STATUS_OK : CLI_STATUS_ERROR, r.output, r.error);
    server.send(c, m.data(), m.size());
  }

  void request(mgmt_conn_t *c, const char *p, size_t n) override {
    std::string line(p + 4, n - 4);
    if (is_quit(line)) {
      std::string m = cli_encode_reply(CLI_STATUS_OK, "", "");
      server.send(c, m.data(), m.size());
      server.end(c);
      return;
    }
    // A command that waits leaves the connection busy; the loop goes on.
    auto *s = (vlib_cli_session_t *)c->user;
    running++;
    if (vlib_cli_session_start(s, line)) {
      running--;
      reply(c);
    } else {
      c->busy = true;
    }
  }

  void resume(mgmt_conn_t *c) override {
    // A client that hung up cancels what it left waiting.
    if (!vlib_cli_session_poll((vlib_cli_session_t *)c->user, c->hangup)) return;
    c->busy = false;
    running--;
    reply(c);
  }

  void closed(mgmt_conn_t *c) override {
    if (c->busy) running--;
    vlib_cli_session_free((vlib_cli_session_t *)c->user);
    c->user = nullptr;
  }
};

cli_protocol_t &proto() {
  static cli_protocol_t *p = new cli_protocol_t;
  return *p;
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
  // The console's commands run in a session too, so its `wait` lets the
  // sockets be served.
  vlib_cli_session_t *session = nullptr;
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

void print_result(const vlib_cli_result_t &r) {
  fputs(r.output.c_str(), stdout);
  fflush(stdout);
  if (!r.ok()) fprintf(stderr, "%s\n", r.error.c_str());
  prompt();
}

void stdin_hook(vlib_main_t *vm, void *arg) {
  stdin_cli_t &s = sin();
  if (!s.active || s.in_hook) return;
  s.in_hook = true;
  if (vlib_cli_session_busy(s.session)) {
    // Nothing more is read until the waiting command is done.
    if (vlib_cli_session_poll(s.session, false))
      print_result(vlib_cli_session_take_result(s.session));
    s.in_hook = false;
    return;
  }
  double now = now_seconds();
  if (s.pending.find('\n') == std::string::npos && now - s.last_poll < POLL_INTERVAL) {
    s.in_hook = false;
    return;
  }
  s.last_poll = now;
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
    if (!vlib_cli_session_start(s.session, line)) break;  // waiting: later
    print_result(vlib_cli_session_take_result(s.session));
  }
  s.in_hook = false;
}

}  // namespace

namespace {

void show_connections(vlib_main_t *vm, const mgmt_server_t *s, size_t running) {
  const mgmt_counters_t &c = s->counters();
  vlib_cli_output(vm, "socket: %s", s->path().c_str());
  vlib_cli_output(vm, "connections: %zu, %zu running a command, backlog %llu bytes",
                  s->n_connections(), running, (unsigned long long)s->total_backlog());
  vlib_cli_output(vm,
                  "accepted %llu, refused %llu, evicted idle %llu, timed out idle %llu, "
                  "closed slow %llu, closed over backlog %llu, timed out mid-request %llu",
                  (unsigned long long)c.accepted, (unsigned long long)c.refused_full,
                  (unsigned long long)c.evicted_idle, (unsigned long long)c.timed_out_idle,
                  (unsigned long long)c.closed_slow, (unsigned long long)c.closed_backlog,
                  (unsigned long long)c.timed_out_request);
}

clib_error_t *show_cli_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  const mgmt_server_t *s = cli_server();
  if (!s) return clib_error_return(0, "no CLI socket");
  // The command asking counts itself as running.
  show_connections(vm, s, proto().running);
  return 0;
}

}  // namespace

VLIB_CLI_COMMAND(daemon_show_cli_command) = {
    .path = "show cli",
    .short_help = "show cli",
    .long_help = nullptr,
    .function = show_cli_fn,
    .is_mp_safe = 1,
};

mgmt_limits_t cli_server_default_limits(void) {
  mgmt_limits_t l;
  l.max_clients = 256;
  l.max_backlog = 0;  // follows the output bound
  l.max_total_backlog = 128ull << 20;
  return l;
}

clib_error_t *cli_server_start(const std::string &path, int gid, const mgmt_limits_t &limits) {
  cli_protocol_t &p = proto();
  mgmt_limits_t l = limits;
  // One command at a time: the next starts once the previous reply is out.
  l.pause_backlog = 0;
  // One reply is queued whole: the backlog bound follows the output bound.
  if (!l.max_backlog)
    l.max_backlog =
        vlib_cli_max_output() ? vlib_cli_max_output() + (1u << 20) + l.pause_backlog : ~0ull;
  return p.server.open(path, gid, &p, l);
}

void cli_server_stop(void) {
  proto().server.close();
}

const mgmt_server_t *cli_server(void) {
  return proto().server.is_open() ? &proto().server : nullptr;
}

void cli_stdin_start(const std::string &p) {
  stdin_cli_t &s = sin();
  s.prompt = p;
  s.tty = isatty(0);
  s.active = true;
  // The console is the daemon's own user.
  if (!s.session) s.session = vlib_cli_session_create((u32)geteuid(), (u32)getegid());
  vlib_main_loop_add_hook(stdin_hook, nullptr);
  prompt();
}
