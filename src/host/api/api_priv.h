// Private to the API layer: per-client transport state shared by the
// dispatcher (api.cc) and the socket server (socket.cc).
#pragma once

#include <string>
#include <vector>

#include "host/api/api.h"

struct mgmt_conn_t;

struct vl_api_transport_t {
  // Received bytes not yet handled, from rx_off on.
  std::string rx;
  size_t rx_off = 0;
  // Refused or deleted: lookups fail, nothing more is read or queued; a
  // socket drains what is already queued and is then closed.
  bool closing = false;
  bool refused = false;
  f64 closing_since = 0;
  // In-process clients: the messages sent to them, and their bytes not
  // yet taken.
  std::vector<std::string> out;
  size_t tx_off = 0;
  // Socket clients: the connection (its input and output live there).
  mgmt_conn_t *conn = nullptr;

  size_t rx_pending() const { return rx.size() - rx_off; }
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
// Handles one message of a socket client (the frame's payload). False when
// the message is refused (the client is then to be closed).
bool vl_api_dispatch_frame(vl_api_registration_t *rp, const u8 *msg, u32 len);
// Whether the message's handler runs under the worker barrier.
bool vl_api_frame_needs_barrier(const u8 *msg, size_t len);
// Appends one framed message to a socket client's output and tries to send
// it (socket.cc); the client's unsent bytes.
void vl_api_socket_queue(vl_api_registration_t *rp, const u8 *msg, u32 len);
size_t vl_api_socket_backlog(const vl_api_registration_t *rp);
// Core message registration (memclnt.cc), run before any other table.
void vl_api_memclnt_register(void);
void vl_api_set_no_client_index(u16 id);
vl_api_counters_t &vl_api_counters_mut(void);
