// The CLI socket's connection protocol under arbitrary streams: requests
// framed well or badly, cut into arbitrary pieces, pipelined, ended early.
// The input is a program: each step appends a request (a harmless command
// with fuzzed text, a wait, quit), a bogus length or raw bytes, and says
// where the stream is cut. Every reply must be well-formed, and every request
// before the stream ends (its end, quit or a bad length) gets exactly one.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/cli_protocol.h"
#include "daemon/cli_server.h"
#include "host/infra/unix_socket.h"
#include "host/vlib/cli.h"
#include "host/vlib/fuzz_host.h"
#include "host/vlib/host.h"

namespace {

std::string socket_dir, socket_path;

void cleanup() {
  cli_server_stop();
  rmdir(socket_dir.c_str());
}

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "cli_conn_fuzz: %s\n", what);
  abort();
}

struct reader_t {
  std::string rx;
  std::vector<std::string> replies;
  bool eof = false;

  void take(int fd) {
    // Not on the stack: the sanitizer would poison and clear its shadow on
    // every call, the dearest part of a turn.
    static char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        rx.append(buf, (size_t)n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof = true;
      break;
    }
    while (rx.size() >= 4) {
      u32 len = cli_get_u32(rx.data());
      if (len > CLI_MAX_REPLY_BYTES) fail("reply length out of range");
      if (rx.size() < 4 + (size_t)len) break;
      std::string body = rx.substr(4, len), out, err;
      u8 status;
      if (!cli_decode_reply(body, &status, &out, &err)) fail("malformed reply");
      if (status != CLI_STATUS_OK && status != CLI_STATUS_ERROR) fail("unknown status");
      replies.push_back(out);
      rx.erase(0, 4 + len);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("host start", 1024);
  fuzz_drop_warnings();
  char tmpl[] = "/tmp/cli_conn_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  socket_dir = tmpl;
  socket_path = socket_dir + "/cli.sock";
  vlib_cli_set_max_output(1 << 16);
  // Looked at on every turn of the loop: a connection's few turns are not
  // spread over the idle poll interval.
  mgmt_limits_t limits = cli_server_default_limits();
  limits.poll_interval = 0;
  if (clib_error_t *e = cli_server_start(socket_path, -1, limits)) {
    fprintf(stderr, "cli socket: %s\n", e->what.c_str());
    abort();
  }
  atexit(cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Build the stream and where it is cut.
  std::string stream;
  std::vector<size_t> cuts;
  size_t expected = 0;
  bool exact = true;  // still framed well: requests from here on are answered
  size_t i = 0;
  while (i < size) {
    u8 op = data[i++];
    size_t n = i < size ? data[i++] % 64 : 0;
    std::string text((const char *)data + i, std::min(n, size - i));
    i += text.size();
    switch (op % 8) {
      case 0:
      case 1:
        stream += cli_encode_request("echo " + text);
        expected += exact;
        break;
      case 2:
        stream += cli_encode_request("show version");
        expected += exact;
        break;
      case 3:
        stream += cli_encode_request("wait 0");
        expected += exact;
        break;
      case 4:
        // Not a command: answered with an error.
        stream += cli_encode_request("zz" + text);
        expected += exact;
        break;
      case 5:
        if (exact) {
          stream += cli_encode_request("quit");
          expected++;
          exact = false;  // nothing after quit is answered
        }
        break;
      case 6: {
        // A length the server refuses (0 or too long), or raw bytes.
        u32 len = n & 1 ? 0 : CLI_MAX_REQUEST_BYTES + 1 + (u32)n;
        cli_put_u32(&stream, len);
        stream += text;
        exact = false;
        break;
      }
      default:
        cuts.push_back(stream.size());
        break;
    }
  }
  cuts.push_back(stream.size());

  int fd = unix_socket_connect(socket_path);
  if (fd < 0) fail("connect");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  reader_t r;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (size_t cut : cuts) {
    while (sent < cut && !r.eof) {
      ssize_t n = send(fd, stream.data() + sent, cut - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += (size_t)n;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      vlib_host_run_once();
      r.take(fd);
      if (std::chrono::steady_clock::now() > deadline) fail("stuck while sending");
    }
    // The server sees this piece on its own.
    vlib_host_run_once();
    r.take(fd);
  }
  shutdown(fd, SHUT_WR);
  while (!r.eof) {
    vlib_host_run_once();
    r.take(fd);
    if (std::chrono::steady_clock::now() > deadline) fail("the connection never ended");
  }
  close(fd);
  // Whatever ended the stream (its end, quit, a bad length), everything
  // before it is answered and nothing after it.
  if (r.replies.size() != expected) fail("replies do not match the requests");
  return 0;
}
