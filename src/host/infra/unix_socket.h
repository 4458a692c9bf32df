// Unix stream sockets: listening ones for the daemon's servers (API and
// CLI), created owner-only or shared with one group, and the connect every
// client uses (v2uzurctl, the API client, tests).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Fills sa for path; false when the path is empty, does not fit or holds a
// NUL byte (which would end the name early: another path than the one asked
// for).
inline bool unix_socket_address(const std::string &path, sockaddr_un *sa) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa->sun_path || path.find('\0') != std::string::npos)
    return false;
  memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

// Blocking connect for clients (close-on-exec); -1 with errno set on failure.
// Inline so the client library, which tools link without the host, has it.
inline int unix_socket_connect(const std::string &path) {
  sockaddr_un sa;
  if (!unix_socket_address(path, &sa)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
