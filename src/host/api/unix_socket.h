// Listening Unix stream sockets for the daemon's servers (API and CLI):
// created owner-only, or shared with one group.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/infra/error.h"

struct unix_listener_t {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Listens on path, non-blocking. gid < 0: mode 0600; otherwise 0660 owned by
// that group. Missing parent directories are created 0700 (0750 with the
// group). A socket file nobody listens on is replaced; a live socket or any
// other file at the path is an error.
clib_error_t *unix_listener_open(unix_listener_t *l, const std::string &path, int gid);
// Closes and removes the socket file, if it is still the one we created.
void unix_listener_close(unix_listener_t *l);
// A new connection (non-blocking, close-on-exec), or -1 when none is waiting.
int unix_listener_accept(unix_listener_t *l);
// Blocking connect for clients; -1 with errno set on failure.
int unix_socket_connect(const std::string &path);
