// Management connections: accept with limits, read and frame, run requests
// (those needing the barrier batched under one), write back, time out.
#include "host/api/mgmt_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "host/vlib/host.h"

namespace {

constexpr u32 MAX_REQUESTS_PER_CONN = 64;
// Requests of one iteration, all connections together: the barrier, when
// taken for them, is released at least this often, and no further request
// starts once they have taken the time budget.
constexpr u32 MAX_REQUESTS_PER_ITERATION = 256;
constexpr f64 REQUEST_TIME_BUDGET = 10e-3;
// The least a request is charged, so that programs whose requests cost
// nothing measurable still take turns.
constexpr f64 MIN_REQUEST_COST = 1e-6;
// Over the total backlog, replies unread this long are given up.
constexpr f64 UNREAD_UNDER_PRESSURE = 1.0;
// More than the listen queue holds: a newcomer is not left behind a crowd
// for rounds.
constexpr u32 MAX_ACCEPT_PER_ITERATION = 256;
constexpr size_t READ_CHUNK = 64 << 10;
constexpr size_t MAX_READ_PER_ITERATION = 1 << 20;

f64 now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

void server_hook(vlib_main_t *vm, void *arg) {
  static_cast<mgmt_server_t *>(arg)->poll(vm);
}

}  // namespace

clib_error_t *mgmt_server_t::open(const std::string &path, int gid, mgmt_protocol_t *protocol,
                                  const mgmt_limits_t &limits) {
  if (listener_.fd >= 0) return clib_error_return(0, "%s: already listening", path.c_str());
  if (clib_error_t *e = unix_listener_open(&listener_, path, gid)) return e;
  protocol_ = protocol;
  limits_ = limits;
  // The hook stays after close(), when poll() returns at once for want of a listener, so reopening
  // must not add a second one.
  if (!hook_added_) {
    vlib_main_loop_add_hook(server_hook, this);
    hook_added_ = true;
  }
  return nullptr;
}

void mgmt_server_t::close() {
  f64 now = now_seconds();
  for (auto &c : conns_) {
    if (c->tx_pending()) flush(c.get(), now);
    protocol_->closed(c.get());
    if (c->fd >= 0) ::close(c->fd);
  }
  conns_.clear();
  accounts_.clear();
  total_backlog_ = 0;
  unix_listener_close(&listener_);
}

u32 mgmt_server_t::per_uid_limit() const {
  if (limits_.max_clients_per_uid) return limits_.max_clients_per_uid;
  // 256 clients give 128 per uid; the floor of 1 keeps max_clients = 1 usable.
  return std::max<u32>(1, limits_.max_clients / 2);
}

u32 mgmt_server_t::reserved_slots() const {
  return limits_.max_clients < 2 ? 0 : std::max<u32>(1, limits_.max_clients / 16);
}

bool mgmt_server_t::partial_request(const mgmt_conn_t *c) {
  return c->rx_pending() && protocol_->frame_length(c->rx.data() + c->rx_off, c->rx_pending()) == 0;
}

// Nothing to do for it and nothing owed to it: an incomplete request is the
// client's to finish, not a reason to keep its slot.
bool mgmt_server_t::quiet(const mgmt_conn_t *c) {
  return !c->dead && !c->busy && c->tx_pending() == 0 && (!c->rx_pending() || partial_request(c));
}

void mgmt_server_t::send(mgmt_conn_t *c, const void *data, size_t n) {
  if (c->dead || c->fd < 0) return;
  // Crossing the limit discards the whole unsent backlog, and callers can see it in c->dead.
  // Taking the bytes off total_backlog_ here leaves the final sweep nothing to subtract.
  if (c->tx_pending() + n > limits_.max_backlog) {
    counters_.closed_backlog++;
    total_backlog_ -= c->tx_pending();
    c->tx.clear();
    c->tx_off = 0;
    drop(c);
    return;
  }
  // The drain timeout counts from the first unsent byte; otherwise a reply after a long quiet
  // spell would look stalled at once.
  if (!c->tx_pending()) c->last_progress = now_seconds();
  c->tx.append((const char *)data, n);
  total_backlog_ += n;
  // Small replies usually go out at once; the rest waits for POLLOUT.
  if (c->tx_pending() >= READ_CHUNK) flush(c, now_seconds());
}

void mgmt_server_t::end(mgmt_conn_t *c) {
  if (c->closing) return;
  c->closing = true;
  c->last_progress = now_seconds();
}

