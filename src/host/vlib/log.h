// The event log: classes registered by name, messages kept in a bounded ring
// (shown by `show logging`) and optionally copied to syslog or a file.
#pragma once

#include <string>
#include <vector>

#include "host/infra/types.h"

enum vlib_log_level_t : u8 {
  VLIB_LOG_LEVEL_EMERG = 0,
  VLIB_LOG_LEVEL_ALERT,
  VLIB_LOG_LEVEL_CRIT,
  VLIB_LOG_LEVEL_ERR,
  VLIB_LOG_LEVEL_WARNING,
  VLIB_LOG_LEVEL_NOTICE,
  VLIB_LOG_LEVEL_INFO,
  VLIB_LOG_LEVEL_DEBUG,
  VLIB_LOG_LEVEL_DISABLED,
};

typedef u32 vlib_log_class_t;

// Registering the same (class, subclass) twice returns the same handle.
vlib_log_class_t vlib_log_register_class(const char *class_name, const char *subclass_name);
// Keeps the message when level is at or above (numerically at or below) the
// class's ring level (default: debug, everything kept).
void vlib_log(vlib_log_level_t level, vlib_log_class_t class_, const char *fmt, ...);

struct vlib_log_entry_t {
  f64 timestamp;  // vlib_time_now of the logging thread
  vlib_log_level_t level;
  vlib_log_class_t class_;
  std::string string;
  f64 wall_time = 0;  // seconds since the Unix epoch (CLOCK_REALTIME)
};

std::vector<vlib_log_entry_t> vlib_log_get_entries(void);
void vlib_log_clear(void);
// "class" or "class/subclass"
std::string vlib_log_class_name(vlib_log_class_t c);
const char *vlib_log_level_name(vlib_log_level_t level);  // "err", "warn", "notice", ...
void vlib_log_set_class_level(vlib_log_class_t c, vlib_log_level_t ring_level);
void vlib_log_set_default_level(vlib_log_level_t ring_level);
void vlib_log_set_ring_size(u32 n_entries);
// Copy every kept message to a file (path empty: stop) / to syslog at or above a level.
int vlib_log_set_file(const char *path);
void vlib_log_set_syslog_level(vlib_log_level_t level);

// Level by name ("err", "warn", ... and "error", "warning"); false when unknown.
bool vlib_log_level_from_name(const std::string &name, vlib_log_level_t *level);
// Sets the ring level of every class named `name` ("class": the class and all
// its subclasses; "class/subclass": that one). Returns how many were set.
u32 vlib_log_set_class_level_by_name(const char *name, vlib_log_level_t ring_level);
// One entry as `show logging` and the log file print it: "TIME LEVEL CLASS
// MESSAGE", the time wall-clock ISO 8601 in UTC to the millisecond, e.g.
// "2027-01-03T11:20:33.123Z notice     v2uzur       started".
std::string vlib_log_format_entry(const vlib_log_entry_t &e);
// "2027-01-03T11:20:33.123Z" for seconds since the epoch.
std::string vlib_log_format_wall_time(f64 wall_time);
std::vector<std::string> vlib_log_format_entries(void);
