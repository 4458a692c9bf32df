// v2uzurctl: runs CLI commands in the daemon over its CLI socket (one
// command, or an interactive session), and calls binary API messages by name
// with their replies printed as JSON, one object per line.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include <editline/readline.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/cli_protocol.h"
#include "host/api/client.h"
#include "host/api/json_depth.h"
#include "host/api/memclnt.h"
#include "host/infra/unix_socket.h"

namespace {

const char usage[] =
    "usage: v2uzurctl [-s CLI_SOCKET] [-a API_SOCKET] [COMMAND ...]\n"
    "       v2uzurctl [-a API_SOCKET] api [MESSAGE [FIELD VALUE ...]]\n"
    "       v2uzurctl [-s CLI_SOCKET] --json show WHAT [start N] [count N]\n"
    "With no COMMAND, an interactive session reads commands until end of input or quit.\n"
    "`api MESSAGE' sends the message built from the FIELD VALUE pairs (FIELD may name a\n"
    "nested field as a.b; VALUE is JSON or else a string) and prints every reply as one\n"
    "JSON object per line; `api' alone lists the messages.\n"
    "--json prints the counters of show interface, errors, runtime, buffers, threads barrier,\n"
    "v2uzur info, v2uzur peers and v2uzur clients (or `show stats SECTION...') as JSON,\n"
    "one object per page of rows, each on its own line; without start/count every page.\n"
    "Defaults: -s /run/v2uzur/cli.sock -a /run/v2uzur/api.sock\n";

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished daemon into a
// false return instead of a SIGPIPE that would kill the process.
bool write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

bool read_exact(int fd, std::string *s, size_t n) {
  s->resize(n);
  size_t off = 0;
  while (off < n) {
    ssize_t r = recv(fd, &(*s)[off], n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += (size_t)r;
  }
  return true;
}

struct cli_session_t {
  int fd = -1;
  std::string path;

  bool open(const std::string &p) {
    path = p;
    fd = unix_socket_connect(p);
    if (fd < 0) fprintf(stderr, "v2uzurctl: %s: %s\n", p.c_str(), strerror(errno));
    return fd >= 0;
  }

  // Runs one command; -1 when the connection failed. The output goes to
  // *capture when given, else to standard output.
  int run(const std::string &line, std::string *capture = nullptr) {
    if (line.size() > CLI_MAX_REQUEST_BYTES) {
      fprintf(stderr, "v2uzurctl: command longer than %u bytes\n", CLI_MAX_REQUEST_BYTES);
      return 1;
    }
    std::string len, body;
    if (!write_all(fd, cli_encode_request(line)) || !read_exact(fd, &len, 4)) {
      fprintf(stderr, "v2uzurctl: %s: connection lost\n", path.c_str());
      return -1;
    }
    u32 n = cli_get_u32(len.data());
    u8 status;
    std::string output, error;
    if (n > CLI_MAX_REPLY_BYTES || !read_exact(fd, &body, n) ||
        !cli_decode_reply(body, &status, &output, &error)) {
      fprintf(stderr, "v2uzurctl: %s: malformed reply\n", path.c_str());
      return -1;
    }
    if (capture) {
      *capture = std::move(output);
    } else {
      fwrite(output.data(), 1, output.size(), stdout);
      fflush(stdout);
    }
    if (status == CLI_STATUS_OK) return 0;
    if (!error.empty() && error.back() != '\n') error += '\n';
    fputs(error.c_str(), stderr);
    return 1;
  }
};

// A padded ` quit ' matches, `quit now' does not. Only interactive asks; a single quit given on
// the command line goes to the daemon.
bool is_quit(const std::string &line) {
  size_t b = line.find_first_not_of(" \t\r");
  size_t e = line.find_last_not_of(" \t\r");
  if (b == std::string::npos) return false;
  std::string w = line.substr(b, e - b + 1);
  return w == "quit" || w == "exit";
}

bool blank(const std::string &line) {
  return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Returns the exit status: a command that fails (run gives 1) neither ends the loop nor changes
// it, only a lost connection (-1) yields 1.
int interactive(cli_session_t &s) {
  bool tty = isatty(0);
  for (;;) {
    std::string line;
    if (tty) {
      char *l = readline("v2uzur# ");
      if (!l) {
        fputc('\n', stdout);
        return 0;
      }
      line = l;
      free(l);
      if (!blank(line)) add_history(line.c_str());
    } else if (!std::getline(std::cin, line)) {
      return 0;
    }
    if (is_quit(line)) return 0;
    // An empty line must not be sent: a request of length 0 makes the server drop the connection.
    if (blank(line)) continue;
    if (s.run(line) < 0) return 1;
  }
}

// ---------------------------------------------------------------------------
// api MESSAGE [FIELD VALUE ...]

using ojson = nlohmann::ordered_json;

ojson value_of(const std::string &text) {
  ojson v = ojson::parse(text, nullptr, false);
  return v.is_discarded() ? ojson(text) : v;
}

// For a.b the first round finds or creates object a and the second assigns b in it. False for an
// empty part, as in a..b, or when a already holds something other than an object; setting the same
// path twice keeps the last value.
bool set_path(ojson &o, const std::string &path, ojson v) {
  ojson *cur = &o;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
    if (key.empty()) return false;
    if (dot == std::string::npos) {
      (*cur)[key] = std::move(v);
      return true;
    }
    ojson &next = (*cur)[key];
    if (next.is_null()) next = ojson::object();
    if (!next.is_object()) return false;
    cur = &next;
    start = dot + 1;
  }
}

// A core conversion request: the payload after a standard request header.
bool convert(vl_api_client_t &c, u16 id, const std::string &payload, std::string *out) {
  std::string m(sizeof(vl_api_api_json_encode_t), '\0');
  vl_api_put_u16(&m, 0, id);
  vl_api_put_u32(&m, 10, (u32)payload.size());
  m += payload;
  std::string r;
  if (!c.request(m, &r)) {
    *out = c.error();
    return false;
  }
  // The fixed part must be there before retval at offset 6 and the length at offset 10 are read.
  if (r.size() < sizeof(vl_api_api_json_encode_reply_t)) {
    *out = "malformed reply";
    return false;
  }
  u32 n = vl_api_get_u32(r, 10);
  *out = r.substr(sizeof(vl_api_api_json_encode_reply_t), n);
  // On a non-zero retval *out still carries the daemon's text, which run_api prints as the error.
  return (i32)vl_api_get_u32(r, 6) == 0;
}

int run_api(const std::string &api_path, const std::vector<std::string> &args) {
  vl_api_client_t c;
  if (!c.connect(api_path, "v2uzurctl")) {
    fprintf(stderr, "v2uzurctl: %s\n", c.error().c_str());
    return 1;
  }
  if (args.empty()) {
    for (const auto &[name, id] : c.message_table()) printf("%s\n", name.c_str());
    c.disconnect();
    return 0;
  }
  // args[0] is the message, so whole pairs make the count odd: `api_test_dump count' gives 2 and
  // is refused.
  if (args.size() % 2 == 0) {
    fprintf(stderr, "v2uzurctl: api %s: fields come in FIELD VALUE pairs\n", args[0].c_str());
    return 2;
  }
  u16 id = c.msg_id_by_name(args[0]);
  if (id == 0xffff) {
    fprintf(stderr, "v2uzurctl: api: unknown message `%s'\n", args[0].c_str());
    return 1;
  }
  ojson req = ojson::object();
  req["_msgname"] = c.msg_name(id);
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    // Checked before parsing, since req.dump() below recurses once per nesting level.
    if (!vl_api_json_depth_ok(args[i + 1])) {
      fprintf(stderr, "v2uzurctl: api: field `%s': %s\n", args[i].c_str(), vl_api_json_too_deep);
      return 2;
    }
    if (!set_path(req, args[i], value_of(args[i + 1]))) {
      fprintf(stderr, "v2uzurctl: api: bad field name `%s'\n", args[i].c_str());
      return 2;
    }
  }
  std::string bin;
  if (!convert(c, VL_API_API_JSON_ENCODE, req.dump(), &bin)) {
    fprintf(stderr, "v2uzurctl: api %s: %s\n", args[0].c_str(), bin.c_str());
    return 1;
  }
  std::vector<std::string> replies;
  if (!c.dump(bin, &replies)) {
    fprintf(stderr, "v2uzurctl: api %s: %s\n", args[0].c_str(), c.error().c_str());
    return 1;
  }
  int status = 0;
  for (const std::string &r : replies) {
    std::string json;
    if (!convert(c, VL_API_API_JSON_DECODE, r, &json)) {
      fprintf(stderr, "v2uzurctl: reply %s: %s\n", c.msg_name(vl_api_get_u16(r, 0)).c_str(),
              json.c_str());
      status = 1;
      continue;
    }
    // Text nested too deep is given the same discarded value as text that does not parse, so one
    // branch handles both.
    ojson o = vl_api_json_depth_ok(json) ? ojson::parse(json, nullptr, false)
                                         : ojson(ojson::value_t::discarded);
    if (o.is_discarded()) {
      fprintf(stderr, "v2uzurctl: reply is not JSON: %s\n", json.c_str());
      status = 1;
      continue;
    }
    // The replace handler substitutes bytes that are not valid UTF-8; the default would throw.
    printf("%s\n", o.dump(-1, ' ', false, ojson::error_handler_t::replace).c_str());
    auto rv = o.find("retval");
    if (rv != o.end() && rv->is_number_integer() && rv->get<i64>() != 0) status = 1;
  }
  fflush(stdout);
  c.disconnect();
  return status;
}

// The stats section that holds what a show command prints.
struct json_show_t {
  std::vector<std::string> words;
  const char *section;
};
const json_show_t json_shows[] = {
    {{"show", "interface"}, "interfaces"}, {{"show", "interfaces"}, "interfaces"},
    {{"show", "errors"}, "errors"},        {{"show", "runtime"}, "runtime"},
    {{"show", "buffers"}, "buffers"},      {{"show", "threads", "barrier"}, "barrier"},
    {{"show", "v2uzur", "info"}, "v2uzur"}, {{"show", "v2uzur", "peers"}, "peers"},
    {{"show", "v2uzur", "clients"}, "clients"},
};

int run_json(cli_session_t &s, const std::vector<std::string> &words) {
  std::vector<std::string> sections, paging;
  size_t rest = 0;
  if (words.size() >= 2 && words[0] == "show" && words[1] == "stats") {
    rest = 2;
  } else {
    for (const json_show_t &j : json_shows)
      if (words.size() >= j.words.size() && std::equal(j.words.begin(), j.words.end(), words.begin())) {
        sections.push_back(j.section);
        rest = j.words.size();
        break;
      }
    if (sections.empty()) {
      std::string line;
      for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
      fprintf(stderr, "v2uzurctl: --json: no JSON form of `%s'\n", line.c_str());
      return 2;
    }
  }
  bool paged = false;
  for (size_t i = rest; i < words.size(); i++) {
    if ((words[i] == "start" || words[i] == "count") && i + 1 < words.size()) {
      paged = true;
      paging.push_back(words[i]);
      paging.push_back(words[++i]);
    } else if (rest == 2) {
      sections.push_back(words[i]);
    } else {
      fprintf(stderr, "v2uzurctl: --json: unexpected `%s'\n", words[i].c_str());
      return 2;
    }
  }
  std::string base = "show stats json";
  for (const std::string &w : sections) base += " " + w;
  for (const std::string &w : paging) base += " " + w;
  // Without paging given, every page: each names where the next starts.
  std::string start;
  for (;;) {
    std::string out;
    int rv = s.run(start.empty() ? base : base + " start " + start, &out);
    if (rv != 0) return 1;
    fwrite(out.data(), 1, out.size(), stdout);
    if (paged) break;
    ojson o = vl_api_json_depth_ok(out) ? ojson::parse(out, nullptr, false)
                                        : ojson(ojson::value_t::discarded);
    if (o.is_discarded()) break;
    std::string next;
    for (auto &[name, table] : o.items()) {
      auto it = table.find("next_start");
      if (it != table.end() && it->is_number_unsigned()) next = std::to_string(it->get<u64>());
    }
    if (next.empty() || next == start) break;
    start = next;
  }
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string cli_path = "/run/v2uzur/cli.sock";
  std::string api_path = "/run/v2uzur/api.sock";
  bool json = false;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--") {
      i++;
      break;
    }
    if (a == "-h" || a == "--help") {
      fputs(usage, stdout);
      return 0;
    }
    if ((a == "-s" || a == "-a") && i + 1 < argc) {
      (a == "-s" ? cli_path : api_path) = argv[++i];
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      fputs(usage, stderr);
      return 2;
    }
    break;
  }
  std::vector<std::string> words(argv + i, argv + argc);
  if (!words.empty() && words[0] == "api")
    return run_api(api_path, std::vector<std::string>(words.begin() + 1, words.end()));

  cli_session_t s;
  if (!s.open(cli_path)) return 1;
  if (json) {
    if (words.empty()) {
      fputs(usage, stderr);
      return 2;
    }
    return run_json(s, words);
  }
  if (words.empty()) return interactive(s);
  std::string line;
  for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
  int rv = s.run(line);
  return rv == 0 ? 0 : 1;
}
