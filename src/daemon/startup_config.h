// The daemon's startup configuration: sections of parameters,
//
//   unix { nodaemon | interactive  cli-listen PATH  exec FILE  log FILE
//          gid GROUP  cli-prompt TEXT  cli-max-output BYTES
//          cli-LIMIT VALUE (the connection limits below, for the CLI socket) }
//   cpu { workers N }
//   buffers { buffers-per-numa N  default data-size N }
//   plugins { path DIR  plugin NAME { enable | disable } }
//   socksvr { socket-name PATH | default  LIMIT VALUE  max-backlog BYTES }
//
// where LIMIT is max-clients N, max-clients-per-uid N, idle-timeout SECONDS,
// drain-timeout SECONDS or max-total-backlog BYTES.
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
  std::string log_file;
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
  mgmt_limits_t cli_limits = mgmt_limits_t{.max_clients = 256, .max_backlog = 0};
  mgmt_limits_t api_limits = mgmt_limits_t{.max_clients = 1024};
  u64 cli_max_output = 64ull << 20;
  dpdk_config_t dpdk;  // present only with a dpdk section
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

// "SOURCE:LINE: MESSAGE" and the offending line (a file), or
// "SOURCE: MESSAGE" (the command line, one line).
std::string startup_config_format_error(const std::string &source, const std::string &text,
                                        const startup_config_error_t &err, bool show_line_number);
