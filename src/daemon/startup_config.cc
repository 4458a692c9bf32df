// Startup configuration parser: words, braces, quoted words and comments in;
// daemon settings out, or the first error with its line.
#include "daemon/startup_config.h"

#include <cerrno>
#include <cstdlib>

#include "daemon/cli_protocol.h"
#include "daemon/stats_server.h"
#include "host/infra/format.h"

namespace {

enum token_kind_t { TOK_WORD, TOK_OPEN, TOK_CLOSE };

struct token_t {
  token_kind_t kind;
  std::string text;
  u32 line;
};

bool tokenize(const std::string &s, std::vector<token_t> *out, startup_config_error_t *err) {
  u32 line = 1;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      line++;
      i++;
    } else if (isspace((unsigned char)c)) {
      i++;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') i++;
    } else if (c == '{' || c == '}') {
      out->push_back({c == '{' ? TOK_OPEN : TOK_CLOSE, std::string(1, c), line});
      i++;
    } else if (c == '"') {
      size_t end = s.find('"', i + 1);
      size_t nl = s.find('\n', i + 1);
      if (end == std::string::npos || (nl != std::string::npos && nl < end)) {
        *err = {line, "unterminated quoted word"};
        return false;
      }
      out->push_back({TOK_WORD, s.substr(i + 1, end - i - 1), line});
      i = end + 1;
    } else {
      size_t start = i;
      while (i < s.size() && !isspace((unsigned char)s[i]) && s[i] != '{' && s[i] != '}' &&
             s[i] != '"' && s[i] != '#')
        i++;
      out->push_back({TOK_WORD, s.substr(start, i - start), line});
    }
  }
  return true;
}

struct parser_t {
  std::vector<token_t> toks;
  size_t pos = 0;
  daemon_config_t *cfg;
  startup_config_error_t *err;
  u32 last_line = 1;

  bool fail(u32 line, std::string msg) {
    *err = {line, std::move(msg)};
    return false;
  }

  bool at_end() const { return pos >= toks.size(); }
  const token_t &peek() const { return toks[pos]; }

  // The value of `param` in `section`.
  bool value(const std::string &section, const token_t &param, std::string *v) {
    if (at_end() || peek().kind != TOK_WORD)
      return fail(at_end() ? param.line : peek().line,
                  section + ": " + param.text + ": expected a value");
    *v = toks[pos++].text;
    return true;
  }

  bool number(const std::string &section, const token_t &param, u64 min, u64 max, u64 *out) {
    std::string v;
    if (!value(section, param, &v)) return false;
    u32 line = toks[pos - 1].line;
    bool digits = !v.empty() && v.size() <= 20;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    errno = 0;
    unsigned long long n = digits ? strtoull(v.c_str(), nullptr, 10) : 0;
    if (!digits || errno)
      return fail(line, section + ": " + param.text + ": expected a number, got `" + v + "'");
    if (n < min || n > max)
      return fail(line, format(std::string(), "%s: %s: %llu is out of range %lu..%lu",
                               section.c_str(), param.text.c_str(), n, min, max));
    *out = n;
    return true;
  }

  bool level(const std::string &section, const token_t &param, vlib_log_level_t *l) {
    std::string v;
    if (!value(section, param, &v)) return false;
    if (vlib_log_level_from_name(v, l)) return true;
    if (v == "off") {
      *l = VLIB_LOG_LEVEL_DISABLED;
      return true;
    }
    return fail(toks[pos - 1].line,
                section + ": " + param.text + ": unknown log level `" + v + "'");
  }

  bool open(const std::string &what, u32 line) {
    if (at_end() || peek().kind != TOK_OPEN)
      return fail(at_end() ? line : peek().line, what + ": expected `{'");
    pos++;
    return true;
  }

