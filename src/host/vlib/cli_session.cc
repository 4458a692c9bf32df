// CLI sessions: one client's commands on a thread of their own that takes
// turns with the main thread (exactly one of the two runs at a time, each
// hand-over a full synchronisation), so a command that waits gives the main
// loop back. Inside the session the thread's identity is the main thread's.
// A thread outlives its session: parked, it serves the next one (a socket
// client's session often lasts a command or two, less than a thread's start
// and end cost).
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

struct session_thread_t {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool session_turn = false;  // under m
  bool exit = false;          // under m
  // Handed over with the turn.
  vlib_cli_session_t *session = nullptr;
};

struct vlib_cli_session_t {
  u32 uid, gid;
  std::vector<gid_t> groups;
  session_thread_t *t = nullptr;  // from the first command on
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
// the thread is to end.
bool session_yield(session_thread_t *t) {
  std::unique_lock<std::mutex> lk(t->m);
  t->session_turn = false;
  t->cv.notify_all();
  t->cv.wait(lk, [t] { return t->session_turn; });
  return !t->exit;
}

void session_main(session_thread_t *t) {
  {
    std::unique_lock<std::mutex> lk(t->m);
    t->cv.wait(lk, [t] { return t->session_turn; });
  }
  while (!t->exit) {
    // Taken afresh for every command: a parked thread may outlive the host
    // it first served.
    vlib_main_t *vm = vlib_get_first_main();
    vlib_thread_set_identity(0, vm);
    vlib_cli_session_t *s = t->session;
    tl_session = s;
    s->result = vlib_cli_run(vm, s->line);
    s->running = false;
    tl_session = nullptr;
    if (t->exit || !session_yield(t)) break;
  }
  std::lock_guard<std::mutex> lk(t->m);
  t->session_turn = false;
  t->cv.notify_all();
}

// Main side: lets the session run until it yields.
void give_turn(session_thread_t *t) {
  std::unique_lock<std::mutex> lk(t->m);
  t->session_turn = true;
  t->cv.notify_all();
  t->cv.wait(lk, [t] { return !t->session_turn; });
}

// Parked threads, main thread only. Beyond this many, a thread whose session
// ended is joined instead.
constexpr size_t MAX_PARKED_THREADS = 16;

std::vector<session_thread_t *> &parked_threads() {
  static auto *v = new std::vector<session_thread_t *>;
  return *v;
}

session_thread_t *thread_take(void) {
  std::vector<session_thread_t *> &parked = parked_threads();
  if (!parked.empty()) {
    session_thread_t *t = parked.back();
    parked.pop_back();
    return t;
  }
  auto *t = new session_thread_t;
  t->thread = std::thread(session_main, t);
  return t;
}

// The thread has given its last turn back (no command of the session runs).
void thread_release(session_thread_t *t) {
  t->session = nullptr;
  std::vector<session_thread_t *> &parked = parked_threads();
  if (parked.size() < MAX_PARKED_THREADS) {
    parked.push_back(t);
    return;
  }
  {
    std::unique_lock<std::mutex> lk(t->m);
    t->exit = true;
    t->session_turn = true;
    t->cv.notify_all();
    t->cv.wait(lk, [t] { return !t->session_turn; });
  }
  t->thread.join();
  delete t;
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
  if (s->cancel) return false;
  if (!vm) vm = vlib_get_first_main();
  s->wake_time = vlib_time_now(vm) + seconds;
  s->waiting = true;
  bool go_on = session_yield(s->t);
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
  if (!s->t) s->t = thread_take();
  s->t->session = s;
  s->line = line;
  s->result = vlib_cli_result_t{};
  s->running = true;
  s->cancel = false;
  give_turn(s->t);
  return !s->running;
}

bool vlib_cli_session_poll(vlib_cli_session_t *s, bool cancel) {
  if (!s->running) return true;
  if (!cancel && vlib_time_now(vlib_get_first_main()) < s->wake_time) return false;
  s->cancel = cancel;
  give_turn(s->t);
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
  // Cancelled, a command waits no more: it ends within this turn.
  if (s->running) vlib_cli_session_poll(s, true);
  if (s->t) thread_release(s->t);
  delete s;
}
