// The daemon's CLI: a Unix stream socket (see cli_protocol.h) and, in
// interactive mode, standard input. Both run commands from the main loop.
#pragma once

#include <string>

#include "host/infra/error.h"

// Listens on path (owner-only, or 0660 with group gid >= 0).
clib_error_t *cli_server_start(const std::string &path, int gid);
void cli_server_stop(void);
// Reads command lines from standard input; "quit", "exit" or end of input
// stops the daemon.
void cli_stdin_start(const std::string &prompt);
