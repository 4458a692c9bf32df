// The binary API client.
#include "host/api/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/api/memclnt.h"
#include "host/infra/unix_socket.h"

namespace {

// Both directions use this header. The length of the message stands at offset 8, in network order,
// and this client sends the other bytes as zeros.
constexpr size_t FRAME_HEADER = 16;
// Replies (the message table, JSON texts) may be larger than requests.
constexpr u32 MAX_REPLY_BYTES = 64u << 20;

// A fixed-size name that fills its field has no terminator, so the search stops at n.
std::string bounded(const char *s, size_t n) {
  return std::string(s, strnlen(s, n));
}

}  // namespace

// Reads network order: bytes 01 02 give 258. Beyond the end it returns 0, so a message too short
// for an id reads as id 0 and matches no reply that is waited for.
u16 vl_api_get_u16(const std::string &m, size_t off) {
  if (off + 2 > m.size()) return 0;
  return (u16)((u8)m[off] << 8 | (u8)m[off + 1]);
}

u32 vl_api_get_u32(const std::string &m, size_t off) {
  if (off + 4 > m.size()) return 0;
  // The casts to u8 come first, because a char of 0xff may be negative and would spread its sign
  // over the higher bytes.
  return (u32)(u8)m[off] << 24 | (u32)(u8)m[off + 1] << 16 | (u32)(u8)m[off + 2] << 8 |
         (u32)(u8)m[off + 3];
}

// Grows the message when the field lies past its end. The new bytes are zero.
void vl_api_put_u16(std::string *m, size_t off, u16 v) {
  if (off + 2 > m->size()) m->resize(off + 2);
  (*m)[off] = (char)(v >> 8);
  (*m)[off + 1] = (char)v;
}

void vl_api_put_u32(std::string *m, size_t off, u32 v) {
  if (off + 4 > m->size()) m->resize(off + 4);
  // The shifts run 24, 16, 8, 0, so the highest byte goes first.
  for (int i = 0; i < 4; i++) (*m)[off + i] = (char)(v >> (24 - 8 * i));
}

vl_api_client_t::~vl_api_client_t() {
  // Closes without a goodbye. A client that wants to sign off calls disconnect() first.
  if (fd_ >= 0) close(fd_);
}

bool vl_api_client_t::fail(const std::string &why) {
  error_ = why;
  return false;
}

bool vl_api_client_t::connect_raw(const std::string &socket_path) {
  if (fd_ >= 0) close(fd_);
  // Bytes left from an earlier connection would be taken for the header of the first new frame.
  rx_.clear();
  fd_ = unix_socket_connect(socket_path);
  if (fd_ < 0) return fail(socket_path + ": " + strerror(errno));
  return true;
}

// Opens the socket, introduces the client and takes the handle and the message table from the
// reply. The searches for ids below work on that table and do not ask the server.
bool vl_api_client_t::connect(const std::string &socket_path, const std::string &client_name) {
  if (!connect_raw(socket_path)) return false;
  vl_api_sockclnt_create_t mp{};
  mp._vl_msg_id = clib_host_to_net_u16(VL_API_SOCKCLNT_CREATE);
  u32 ctx = next_context();
  mp.context = clib_host_to_net_u32(ctx);
  // Copies at most one byte less than the field, so the zero at its end remains as the terminator.
  memcpy(mp.name, client_name.data(), std::min(client_name.size(), sizeof mp.name - 1));
  if (!send(std::string((const char *)&mp, sizeof mp))) return false;
  std::string r;
  if (!recv(&r)) return false;
  if (r.size() < sizeof(vl_api_sockclnt_create_reply_t) ||
      vl_api_get_u16(r, 0) != VL_API_SOCKCLNT_CREATE_REPLY)
    return fail("unexpected answer to sockclnt_create");
  const auto *rp = (const vl_api_sockclnt_create_reply_t *)r.data();
  if ((i32)clib_net_to_host_u32((u32)rp->response) != 0) return fail("sockclnt_create refused");
  client_index_ = clib_net_to_host_u32(rp->index);
  u16 count = clib_net_to_host_u16(rp->count);
  // The count comes from the other side and must fit the bytes received before the entries are
  // walked.
  if (r.size() < sizeof *rp + (size_t)count * sizeof(vl_api_message_table_entry_t))
    return fail("truncated message table");
  table_.clear();
  for (u16 i = 0; i < count; i++) {
    const vl_api_message_table_entry_t *e = &rp->message_table[i];
    table_[bounded(e->name, sizeof e->name)] = clib_net_to_host_u16(e->index);
  }
  return true;
}

void vl_api_client_t::disconnect() {
  if (fd_ < 0) return;
  // ~0u means that no handshake has given this client a handle, as after connect_raw() alone.
  // There is nothing to delete then.
  if (client_index_ != ~0u) {
    vl_api_sockclnt_delete_t mp{};
    mp._vl_msg_id = clib_host_to_net_u16(VL_API_SOCKCLNT_DELETE);
    mp.client_index = client_index_;
    mp.context = clib_host_to_net_u32(next_context());
    mp.index = clib_host_to_net_u32(client_index_);
    std::string r;
    // Waits up to two seconds for the answer. The result is ignored, as the socket is closed
    // either way.
    if (send(std::string((const char *)&mp, sizeof mp))) recv(&r, 2000);
  }
  close(fd_);
  fd_ = -1;
  client_index_ = ~0u;
}

