// Error objects and the warning channel.
#include "host/infra/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Warnings arrive from any thread; reporting is the slow path, so one lock
// serialises the handler (and keeps stderr lines whole). Recursive so that a
// handler may re-register.
std::recursive_mutex handler_lock;
// Null selects standard error. Read and written, together with handler_arg, only under
// handler_lock.
clib_error_handler_func_t *handler_func;
void *handler_arg;

// The message is copied into the returned string before buf goes out of scope.
std::string errno_text(int code) {
  char buf[128];
  // GNU strerror_r returns the message, which may not be buf.
  return strerror_r(code, buf, sizeof(buf));
}

}  // namespace

// The caller owns the result and releases it with clib_error_free_one. Adding "b" to an error
// holding "a" gives "a: b", and `where` keeps naming the function that created the object.
clib_error_t *_clib_error_return(clib_error_t *e, uword flags, i64 code, const char *where,
                                 const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  std::string msg = va_format(std::string(), fmt, &va);
  va_end(va);
  // Here `code` is read as an errno value; the global errno is not consulted.
  if (flags & CLIB_ERROR_ERRNO_VALID)
    msg = format(std::move(msg), ": %s", errno_text((int)code).c_str());

  if (!e) {
    e = new clib_error_t;
    e->what = std::move(msg);
    e->where = where ? where : "";
  } else {
    if (!e->what.empty()) e->what += ": ";
    e->what += msg;
  }
  // Flags accumulate over successive calls, while a zero code leaves an earlier one in place.
  e->flags |= flags;
  if (code) e->code = code;
  return e;
}

std::string clib_errno_text(int err, const char *needs) {
  std::string s = errno_text(err);
  if (needs && (err == EPERM || err == EACCES)) s = format(std::move(s), " (needs %s)", needs);
  return s;
}

// Null is accepted, since deleting a null pointer does nothing.
void clib_error_free_one(clib_error_t *e) {
  delete e;
}

std::string format_clib_error(std::string s, va_list *va) {
  const clib_error_t *e = va_arg(*va, const clib_error_t *);
  if (e) s += e->what;
  return s;
}

void _clib_error(int how, const char *function_name, uword line_number, const char *fmt, ...) {
  // Taken before any formatting or output, which may change errno; the message uses this copy and
  // the caller gets it back on return.
  int saved_errno = errno;
  std::string line;
  if (function_name) {
    line = function_name;
    if (line_number) line = format(std::move(line), ":%llu", (unsigned long long)line_number);
    line += ": ";
  }
  va_list va;
  va_start(va, fmt);
  line = va_format(std::move(line), fmt, &va);
  va_end(va);
  if (how & CLIB_ERROR_ERRNO_VALID)
    line = format(std::move(line), ": %s", errno_text(saved_errno).c_str());

  {
    // Held while the handler runs, so a handler must not wait for another thread that may itself
    // be reporting.
    std::lock_guard<std::recursive_mutex> g(handler_lock);
    if (handler_func) {
      handler_func(handler_arg, line);
    } else {
      fprintf(stderr, "%s\n", line.c_str());
      fflush(stderr);
    }
  }
  // Comes after the report, so the line has been handed over or flushed before the process dies.
  if (how & (CLIB_ERROR_FATAL | CLIB_ERROR_ABORT)) abort();
  errno = saved_errno;
}

void clib_error_register_handler(clib_error_handler_func_t *f, void *arg) {
  // Setting both under the lock keeps a report from pairing one handler with another's argument.
  std::lock_guard<std::recursive_mutex> g(handler_lock);
  handler_func = f;
  handler_arg = arg;
}
