// The daemon's read-only Prometheus endpoint: HTTP GET on a TCP address
// and/or a Unix socket, served from the main loop without blocking it and
// without stopping the workers (see host/vlib/stats.h).
//
//   GET /metrics                      the sections marked for a scrape
//   GET /metrics?section=NAME[,NAME]  those sections (e.g. clients)
//               &start=N&count=N      a page of a paged section
//   GET /metrics?format=json          the same as JSON
//
// Anything else gets 404 (other paths), 405 (other methods) or 400 (a
// malformed request or query); requests are bounded in size and time, and
// connections in number.
#pragma once

#include <string>

#include "host/infra/error.h"
#include "host/infra/types.h"

struct stats_server_config_t {
  std::string listen;  // "ADDR:PORT" (IPv4, or [IPv6]); empty: no TCP endpoint
  std::string socket;  // Unix socket path; empty: none
  int gid = -1;        // the Unix socket's group, -1: owner only
  u32 max_connections = 16;
  u32 page_size = 1000;         // rows of a paged section when the query names no count
  f64 request_timeout = 5.0;    // seconds to send a request and read its reply
};

// Checks "ADDR:PORT"; false with *why when it is not one.
bool stats_server_parse_listen(const std::string &text, std::string *why);
clib_error_t *stats_server_start(const stats_server_config_t &cfg);
void stats_server_stop(void);
// The TCP port bound (useful with port 0), 0 without a TCP endpoint.
u16 stats_server_port(void);

// The reply to one request, status line to body (exposed for the fuzzer).
std::string stats_server_reply(const std::string &request, u32 page_size);
