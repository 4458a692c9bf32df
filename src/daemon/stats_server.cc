// The Prometheus endpoint: a handful of short HTTP/1.0-style exchanges
// (one request, one reply, then close) polled from a main-loop hook.
#include "daemon/stats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/infra/format.h"
#include "host/infra/unix_socket.h"
#include "host/vlib/host.h"
#include "host/vlib/stats.h"

namespace {

// Checked after each chunk that is read, so a connection's buffer can pass it by at most one chunk
// of 2048 bytes before reading stops and a 431 is sent.
constexpr size_t MAX_REQUEST_BYTES = 8192;
// Sockets are looked at no more often than this while nothing is pending.
constexpr f64 POLL_INTERVAL = 1e-3;

// Monotonic time, so setting the system clock neither expires connections nor keeps them alive.
f64 now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// One exchange. rx grows until the request is complete, then tx is filled once and replied is set.
// An fd of -1 marks a closed entry that server_hook removes at the end of its round.
struct conn_t {
  int fd;
  f64 opened;
  std::string rx, tx;
  // How much of tx has been sent, so a partial send goes on from there in a later round.
  size_t tx_off = 0;
  bool replied = false;
};

struct server_t {
  stats_server_config_t cfg;
  int tcp_fd = -1;
  // The TCP port really bound, in host byte order; 0 without a TCP listener.
  u16 port = 0;
  unix_listener_t unix_listener;
  std::vector<conn_t> conns;
  f64 last_poll = 0;
  // Stays true after a stop, because the hook remains registered. A later start must not add it a
  // second time.
  bool hook_added = false;
  bool running = false;
};

// Allocated once and never destroyed, so no destructor runs on it at exit.
server_t &srv() {
  static server_t *s = new server_t;
  return *s;
}

bool parse_address(const std::string &text, sockaddr_storage *ss, socklen_t *len,
                   std::string *why) {
  // The last colon separates the port, as an IPv6 address has colons of its own: `[::1]:9487'
  // gives `[::1]' and `9487'.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) {
    *why = "expected ADDR:PORT, got `" + text + "'";
    return false;
  }
  std::string host = text.substr(0, colon), port_text = text.substr(colon + 1);
  char *end = nullptr;
  errno = 0;
  unsigned long port = strtoul(port_text.c_str(), &end, 10);
  // strtoul alone would take a sign or leading blanks, so `-1' is caught only by the digits check.
  // Port 0 is allowed and lets the kernel choose one.
  if (errno || *end || port > 65535 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    *why = "port `" + port_text + "' is not a number 0..65535";
    return false;
  }
  memset(ss, 0, sizeof *ss);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto *a = (sockaddr_in6 *)ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((u16)port);
    // The brackets are cut off first, since inet_pton takes the bare address. It reads numeric
    // addresses only and does no name lookup.
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) {
      *why = "`" + host + "' is not an IPv6 address";
      return false;
    }
    *len = sizeof *a;
    return true;
  }
  auto *a = (sockaddr_in *)ss;
  a->sin_family = AF_INET;
  a->sin_port = htons((u16)port);
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
    *why = "`" + host + "' is not an IPv4 address (IPv6 goes in brackets)";
    return false;
  }
  *len = sizeof *a;
  return true;
}

std::string http_reply(int code, const char *reason, const char *type, const std::string &body) {
  std::string s = format(std::string(),
                         "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                         "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                         code, reason, type, (unsigned long)body.size());
  s += body;
  return s;
}

std::string error_reply(int code, const char *reason, const std::string &why) {
  return http_reply(code, reason, "text/plain; charset=utf-8", why + "\n");
}

// A query value of digits only.
bool query_number(const std::string &v, u64 max, u64 *out) {
  // At most 19 digits, so the conversion cannot overflow: 9999999999999999999 is still below 2 to
  // the 64th.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  u64 n = strtoull(v.c_str(), nullptr, 10);
  if (n > max) return false;
  *out = n;
  return true;
}

