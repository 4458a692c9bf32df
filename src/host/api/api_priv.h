// Private to the API layer: per-client transport state shared by the
// dispatcher (api.cc) and the socket server (socket.cc).
#pragma once

#include <string>
#include <vector>

#include "host/api/api.h"

struct vl_api_transport_t {
  // Received bytes not yet handled, from rx_off on.
  std::string rx;
  size_t rx_off = 0;
  // Refused or deleted: lookups fail, nothing more is read or queued; a
  // socket drains what is already queued and is then closed.
  bool closing = false;
  bool refused = false;
  f64 closing_since = 0;
  // In-process clients: the messages sent to them.
  std::vector<std::string> out;
  // Socket clients.
  int fd = -1;
  std::string tx;
  size_t tx_off = 0;
  bool eof = false;

  size_t rx_pending() const { return rx.size() - rx_off; }
  size_t tx_pending() const { return tx.size() - tx_off; }
};

// Unsent output above which a client is dropped.
constexpr size_t VL_API_MAX_PENDING_TX_BYTES = 64u << 20;

vl_api_registration_t *vl_api_registration_alloc(vl_registration_type_t type, const char *name);
// Frees the registration (its handle turns stale). Not from inside a handler.
void vl_api_registration_free(vl_api_registration_t *rp);
// Marks the client closing (refused when `refused`); its handle stops resolving.
void vl_api_registration_close(vl_api_registration_t *rp, bool refused);
// Handles up to max_msgs complete frames of rp's pending input. Returns false
// once the stream has been refused.
bool vl_api_process_frames(vl_api_registration_t *rp, u32 max_msgs);
// Appends one framed message to a socket client's output and tries to send
// it (socket.cc).
void vl_api_socket_queue(vl_api_registration_t *rp, const u8 *msg, u32 len);
// Core message registration (memclnt.cc), run before any other table.
void vl_api_memclnt_register(void);
void vl_api_set_no_client_index(u16 id);
vl_api_counters_t &vl_api_counters_mut(void);
