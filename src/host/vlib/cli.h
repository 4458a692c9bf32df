// The CLI engine: commands registered by path. The longest registered path
// that the line starts with wins; the rest of the line is the handler's input.
// Handlers run on the main thread; those not marked mp-safe run under the
// worker barrier.
#pragma once

#include <string>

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