void mgmt_server_t::flush(mgmt_conn_t *c, f64 now) {
  while (c->tx_pending() && !c->dead) {
    ssize_t n =
        ::send(c->fd, c->tx.data() + c->tx_off, c->tx_pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->tx_off += (size_t)n;
      total_backlog_ -= (u64)n;
      c->last_progress = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer is gone: nothing more can be delivered.
    total_backlog_ -= c->tx_pending();
    c->tx.clear();
    c->tx_off = 0;
    // This sets hangup rather than dead, so a busy request is still resumed and can learn that the
    // peer left.
    c->hangup = true;
    return;
  }
  if (!c->tx_pending()) {
    c->tx.clear();
    c->tx_off = 0;
  } else if (c->tx_off > (1u << 20)) {
    // Erasing moves the whole remainder, so sent bytes are merely skipped by tx_off until they
    // exceed 1 MiB.
    c->tx.erase(0, c->tx_off);
    c->tx_off = 0;
  }
}

void mgmt_server_t::read_input(mgmt_conn_t *c) {
  size_t total = 0;
  char buf[READ_CHUNK];
  size_t cap = protocol_->max_frame_bytes() + READ_CHUNK;
  // Both bounds are checked before a read, so each can be passed by almost one chunk. The cap
  // exceeds the largest frame, so a valid frame can be completed before reading stops.
  while (total < MAX_READ_PER_ITERATION && c->rx_pending() < cap) {
    ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->rx.append(buf, (size_t)n);
      total += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c->eof = true;
    return;
  }
}

bool mgmt_server_t::complete_request(mgmt_conn_t *c, size_t *len) {
  size_t avail = c->rx_pending();
  if (!avail) return false;
  size_t n = protocol_->frame_length(c->rx.data() + c->rx_off, avail);
  if (n == 0 && avail <= protocol_->max_frame_bytes()) return false;
  // Here n is 0 only when more than max_frame_bytes() are buffered without a complete frame. The n
  // > avail test keeps a request from reaching past rx.
  if (n == MGMT_FRAME_BAD || n == 0 || n > avail) {
    protocol_->malformed(c);
    c->rx.clear();
    c->rx_off = 0;
    end(c);
    return false;
  }
  *len = n;
  return true;
}

// Whether c may start its next request now (its length in *len).
bool mgmt_server_t::may_start(mgmt_conn_t *c, size_t *len) {
  if (c->dead || c->closing || c->busy || c->hangup || c->ran >= MAX_REQUESTS_PER_CONN)
    return false;
  // Replies first: a client that does not read gets no more work done.
  if (c->tx_pending() > limits_.pause_backlog) return false;
  // Over the total, only programs that owe nothing unread are served.
  if (total_backlog_ > limits_.max_total_backlog && c->account->backlog) return false;
  return complete_request(c, len);
}

void mgmt_server_t::run_requests(f64 now) {
  iteration_++;
  for (auto &[key, a] : accounts_) a.backlog = 0;
  for (auto &c : conns_) {
    c->account->backlog += c->tx_pending();
    c->ran = 0;
  }
  std::vector<mgmt_conn_t *> ready;
  size_t len;
  for (auto &cp : conns_) {
    mgmt_conn_t *c = cp.get();
    if (!may_start(c, &len)) continue;
    ready.push_back(c);
    // A program that had nothing to ask starts level with the others: it
    // neither banks the service it missed nor owes what it had before.
    mgmt_account_t *a = c->account;
    if (a->last_active + 1 < iteration_) a->served = virtual_time_;
    a->last_active = iteration_;
  }

  vlib_main_t *vm = vlib_get_main();
  bool barrier = false;
  u32 total = 0;
  f64 start = now_seconds();
  while (!ready.empty() && total < MAX_REQUESTS_PER_ITERATION &&
         (total == 0 || now_seconds() - start < REQUEST_TIME_BUDGET)) {
    // The program served least; among equals, turn about the one waiting
    // longest and the one that came last (so neither a crowd that came
    // first nor one that keeps coming holds the others back); then its
    // connection whose turn is longest ago.
    size_t best = 0;
    for (size_t i = 1; i < ready.size(); i++) {
      const mgmt_conn_t *c = ready[i], *b = ready[best];
      const mgmt_account_t *ca = c->account, *ba = b->account;
      bool better = ca->served != ba->served ? ca->served < ba->served
                    : ca == ba               ? c->turn < b->turn
                    : newest_first_          ? ca->arrival > ba->arrival
                    : ca->turn != ba->turn   ? ca->turn < ba->turn
                                             : ca->arrival < ba->arrival;
      if (better) best = i;
    }
    newest_first_ = !newest_first_;
    mgmt_conn_t *c = ready[best];
    if (!may_start(c, &len)) {
      ready[best] = ready.back();
      ready.pop_back();
      continue;
    }
    mgmt_account_t *a = c->account;
    const char *p = c->rx.data() + c->rx_off;
    if (protocol_->needs_barrier(p, len)) {
      if (!barrier) {
        vlib_worker_thread_barrier_sync(vm);
        barrier = true;
        counters_.barrier_batches++;
      }
      counters_.barrier_requests++;
    }
    virtual_time_ = std::max(virtual_time_, a->served);
    c->last_request = now;
    c->request_begun = 0;
    size_t backlog_before = c->tx_pending();
    f64 t0 = now_seconds();
    protocol_->request(c, p, len);
    c->rx_off += len;
    // A reply that would hold back the connection's next request goes out now.
    if (c->tx_pending() > limits_.pause_backlog && !c->dead) flush(c, now);
    a->served += std::max(now_seconds() - t0, MIN_REQUEST_COST);
    a->backlog += c->tx_pending() - std::min(backlog_before, c->tx_pending());
    a->turn = c->turn = ++turn_;
    c->ran++;
    total++;
  }
  if (barrier) vlib_worker_thread_barrier_release(vm);

  for (auto &cp : conns_) {
    mgmt_conn_t *c = cp.get();
    if (c->rx_off == c->rx.size()) {
      c->rx.clear();
      c->rx_off = 0;
    } else if (c->rx_off > (64u << 10)) {
      c->rx.erase(0, c->rx_off);
      c->rx_off = 0;
    }
  }
}

// Over the total backlog, the connections whose replies have gone unread the
// longest are closed, until the rest fits.
void mgmt_server_t::shed_unread(f64 now) {
  if (total_backlog_ <= limits_.max_total_backlog) return;
  f64 stalled_for = std::min<f64>(UNREAD_UNDER_PRESSURE, limits_.drain_timeout);
  std::vector<mgmt_conn_t *> stalled;
  for (auto &c : conns_)
    if (!c->dead && c->tx_pending() && now - c->last_progress >= stalled_for)
      stalled.push_back(c.get());
  std::sort(stalled.begin(), stalled.end(), [](const mgmt_conn_t *a, const mgmt_conn_t *b) {
    return a->last_progress < b->last_progress;
  });
  u64 over = total_backlog_ - limits_.max_total_backlog;
  for (mgmt_conn_t *c : stalled) {
    counters_.closed_slow++;
    over -= std::min<u64>(over, c->tx_pending());
    drop(c);
    if (!over) break;
  }
}

bool mgmt_server_t::make_room(uid_t uid) {
  auto exempt = [](uid_t u) { return u == 0 || u == geteuid(); };
  size_t total = 0, of_uid = 0, limited = 0;
  for (auto &c : conns_) {
    if (c->dead) continue;
    total++;
    of_uid += c->uid == uid;
    limited += !exempt(c->uid);
  }
  // The idlest connection among those `which` accepts gives way.
  auto evict_idlest = [&](auto which) {
    mgmt_conn_t *best = nullptr;
    for (auto &c : conns_)
      if (quiet(c.get()) && which(c.get()) && (!best || c->last_request < best->last_request))
        best = c.get();
    if (!best) return false;
    counters_.evicted_idle++;
    drop(best);
    total--;
    limited -= !exempt(best->uid);
    return true;
  };
  if (!exempt(uid)) {
    if (of_uid >= per_uid_limit() &&
        !evict_idlest([&](const mgmt_conn_t *c) { return c->uid == uid; }))
      return false;
    // The slots kept for root and the host's own user stay free for them.
    if (limited >= limits_.max_clients - std::min(limits_.max_clients, reserved_slots()) &&
        !evict_idlest([&](const mgmt_conn_t *c) { return !exempt(c->uid); }))
      return false;
  }
  if (total >= limits_.max_clients && !evict_idlest([](const mgmt_conn_t *) { return true; }))
    return false;
  return true;
}

void mgmt_server_t::accept_new(f64 now) {
  for (u32 k = 0; k < MAX_ACCEPT_PER_ITERATION; k++) {
    int fd = unix_listener_accept(&listener_);
    if (fd < 0) return;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    if (!make_room(cred.uid)) {
      counters_.refused_full++;
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<mgmt_conn_t>();
    c->fd = fd;
    c->uid = cred.uid;
    c->gid = cred.gid;
    c->pid = cred.pid;
    // The groups the peer holds now (not what the user database says).
    socklen_t glen = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, nullptr, &glen) < 0 && errno == ERANGE &&
        glen > 0) {
      c->groups.resize(glen / sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, c->groups.data(), &glen) == 0)
        c->groups.resize(glen / sizeof(gid_t));
      else
        c->groups.clear();
    }
    c->last_request = c->last_progress = now;
    // The connections of one program share its account.
    u64 key = cred.pid > 0 ? (u64)cred.pid : (1ull << 32) + next_lone_account_++;
    auto [it, fresh] = accounts_.try_emplace(key);
    c->account = &it->second;
    if (fresh) {
      c->account->key = key;
      c->account->arrival = ++arrivals_;
      c->account->served = virtual_time_;
    }
    c->account->n_conns++;
    counters_.accepted++;
    mgmt_conn_t *cp = c.get();
    conns_.push_back(std::move(c));
    protocol_->opened(cp);
    // What it has sent already is read before the next one is let in: a
    // connection with a request waiting is not idle, and must not give way
    // to one that came after it.
    read_input(cp);
  }
}

