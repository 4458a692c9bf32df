// The daemon's startup configuration: sections of parameters,
//
//   unix { nodaemon | interactive  cli-listen PATH  exec FILE
//          exec-errors fatal|warn  log FILE  pidfile PATH  gid GROUP
//          cli-prompt TEXT  cli-max-output BYTES
//          cli-LIMIT VALUE (the connection limits below, for the CLI socket) }
//   cpu { workers N  main-core N  corelist-workers LIST  skip-cores N }
//     LIST is CPUs and ranges (`2-4,6`), one worker per CPU in order. With
//     main-core, skip-cores or a core list, threads are pinned: the main
//     thread to main-core (or the first CPU after the skipped ones), workers
//     to the list (or the free CPUs after the main thread's, in order).
//     Without any of them nothing is pinned.
//   buffers { buffers-per-numa N  default data-size N  frame-queue-size N }
//   plugins { path DIR  plugin NAME { enable | disable } }
//   socksvr { socket-name PATH | default  LIMIT VALUE  max-backlog BYTES }
//
// where LIMIT is max-clients N, max-clients-per-uid N, idle-timeout SECONDS,
// drain-timeout SECONDS, request-timeout SECONDS or max-total-backlog BYTES.
//   logging { default-log-level LEVEL  default-syslog-log-level LEVEL  size N
//             class NAME { level LEVEL } }
//   dpdk { ... }   (host/vnet/devices/dpdk_config.h)
//   stats { prometheus-listen ADDR:PORT  socket PATH  max-connections N
//           page-size N }   (daemon/stats_server.h; off unless named)
//
// read from a file (`-c FILE`) or from the command line. Words are separated
// by white space; braces need none around them; "double quotes" keep a word
// with spaces; '#' starts a comment to the end of the line. Anything unknown
// or malformed is an error that names its line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/api/mgmt_server.h"
#include "host/vlib/host.h"
#include "host/vlib/log.h"
#include "host/vnet/devices/dpdk_config.h"

#define V2UZUR_DEFAULT_CLI_SOCKET "/run/v2uzur/cli.sock"

struct daemon_config_t {
  vlib_host_config_t host;  // workers, buffers, plug-ins, log ring size
  bool nodaemon = false;
  bool interactive = false;
  std::string cli_listen = V2UZUR_DEFAULT_CLI_SOCKET;
  std::string api_socket = "/run/v2uzur/api.sock";
  std::string exec_file;
  // A failing line of the exec script ends start-up (or is only reported).
  bool exec_errors_fatal = true;
  std::string log_file;
  std::string pidfile;  // absolute; empty: none
  std::string socket_group;  // empty: sockets are owner-only
  std::string cli_prompt = "v2uzur# ";
  bool plugin_path_set = false;
  bool default_log_level_set = false;
  vlib_log_level_t default_log_level = VLIB_LOG_LEVEL_DEBUG;
  bool syslog_level_set = false;
  vlib_log_level_t syslog_level = VLIB_LOG_LEVEL_DISABLED;
  std::vector<std::pair<std::string, vlib_log_level_t>> class_levels;
  // Connection limits of the two sockets; the CLI's backlog bound follows
  // its output bound.
  mgmt_limits_t cli_limits =
      mgmt_limits_t{.max_clients = 256, .max_backlog = 0, .max_total_backlog = 128ull << 20};
  mgmt_limits_t api_limits = mgmt_limits_t{.max_clients = 1024};
  u64 cli_max_output = 64ull << 20;
  dpdk_config_t dpdk;  // present only with a dpdk section
  // CPUs the cpu section may place threads on; empty: the CPUs this process
  // may run on (sched_getaffinity), read when the section is parsed.
  std::vector<int> available_cpus;
  // The read-only stats endpoint; neither address: none.
  std::string stats_listen;
  std::string stats_socket;
  u32 stats_max_connections = 16;
  u32 stats_page_size = 1000;
};

struct startup_config_error_t {
  u32 line = 0;  // 1-based line of the offending word
  std::string message;
};

// Parses text into *cfg (which keeps its defaults for what the text leaves
// out). Returns false with *err filled on the first error.
bool startup_config_parse(const std::string &text, daemon_config_t *cfg,
                          startup_config_error_t *err);

// One documented parameter: its section, how it is written, what it does,
// and a value it takes (empty for a flag) so that every one can be checked.
struct startup_config_param_t {
  std::string section, usage, meaning, example;
};
const std::vector<startup_config_param_t> &startup_config_params(void);
// Every section with its parameters, for --help.
std::string startup_config_format_help(void);

// "SOURCE:LINE: MESSAGE" and the offending line (a file), or
// "SOURCE: MESSAGE" (the command line, one line).
std::string startup_config_format_error(const std::string &source, const std::string &text,
                                        const startup_config_error_t &err, bool show_line_number);
