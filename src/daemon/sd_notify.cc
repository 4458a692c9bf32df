/*
 * Sends one state string as a datagram on a socket opened and closed within the call, so calls
 * share no state; failures come back as negative errno values.
 */
#include "daemon/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int daemon_sd_notify(const std::string &state) {
  const char *path = getenv("NOTIFY_SOCKET");
  if (!path || !*path) return 0;
  size_t len = strlen(path);
  // '@' names an abstract socket: a leading NUL byte instead.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof(sockaddr_un::sun_path))
    return -EINVAL;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path, len);
  if (path[0] == '@') sa.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // The length leaves out the trailing NUL, which would become part of an abstract name.
  socklen_t sa_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, (sockaddr *)&sa, sa_len);
  int err = n < 0 ? errno : 0;
  close(fd);
  return -err;
}
