// The CLI socket's framing, shared by the daemon and v2uzurctl.
//
//   request: u32 length (network order, 1..CLI_MAX_REQUEST_BYTES), then the
//            command line (no terminating newline needed)
//   reply:   u32 length (network order) of what follows, u8 status (0 ok,
//            1 error), u32 output length (network order), the output, then
//            the error text (the rest)
//
// Requests on one connection are answered in order. A request that is empty
// or too long ends the connection. "quit" and "exit" end the session.
#pragma once

#include <string>

#include "host/infra/types.h"

constexpr u32 CLI_MAX_REQUEST_BYTES = 64 << 10;
constexpr u32 CLI_MAX_REPLY_BYTES = 256u << 20;

enum : u8 { CLI_STATUS_OK = 0, CLI_STATUS_ERROR = 1 };

inline void cli_put_u32(std::string *s, u32 v) {
  for (int i = 0; i < 4; i++) s->push_back((char)(v >> (24 - 8 * i)));
}

inline u32 cli_get_u32(const char *p) {
  const u8 *b = (const u8 *)p;
  return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | (u32)b[3];
}

inline std::string cli_encode_request(const std::string &line) {
  std::string s;
  cli_put_u32(&s, (u32)line.size());
  s += line;
  return s;
}

inline std::string cli_encode_reply(u8 status, const std::string &output,
                                    const std::string &error) {
  std::string body;
  body.push_back((char)status);
  cli_put_u32(&body, (u32)output.size());
  body += output;
  body += error;
  std::string s;
  cli_put_u32(&s, (u32)body.size());
  s += body;
  return s;
}

// Decodes one reply body (without its length prefix); false when malformed.
inline bool cli_decode_reply(const std::string &body, u8 *status, std::string *output,
                             std::string *error) {
  if (body.size() < 5) return false;
  u32 n = cli_get_u32(body.data() + 1);
  if (n > body.size() - 5) return false;
  *status = (u8)body[0];
  output->assign(body, 5, n);
  error->assign(body, 5 + n, std::string::npos);
  return true;
}
