// The binary API over a Unix stream socket, served from the main loop by the
// management connection handler (mgmt_server.h) and its rules.
//
// Each connection is one client registration. Frames are handled in order, a
// bounded number per loop iteration, those of messages that need the worker
// barrier under one barrier per iteration; replies are queued and written as
// the socket accepts them. A malformed frame (oversized, too short, unknown
// or unhandled id, shorter than its message says) is counted and ends that
// connection: replies to the frames before it are still delivered, and other
// clients are not affected.
#pragma once

#include <string>

#include "host/api/mgmt_server.h"
#include "host/infra/error.h"

#define VL_API_DEFAULT_SOCKET "/run/v2uzur/api.sock"

// The API's defaults: more clients than the CLI, each allowed a larger backlog.
mgmt_limits_t vl_sock_api_default_limits(void);

// Opens the socket (see unix_listener_open for permissions and gid) and
// registers the main-loop hook that serves it. Main thread, once the host runs.
clib_error_t *vl_sock_api_init(const std::string &path, int gid,
                               const mgmt_limits_t &limits = vl_sock_api_default_limits());
// Closes every client and removes the socket file.
void vl_sock_api_close(void);
const std::string &vl_sock_api_path(void);
// The socket's connection counters (null before it opens).
const mgmt_server_t *vl_sock_api_server(void);
