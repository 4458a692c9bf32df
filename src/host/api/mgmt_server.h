// The management plane's connection handling, shared by the CLI and the
// binary API servers: a listening Unix socket served from the main loop
// without blocking it, with the same rules for every client.
//
// - Requests are framed by the protocol and handled in order. A request
//   starts only while its connection's backlog is at most pause_backlog (0:
//   one request at a time, the next once the previous reply has gone out).
// - Client programs (peer processes, with all their connections) share the
//   main thread fairly: the next request is the one of the program that has
//   had the least service, so a cheap command is not queued behind another
//   program's expensive ones. The requests of one iteration stop after a
//   time budget.
// - A connection whose replies are not read (its backlog above pause_backlog)
//   is not read from until they drain; one whose backlog goes past
//   max_backlog, or makes no progress for drain_timeout seconds, is closed.
//   While the backlogs of all connections together are above
//   max_total_backlog, only programs with no backlog of their own start
//   requests, and the connections whose replies have gone unread longest
//   (a second at least) are closed until the total is below it again.
// - A request once begun must arrive whole within request_timeout seconds,
//   or its connection is closed. A connection that sends nothing for
//   idle_timeout seconds is closed.
// - At most max_clients connections, and max_clients_per_uid for one peer uid
//   other than root and the host's own. Of max_clients, a sixteenth (at
//   least one) is kept for root and the host's own user. When a limit is
//   reached, the connection of that uid (or of anyone, for the total) that
//   has been idle longest gives way to the new one; one that has sent only
//   part of a request counts as idle. Only when none is idle is the new one
//   refused.
// - A request may keep its connection busy (a CLI command that waits): the
//   protocol is polled to resume it, and told when the peer hung up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/unix_socket.h"
#include "host/vlib/main.h"

struct mgmt_limits_t {
  u32 max_clients = 256;
  u32 max_clients_per_uid = 0;  // 0: half of max_clients
  u32 idle_timeout = 900;       // seconds; 0: never
  u32 drain_timeout = 10;       // seconds
  u32 request_timeout = 5;      // seconds
  u64 max_backlog = 64ull << 20;
  u64 max_total_backlog = 512ull << 20;
  u64 pause_backlog = 64ull << 10;
  // Seconds between looks at the sockets while nothing is pending, so that a
  // busy main loop does not pay a system call per iteration.
  f64 poll_interval = 200e-6;
};

// One client program: a peer process, or a connection whose peer process is
// unknown.
struct mgmt_account_t {
  f64 served = 0;       // seconds of service, on the server's virtual clock
  u64 turn = 0;         // the server's turn when it last ran a request
  u64 backlog = 0;      // unsent replies of its connections (while requests run)
  u64 last_active = 0;  // the last iteration it had a request to start
  u32 n_conns = 0;
  u64 key = 0;      // in the server's table
  u64 arrival = 0;  // order of arrival among the programs
};

struct mgmt_conn_t {
  int fd = -1;
  uid_t uid = (uid_t)-1;
  gid_t gid = (gid_t)-1;
  std::vector<gid_t> groups;  // the peer's supplementary groups
  pid_t pid = 0;
  std::string rx, tx;
  size_t rx_off = 0, tx_off = 0;
  f64 last_request = 0;   // last request (or the connect)
  f64 last_progress = 0;  // last time the backlog shrank (or was empty)
  f64 request_begun = 0;  // when the incomplete request ahead began to arrive; 0: none
  u64 turn = 0;           // the server's turn when it last ran a request
  u32 ran = 0;            // requests run in this iteration
  mgmt_account_t *account = nullptr;
  bool eof = false;      // the peer sends no more; its requests are answered
  bool hangup = false;   // the peer is gone altogether
  bool closing = false;  // no more requests; closed once the backlog is out
  bool dead = false;     // closed at the end of this iteration
  bool busy = false;     // a request is still running (set by the protocol)
  void *user = nullptr;  // the protocol's per-connection state

  size_t rx_pending() const { return rx.size() - rx_off; }
  size_t tx_pending() const { return tx.size() - tx_off; }
};

