// The binary API over a Unix stream socket, served from the main loop.
//
// Each connection is one client registration. Frames are read without
// blocking and handled in order, a bounded number per loop iteration; replies
// are queued and written as the socket accepts them. A malformed frame
// (oversized, too short, unknown or unhandled id, shorter than its message
// says) is counted and ends that connection: replies to the frames before it
// are still delivered, and other clients are not affected.
#pragma once

#include <string>

#include "host/infra/error.h"

#define VL_API_DEFAULT_SOCKET "/run/v2uzur/api.sock"

// Opens the socket (see unix_listener_open for permissions and gid) and
// registers the main-loop hook that serves it. Main thread, once the host runs.
clib_error_t *vl_sock_api_init(const std::string &path, int gid);
// Closes every client and removes the socket file.
void vl_sock_api_close(void);
const std::string &vl_sock_api_path(void);
