// The plug-in's operational log: messages go to the host's event log under the
// class "v2uzur" while logging is switched on. Only the main thread writes to
// the host log; workers format locally and hand the text over as a log event.
#pragma once

#include <cstdarg>

#include "host/vlib/log.h"

extern vlib_log_class_t v2uzur_log_class;

// Registers the log class; called once from the plug-in's init function.
void v2uzur_log_init(void);

// Format strings follow the host's format conventions (%U, %v, printf).
void v2uzur_log_notice(const char *msg, ...);
void v2uzur_log_warn(const char *msg, ...);
void v2uzur_log_error(const char *msg, ...);
void v2uzur_log_va_list(u8 severity, const char *msg, va_list *args);

// Writes a finished text as is; main thread only (silent elsewhere).
void v2uzur_log_noarg(u8 severity, const char *msg);