// Sentinel of mgmt_protocol_t::frame_length: the bytes cannot start a request.
constexpr size_t MGMT_FRAME_BAD = ~(size_t)0;

struct mgmt_protocol_t {
  virtual ~mgmt_protocol_t() = default;
  // Length of the request at the start of [p, p+n) (header included): 0 when
  // it is not complete yet, MGMT_FRAME_BAD when it is malformed.
  virtual size_t frame_length(const char *p, size_t n) = 0;
  // Largest request: more unframed input than this is malformed.
  virtual size_t max_frame_bytes() const = 0;
  // Whether the request needs the worker barrier: the requests of one
  // iteration that do run under one barrier.
  virtual bool needs_barrier(const char *p, size_t n) { return false; }
  virtual void opened(mgmt_conn_t *c) {}
  virtual void request(mgmt_conn_t *c, const char *p, size_t n) = 0;
  // Malformed input (the connection then ends once its backlog is out).
  virtual void malformed(mgmt_conn_t *c) {}
  // Called each iteration while c->busy; c->hangup says the peer is gone.
  virtual void resume(mgmt_conn_t *c) {}
  // The connection is about to close; c->user is the protocol's to free.
  virtual void closed(mgmt_conn_t *c) {}
};

struct mgmt_counters_t {
  u64 accepted, refused_full, evicted_idle, timed_out_idle, closed_slow, closed_backlog;
  u64 timed_out_request;                  // closed with a request begun and not finished in time
  u64 barrier_batches, barrier_requests;  // barrier takes, and the requests run under them
};

class mgmt_server_t {
 public:
  // Listens on path (see unix_listener_open) and serves it from a main-loop
  // hook. The protocol must outlive the server.
  clib_error_t *open(const std::string &path, int gid, mgmt_protocol_t *protocol,
                     const mgmt_limits_t &limits);
  // Sends what can go without waiting, closes every connection and the socket.
  void close();
  // One round: accept, read, run requests, write, time out (the hook).
  void poll(vlib_main_t *vm);

  // Queues output; a connection whose backlog passes max_backlog is closed.
  void send(mgmt_conn_t *c, const void *data, size_t n);
  // No more requests; closed once the backlog is out (or drain_timeout).
  void end(mgmt_conn_t *c);

  bool is_open() const { return listener_.fd >= 0; }
  const std::string &path() const { return listener_.path; }
  const mgmt_limits_t &limits() const { return limits_; }
  const mgmt_counters_t &counters() const { return counters_; }
  size_t n_connections() const { return conns_.size(); }
  u64 total_backlog() const { return total_backlog_; }

 private:
  void accept_new(f64 now);
  bool make_room(uid_t uid);
  void flush(mgmt_conn_t *c, f64 now);
  void read_input(mgmt_conn_t *c);
  bool complete_request(mgmt_conn_t *c, size_t *len);
  bool partial_request(const mgmt_conn_t *c);
  bool quiet(const mgmt_conn_t *c);
  bool may_start(mgmt_conn_t *c, size_t *len);
  void run_requests(f64 now);
  void shed_unread(f64 now);
  void drop(mgmt_conn_t *c) { c->dead = true; }
  u32 per_uid_limit() const;
  u32 reserved_slots() const;

  unix_listener_t listener_;
  mgmt_protocol_t *protocol_ = nullptr;
  mgmt_limits_t limits_;
  mgmt_counters_t counters_{};
  std::vector<std::unique_ptr<mgmt_conn_t>> conns_;
  // By peer process; a connection whose peer process is unknown has its own.
  std::unordered_map<u64, mgmt_account_t> accounts_;
  u64 next_lone_account_ = 0;
  f64 virtual_time_ = 0;  // the service of the program served last, when it was chosen
  u64 turn_ = 0;
  u64 arrivals_ = 0;
  bool newest_first_ = false;  // how the next tie between programs is broken
  u64 iteration_ = 0;
  u64 total_backlog_ = 0;
  f64 last_poll_ = 0;
  bool hook_added_ = false;
  bool in_poll_ = false;
};
