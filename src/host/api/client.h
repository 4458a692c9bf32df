// A blocking C++ client of the binary API socket: connect and register,
// look message ids up by name, send requests and read replies, dumps that end
// with a control ping. Needs nothing of the host but the core message
// layouts, so tools link it without the runtime.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/infra/types.h"

class vl_api_client_t {
 public:
  vl_api_client_t() = default;
  ~vl_api_client_t();
  vl_api_client_t(const vl_api_client_t &) = delete;
  vl_api_client_t &operator=(const vl_api_client_t &) = delete;

  // Connects and sends sockclnt_create; on success the message table and the
  // client index are known.
  bool connect(const std::string &socket_path, const std::string &client_name);
  // Connects without registering (tests of the framing).
  bool connect_raw(const std::string &socket_path);
  // sockclnt_delete, then closes.
  void disconnect();
  bool connected() const { return fd_ >= 0; }

  u32 client_index() const { return client_index_; }
  // name_crc -> id, from sockclnt_create_reply.
  const std::map<std::string, u16> &message_table() const { return table_; }
  // ~0 (0xffff) when unknown.
  u16 msg_id(const std::string &name_and_crc) const;
  // By name without the CRC ("v2uzur_tunnel_dump"); also accepts a name_crc.
  u16 msg_id_by_name(const std::string &name) const;
  // The name_crc of an id ("" when unknown).
  std::string msg_name(u16 id) const;

  u32 next_context() { return ++context_; }

  // Sends one message (network order, id set) in a frame.
  bool send(const std::string &msg);
  // Sends arbitrary bytes (tests).
  bool send_bytes(const void *data, size_t n);
  // Next message; false on timeout, error or when the server closed.
  bool recv(std::string *msg, int timeout_ms = 10000);

  // Sets the request's client_index and context (a request starts with id,
  // client_index, context), sends it and a control_ping, and returns every
  // message received before the ping's reply.
  bool dump(std::string request, std::vector<std::string> *replies, int timeout_ms = 10000);
  // One request, one reply (the first message that answers its context).
  bool request(std::string request, std::string *reply, int timeout_ms = 10000);

  const std::string &error() const { return error_; }

 private:
  bool fail(const std::string &why);
  int fd_ = -1;
  u32 client_index_ = ~0u;
  u32 context_ = 0;
  std::map<std::string, u16> table_;
  std::string rx_;
  std::string error_;
};

// Reads and writes of message fields in network order.
u16 vl_api_get_u16(const std::string &m, size_t off);
u32 vl_api_get_u32(const std::string &m, size_t off);
void vl_api_put_u16(std::string *m, size_t off, u16 v);
void vl_api_put_u32(std::string *m, size_t off, u32 v);
