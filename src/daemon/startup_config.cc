// Startup configuration parser: words, braces, quoted words and comments in;
// daemon settings out, or the first error with its line.
#include "daemon/startup_config.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "daemon/cli_protocol.h"
#include "daemon/stats_server.h"
#include "host/infra/format.h"
#include "host/vlib/threads.h"

namespace {

// A quoted word becomes a TOK_WORD like a bare one, so quotes can put spaces, braces or `#` into a
// value; a quoted brace never opens or closes a section.
enum token_kind_t { TOK_WORD, TOK_OPEN, TOK_CLOSE };

struct token_t {
  token_kind_t kind;
  std::string text;
  u32 line;
};

// Splits the text in one pass; quotes know no escapes. `path "/a b" }` gives the words path and /a
// b, then a TOK_CLOSE. Fails only on a quote left open.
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
      // A quoted word must close on its own line. A closing quote found only after the next
      // newline counts as missing, so the error names the line where the word began instead of
      // swallowing the lines below.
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
      // A bare word also ends at a brace, quote or `#`, with no space needed: `cpu{workers 2}`
      // gives five tokens, and `a#b` gives the word a and a comment. The ending character is left
      // for the next round of the outer loop.
      while (i < s.size() && !isspace((unsigned char)s[i]) && s[i] != '{' && s[i] != '}' &&
             s[i] != '"' && s[i] != '#')
        i++;
      out->push_back({TOK_WORD, s.substr(start, i - start), line});
    }
  }
  return true;
}

// What the cpu sections asked for, resolved into CPUs once all are read.
struct cpu_request_t {
  u32 workers_line = 0;  // 0: not given
  // Lines count from 1, so a 0 in the *_line fields can mean not given. That keeps an explicit
  // `main-core 0` or `skip-cores 0` apart from no setting at all.
  int main_core = -1;
  u32 main_core_line = 0;
  std::vector<int> corelist;
  u32 corelist_line = 0;
  u32 skip_cores = 0;
  u32 skip_cores_line = 0;
};

// Writes runs of consecutive CPUs as ranges for the error messages: 2,3,4,6 becomes `2-4,6`. Only
// neighbours are compared, so the list should be in ascending order; cpu_resolve() sorts it first.
std::string cpu_list_text(const std::vector<int> &cpus) {
  std::string s;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) j++;
    s += (s.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) s += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return s.empty() ? "none" : s;
}

// `2-4,6` in order; false on anything else.
bool parse_cpu_list(const std::string &text, std::vector<int> *out) {
  out->clear();
  size_t i = 0;
  // Reads a number at i and moves i past it. The loop stops once n reaches CPU_SETSIZE, so n
  // cannot overflow, and such a number is then refused. At most four digits pass: `0007` is 7,
  // `00007` fails.
  auto num = [&](int *v) {
    size_t start = i;
    long n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < CPU_SETSIZE)
      n = n * 10 + (text[i++] - '0');
    *v = (int)n;
    return i > start && i - start <= 4 && n < CPU_SETSIZE;
  };
  while (i < text.size()) {
    int a, b;
    if (!num(&a)) return false;
    b = a;
    if (i < text.size() && text[i] == '-') {
      i++;
      if (!num(&b) || b < a) return false;
    }
    // Duplicates pass here: `2-3,3` gives 2,3,3, which cpu_resolve() refuses later.
    for (int c = a; c <= b; c++) out->push_back(c);
    // After a number or range only a comma may follow, and i++ steps over it; `2 4` and `2-3-4`
    // fail here.
    if (i < text.size() && text[i++] != ',') return false;
    // A final comma would otherwise end the loop normally, so `2,` needs this test of its own.
    if (i == text.size() && text.back() == ',') return false;
  }
  return !out->empty();
}

