// The CLI engine: commands registered by path. The longest registered path
// that the line starts with wins; the rest of the line is the handler's input.
// Handlers run on the main thread; those not marked mp-safe run under the
// worker barrier.
#pragma once

#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/vlib/main.h"

struct vlib_cli_command_t;
typedef clib_error_t *(vlib_cli_command_function_t)(vlib_main_t *vm, unformat_input_t *input,
                                                    vlib_cli_command_t *cmd);

// Constant-initialised aggregate; initialise members in declaration order.
struct vlib_cli_command_t {
  const char *path;
  const char *short_help;
  const char *long_help;
  vlib_cli_command_function_t *function;
  u32 is_mp_safe;
  vlib_cli_command_t *next_cli_command;
};

void vlib_cli_command_registration_add(vlib_cli_command_t *c);
void vlib_cli_command_registration_remove(vlib_cli_command_t *c);

// Commands have external linkage (hidden in plug-ins); a trailing `static` is accepted and ignored.
#define VLIB_CLI_COMMAND(x, ...)                                                       \
  extern vlib_cli_command_t x;                                                         \
  static void __vlib_cli_command_registration_##x(void) __attribute__((__constructor__)); \
  static void __vlib_cli_command_registration_##x(void) {                              \
    vlib_cli_command_registration_add(&x);                                             \
  }                                                                                    \
  static void __vlib_cli_command_unregistration_##x(void) __attribute__((__destructor__)); \
  static void __vlib_cli_command_unregistration_##x(void) {                            \
    vlib_cli_command_registration_remove(&x);                                          \
  }                                                                                    \
  constinit vlib_cli_command_t x

// Appends one line of output to the running command's output (the host adds
// the newline when the text does not end in one).
void vlib_cli_output(vlib_main_t *vm, const char *fmt, ...);

struct vlib_cli_result_t {
  std::string output;  // what the command printed
  std::string error;   // the error text; empty on success
  bool ok() const { return error.empty(); }
};

// Runs one command line (main thread). Path words match whole words only;
// the rest of the line is the handler's input. Blank lines and lines
// starting with '#' do nothing. A line whose words are all a prefix of
// registered paths ("show") lists the commands below it, as does a line
// ending in the word "?". Anything else unknown answers "unknown input
// `REST'", REST being the line after its known words. A handler's error
// object becomes the result's error (and is freed); a handler that throws
// gives the error "PATH: WHAT". Handlers may run commands themselves (exec).
vlib_cli_result_t vlib_cli_run(vlib_main_t *vm, const std::string &line);
// Runs a script, one command per line (a trailing '\' joins the next line);
// stops at the first error and returns it as "FILE:LINE: error". Output is
// appended to *output, or goes to the running command's output (or standard
// output) when output is null.
clib_error_t *vlib_cli_exec_file(vlib_main_t *vm, const char *path, std::string *output);

// Registered paths with their short help, sorted (for `help`, `?` and tests).
std::vector<std::pair<std::string, std::string>> vlib_cli_list_commands(const char *prefix);

// ---------------------------------------------------------------------------
// Bounds and sessions for commands that clients send.

// Output one command may produce (its scripts included); past it the output
// is cut there, a running script stops, and the command's error says so.
// 0: no bound. Default 64 MB.
void vlib_cli_set_max_output(size_t bytes);
size_t vlib_cli_max_output(void);

// Waits `seconds` of host time while the management plane keeps being served
// (the `wait` command). In a session the command is suspended and the main
// loop goes on; elsewhere the main loop runs in place. False when the
// session was cancelled meanwhile (its client went away).
bool vlib_cli_wait(vlib_main_t *vm, f64 seconds);

// Opens a file a command was given, with the access rights of the client that
// sent the command (a session's credentials; the host's own elsewhere), never
// blocking: only regular files are accepted. flags as for open(2); with
// O_TRUNC the file is emptied once it is known to be regular. On success
// *fd is the descriptor (blocking, close-on-exec) and *size the file's size.
clib_error_t *vlib_cli_open_file(const char *path, int flags, int mode, int *fd,
                                 u64 *size = nullptr);

// A session runs one client's commands on a stack of its own, so a command
// that waits gives the main thread back instead of holding it. Main thread.
struct vlib_cli_session_t;
// uid, gid and groups: the client's credentials (from its socket); files its
// commands name are opened with them.
vlib_cli_session_t *vlib_cli_session_create(u32 uid, u32 gid, const std::vector<u32> &groups = {});
// Starts a command; true when it finished (take its result), false when it
// is waiting (call vlib_cli_session_poll until it finishes).
bool vlib_cli_session_start(vlib_cli_session_t *s, const std::string &line);
// Lets a waiting command go on when its time has come, or at once with its
// wait failing when `cancel`. True once the command finished.
bool vlib_cli_session_poll(vlib_cli_session_t *s, bool cancel);
bool vlib_cli_session_busy(const vlib_cli_session_t *s);
vlib_cli_result_t vlib_cli_session_take_result(vlib_cli_session_t *s);
// Cancels what still runs and ends the session.
void vlib_cli_session_free(vlib_cli_session_t *s);
