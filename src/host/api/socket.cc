// The API socket server: accepts clients, reads and frames their input, runs
// the dispatcher and writes replies, all without blocking the main loop.
#include "host/api/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "host/api/api_priv.h"
#include "host/api/unix_socket.h"
#include "host/vlib/host.h"

namespace {

constexpr u32 MAX_MSGS_PER_ITERATION = 64;
constexpr size_t READ_CHUNK = 64 << 10;
constexpr size_t MAX_READ_PER_ITERATION = 1 << 20;
constexpr u32 MAX_ACCEPT_PER_ITERATION = 16;
constexpr size_t MAX_CLIENTS = 1024;
// A closing client that does not take its last replies is cut off after this.
constexpr f64 DRAIN_SECONDS = 2.0;
constexpr size_t MAX_TX_BEFORE_PAUSE = 8u << 20;

// Sockets are polled at most this often while nothing is pending, so a busy
// main loop does not pay a system call per iteration.
constexpr f64 POLL_INTERVAL = 200e-6;

struct sock_server_t {
  unix_listener_t listener;
  bool hook_added = false;
  bool in_hook = false;
  f64 last_poll = 0;
  std::vector<vl_api_registration_t *> clients;
};

sock_server_t &srv() {
  static sock_server_t *s = new sock_server_t;
  return *s;
}

f64 now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

void flush(vl_api_registration_t *rp) {
  vl_api_transport_t *t = rp->transport;
  while (t->fd >= 0 && t->tx_pending()) {
    ssize_t n = send(t->fd, t->tx.data() + t->tx_off, t->tx_pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      t->tx_off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer is gone: nothing more can be delivered.
    t->tx.clear();
    t->tx_off = 0;
    t->eof = true;
    vl_api_registration_close(rp, false);
    return;
  }
  if (!t->tx_pending()) {
    t->tx.clear();
    t->tx_off = 0;
  } else if (t->tx_off > (1u << 20)) {
    t->tx.erase(0, t->tx_off);
    t->tx_off = 0;
  }
}

void read_input(vl_api_registration_t *rp) {
  vl_api_transport_t *t = rp->transport;
  size_t total = 0;
  char buf[READ_CHUNK];
  while (total < MAX_READ_PER_ITERATION && !t->closing) {
    ssize_t n = recv(t->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      t->rx.append(buf, (size_t)n);
      total += (size_t)n;
      // Never hold more than one largest frame beyond what has been handled.
      if (t->rx_pending() > VL_API_FRAME_HEADER_BYTES + VL_API_MAX_MSG_BYTES) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    t->eof = true;
    return;
  }
}

bool has_complete_frame(const vl_api_transport_t *t) {
  if (t->rx_pending() < VL_API_FRAME_HEADER_BYTES) return false;
  u32 be;
  memcpy(&be, t->rx.data() + t->rx_off + 8, 4);
  u32 len = clib_net_to_host_u32(be);
  // An oversized header counts as complete: handling it refuses the client.
  return len > VL_API_MAX_MSG_BYTES || t->rx_pending() >= VL_API_FRAME_HEADER_BYTES + (size_t)len;
}

void close_client(vl_api_registration_t *rp) {
  vl_api_transport_t *t = rp->transport;
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  vl_api_registration_free(rp);
}

void server_hook(vlib_main_t *vm, void *arg) {
  sock_server_t &s = srv();
  // A handler or command that runs the main loop itself must not re-enter.
  if (s.in_hook || s.listener.fd < 0) return;
  // Clients with frames left over from the last iteration are served even
  // when nothing new arrived.
  bool any_pending = false;
  for (vl_api_registration_t *rp : s.clients)
    if (!rp->transport->closing && has_complete_frame(rp->transport)) any_pending = true;
  f64 now = now_seconds();
  if (!any_pending && now - s.last_poll < POLL_INTERVAL) return;
  s.last_poll = now;
  s.in_hook = true;

  std::vector<pollfd> fds;
  fds.reserve(s.clients.size() + 1);
  fds.push_back({s.listener.fd, POLLIN, 0});
  for (vl_api_registration_t *rp : s.clients) {
    vl_api_transport_t *t = rp->transport;
    short ev = t->closing || t->tx_pending() > MAX_TX_BEFORE_PAUSE ? 0 : POLLIN;
    if (t->tx_pending()) ev |= POLLOUT;
    fds.push_back({t->fd, ev, 0});
  }
  int ready = poll(fds.data(), fds.size(), 0);
  bool draining = false;
  for (vl_api_registration_t *rp : s.clients) draining |= rp->transport->closing;
  if (ready <= 0 && !any_pending && !draining) {
    s.in_hook = false;
    return;
  }

  std::vector<vl_api_registration_t *> clients = s.clients;
  for (size_t i = 0; i < clients.size(); i++) {
    vl_api_registration_t *rp = clients[i];
    vl_api_transport_t *t = rp->transport;
    short re = ready > 0 ? fds[i + 1].revents : 0;
    // A client that does not read its replies is not served more requests.
    bool backed_up = t->tx_pending() > MAX_TX_BEFORE_PAUSE;
    if (!t->closing && !backed_up && (re & (POLLIN | POLLHUP | POLLERR))) read_input(rp);
    if (!t->closing && !backed_up) vl_api_process_frames(rp, MAX_MSGS_PER_ITERATION);
    if (t->eof && !t->closing && !has_complete_frame(t)) vl_api_registration_close(rp, false);
    flush(rp);
  }

  if (ready > 0 && (fds[0].revents & POLLIN)) {
    for (u32 n = 0; n < MAX_ACCEPT_PER_ITERATION; n++) {
      int fd = unix_listener_accept(&s.listener);
      if (fd < 0) break;
      vl_api_registration_t *rp =
          s.clients.size() < MAX_CLIENTS
              ? vl_api_registration_alloc(REGISTRATION_TYPE_SOCKET_SERVER, "")
              : nullptr;
      if (!rp) {
        close(fd);
        continue;
      }
      rp->transport->fd = fd;
      s.clients.push_back(rp);
    }
  }

  // Closed clients go once their last replies are out (or cannot be).
  now = now_seconds();
  std::vector<vl_api_registration_t *> keep;
  keep.reserve(s.clients.size());
  for (vl_api_registration_t *rp : s.clients) {
    vl_api_transport_t *t = rp->transport;
    if (t->closing && (!t->tx_pending() || now - t->closing_since > DRAIN_SECONDS))
      close_client(rp);
    else
      keep.push_back(rp);
  }
  s.clients.swap(keep);
  s.in_hook = false;
}

}  // namespace

void vl_api_socket_queue(vl_api_registration_t *rp, const u8 *msg, u32 len) {
  vl_api_transport_t *t = rp->transport;
  if (t->fd < 0) return;
  if (t->tx_pending() + VL_API_FRAME_HEADER_BYTES + len > VL_API_MAX_PENDING_TX_BYTES) {
    vl_api_counters_mut().clients_overflowed++;
    t->tx.clear();
    t->tx_off = 0;
    vl_api_registration_close(rp, false);
    return;
  }
  char hdr[VL_API_FRAME_HEADER_BYTES] = {};
  u32 be = clib_host_to_net_u32(len);
  memcpy(hdr + 8, &be, 4);
  t->tx.append(hdr, sizeof hdr);
  t->tx.append((const char *)msg, len);
  // Small replies usually go out at once; the rest waits for POLLOUT.
  if (t->tx_pending() >= (64u << 10)) flush(rp);
}

clib_error_t *vl_sock_api_init(const std::string &path, int gid) {
  sock_server_t &s = srv();
  if (s.listener.fd >= 0) return clib_error_return(0, "the API socket is already open");
  if (clib_error_t *e = unix_listener_open(&s.listener, path, gid)) return e;
  if (!s.hook_added) {
    vlib_main_loop_add_hook(server_hook, nullptr);
    s.hook_added = true;
  }
  return nullptr;
}

void vl_sock_api_close(void) {
  sock_server_t &s = srv();
  for (vl_api_registration_t *rp : s.clients) {
    flush(rp);
    close_client(rp);
  }
  s.clients.clear();
  unix_listener_close(&s.listener);
}

const std::string &vl_sock_api_path(void) {
  return srv().listener.path;
}