  // Runs param() for each parameter up to the closing brace.
  template <typename F>
  bool body(const std::string &section, u32 open_line, F param) {
    for (;;) {
      if (at_end())
        return fail(last_line, format(std::string(), "%s: missing `}' (opened at line %u)",
                                      section.c_str(), open_line));
      const token_t &t = toks[pos];
      if (t.kind == TOK_CLOSE) {
        pos++;
        return true;
      }
      if (t.kind == TOK_OPEN) return fail(t.line, section + ": unexpected `{'");
      pos++;
      if (!param(t)) return false;
    }
  }

  bool unknown(const std::string &section, const token_t &t) {
    return fail(t.line, section + ": unknown parameter `" + t.text + "'");
  }

  // The connection limits of a socket (`prefix` names them in unix).
  bool limit(const std::string &section, const std::string &prefix, const token_t &t,
             mgmt_limits_t *l, bool *known) {
    const std::string &p = t.text;
    *known = true;
    u64 n;
    if (p == prefix + "max-clients") {
      if (!number(section, t, 1, 65534, &n)) return false;
      l->max_clients = (u32)n;
    } else if (p == prefix + "max-clients-per-uid") {
      if (!number(section, t, 1, 65534, &n)) return false;
      l->max_clients_per_uid = (u32)n;
    } else if (p == prefix + "idle-timeout") {
      if (!number(section, t, 0, 1u << 30, &n)) return false;
      l->idle_timeout = (u32)n;
    } else if (p == prefix + "drain-timeout") {
      if (!number(section, t, 1, 1u << 30, &n)) return false;
      l->drain_timeout = (u32)n;
    } else if (p == prefix + "max-total-backlog") {
      if (!number(section, t, 1 << 16, 1ull << 40, &n)) return false;
      l->max_total_backlog = n;
    } else {
      *known = false;
    }
    return true;
  }

  bool unix_section(u32 line) {
    return body("unix", line, [&](const token_t &t) {
      const std::string &p = t.text;
      if (p == "nodaemon") {
        cfg->nodaemon = true;
      } else if (p == "interactive") {
        cfg->interactive = true;
      } else if (p == "cli-listen") {
        if (!value("unix", t, &cfg->cli_listen)) return false;
        if (cfg->cli_listen.empty() || cfg->cli_listen[0] != '/')
          return fail(t.line, "unix: cli-listen: expected an absolute socket path, got `" +
                                  cfg->cli_listen + "'");
        // The socket would be bound at the text before the NUL.
        if (cfg->cli_listen.find('\0') != std::string::npos)
          return fail(toks[pos - 1].line, "unix: cli-listen: the socket path holds a NUL byte");
      } else if (p == "exec" || p == "startup-config") {
        return value("unix", t, &cfg->exec_file);
      } else if (p == "log") {
        return value("unix", t, &cfg->log_file);
      } else if (p == "gid" || p == "socket-group") {
        return value("unix", t, &cfg->socket_group);
      } else if (p == "cli-prompt") {
        return value("unix", t, &cfg->cli_prompt);
      } else if (p == "cli-max-output") {
        // A reply must stay within what clients accept.
        return number("unix", t, 1 << 12, CLI_MAX_REPLY_BYTES - (1u << 20), &cfg->cli_max_output);
      } else {
        bool known;
        if (!limit("unix", "cli-", t, &cfg->cli_limits, &known)) return false;
        if (!known) return unknown("unix", t);
      }
      return true;
    });
  }

  bool cpu_section(u32 line) {
    return body("cpu", line, [&](const token_t &t) {
      if (t.text != "workers") return unknown("cpu", t);
      u64 n;
      if (!number("cpu", t, 0, 254, &n)) return false;
      cfg->host.n_workers = (u32)n;
      return true;
    });
  }