// Recursive-descent parser with `pos` as its only cursor. A method that succeeds leaves pos just
// past what it consumed, so toks[pos - 1] is the token read last and supplies the line for errors.
// On bad input a method fills `err` and returns false, which its callers pass straight up. `cfg`
// and `err` have to be set before run().
struct parser_t {
  // Must not change once run() has started: the sections hold references to its tokens while pos
  // moves on.
  std::vector<token_t> toks;
  size_t pos = 0;
  daemon_config_t *cfg;
  startup_config_error_t *err;
  // Line of the last token, where a `}` that never comes is reported.
  u32 last_line = 1;
  cpu_request_t cpu;
  u32 frame_queue_line = 0;  // where buffers { frame-queue-size } was given

  // Returns false so that callers can write `return fail(...)`. Parsing ends with the first error.
  bool fail(u32 line, std::string msg) {
    *err = {line, std::move(msg)};
    return false;
  }

  bool at_end() const { return pos >= toks.size(); }
  // Needs at_end() to be false; callers test that first.
  const token_t &peek() const { return toks[pos]; }

  // The value of `param` in `section`.
  bool value(const std::string &section, const token_t &param, std::string *v) {
    // A brace or the end of the text in place of the value is an error, reported at the brace, or
    // at the parameter if nothing follows. Line breaks do not matter: the value may stand on the
    // next line.
    if (at_end() || peek().kind != TOK_WORD)
      return fail(at_end() ? param.line : peek().line,
                  section + ": " + param.text + ": expected a value");
    *v = toks[pos++].text;
    return true;
  }