u16 vl_api_client_t::msg_id(const std::string &name_and_crc) const {
  auto it = table_.find(name_and_crc);
  return it == table_.end() ? 0xffff : it->second;
}

// Tries the full name first. The length test keeps longer names out: "t_req" matches
// t_req_11111111, 5 + 9 = 14 characters, but not t_req_mp_22222222 with 17.
u16 vl_api_client_t::msg_id_by_name(const std::string &name) const {
  u16 id = msg_id(name);
  if (id != 0xffff) return id;
  // name_crc is NAME + "_" + 8 hexadecimal digits.
  for (const auto &[nc, i] : table_)
    if (nc.size() == name.size() + 9 && nc.compare(0, name.size(), name) == 0 &&
        nc[name.size()] == '_')
      return i;
  return 0xffff;
}

std::string vl_api_client_t::msg_name(u16 id) const {
  for (const auto &[nc, i] : table_)
    if (i == id) return nc;
  return "";
}

bool vl_api_client_t::send_bytes(const void *data, size_t n) {
  if (fd_ < 0) return fail("not connected");
  const char *p = (const char *)data;
  while (n) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(std::string("send: ") + strerror(errno));
    p += w;
    n -= (size_t)w;
  }
  return true;
}

bool vl_api_client_t::send(const std::string &msg) {
  std::string f(FRAME_HEADER, '\0');
  vl_api_put_u32(&f, 8, (u32)msg.size());
  f += msg;
  return send_bytes(f.data(), f.size());
}

// Looks into the buffer before the socket, so a reply that came along with an earlier one is
// returned at once, even with a timeout of 0. Bytes behind the reply stay in rx_ for the next
// call.
bool vl_api_client_t::recv(std::string *msg, int timeout_ms) {
  if (fd_ < 0) return fail("not connected");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (rx_.size() >= FRAME_HEADER) {
      u32 len = vl_api_get_u32(rx_, 8);
      if (len > MAX_REPLY_BYTES) return fail("oversized reply");
      if (rx_.size() >= FRAME_HEADER + len) {
        msg->assign(rx_, FRAME_HEADER, len);
        rx_.erase(0, FRAME_HEADER + len);
        return true;
      }
    }
    // Measured against a fixed deadline, so interrupted calls and replies that trickle in do not
    // extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return fail("timed out waiting for a reply");
    pollfd p{fd_, POLLIN, 0};
    int rv = poll(&p, 1, (int)left);
    if (rv < 0 && errno == EINTR) continue;
    if (rv < 0) return fail(std::string("poll: ") + strerror(errno));
    if (rv == 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("recv: ") + strerror(errno));
    if (n == 0) return fail("the server closed the connection");
    rx_.append(buf, (size_t)n);
  }
}

// Relies on the server answering in order: the ping goes out behind the request, so its reply
// comes after the last details. Replies are appended, and those received before a failure stay in
// the vector. The timeout counts for each message, not for the whole dump.
bool vl_api_client_t::dump(std::string request, std::vector<std::string> *replies, int timeout_ms) {
  // 2 + 4 + 4 bytes. Below that, the two writes into the header would reach past the request.
  if (request.size() < 10) return fail("a request has at least id, client_index and context");
  u32 ctx = next_context();
  memcpy(&request[2], &client_index_, 4);  // opaque, as given
  vl_api_put_u32(&request, 6, ctx);
  // The ping has a context of its own, so a request that is itself a ping
  // still gets its reply listed.
  u32 ping_ctx = next_context();
  vl_api_control_ping_t ping{};
  ping._vl_msg_id = clib_host_to_net_u16(VL_API_CONTROL_PING);
  ping.client_index = client_index_;
  ping.context = clib_host_to_net_u32(ping_ctx);
  if (!send(request) || !send(std::string((const char *)&ping, sizeof ping))) return false;
  for (;;) {
    std::string m;
    if (!recv(&m, timeout_ms)) return false;
    if (vl_api_get_u16(m, 0) == VL_API_CONTROL_PING_REPLY && vl_api_get_u32(m, 2) == ping_ctx)
      return true;
    replies->push_back(std::move(m));
  }
}

// Returns the first message with the request's context at offset 2 and drops others, such as a
// late answer to a call that timed out. After a failure *reply may hold one of those.
bool vl_api_client_t::request(std::string request, std::string *reply, int timeout_ms) {
  if (request.size() < 10) return fail("a request has at least id, client_index and context");
  u32 ctx = next_context();
  memcpy(&request[2], &client_index_, 4);
  vl_api_put_u32(&request, 6, ctx);
  if (!send(request)) return false;
  for (;;) {
    if (!recv(reply, timeout_ms)) return false;
    if (vl_api_get_u32(*reply, 2) == ctx) return true;
  }
}