// Only marks the entry as closed. Erasing it here would shift the vector while server_hook is
// walking it.
void close_conn(conn_t &c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Takes all waiting connections until accept fails, which is also how an empty queue ends the
// loop. Adding to conns may move its elements, so no conn_t reference may be held across this
// call.
void accept_from(server_t &s, int fd, bool is_unix, f64 now) {
  for (;;) {
    int c = is_unix ? unix_listener_accept(&s.unix_listener)
                    : accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (s.conns.size() >= s.cfg.max_connections) {
      // Full: the newcomer is told so rather than left waiting.
      std::string r = error_reply(503, "Service Unavailable", "too many connections");
      if (send(c, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      }
      close(c);
      continue;
    }
    s.conns.push_back(conn_t{c, now, {}, {}, 0, false});
  }
}

// Moves one connection on as far as it goes without blocking: read, build the reply, send. When
// the socket would block, the state stays in c and the next round resumes.
void serve(server_t &s, conn_t &c, f64 now) {
  if (!c.replied) {
    char buf[2048];
    for (;;) {
      // MSG_DONTWAIT on each call, because a blocking read here would stall the main loop.
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.rx.append(buf, (size_t)n);
        if (c.rx.size() > MAX_REQUEST_BYTES) break;
        continue;
      }
      if (n == 0) {
        // The peer sent all it will: answer what is there, if anything.
        if (c.rx.empty()) {
          close_conn(c);
          return;
        }
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        close_conn(c);
        return;
      }
      break;
    }
    // A blank line ends the request, with either CRLF or bare LF line ends.
    bool complete = c.rx.find("\r\n\r\n") != std::string::npos ||
                    c.rx.find("\n\n") != std::string::npos;
    // Tested before completeness, so a request over the limit gets a 431 even if its end has
    // arrived.
    if (c.rx.size() > MAX_REQUEST_BYTES) {
      c.tx = error_reply(431, "Request Header Fields Too Large", "request too large");
      c.replied = true;
    } else if (complete) {
      c.tx = stats_server_reply(c.rx, s.cfg.page_size);
      c.replied = true;
    }
  }
  if (c.replied) {
    while (c.tx_off < c.tx.size()) {
      ssize_t n = send(c.fd, c.tx.data() + c.tx_off, c.tx.size() - c.tx_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.tx_off += (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The send buffer is full. As replied is set, the next round polls this socket for POLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_conn(c);
      return;
    }
    if (c.tx_off >= c.tx.size()) {
      shutdown(c.fd, SHUT_WR);
      close_conn(c);
      return;
    }
  }
  // Counted from accept and not from the last byte, so a peer that sends or reads slowly cannot
  // stretch its time.
  if (now - c.opened > s.cfg.request_timeout) close_conn(c);
}

void server_hook(vlib_main_t *, void *) {
  server_t &s = srv();
  if (!s.running) return;
  f64 now = now_seconds();
  if (now - s.last_poll < POLL_INTERVAL) return;
  s.last_poll = now;

  std::vector<pollfd> fds;
  if (s.tcp_fd >= 0) fds.push_back({s.tcp_fd, POLLIN, 0});
  if (s.unix_listener.fd >= 0) fds.push_back({s.unix_listener.fd, POLLIN, 0});
  // The listeners come first in fds, so connection i is at first_conn + i.
  size_t first_conn = fds.size();
  for (const conn_t &c : s.conns)
    fds.push_back({c.fd, (short)(c.replied ? POLLOUT : POLLIN), 0});
  // A zero timeout, so the main loop is never held up. On an error the round is skipped and the
  // next one tries again.
  if (poll(fds.data(), fds.size(), 0) < 0) return;

  // k advances only for listeners that are open, in the order they were pushed above. Both places
  // must keep the same order.
  size_t k = 0;
  if (s.tcp_fd >= 0 && (fds[k++].revents & POLLIN)) accept_from(s, s.tcp_fd, false, now);
  if (s.unix_listener.fd >= 0 && (fds[k++].revents & POLLIN))
    accept_from(s, s.unix_listener.fd, true, now);
  // Connections accepted just now have no entry in fds and wait for the next round. With two
  // listeners and three old connections, fds has 5 entries and i stops at 3 even if conns has
  // grown to 4.
  for (size_t i = 0; i + first_conn < fds.size() && i < s.conns.size(); i++) {
    conn_t &c = s.conns[i];
    // An expired connection is served even without an event, since serve is what closes it.
    if (fds[first_conn + i].revents || now - c.opened > s.cfg.request_timeout) serve(s, c, now);
  }
  std::erase_if(s.conns, [](const conn_t &c) { return c.fd < 0; });
}

}  // namespace

// Builds the whole reply from the request text alone and touches no socket. Only the request line
// is looked at; headers are ignored.
std::string stats_server_reply(const std::string &request, u32 page_size) {
  size_t eol = request.find('\n');
  std::string line = request.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      line.compare(sp2 + 1, 5, "HTTP/") != 0)
    return error_reply(400, "Bad Request", "expected `GET /metrics HTTP/1.1'");
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool head = method == "HEAD";
  if (method != "GET" && !head) {
    std::string r = error_reply(405, "Method Not Allowed", "read-only: GET only");
    // Puts the Allow header right after the status line.
    return r.insert(r.find("\r\n") + 2, "Allow: GET, HEAD\r\n");
  }
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  if (path != "/metrics") return error_reply(404, "Not Found", "try /metrics");

  std::vector<std::string> sections;
  vlib_stats_request_t req;
  req.count = page_size;
  bool json = false;
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  for (size_t at = 0; at <= query.size() && !query.empty();) {
    size_t amp = query.find('&', at);
    std::string kv = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // One past the end stops the loop after the last pair. For `start=5&count=2', 15 characters
    // long, at goes 0, 8, 16.
    at = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    u64 n;
    if (k == "section") {
      // Using <= lets an empty value or a trailing comma produce an empty name, so `section=' and
      // `section=a,' are refused rather than ignored.
      for (size_t b = 0; b <= v.size();) {
        size_t comma = v.find(',', b);
        std::string name = v.substr(b, comma == std::string::npos ? std::string::npos : comma - b);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") !=
                                std::string::npos)
          return error_reply(400, "Bad Request", "section: expected names of a-z, 0-9, _ and -");
        sections.push_back(name);
        if (comma == std::string::npos) break;
        b = comma + 1;
      }
    } else if (k == "start" && query_number(v, ~0u, &n)) {
      req.start = n;
    } else if (k == "count" && query_number(v, VLIB_STATS_MAX_PAGE, &n) && n > 0) {
      req.count = (u32)n;
    } else if (k == "format" && (v == "json" || v == "prometheus")) {
      json = v == "json";
    } else {
      // A known name with a bad value ends up here too, such as count=0 or format=xml.
      return error_reply(400, "Bad Request",
                         "unknown or malformed query parameter `" + k + "' (section, start, "
                         "count 1..100000, format json|prometheus)");
    }
  }
  std::vector<vlib_stats_table_t> tables;
  std::string why;
  if (!vlib_stats_collect(sections, req, &tables, &why))
    return error_reply(400, "Bad Request", why);
  std::string body = json ? vlib_stats_format_json(std::string(), tables)
                          : vlib_stats_format_prometheus(std::string(), tables);
  std::string r = http_reply(200, "OK",
                             json ? "application/json" : "text/plain; version=0.0.4; charset=utf-8",
                             body);
  // HEAD keeps the Content-Length of the body that GET would have returned, because the headers
  // are made before the body is cut off.
  if (head) r.resize(r.find("\r\n\r\n") + 4);
  return r;
}

