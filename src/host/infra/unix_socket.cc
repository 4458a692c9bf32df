// Listening Unix stream sockets with safe permissions.
#include "host/infra/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// mkdir -p for the directories above path.
clib_error_t *make_parents(const std::string &path, mode_t mode, int gid) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  std::string dir = path.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return clib_error_return(0, "%s: not a directory", dir.c_str());
    return nullptr;
  }
  if (clib_error_t *e = make_parents(dir, mode, gid)) return e;
  if (mkdir(dir.c_str(), mode) < 0 && errno != EEXIST)
    return clib_error_return(0, "mkdir %s: %s", dir.c_str(),
                             clib_errno_text(errno, "root, or write access to the directory above")
                                 .c_str());
  if (gid >= 0 && chown(dir.c_str(), (uid_t)-1, (gid_t)gid) < 0)
    return clib_error_return(0, "chown %s: %s", dir.c_str(),
                             clib_errno_text(errno, "root, or membership of the group").c_str());
  // mkdir honours the umask; the mode asked for is the one wanted.
  if (chmod(dir.c_str(), mode) < 0)
    return clib_error_return(0, "chmod %s: %s", dir.c_str(), strerror(errno));
  return nullptr;
}

}  // namespace

clib_error_t *unix_listener_open(unix_listener_t *l, const std::string &path, int gid) {
  sockaddr_un sa;
  if (!unix_socket_address(path, &sa))
    return clib_error_return(0, "%s: socket path empty, longer than %zu bytes or holding a NUL byte", path.c_str(),
                             sizeof sa.sun_path - 1);
  if (clib_error_t *e = make_parents(path, gid >= 0 ? 0750 : 0700, gid)) return e;

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return clib_error_return(0, "%s exists and is not a socket", path.c_str());
    int probe = unix_socket_connect(path);
    if (probe >= 0) {
      close(probe);
      return clib_error_return(0, "%s is in use by another process", path.c_str());
    }
    unlink(path.c_str());  // left behind by a process that is gone
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return clib_error_return(0, "socket: %s", strerror(errno));
  // The file must never exist with looser permissions, not even briefly.
  mode_t old = umask(0177);
  int rv = bind(fd, (sockaddr *)&sa, sizeof sa);
  int err = errno;
  umask(old);
  if (rv < 0) {
    close(fd);
    return clib_error_return(0, "bind %s: %s", path.c_str(),
                             clib_errno_text(err, "root, or write access to the directory").c_str());
  }
  clib_error_t *e = nullptr;
  if (gid >= 0 && chown(path.c_str(), (uid_t)-1, (gid_t)gid) < 0)
    e = clib_error_return(0, "chown %s: %s", path.c_str(),
                          clib_errno_text(errno, "root, or membership of the group").c_str());
  else if (gid >= 0 && chmod(path.c_str(), 0660) < 0)
    e = clib_error_return(0, "chmod %s: %s", path.c_str(), strerror(errno));
  else if (listen(fd, 64) < 0)
    e = clib_error_return(0, "listen %s: %s", path.c_str(), strerror(errno));
  else if (stat(path.c_str(), &st) < 0)
    e = clib_error_return(0, "stat %s: %s", path.c_str(), strerror(errno));
  if (e) {
    close(fd);
    unlink(path.c_str());
    return e;
  }
  l->fd = fd;
  l->path = path;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  return nullptr;
}

void unix_listener_close(unix_listener_t *l) {
  // An fd of -1 marks a listener closed or never opened, so a second call does nothing.
  if (l->fd < 0) return;
  close(l->fd);
  l->fd = -1;
  struct stat st;
  // Another process may have put its own socket at the path by now; device and inode tell them
  // apart.
  if (lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
    unlink(l->path.c_str());
}

int unix_listener_accept(unix_listener_t *l) {
  if (l->fd < 0) return -1;
  for (;;) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Only an interrupted call is retried; with nobody waiting, the non-blocking accept returns -1
    // at once.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}
