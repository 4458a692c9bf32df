// The event log: a bounded ring of messages by class and level, with optional
// copies to a file and to syslog. Not on the packet path, so one mutex guards
// everything.
#include "host/vlib/log.h"

#include <syslog.h>
#include <time.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "host/infra/format.h"
#include "host/vlib/main.h"

namespace {

// Marks a class that follows the default ring level.
constexpr u8 LOG_LEVEL_DEFAULT = 0xff;

// A handle of type vlib_log_class_t is an index into log_main_t::classes. The code below only
// appends to that vector, so a handle stays valid once given out.
struct log_class_t {
  std::string class_name;
  std::string subclass_name;
  // Holds either a vlib_log_level_t or the LOG_LEVEL_DEFAULT marker. Read it through
  // ring_level_locked, which resolves the marker.
  u8 ring_level = LOG_LEVEL_DEFAULT;
};

// All fields are guarded by `lock`. Helpers ending in _locked expect the caller to hold it;
// std::mutex is not recursive, so code already holding it must use them instead of the public
// functions that take it.
struct log_main_t {
  std::mutex lock;
  std::vector<log_class_t> classes;
  std::deque<vlib_log_entry_t> ring;
  // The most entries the ring holds; 0 keeps none, while file and syslog copies still go out.
  u32 ring_size = 4096;
  vlib_log_level_t default_level = VLIB_LOG_LEVEL_DEBUG;
  vlib_log_level_t syslog_level = VLIB_LOG_LEVEL_DISABLED;  // off
  FILE *file = nullptr;
};

// Classes are registered by load-time constructors, before any static of
// this file would be guaranteed to exist.
log_main_t &lm() {
  // Allocated on first use and never deleted, so logging also works from destructors that run at
  // exit.
  static log_main_t *m = new log_main_t;
  return *m;
}

// Indexed by the numeric level, so the order must match vlib_log_level_t: 3 is "err", 8 is
// "disabled".
const char *const level_names[] = {"emerg",  "alert", "crit",  "err",     "warn",
                                   "notice", "info",  "debug", "disabled"};

std::string class_name_locked(log_main_t &m, vlib_log_class_t c) {
  if (c >= m.classes.size()) return "unknown";
  const log_class_t &lc = m.classes[c];
  if (lc.subclass_name.empty()) return lc.class_name;
  return lc.class_name + "/" + lc.subclass_name;
}

// An unregistered handle follows the default level rather than being rejected, so its messages are
// still kept, under the class name "unknown".
vlib_log_level_t ring_level_locked(log_main_t &m, vlib_log_class_t c) {
  if (c >= m.classes.size() || m.classes[c].ring_level == LOG_LEVEL_DEFAULT) return m.default_level;
  return (vlib_log_level_t)m.classes[c].ring_level;
}

int syslog_priority(vlib_log_level_t level) {
  static const int prio[] = {LOG_EMERG,   LOG_ALERT,  LOG_CRIT, LOG_ERR,
                             LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};
  // The table ends at debug (7), so "disabled" (8) and higher values fall back to LOG_DEBUG
  // instead of reading past it.
  return level < ARRAY_LEN(prio) ? prio[level] : LOG_DEBUG;
}

// Host time when a host runs on this thread's side, 0 before it starts.
f64 log_timestamp() {
  // A thread that was never given an identity has index 0 and therefore uses the main thread's
  // entry.
  u32 ti = vlib_get_thread_index();
  if (ti < vlib_mains.size() && vlib_mains[ti]) return vlib_time_now(vlib_mains[ti]);
  return 0;
}

f64 wall_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
}

// The widths pad but do not cut: a class name longer than 12 characters pushes the message to the
// right.
std::string format_entry_locked(log_main_t &m, const vlib_log_entry_t &e) {
  return format(vlib_log_format_wall_time(e.wall_time), " %-10s %-12s %s",
                vlib_log_level_name(e.level), class_name_locked(m, e.class_).c_str(),
                e.string.c_str());
}

}  // namespace

std::string vlib_log_format_wall_time(f64 wall_time) {
  time_t secs = (time_t)wall_time;
  // Truncates rather than rounds: a fraction of .1234 gives 123. The cast to time_t rounds toward
  // zero, so -0.5 gives secs 0 and ms -500, which the clamp turns into 0.
  long ms = (long)((wall_time - (f64)secs) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  struct tm tm;
  char b[48];
  if (!gmtime_r(&secs, &tm) || !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm))
    return "0000-00-00T00:00:00.000Z";
  char out[64];
  snprintf(out, sizeof out, "%s.%03ldZ", b, ms);
  return out;
}

vlib_log_class_t vlib_log_register_class(const char *class_name, const char *subclass_name) {
  log_main_t &m = lm();
  // Null becomes an empty string, so a null and an empty subclass name find the same class.
  std::string cn = class_name ? class_name : "";
  std::string sn = subclass_name ? subclass_name : "";
  std::lock_guard<std::mutex> g(m.lock);
  for (u32 i = 0; i < m.classes.size(); i++)
    if (m.classes[i].class_name == cn && m.classes[i].subclass_name == sn) return i;
  m.classes.push_back({cn, sn, LOG_LEVEL_DEFAULT});
  return (vlib_log_class_t)(m.classes.size() - 1);
}

