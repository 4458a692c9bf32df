// CLI sessions: one client's commands on a thread of their own that takes
// turns with the main thread (exactly one of the two runs at a time, each
// hand-over a full synchronisation), so a command that waits gives the main
// loop back. Inside the session the thread's identity is the main thread's.
// Files named by a session's commands are opened with its client's
// credentials: the file-system ids (and groups) of the session's own thread
// are switched around the open, which no other thread sees.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/main_priv.h"

struct vlib_cli_session_t {
  u32 uid, gid;
  std::vector<gid_t> groups;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool session_turn = false;  // under m
  bool exit = false;          // under m
  // Handed over with the turn.
  std::string line;
  vlib_cli_result_t result;
  bool running = false;  // a command started and has not finished
  bool waiting = false;
  bool cancel = false;
  f64 wake_time = 0;
};

namespace {

thread_local vlib_cli_session_t *tl_session = nullptr;

// Session side: gives the turn back and waits for the next one. False when
// the session is to end.
bool session_yield(vlib_cli_session_t *s) {
  std::unique_lock<std::mutex> lk(s->m);
  s->session_turn = false;
  s->cv.notify_all();
  s->cv.wait(lk, [s] { return s->session_turn; });
  return !s->exit;
}

void session_main(vlib_cli_session_t *s) {
  vlib_main_t *vm = vlib_get_first_main();
  vlib_thread_set_identity(0, vm);
  tl_session = s;
  {
    std::unique_lock<std::mutex> lk(s->m);
    s->cv.wait(lk, [s] { return s->session_turn; });
  }
  while (!s->exit) {
    s->result = vlib_cli_run(vm, s->line);
    s->running = false;
    if (s->exit || !session_yield(s)) break;
  }
  std::lock_guard<std::mutex> lk(s->m);
  s->session_turn = false;
  s->cv.notify_all();
}

// Main side: lets the session run until it yields.
void give_turn(vlib_cli_session_t *s) {
  std::unique_lock<std::mutex> lk(s->m);
  s->session_turn = true;
  s->cv.notify_all();
  s->cv.wait(lk, [s] { return !s->session_turn; });
}

// The calling thread's file-system credentials, switched for one open.
struct fs_credentials_t {
  bool switched = false;
  std::vector<gid_t> saved_groups;

  bool switch_to(u32 uid, u32 gid, const std::vector<gid_t> &groups) {
    int n = getgroups(0, nullptr);
    saved_groups.resize(n > 0 ? (size_t)n : 0);
    if (n > 0 && getgroups(n, saved_groups.data()) < 0) return false;
    // The raw calls change this thread only (the library's wrappers would
    // change every thread of the process).
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
    switched = true;
    setfsgid(gid);
    setfsuid(uid);
    return (u32)setfsuid((uid_t)-1) == uid && (u32)setfsgid((gid_t)-1) == gid;
  }

  ~fs_credentials_t() {
    if (!switched) return;
    setfsuid(geteuid());
    setfsgid(getegid());
    syscall(SYS_setgroups, saved_groups.size(), saved_groups.data());
  }
};

int open_with_rights(const char *path, int flags, int mode) {
  vlib_cli_session_t *s = tl_session;
  // The host's own clients (its startup script, root and its own user) open
  // as the host does.
  if (!s || s->uid == 0 || s->uid == geteuid()) return open(path, flags, mode);
  // Only a privileged host can take another user's identity; without it a
  // foreign client gets nothing rather than the host's rights.
  if (geteuid() != 0) {
    errno = EACCES;
    return -1;
  }
  int fd = -1, err = EACCES;
  {
    fs_credentials_t creds;
    if (creds.switch_to(s->uid, s->gid, s->groups)) {
      fd = open(path, flags, mode);
      err = errno;
    }
  }
  errno = err;
  return fd;
}

}  // namespace

bool vlib_cli_wait(vlib_main_t *vm, f64 seconds) {
  vlib_cli_session_t *s = tl_session;
  if (!s) {
    vlib_host_run_for(seconds);
    return true;
  }
  // Once cancelled, the rest of the command does not wait either.
  if (s->cancel || s->exit) return false;
  if (!vm) vm = vlib_get_first_main();
  s->wake_time = vlib_time_now(vm) + seconds;
  s->waiting = true;
  bool go_on = session_yield(s);
  s->waiting = false;
  return go_on && !s->cancel;
}

clib_error_t *vlib_cli_open_file(const char *path, int flags, int mode, int *fd, u64 *size) {
  *fd = -1;
  int want_trunc = flags & O_TRUNC;
  // Non-blocking: a FIFO without a peer must not hold the main thread.
  int f = open_with_rights(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (f < 0) return clib_error_return(0, "%s: %s", path, strerror(errno));
  struct stat st;
  if (fstat(f, &st) != 0) {
    int err = errno;
    close(f);
    return clib_error_return(0, "%s: %s", path, strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(f);
    return clib_error_return(0, "%s: not a regular file", path);
  }
  if (want_trunc && ftruncate(f, 0) != 0) {
    int err = errno;
    close(f);
    return clib_error_return(0, "%s: %s", path, strerror(err));
  }
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  if (size) *size = want_trunc ? 0 : (u64)st.st_size;
  return 0;
}

vlib_cli_session_t *vlib_cli_session_create(u32 uid, u32 gid, const std::vector<u32> &groups) {
  auto *s = new vlib_cli_session_t;
  s->uid = uid;
  s->gid = gid;
  s->groups.assign(groups.begin(), groups.end());
  return s;
}

bool vlib_cli_session_start(vlib_cli_session_t *s, const std::string &line) {
  if (!s->thread.joinable()) s->thread = std::thread(session_main, s);
  s->line = line;
  s->result = vlib_cli_result_t{};
  s->running = true;
  s->cancel = false;
  give_turn(s);
  return !s->running;
}

bool vlib_cli_session_poll(vlib_cli_session_t *s, bool cancel) {
  if (!s->running) return true;
  if (!cancel && vlib_time_now(vlib_get_first_main()) < s->wake_time) return false;
  s->cancel = cancel;
  give_turn(s);
  return !s->running;
}

bool vlib_cli_session_busy(const vlib_cli_session_t *s) {
  return s->running;
}

vlib_cli_result_t vlib_cli_session_take_result(vlib_cli_session_t *s) {
  vlib_cli_result_t r = std::move(s->result);
  s->result = vlib_cli_result_t{};
  return r;
}

void vlib_cli_session_free(vlib_cli_session_t *s) {
  if (!s) return;
  if (s->running) vlib_cli_session_poll(s, true);
  if (s->thread.joinable()) {
    {
      std::unique_lock<std::mutex> lk(s->m);
      s->exit = true;
      s->session_turn = true;
      s->cv.notify_all();
      s->cv.wait(lk, [s] { return !s->session_turn; });
    }
    s->thread.join();
  }
  delete s;
}