  bool buffers_section(u32 line) {
    return body("buffers", line, [&](const token_t &t) {
      u64 n;
      if (t.text == "buffers-per-numa") {
        if (!number("buffers", t, 1, 1u << 24, &n)) return false;
        cfg->host.buffers_per_numa = (u32)n;
        return true;
      }
      if (t.text == "default") {
        if (at_end() || peek().text != "data-size" || peek().kind != TOK_WORD)
          return fail(at_end() ? t.line : peek().line, "buffers: default: expected data-size");
        const token_t &ds = toks[pos++];
        if (!number("buffers", ds, 128, 65407, &n)) return false;
        cfg->host.buffer_data_size = (u32)n;
        return true;
      }
      return unknown("buffers", t);
    });
  }

  bool plugins_section(u32 line) {
    return body("plugins", line, [&](const token_t &t) {
      if (t.text == "path") {
        cfg->plugin_path_set = true;
        return value("plugins", t, &cfg->host.plugin_path);
      }
      if (t.text != "plugin") return unknown("plugins", t);
      std::string name;
      if (!value("plugins", t, &name)) return false;
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
      std::string what = "plugins: plugin " + name;
      if (!open(what, t.line)) return false;
      int state = -1;
      u32 open_line = toks[pos - 1].line;
      if (!body(what, open_line, [&](const token_t &p) {
            if (p.text == "enable")
              state = 1;
            else if (p.text == "disable")
              state = 0;
            else
              return fail(p.line, what + ": unknown parameter `" + p.text + "'");
            return true;
          }))
        return false;
      if (state < 0) return fail(t.line, what + ": expected enable or disable");
      cfg->host.plugin_config.emplace_back(name, state);
      return true;
    });
  }

  bool socksvr_section(u32 line) {
    return body("socksvr", line, [&](const token_t &t) {
      if (t.text == "default") {
        cfg->api_socket = "/run/v2uzur/api.sock";
        return true;
      }
      if (t.text == "max-backlog") {
        u64 n;
        if (!number("socksvr", t, 1 << 16, 1ull << 40, &n)) return false;
        cfg->api_limits.max_backlog = n;
        return true;
      }
      bool known;
      if (!limit("socksvr", "", t, &cfg->api_limits, &known)) return false;
      if (known) return true;
      if (t.text != "socket-name") return unknown("socksvr", t);
      if (!value("socksvr", t, &cfg->api_socket)) return false;
      if (cfg->api_socket.empty() || cfg->api_socket[0] != '/')
        return fail(t.line, "socksvr: socket-name: expected an absolute socket path, got `" +
                                cfg->api_socket + "'");
      if (cfg->api_socket.find('\0') != std::string::npos)
        return fail(toks[pos - 1].line, "socksvr: socket-name: the socket path holds a NUL byte");
      return true;
    });
  }

  bool logging_section(u32 line) {
    return body("logging", line, [&](const token_t &t) {
      if (t.text == "default-log-level") {
        cfg->default_log_level_set = true;
        return level("logging", t, &cfg->default_log_level);
      }
      if (t.text == "default-syslog-log-level") {
        cfg->syslog_level_set = true;
        return level("logging", t, &cfg->syslog_level);
      }
      if (t.text == "size") {
        u64 n;
        if (!number("logging", t, 1, 1u << 20, &n)) return false;
        cfg->host.log_ring_size = (u32)n;
        return true;
      }
      if (t.text != "class") return unknown("logging", t);
      std::string name;
      if (!value("logging", t, &name)) return false;
      std::string what = "logging: class " + name;
      if (!open(what, t.line)) return false;
      bool have = false;
      vlib_log_level_t l = VLIB_LOG_LEVEL_DEBUG;
      if (!body(what, toks[pos - 1].line, [&](const token_t &p) {
            if (p.text != "level")
              return fail(p.line, what + ": unknown parameter `" + p.text + "'");
            have = true;
            return level(what, p, &l);
          }))
        return false;
      if (!have) return fail(t.line, what + ": expected level LEVEL");
      cfg->class_levels.emplace_back(name, l);
      return true;
    });
  }