void vlib_log(vlib_log_level_t level, vlib_log_class_t class_, const char *fmt, ...) {
  log_main_t &m = lm();
  // "disabled" is a threshold, not a message level. From here on level is at most 7.
  if (level >= VLIB_LOG_LEVEL_DISABLED) return;
  {
    // Gate before formatting: a dropped message costs no formatting.
    std::lock_guard<std::mutex> g(m.lock);
    vlib_log_level_t ring_level = ring_level_locked(m, class_);
    // The explicit test for disabled is needed: disabled is 8, so `level > ring_level` alone would
    // let every message through.
    if (ring_level == VLIB_LOG_LEVEL_DISABLED || level > ring_level) return;
  }
  va_list va;
  va_start(va, fmt);
  // Formatted with the lock released, so slow formatting does not hold up other threads. A level
  // changed meanwhile does not affect this message, which has already passed the gate.
  std::string text = va_format(std::string(), fmt, &va);
  va_end(va);
  // Both times are taken before the lock is retaken, so entries from different threads may enter
  // the ring slightly out of time order.
  vlib_log_entry_t e{log_timestamp(), level, class_, std::move(text), wall_now()};

  std::lock_guard<std::mutex> g(m.lock);
  if (m.file) {
    std::string line = format_entry_locked(m, e);
    fprintf(m.file, "%s\n", line.c_str());
    // Flushed for each message, so a reader of the file sees the line at once.
    fflush(m.file);
  }
  // A second gate after the ring level: with syslog at warn (4), an err (3) is sent and a notice
  // (5) is not. A message the ring level dropped never gets here.
  if (m.syslog_level != VLIB_LOG_LEVEL_DISABLED && level <= m.syslog_level)
    syslog(syslog_priority(level), "%s: %s", class_name_locked(m, class_).c_str(),
           e.string.c_str());
  // Checked after the copies, so a ring of size 0 does not stop them. Otherwise the oldest entries
  // go until there is room for one more. The entry is moved last because the copies above read its
  // string.
  if (m.ring_size == 0) return;
  while (m.ring.size() >= m.ring_size) m.ring.pop_front();
  m.ring.push_back(std::move(e));
}

std::vector<vlib_log_entry_t> vlib_log_get_entries(void) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  return std::vector<vlib_log_entry_t>(m.ring.begin(), m.ring.end());
}

void vlib_log_clear(void) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  m.ring.clear();
}

std::string vlib_log_class_name(vlib_log_class_t c) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  return class_name_locked(m, c);
}

const char *vlib_log_level_name(vlib_log_level_t level) {
  return level < ARRAY_LEN(level_names) ? level_names[level] : "unknown";
}

// Names match exactly, including case. On failure *level is left untouched.
bool vlib_log_level_from_name(const std::string &name, vlib_log_level_t *level) {
  for (u32 i = 0; i < ARRAY_LEN(level_names); i++)
    if (name == level_names[i]) {
      *level = (vlib_log_level_t)i;
      return true;
    }
  // The long spellings operators also use.
  static const std::pair<const char *, vlib_log_level_t> aliases[] = {
      {"emergency", VLIB_LOG_LEVEL_EMERG},
      {"critical", VLIB_LOG_LEVEL_CRIT},
      {"error", VLIB_LOG_LEVEL_ERR},
      {"warning", VLIB_LOG_LEVEL_WARNING},
  };
  for (const auto &[n, l] : aliases)
    if (name == n) {
      *level = l;
      return true;
    }
  return false;
}

void vlib_log_set_class_level(vlib_log_class_t c, vlib_log_level_t ring_level) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  // An unknown handle is ignored. There is no way back to following the default here except by
  // passing the marker value itself.
  if (c < m.classes.size()) m.classes[c].ring_level = ring_level;
}

u32 vlib_log_set_class_level_by_name(const char *name, vlib_log_level_t ring_level) {
  log_main_t &m = lm();
  std::string n = name ? name : "";
  std::lock_guard<std::mutex> g(m.lock);
  u32 n_set = 0;
  // With "lhost", the first comparison matches the class and its subclasses; with "lhost/sub", the
  // second matches just that one.
  for (u32 i = 0; i < m.classes.size(); i++)
    if (m.classes[i].class_name == n || class_name_locked(m, i) == n) {
      m.classes[i].ring_level = ring_level;
      n_set++;
    }
  return n_set;
}

void vlib_log_set_default_level(vlib_log_level_t ring_level) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  // Classes given a level of their own keep it.
  m.default_level = ring_level;
}

void vlib_log_set_ring_size(u32 n_entries) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  m.ring_size = n_entries;
  while (m.ring.size() > m.ring_size) m.ring.pop_front();
}

int vlib_log_set_file(const char *path) {
  log_main_t &m = lm();
  FILE *f = nullptr;
  if (path && *path) {
    // Opened in append mode before the lock is taken, so a failure returns with the current file
    // still in use.
    f = fopen(path, "ae");
    if (!f) return -1;
  }
  std::lock_guard<std::mutex> g(m.lock);
  // Closing under the lock ensures that no vlib_log call is still writing to the old stream.
  if (m.file) fclose(m.file);
  m.file = f;
  return 0;
}

void vlib_log_set_syslog_level(vlib_log_level_t level) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  m.syslog_level = level;
}

std::string vlib_log_format_entry(const vlib_log_entry_t &e) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  return format_entry_locked(m, e);
}

std::vector<std::string> vlib_log_format_entries(void) {
  log_main_t &m = lm();
  std::lock_guard<std::mutex> g(m.lock);
  std::vector<std::string> lines;
  lines.reserve(m.ring.size());
  // Uses the locked helper because vlib_log_format_entry would take the same mutex again and
  // deadlock.
  for (const vlib_log_entry_t &e : m.ring) lines.push_back(format_entry_locked(m, e));
  return lines;
}
