// The plug-in's log class and its gated messages, written by the main thread
// and carried as events from workers.
#include "plugins/v2uzur/v2uzur_log.h"

#include <string>

#include "host/infra/format.h"
#include "host/vlib/main.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"

vlib_log_class_t v2uzur_log_class;

void v2uzur_log_init(void) {
  v2uzur_log_class = vlib_log_register_class("v2uzur", nullptr);
  v2uzur_log_notice("started with v2uzur logger");
}

void v2uzur_log_va_list(u8 severity, const char *msg, va_list *args) {
  // Off is the common case on the packet path: one flag test, no formatting.
  if (!get_db_logging()) return;

  std::string text = va_format(std::string(), msg, args);
  if (vlib_get_thread_index() == 0)
    vlib_log((vlib_log_level_t)severity, v2uzur_log_class, "%v", &text);
  else
    v2uzur_event_log_from_worker(severity, &text);
}

void v2uzur_log_notice(const char *msg, ...) {
  va_list va;
  va_start(va, msg);
  v2uzur_log_va_list(VLIB_LOG_LEVEL_NOTICE, msg, &va);
  va_end(va);
}

void v2uzur_log_warn(const char *msg, ...) {
  va_list va;
  va_start(va, msg);
  v2uzur_log_va_list(VLIB_LOG_LEVEL_WARNING, msg, &va);
  va_end(va);
}

void v2uzur_log_error(const char *msg, ...) {
  va_list va;
  va_start(va, msg);
  v2uzur_log_va_list(VLIB_LOG_LEVEL_ERR, msg, &va);
  va_end(va);
}

void v2uzur_log_noarg(u8 severity, const char *msg) {
  if (vlib_get_thread_index() != 0) return;
  if (!get_db_logging()) return;
  vlib_log((vlib_log_level_t)severity, v2uzur_log_class, "%s", msg);
}