void mgmt_server_t::poll(vlib_main_t *vm) {
  if (in_poll_ || listener_.fd < 0) return;
  f64 now = now_seconds();
  bool pending = false;
  for (auto &c : conns_)
    pending |= c->busy || c->closing || c->eof || c->dead || c->tx_pending() ||
               (c->rx_pending() && c->tx_pending() <= limits_.pause_backlog &&
                protocol_->frame_length(c->rx.data() + c->rx_off, c->rx_pending()) != 0);
  if (!pending && now - last_poll_ < limits_.poll_interval) return;
  last_poll_ = now;
  in_poll_ = true;

  size_t rx_cap = protocol_->max_frame_bytes() + READ_CHUNK;
  std::vector<pollfd> fds;
  fds.reserve(conns_.size() + 1);
  fds.push_back({listener_.fd, POLLIN, 0});
  for (auto &c : conns_) {
    // Input waits in the socket while a request read before is pending.
    bool readable = !c->closing && !c->eof && !c->dead &&
                    c->tx_pending() <= limits_.pause_backlog && c->rx_pending() < rx_cap &&
                    (!c->rx_pending() ||
                     protocol_->frame_length(c->rx.data() + c->rx_off, c->rx_pending()) == 0);
    fds.push_back({c->fd, (short)((readable ? POLLIN : 0) | (c->tx_pending() ? POLLOUT : 0)), 0});
  }
  int ready = ::poll(fds.data(), fds.size(), 0);
  size_t n_polled = conns_.size();
  // The connections there are first: what they have sent decides which of
  // them are idle when a newcomer needs room.
  for (size_t i = 0; i < n_polled; i++) {
    mgmt_conn_t *c = conns_[i].get();
    short re = ready > 0 ? fds[i + 1].revents : 0;
    if (c->tx_pending()) flush(c, now);
    if ((fds[i + 1].events & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) read_input(c);
    if (re & (POLLHUP | POLLERR)) c->hangup = true;
    if (c->busy) {
      f64 t0 = now_seconds();
      protocol_->resume(c);
      c->account->served += now_seconds() - t0;
    }
  }
  // Then the newcomers, so that their first request can run in this round.
  if (ready > 0 && (fds[0].revents & POLLIN)) accept_new(now);

  run_requests(now);

  now = now_seconds();
  for (auto &cp : conns_) {
    mgmt_conn_t *c = cp.get();
    if (c->dead) continue;
    if (c->busy) continue;  // a running request ends on its own (or is cancelled)
    if (c->tx_pending()) flush(c, now);
    // The time a begun request has runs while the server takes its input.
    if (!partial_request(c))
      c->request_begun = 0;
    else if (!c->request_begun || c->tx_pending() > limits_.pause_backlog)
      c->request_begun = now;
    if (c->hangup) {
      drop(c);
    } else if (c->tx_pending() && now - c->last_progress > limits_.drain_timeout) {
      counters_.closed_slow++;
      drop(c);
    } else if (c->closing || c->eof) {
      size_t len;
      bool more = !c->closing && complete_request(c, &len);
      if (!more && !c->tx_pending())
        drop(c);
      else if (!more)
        end(c);
    } else if (c->request_begun && now - c->request_begun > limits_.request_timeout) {
      counters_.timed_out_request++;
      drop(c);
    } else if (limits_.idle_timeout && !c->tx_pending() &&
               now - c->last_request > limits_.idle_timeout) {
      counters_.timed_out_idle++;
      drop(c);
    }
  }
  shed_unread(now);

  std::vector<std::unique_ptr<mgmt_conn_t>> keep;
  keep.reserve(conns_.size());
  for (auto &c : conns_) {
    if (!c->dead) {
      keep.push_back(std::move(c));
      continue;
    }
    protocol_->closed(c.get());
    total_backlog_ -= c->tx_pending();
    ::close(c->fd);
    if (--c->account->n_conns == 0) accounts_.erase(c->account->key);
  }
  conns_.swap(keep);
  in_poll_ = false;
}