  // Reads the next word as a decimal number in min..max, both included. `out` is written only on
  // success, so callers may pass an uninitialised local and must not read it after a failure.
  bool number(const std::string &section, const token_t &param, u64 min, u64 max, u64 *out) {
    std::string v;
    if (!value(section, param, &v)) return false;
    u32 line = toks[pos - 1].line;
    // The largest u64, 18446744073709551615, has 20 digits. A 20-digit number above it makes
    // strtoull() set errno, which is why errno is cleared first. Testing each character also
    // refuses the signs and spaces strtoull() would take: `-1` is an error, not a huge number.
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

  // Names known to vlib_log_level_from_name() are tried first; `off` is added here and maps to
  // VLIB_LOG_LEVEL_DISABLED.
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

  // Steps over a `{`. `line` serves for the error only when no token is left. After success
  // toks[pos - 1] is the brace, and callers take its line for body() to name if the block is never
  // closed.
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
      // pos is already past the parameter's name when param() runs, so param() finds a value at
      // toks[pos] and must consume everything that belongs to it, a nested block included. A `{`
      // left behind would be refused on the next round.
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
    // There are three outcomes: a limit read and stored (true), a name that is no limit (true,
    // *known false, nothing consumed, so the caller can deal with it), or a bad value (false, err
    // filled). Callers therefore test the return value before `known`.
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
      // Unlike the other limits, this one accepts 0, which means never.
      if (!number(section, t, 0, 1u << 30, &n)) return false;
      l->idle_timeout = (u32)n;
    } else if (p == prefix + "drain-timeout") {
      if (!number(section, t, 1, 1u << 30, &n)) return false;
      l->drain_timeout = (u32)n;
    } else if (p == prefix + "request-timeout") {
      if (!number(section, t, 1, 1u << 30, &n)) return false;
      l->request_timeout = (u32)n;
    } else if (p == prefix + "max-total-backlog") {
      // 64 KiB to 1 TiB. The upper bound does not fit 32 bits, so n is stored without the u32 cast
      // used for the limits above.
      if (!number(section, t, 1 << 16, 1ull << 40, &n)) return false;
      l->max_total_backlog = n;
    } else {
      *known = false;
    }
    return true;
  }

  // Plain words such as nodaemon take no value. A repeated parameter overwrites the earlier one.
  // Names not matched here go to limit() before they are called unknown.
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
        // Both spellings fill the same field, so if both are given the later one counts.
        return value("unix", t, &cfg->exec_file);
      } else if (p == "exec-errors") {
        std::string v;
        if (!value("unix", t, &v)) return false;
        if (v != "fatal" && v != "warn")
          return fail(toks[pos - 1].line,
                      "unix: exec-errors: expected fatal or warn, got `" + v + "'");
        // Only the two accepted words get this far, so anything but `fatal` is `warn`.
        cfg->exec_errors_fatal = v == "fatal";
      } else if (p == "log") {
        return value("unix", t, &cfg->log_file);
      } else if (p == "pidfile") {
        if (!value("unix", t, &cfg->pidfile)) return false;
        // A relative path is refused, and so is a NUL byte, at which a C string would end early.
        if (cfg->pidfile.empty() || cfg->pidfile[0] != '/' ||
            cfg->pidfile.find('\0') != std::string::npos)
          return fail(toks[pos - 1].line,
                      "unix: pidfile: expected an absolute path, got `" + cfg->pidfile + "'");
      } else if (p == "gid" || p == "socket-group") {
        return value("unix", t, &cfg->socket_group);
      } else if (p == "cli-prompt") {
        return value("unix", t, &cfg->cli_prompt);
      } else if (p == "cli-max-output") {
        // A reply must stay within what clients accept.
        return number("unix", t, 1 << 12, CLI_MAX_REPLY_BYTES - (1u << 20), &cfg->cli_max_output);
      } else {
        bool known;
        // With this prefix limit() matches `cli-max-clients`; socksvr passes an empty one and
        // matches `max-clients`.
        if (!limit("unix", "cli-", t, &cfg->cli_limits, &known)) return false;
        if (!known) return unknown("unix", t);
      }
      return true;
    });
  }

  // Records and range-checks the requests without choosing CPUs, since a later line or a second
  // cpu section may still change them. The lines are kept so that cpu_resolve() can point at the
  // setting in conflict.
  bool cpu_section(u32 line) {
    return body("cpu", line, [&](const token_t &t) {
      u64 n;
      if (t.text == "workers") {
        if (!number("cpu", t, 0, 254, &n)) return false;
        // Goes straight into cfg because the count holds even when no CPU is chosen and
        // cpu_resolve() returns early.
        cfg->host.n_workers = (u32)n;
        cpu.workers_line = t.line;
      } else if (t.text == "main-core") {
        if (!number("cpu", t, 0, CPU_SETSIZE - 1, &n)) return false;
        cpu.main_core = (int)n;
        cpu.main_core_line = t.line;
      } else if (t.text == "skip-cores") {
        if (!number("cpu", t, 0, CPU_SETSIZE - 1, &n)) return false;
        cpu.skip_cores = (u32)n;
        cpu.skip_cores_line = t.line;
      } else if (t.text == "corelist-workers") {
        std::string v;
        if (!value("cpu", t, &v)) return false;
        if (!parse_cpu_list(v, &cpu.corelist))
          return fail(t.line, "cpu: corelist-workers: expected CPUs and ranges such as "
                              "`2-4,6', got `" + v + "'");
        // The same ceiling as for `workers`: `0-253` names 254 CPUs and passes, `0-254` is
        // refused.
        if (cpu.corelist.size() > 254)
          return fail(t.line, "cpu: corelist-workers: at most 254 workers");
        cpu.corelist_line = t.line;
      } else {
        return unknown("cpu", t);
      }
      return true;
    });
  }

  // Turns what the cpu sections asked for into the CPUs of each thread.
  bool cpu_resolve() {
    // `workers` alone pins nothing: the CPU fields of cfg->host stay as they were and only the
    // count has been set.
    bool pin = cpu.main_core_line || cpu.corelist_line || cpu.skip_cores_line;
    if (!pin) return true;
    // A list already in cfg takes precedence over the process's own affinity mask. If the mask
    // cannot be read either, the list stays empty and whatever was asked for fails below, with
    // `none` in the message.
    std::vector<int> avail = cfg->available_cpus;
    if (avail.empty()) {
      cpu_set_t set;
      if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
          if (CPU_ISSET(c, &set)) avail.push_back(c);
    }
    // usable() does a binary search and skip-cores drops entries from the front, so both need
    // ascending order.
    std::sort(avail.begin(), avail.end());
    auto usable = [&](int c) { return std::binary_search(avail.begin(), avail.end(), c); };
    std::string allowed = " (this process may use " + cpu_list_text(avail) + ")";
    // skip-cores counts entries of the available list, not CPU numbers: with 4-7 available,
    // `skip-cores 1` skips CPU 4. At least one CPU must remain, or free.front() below would read
    // an empty vector.
    if (cpu.skip_cores_line && cpu.skip_cores >= avail.size())
      return fail(cpu.skip_cores_line,
                  format(std::string(), "cpu: skip-cores %u leaves no CPU", cpu.skip_cores) +
                      allowed);
    // The skip limits automatic placement only. main-core and corelist-workers are checked against
    // all of avail, so they may name a skipped CPU.
    std::vector<int> free(avail.begin() + cpu.skip_cores, avail.end());
    int main_core = cpu.main_core;
    if (cpu.main_core_line && !usable(main_core))
      return fail(cpu.main_core_line,
                  format(std::string(), "cpu: main-core %d is not available", main_core) +
                      allowed);
    // Without main-core the main thread takes the first CPU after the skip: 0-7 with `skip-cores
    // 2` gives CPU 2. With corelist-workers alone main_core stays -1, which equals no listed CPU,
    // and is stored as main_cpu.
    if (!cpu.main_core_line && cpu.skip_cores_line) main_core = free.front();
    std::vector<int> workers;
    if (cpu.corelist_line) {
      for (size_t i = 0; i < cpu.corelist.size(); i++) {
        int c = cpu.corelist[i];
        if (!usable(c))
          return fail(cpu.corelist_line,
                      format(std::string(), "cpu: corelist-workers: cpu %d is not available", c) +
                          allowed);
        // Searches only the entries before i, so a CPU is not taken for its own duplicate and the
        // second mention is the one that fails.
        if (std::find(cpu.corelist.begin(), cpu.corelist.begin() + (long)i, c) !=
            cpu.corelist.begin() + (long)i)
          return fail(cpu.corelist_line,
                      format(std::string(), "cpu: corelist-workers: cpu %d is listed twice", c));
        if (c == main_core)
          return fail(cpu.corelist_line,
                      format(std::string(), "cpu: corelist-workers: cpu %d is the main thread's", c));
      }
      // Beside a list, `workers` is only a cross-check: `workers 2` with `corelist-workers 2-4`
      // fails because the list holds 3 CPUs.
      if (cpu.workers_line && cfg->host.n_workers != cpu.corelist.size())
        return fail(cpu.workers_line,
                    format(std::string(), "cpu: workers %u, but corelist-workers lists %u CPUs",
                           cfg->host.n_workers, (u32)cpu.corelist.size()));
      workers = cpu.corelist;
    } else {
      // The free CPUs after the main thread's, then those before it.
      std::vector<int> after, before;
      // With CPUs 0-7, `skip-cores 2` and `main-core 4`, after becomes 5,6,7 and before 2,3.
      // Joined they are 5,6,7,2,3, so `workers 4` takes 5,6,7 and 2.
      for (int c : free)
        if (c != main_core) (main_core < 0 || c > main_core ? after : before).push_back(c);
      after.insert(after.end(), before.begin(), before.end());
      // n_workers may come from cfg without a `workers` line. The error then points at the later
      // of main-core and skip-cores, at least one of which was given if this branch is reached.
      if (after.size() < cfg->host.n_workers)
        return fail(cpu.workers_line ? cpu.workers_line
                                     : std::max(cpu.main_core_line, cpu.skip_cores_line),
                    format(std::string(),
                           "cpu: %u workers need as many free CPUs besides the main thread's, "
                           "%u left",
                           cfg->host.n_workers, (u32)after.size()) +
                        allowed);
      workers.assign(after.begin(), after.begin() + cfg->host.n_workers);
    }
    // Makes the count match the list. With corelist-workers and no `workers` line, this is where
    // the number of workers is set.
    cfg->host.n_workers = (u32)workers.size();
    cfg->host.worker_cpus = workers;
    cfg->host.main_cpu = main_core;
    return true;
  }

  bool buffers_section(u32 line) {
    return body("buffers", line, [&](const token_t &t) {
      u64 n;
      if (t.text == "buffers-per-numa") {
        if (!number("buffers", t, 1, 1u << 24, &n)) return false;
        cfg->host.buffers_per_numa = (u32)n;
        return true;
      }
      if (t.text == "frame-queue-size") {
        if (!number("buffers", t, 1, VLIB_FRAME_QUEUE_MAX_NELTS, &n)) return false;
        // Stored as given; frame_queue_check() judges it once the pool size and the worker count
        // are final.
        cfg->host.frame_queue_default_nelts = (u32)n;
        frame_queue_line = t.line;
        return true;
      }
      if (t.text == "default") {
        // `default data-size N` has two words before its number, so the second is checked and
        // consumed by hand. number() then reads N and names data-size in its errors.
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
      // The suffix is optional: `x` and `x.so` both give x.so. The size test comes first because
      // size() - 3 would wrap around for a shorter name.
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) name += ".so";
      std::string what = "plugins: plugin " + name;
      if (!open(what, t.line)) return false;
      // -1 means that neither word was seen, so an empty block fails below. If both are given, the
      // last one wins.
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
      // Entries keep the order of the text, and a plug-in named twice is added twice.
      cfg->host.plugin_config.emplace_back(name, state);
      return true;
    });
  }

  bool socksvr_section(u32 line) {
    return body("socksvr", line, [&](const token_t &t) {
      if (t.text == "default") {
        // `default` is a parameter by itself and consumes no value, whereas the word after
        // socket-name has to start with `/`.
        cfg->api_socket = "/run/v2uzur/api.sock";
        return true;
      }
      if (t.text == "max-backlog") {
        u64 n;
        // Read here and not in limit(), which serves the CLI socket too and would then accept it
        // there.
        if (!number("socksvr", t, 1 << 16, 1ull << 40, &n)) return false;
        cfg->api_limits.max_backlog = n;
        return true;
      }
      bool known;
      // limit() consumes nothing when it does not know the name, so t can still be tested as
      // socket-name below.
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
      // This starting value never reaches cfg: without a `level` the class is refused below.
      vlib_log_level_t l = VLIB_LOG_LEVEL_DEBUG;
      if (!body(what, toks[pos - 1].line, [&](const token_t &p) {
            if (p.text != "level")
              return fail(p.line, what + ": unknown parameter `" + p.text + "'");
            have = true;
            return level(what, p, &l);
          }))
        return false;
      if (!have) return fail(t.line, what + ": expected level LEVEL");
      // The class name is not checked here. A class named twice is added twice, in the order of
      // the text.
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
        // Checked while parsing, so that a bad address is reported with its line; `why` supplies
        // the reason.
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
        return fail(last_line,
                    format(std::string(), "dpdk: missing `}' (opened at line %u)", line));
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
    // The break above skips the loop's own pos++, so pos still stands on the closing brace.
    pos++;
    // Errors point at the section's opening brace unless dpdk_config_parse() sets a line of its
    // own.
    u32 err_line = line;
    std::string msg;
    if (!dpdk_config_parse(words, &cfg->dpdk, &err_line, &msg)) return fail(err_line, msg);
    return true;
  }

  // Sections may come in any order and may repeat, each adding to the same cfg. Text with no
  // tokens at all is accepted and goes straight to the final checks.
  bool run() {
    if (!toks.empty()) last_line = toks.back().line;
    while (!at_end()) {
      const token_t &t = toks[pos++];
      if (t.kind != TOK_WORD) return fail(t.line, "unexpected `" + t.text + "'");
      const std::string &s = t.text;
      // A new section has to be added to this list and to the chain below. The chain ends in
      // logging_section(), which would receive any name that passes here but is not tested there.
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
    // These checks compare settings across sections, so they wait until all are read.
    // cpu_resolve() goes first because it may change n_workers, which frame_queue_check()
    // multiplies by.
    return cpu_resolve() && frame_queue_check();
  }

  // The rings that lead to one thread fill up together while it stalls:
  // they must leave buffers for the others.
  bool frame_queue_check() {
    // Only a size given in the text is checked, not one that cfg already held.
    if (!frame_queue_line) return true;
    u32 nelts = (u32)max_pow2(cfg->host.frame_queue_default_nelts);
    // Beside the main thread there are n_workers workers, so n_workers other threads can each have
    // a ring to the stalled one. With 4 workers and nelts 32 that is 128 frames of VLIB_FRAME_SIZE
    // buffers. The cast makes the whole product 64 bits wide.
    u64 held = (u64)cfg->host.n_workers * nelts * VLIB_FRAME_SIZE;
    // Rings that would hold exactly the whole pool are refused too, since no buffer would be left.
    // Without workers there is no second thread to hand off to.
    if (cfg->host.n_workers == 0 || held < cfg->host.buffers_per_numa) return true;
    return fail(frame_queue_line,
                format(std::string(),
                       "buffers: frame-queue-size %u: the rings to one stalled thread would hold "
                       "%llu buffers, the whole pool of %u (raise buffers-per-numa)",
                       nelts, (unsigned long long)held, cfg->host.buffers_per_numa));
  }
};

}  // namespace

// The whole text is tokenized before any of it is parsed, so an unclosed quote on the last line is
// reported ahead of an unknown section on the first, and leaves cfg untouched. Settings are stored
// as they are read, so a later error leaves cfg partly filled.
bool startup_config_parse(const std::string &text, daemon_config_t *cfg,
                          startup_config_error_t *err) {
  parser_t p;
  p.cfg = cfg;
  p.err = err;
  if (!tokenize(text, &p.toks, err)) return false;
  return p.run();
}

// `text` has to be the same text that was parsed, because err.line is looked up in it to quote the
// line. Without show_line_number the line is not quoted either.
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
    // A last line without a newline leaves end at npos, and substr() then takes all that remains.
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty()) s += "\n  " + line;
  }
  return s;
}