  bool stats_section(u32 line) {
    return body("stats", line, [&](const token_t &t) {
      u64 n;
      if (t.text == "prometheus-listen") {
        if (!value("stats", t, &cfg->stats_listen)) return false;
        std::string why;
        if (!stats_server_parse_listen(cfg->stats_listen, &why))
          return fail(toks[pos - 1].line, "stats: prometheus-listen: " + why);
        return true;
      }
      if (t.text == "socket") {
        if (!value("stats", t, &cfg->stats_socket)) return false;
        if (cfg->stats_socket.empty() || cfg->stats_socket[0] != '/' ||
            cfg->stats_socket.find('\0') != std::string::npos)
          return fail(toks[pos - 1].line, "stats: socket: expected an absolute socket path, got `" +
                                              cfg->stats_socket + "'");
        return true;
      }
      if (t.text == "max-connections") {
        if (!number("stats", t, 1, 1024, &n)) return false;
        cfg->stats_max_connections = (u32)n;
        return true;
      }
      if (t.text == "page-size") {
        if (!number("stats", t, 1, 100000, &n)) return false;
        cfg->stats_page_size = (u32)n;
        return true;
      }
      return unknown("stats", t);
    });
  }

  // The words of a dpdk section go to its own parser.
  bool dpdk_section(u32 line) {
    std::vector<dpdk_config_word_t> words;
    for (u32 depth = 0;; pos++) {
      if (at_end())
        return fail(last_line, format(std::string(), "dpdk: missing `}' (opened at line %u)", line));
      const token_t &t = toks[pos];
      if (t.kind == TOK_CLOSE) {
        if (depth == 0) break;
        depth--;
      }
      if (t.kind == TOK_OPEN) depth++;
      words.push_back({t.kind == TOK_WORD   ? dpdk_config_word_t::WORD
                       : t.kind == TOK_OPEN ? dpdk_config_word_t::OPEN
                                            : dpdk_config_word_t::CLOSE,
                       t.text, t.line});
    }
    pos++;
    u32 err_line = line;
    std::string msg;
    if (!dpdk_config_parse(words, &cfg->dpdk, &err_line, &msg)) return fail(err_line, msg);
    return true;
  }

  bool run() {
    if (!toks.empty()) last_line = toks.back().line;
    while (!at_end()) {
      const token_t &t = toks[pos++];
      if (t.kind != TOK_WORD) return fail(t.line, "unexpected `" + t.text + "'");
      const std::string &s = t.text;
      bool known = s == "unix" || s == "cpu" || s == "buffers" || s == "plugins" ||
                   s == "socksvr" || s == "logging" || s == "dpdk" || s == "stats";
      if (!known) return fail(t.line, "unknown section `" + s + "'");
      if (!open(s, t.line)) return false;
      u32 line = toks[pos - 1].line;
      bool ok = s == "unix"      ? unix_section(line)
                : s == "cpu"     ? cpu_section(line)
                : s == "buffers" ? buffers_section(line)
                : s == "plugins" ? plugins_section(line)
                : s == "socksvr" ? socksvr_section(line)
                : s == "dpdk"    ? dpdk_section(line)
                : s == "stats"   ? stats_section(line)
                                 : logging_section(line);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

bool startup_config_parse(const std::string &text, daemon_config_t *cfg,
                          startup_config_error_t *err) {
  parser_t p;
  p.cfg = cfg;
  p.err = err;
  if (!tokenize(text, &p.toks, err)) return false;
  return p.run();
}

std::string startup_config_format_error(const std::string &source, const std::string &text,
                                        const startup_config_error_t &err, bool show_line_number) {
  if (!show_line_number) return source + ": " + err.message;
  std::string s = format(std::string(), "%s:%u: %s", source.c_str(), err.line, err.message.c_str());
  // The offending line itself, as the operator wrote it.
  size_t start = 0;
  for (u32 l = 1; l < err.line && start != std::string::npos; l++) {
    start = text.find('\n', start);
    if (start != std::string::npos) start++;
  }
  if (start != std::string::npos && start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty()) s += "\n  " + line;
  }
  return s;
}
