// The API socket: the binary API's framing and registrations on the shared
// management connection handler.
#include "host/api/socket.h"

#include <cstring>

#include "host/api/api_priv.h"

namespace {

// Carries binary API messages over the shared connection server, one registration per connection.
// Input passes from the server through frame_length() and request() to the dispatcher; replies
// come back through vl_api_socket_queue(), which adds the header. The registration and the
// connection point at each other from opened() until closed(), which clears both links.
struct api_protocol_t final : mgmt_protocol_t {
  mgmt_server_t server;

  size_t frame_length(const char *p, size_t n) override {
    if (n < VL_API_FRAME_HEADER_BYTES) return 0;
    u32 be;
    memcpy(&be, p + 8, 4);
    u32 len = clib_net_to_host_u32(be);
    // An oversized length is refused from the header alone, before its body arrives. A length of
    // 20 otherwise makes a frame of the header plus 20 bytes.
    if (len > VL_API_MAX_MSG_BYTES) return MGMT_FRAME_BAD;
    size_t total = VL_API_FRAME_HEADER_BYTES + (size_t)len;
    return n >= total ? total : 0;
  }

  size_t max_frame_bytes() const override {
    return VL_API_FRAME_HEADER_BYTES + VL_API_MAX_MSG_BYTES;
  }

  bool needs_barrier(const char *p, size_t n) override {
    return vl_api_frame_needs_barrier((const u8 *)p + VL_API_FRAME_HEADER_BYTES,
                                      n - VL_API_FRAME_HEADER_BYTES);
  }

  void opened(mgmt_conn_t *c) override {
    vl_api_registration_t *rp = vl_api_registration_alloc(REGISTRATION_TYPE_SOCKET_SERVER, "");
    if (!rp) {
      // The connection then has no registration, which is why the other callbacks test c->user for
      // null.
      server.end(c);
      return;
    }
    rp->transport->conn = c;
    c->user = rp;
  }

  void request(mgmt_conn_t *c, const char *p, size_t n) override {
    auto *rp = (vl_api_registration_t *)c->user;
    if (!rp || rp->transport->closing) return;
    if (!vl_api_dispatch_frame(rp, (const u8 *)p + VL_API_FRAME_HEADER_BYTES,
                               (u32)(n - VL_API_FRAME_HEADER_BYTES)))
      vl_api_registration_close(rp, true);
    // Refused, or the client said goodbye: what is queued still goes out.
    if (rp->transport->closing) server.end(c);
  }

  // Only an oversized length leads here: once more than max_frame_bytes() are buffered,
  // frame_length() finds either a complete frame or a bad length. The server itself calls end()
  // afterwards.
  void malformed(mgmt_conn_t *c) override {
    vl_api_counters_mut().refused_oversized++;
    if (auto *rp = (vl_api_registration_t *)c->user) vl_api_registration_close(rp, true);
  }

  void closed(mgmt_conn_t *c) override {
    auto *rp = (vl_api_registration_t *)c->user;
    if (!rp) return;
    if (c->rx_pending() && !rp->transport->refused) vl_api_counters_mut().partial_at_close++;
    // With conn cleared first, anything queued to rp while it is being freed is ignored.
    rp->transport->conn = nullptr;
    vl_api_registration_free(rp);
    c->user = nullptr;
  }
};

api_protocol_t &proto() {
  // The object is never deleted, so the server pointer held by the main-loop hook stays valid
  // through process exit.
  static api_protocol_t *p = new api_protocol_t;
  return *p;
}

}  // namespace

mgmt_limits_t vl_sock_api_default_limits(void) {
  mgmt_limits_t l;
  l.max_clients = 1024;
  l.max_backlog = VL_API_MAX_PENDING_TX_BYTES;
  return l;
}

void vl_api_socket_queue(vl_api_registration_t *rp, const u8 *msg, u32 len) {
  mgmt_conn_t *c = rp->transport->conn;
  if (!c || c->dead) return;
  char hdr[VL_API_FRAME_HEADER_BYTES] = {};
  u32 be = clib_host_to_net_u32(len);
  memcpy(hdr + 8, &be, 4);
  mgmt_server_t &s = proto().server;
  // If the header alone crosses the limit, the second send() returns at once because c is dead.
  // The dead test at the top makes an overflow count once per connection.
  s.send(c, hdr, sizeof hdr);
  s.send(c, msg, len);
  if (c->dead) {
    // Over its backlog: the client is dropped.
    vl_api_counters_mut().clients_overflowed++;
    vl_api_registration_close(rp, false);
  }
}

size_t vl_api_socket_backlog(const vl_api_registration_t *rp) {
  const mgmt_conn_t *c = rp->transport->conn;
  return c ? c->tx_pending() : 0;
}

clib_error_t *vl_sock_api_init(const std::string &path, int gid, const mgmt_limits_t &limits) {
  api_protocol_t &p = proto();
  if (p.server.is_open()) return clib_error_return(0, "the API socket is already open");
  return p.server.open(path, gid, &p, limits);
}

void vl_sock_api_close(void) {
  proto().server.close();
}

const std::string &vl_sock_api_path(void) {
  return proto().server.path();
}

const mgmt_server_t *vl_sock_api_server(void) {
  return proto().server.is_open() ? &proto().server : nullptr;
}
