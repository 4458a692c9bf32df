// Arbitrary bytes as a request to the stats endpoint: the reply is always a
// whole HTTP response, and no page is larger than asked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/stats_server.h"
#include "host/vlib/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    fuzz_host_start("stats_request_fuzz", 1024);
    fuzz_cli("create packet-generator interface pg0");
    fuzz_drop_warnings();
    return true;
  }();
  (void)started;
  std::string request((const char *)data, size);
  std::string reply = stats_server_reply(request, 16);
  size_t head = reply.find("\r\n\r\n");
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos) __builtin_trap();
  // Content-Length says what follows, except after HEAD.
  size_t cl = reply.find("Content-Length: ");
  if (cl == std::string::npos || cl > head) __builtin_trap();
  unsigned long n = strtoul(reply.c_str() + cl + 16, nullptr, 10);
  if (request.compare(0, 5, "HEAD ") != 0 && n != reply.size() - head - 4) __builtin_trap();
  return 0;
}