namespace {

// The connection limits, the same for both sockets (in unix with a prefix).
void add_limits(std::vector<startup_config_param_t> *v, const std::string &section,
                const std::string &prefix) {
  // The empty first field is replaced below by the section, and the prefix goes in front of the
  // usage: `max-clients N` becomes `cli-max-clients N` for unix. The names have to agree with
  // those parser_t::limit() compares.
  const startup_config_param_t limits[] = {
      {"", "max-clients N",
       "connections at once (default 256 CLI, 1024 API; a sixteenth kept for root)", "3"},
      {"", "max-clients-per-uid N",
       "connections of one uid but root's and the daemon's (default half)", "2"},
      {"", "idle-timeout SECONDS", "closes a connection silent this long (default 900; 0: never)",
       "60"},
      {"", "drain-timeout SECONDS",
       "closes a connection whose replies go unread this long (default 10)", "5"},
      {"", "request-timeout SECONDS",
       "closes a connection whose begun request is not whole by then (default 5)", "5"},
      {"", "max-total-backlog BYTES",
       "unsent replies of all (default 128 MB CLI, 512 MB API); past it unread ones give way",
       "1048576"},
  };
  for (const startup_config_param_t &l : limits)
    v->push_back({section, prefix + l.usage, l.meaning, l.example});
}

// Rows of one section must stay together, because the help prints a heading whenever the section
// changes; hence add_limits() runs between the inserts, right after the rows of the section it
// extends. The parser does not read this table, so a new parameter needs its parsing code as well
// as a row here.
std::vector<startup_config_param_t> make_params() {
  std::vector<startup_config_param_t> v = {
      {"unix", "nodaemon", "stay in the foreground", ""},
      {"unix", "interactive", "read CLI commands on standard input", ""},
      {"unix", "cli-listen PATH", "the CLI socket (default " V2UZUR_DEFAULT_CLI_SOCKET ")",
       "/tmp/v2uzur/cli.sock"},
      {"unix", "exec FILE", "CLI script run at start", "/etc/v2uzur/start.cli"},
      {"unix", "exec-errors fatal|warn",
       "a failing script line ends start-up (fatal, default) or is only reported", "warn"},
      {"unix", "log FILE", "copy of the log and warnings", "/var/log/v2uzurd.log"},
      {"unix", "pidfile PATH", "written once started, removed on exit", "/run/v2uzurd.pid"},
      {"unix", "gid GROUP", "sockets 0660 with that group (default 0600, owner only)", "123"},
      {"unix", "cli-prompt TEXT", "prompt of the interactive CLI", "\"v2uzur# \""},
      {"unix", "cli-max-output BYTES", "output one command may produce (default 64 MB)", "65536"},
  };
  add_limits(&v, "unix", "cli-");
  v.insert(
      v.end(),
      {
          {"cpu", "workers N", "worker threads (default 0)", "2"},
          {"buffers", "buffers-per-numa N", "packet buffers", "16384"},
          {"buffers", "default data-size N", "bytes of data per buffer", "2048"},
          {"buffers", "frame-queue-size N",
           "frames of buffers each handoff ring between two threads holds (default: half "
           "the pool over the rings to one thread, 4..64)",
           "32"},
          {"plugins", "path DIR", "plug-in directory (default lib/plugins beside the binary)",
           "/opt/p"},
          {"plugins", "plugin NAME { enable | disable }", "load a plug-in or not", "x { enable }"},
          {"socksvr", "socket-name PATH | default", "the API socket (default /run/v2uzur/api.sock)",
           "/tmp/v2uzur/api.sock"},
          {"socksvr", "max-backlog BYTES", "unsent replies one client may have", "131072"},
      });
  add_limits(&v, "socksvr", "");
  v.insert(
      v.end(),
      {
          {"logging", "default-log-level LEVEL", "levels kept in the log", "notice"},
          {"logging", "default-syslog-log-level LEVEL", "levels sent to syslog", "err"},
          {"logging", "size N", "entries kept in the log", "1000"},
          {"logging", "class NAME { level LEVEL }", "level of one log class",
           "v2uzur { level debug }"},
          {"stats", "prometheus-listen ADDR:PORT",
           "the read-only Prometheus endpoint over TCP (off unless given)", "127.0.0.1:9482"},
          {"stats", "socket PATH", "the same on a Unix socket", "/tmp/v2uzur/stats.sock"},
          {"stats", "max-connections N", "connections at once (default 16)", "4"},
          {"stats", "page-size N",
           "rows of a paged section when a scrape names none (default 1000)", "500"},
          // The dpdk section's words go to its own parser.
          {"dpdk",
           "dev PCI-ADDRESS [{ name NAME num-rx-queues N num-tx-queues N "
           "num-rx-desc N num-tx-desc N }]",
           "a device to attach", ""},
          {"dpdk", "dev default { ... }", "settings of every device without its own", ""},
          {"dpdk", "vdev NAME,ARGS [{ ... }]", "a virtual device, e.g. net_af_xdp0,iface=eth0", ""},
          {"dpdk", "no-huge | socket-mem MB[,MB...] | no-pci | log-level LEVEL",
           "how the environment layer starts", ""},
      });
  return v;
}

}  // namespace

const std::vector<startup_config_param_t> &startup_config_params(void) {
  // Built on the first call and never freed, so references to the list stay valid even while other
  // static objects are destroyed at exit.
  static const std::vector<startup_config_param_t> *params =
      new std::vector<startup_config_param_t>(make_params());
  return *params;
}

std::string startup_config_format_help(void) {
  std::string s, section;
  for (const startup_config_param_t &p : startup_config_params()) {
    // `section` starts out empty, so the first row gets a heading too.
    if (section != p.section) {
      section = p.section;
      s = format(std::move(s), "%s { ... }\n", section.c_str());
    }
    // A long usage gets a line of its own.
    if (p.usage.size() > 34) s = format(std::move(s), "  %s\n", p.usage.c_str());
    // 34 is the width of the usage column: a usage of 34 characters still shares the line with its
    // meaning, while one of 35 has been printed above and leaves the column blank here.
    s = format(std::move(s), "  %-34s %s\n", p.usage.size() > 34 ? "" : p.usage.c_str(),
               p.meaning.c_str());
  }
  return s;
}
