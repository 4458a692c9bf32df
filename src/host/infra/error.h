// Error objects returned by init functions and CLI handlers, and the warning channel.
#pragma once

#include <string>

#include "host/infra/format.h"
#include "host/infra/types.h"

#define CLIB_ERROR_FATAL (1 << 0)
#define CLIB_ERROR_ABORT (1 << 1)
#define CLIB_ERROR_WARNING (1 << 2)
#define CLIB_ERROR_ERRNO_VALID (1 << 16)
#define CLIB_ERROR_NO_RETURN (1 << 17)

struct clib_error_t {
  std::string what;   // the message
  std::string where;  // function that raised it
  uword flags = 0;
  i64 code = 0;
};

// Creates a new error, or adds a message to `e` (joined by ": "). Never null.
clib_error_t *_clib_error_return(clib_error_t *e, uword flags, i64 code, const char *where,
                                 const char *fmt, ...);
#define clib_error_return(e, ...) _clib_error_return((e), 0, 0, __func__, __VA_ARGS__)
#define clib_error_return_code(e, code, flags, ...) \
  _clib_error_return((e), (flags), (code), __func__, __VA_ARGS__)
#define clib_error_create(...) clib_error_return(0, __VA_ARGS__)
void clib_error_free_one(clib_error_t *e);
#define clib_error_free(e)   \
  do {                       \
    clib_error_free_one(e);  \
    (e) = 0;                 \
  } while (0)

// strerror(err); for a refusal for lack of privilege (EPERM, EACCES) it adds
// what the operation needs when `needs` is given:
// "Operation not permitted (needs root or CAP_NET_ADMIN)".
std::string clib_errno_text(int err, const char *needs = nullptr);

// (clib_error_t *e): the error's message text.
format_function_t format_clib_error;

// The warning channel. `how` is a CLIB_ERROR_* flag set: WARNING reports and
// returns, FATAL/ABORT report and abort the process. The reported line is
// "FUNCTION: MESSAGE" ("FUNCTION:LINE: MESSAGE" when line_number is non-zero);
// it goes to standard error unless a handler is registered.
void _clib_error(int how, const char *function_name, uword line_number, const char *fmt, ...);
#define clib_warning(...) _clib_error(CLIB_ERROR_WARNING, __func__, __LINE__, __VA_ARGS__)
#define clib_error(...) _clib_error(CLIB_ERROR_ABORT, __func__, __LINE__, __VA_ARGS__)

typedef void(clib_error_handler_func_t)(void *arg, const std::string &line);
// Routes every reported line to f (null: back to standard error). Used by
// tests to capture warnings and by the daemon to copy them into its log file.
void clib_error_register_handler(clib_error_handler_func_t *f, void *arg);
