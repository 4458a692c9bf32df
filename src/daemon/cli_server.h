// The daemon's CLI: a Unix stream socket (see cli_protocol.h) and, in
// interactive mode, standard input. Both run commands from the main loop.
#pragma once

#include <string>

#include "host/api/mgmt_server.h"
#include "host/infra/error.h"

// Each client's commands run in a session of their own (a `wait` suspends
// only its own session), with the client's credentials for the files they
// name, under the management plane's connection rules (mgmt_server.h).
mgmt_limits_t cli_server_default_limits(void);
// Listens on path (owner-only, or 0660 with group gid >= 0). A max_backlog
// of 0 follows the CLI's output bound.
clib_error_t *cli_server_start(const std::string &path, int gid,
                               const mgmt_limits_t &limits = cli_server_default_limits());
const mgmt_server_t *cli_server(void);
void cli_server_stop(void);
// Reads command lines from standard input; "quit", "exit" or end of input
// stops the daemon.
void cli_stdin_start(const std::string &prompt);