bool stats_server_parse_listen(const std::string &text, std::string *why) {
  sockaddr_storage ss;
  socklen_t len;
  return parse_address(text, &ss, &len, why);
}

clib_error_t *stats_server_start(const stats_server_config_t &cfg) {
  server_t &s = srv();
  s.cfg = cfg;
  // With a limit of zero, accept_from would turn everyone away.
  if (s.cfg.max_connections == 0) s.cfg.max_connections = 1;
  if (!cfg.listen.empty()) {
    sockaddr_storage ss;
    socklen_t len;
    std::string why;
    if (!parse_address(cfg.listen, &ss, &len, &why))
      return clib_error_return(0, "prometheus-listen: %s", why.c_str());
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return clib_error_return(0, "prometheus-listen: socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (sockaddr *)&ss, len) < 0 || listen(fd, 16) < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      close(fd);
      return clib_error_return(0, "prometheus-listen %s: %s", cfg.listen.c_str(), strerror(err));
    }
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    // Asks for the real port, which matters when the configured one is 0.
    getsockname(fd, (sockaddr *)&bound, &blen);
    s.port = ntohs(bound.ss_family == AF_INET6 ? ((sockaddr_in6 *)&bound)->sin6_port
                                               : ((sockaddr_in *)&bound)->sin_port);
    s.tcp_fd = fd;
  }
  if (!cfg.socket.empty()) {
    if (clib_error_t *e = unix_listener_open(&s.unix_listener, cfg.socket, cfg.gid)) {
      // Also closes the TCP listener opened above, so a failed start leaves nothing open.
      stats_server_stop();
      clib_error_t *r = clib_error_return(0, "socket %s: %s", cfg.socket.c_str(), e->what.c_str());
      clib_error_free(e);
      return r;
    }
  }
  // With neither address configured this stays false, and the start succeeds without adding a
  // hook.
  s.running = s.tcp_fd >= 0 || s.unix_listener.fd >= 0;
  if (s.running && !s.hook_added) {
    vlib_main_loop_add_hook(server_hook, nullptr);
    s.hook_added = true;
  }
  return nullptr;
}

// May be called when nothing is running. Replies still being sent are cut off, and the fields are
// reset so that a new start is possible.
void stats_server_stop(void) {
  server_t &s = srv();
  s.running = false;
  for (conn_t &c : s.conns) close_conn(c);
  s.conns.clear();
  if (s.tcp_fd >= 0) close(s.tcp_fd);
  s.tcp_fd = -1;
  s.port = 0;
  if (s.unix_listener.fd >= 0) unix_listener_close(&s.unix_listener);
}

u16 stats_server_port(void) {
  return srv().port;
}
