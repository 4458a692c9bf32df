// The CLI engine: registered commands matched by whole path words, the
// output of the running command, and scripts.
#include "host/vlib/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "host/vlib/threads.h"

namespace {

// exec may nest; a script that runs itself must end with an error, not a
// stack overflow.
constexpr u32 CLI_MAX_NESTING = 32;
// A script is read whole before it runs.
constexpr u32 CLI_MAX_SCRIPT_BYTES = 16u << 20;

struct cli_entry_t {
  std::vector<std::string> words;
  vlib_cli_command_t *cmd;
};

struct cli_main_t {
  vlib_cli_command_t *head = nullptr;
  // Bumped by every registration change; the lookup table follows it lazily,
  // so commands of plug-ins loaded after start are found.
  u64 generation = 1;
  u64 table_generation = 0;
  std::vector<cli_entry_t> table;  // head order: the latest registration first
  size_t max_output = 64u << 20;
};

// Output of the running commands, innermost last. Per thread: each session
// runs its commands on a thread of its own, and one may wait while another
// runs.
struct cli_thread_t {
  std::vector<std::string *> outputs;
  size_t emitted = 0;     // by the outermost running command
  bool overflow = false;  // it went past the bound
};
thread_local cli_thread_t tl_cli;

// Constructors register commands before this file's statics would be
// guaranteed to exist.
cli_main_t &cm() {
  static cli_main_t *m = new cli_main_t;
  return *m;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct word_span_t {
  size_t start, end;
};

std::vector<word_span_t> split_spans(std::string_view s) {
  std::vector<word_span_t> spans;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) i++;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) i++;
    spans.push_back({start, i});
  }
  return spans;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  for (const word_span_t &w : split_spans(s))
    words.emplace_back(s.substr(w.start, w.end - w.start));
  return words;
}

std::string join_words(const std::vector<std::string> &words) {
  std::string s;
  for (const std::string &w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

const std::vector<cli_entry_t> &cli_table() {
  cli_main_t &m = cm();
  if (m.table_generation != m.generation) {
    m.table.clear();
    for (vlib_cli_command_t *c = m.head; c; c = c->next_cli_command) {
      std::vector<std::string> words = split_words(c->path ? c->path : "");
      if (!words.empty()) m.table.push_back({std::move(words), c});
    }
    m.table_generation = m.generation;
  }
  return m.table;
}

// True when `prefix` are the first words of `words`.
bool words_start_with(const std::vector<std::string> &words,
                      const std::vector<std::string> &prefix) {
  if (prefix.size() > words.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), words.begin());
}

// Text goes to the innermost running command, or to standard output when no
// command runs (or on a thread that runs none).
void cli_emit(const std::string &text) {
  cli_thread_t &t = tl_cli;
  if (vlib_get_thread_index() == 0 && !t.outputs.empty()) {
    size_t max = cm().max_output;
    if (t.overflow) return;
    if (max && text.size() > max - t.emitted) {
      t.outputs.back()->append(text, 0, max - t.emitted);
      t.emitted = max;
      t.overflow = true;
      return;
    }
    t.emitted += text.size();
    *t.outputs.back() += text;
    return;
  }
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

std::string format_help_line(const std::string &path, const std::string &help) {
  std::string line = format(std::string(), "  %-40s %s", path.c_str(), help.c_str());
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

std::string format_help(const std::vector<std::pair<std::string, std::string>> &cmds) {
  std::string s;
  for (const auto &[path, help] : cmds) s += format_help_line(path, help);
  return s;
}

std::string unknown_input(const std::string &line, size_t index) {
  unformat_input_t in;
  unformat_init_string(&in, line.data(), line.size());
  in.index = index;
  std::string s = format(std::string(), "unknown input `%U'", format_unformat_error, &in);
  unformat_free(&in);
  return s;
}

struct output_scope_t {
  explicit output_scope_t(std::string *out) { tl_cli.outputs.push_back(out); }
  ~output_scope_t() { tl_cli.outputs.pop_back(); }
};

// Output already counted (a script's commands): passed up as it is.
void cli_pass_up(const std::string &text) {
  cli_thread_t &t = tl_cli;
  if (vlib_get_thread_index() == 0 && !t.outputs.empty()) {
    *t.outputs.back() += text;
    return;
  }
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

std::string output_bound_error() {
  return format(std::string(), "output exceeds the limit of %zu bytes: command stopped",
                cm().max_output);
}

clib_error_t *run_handler(vlib_main_t *vm, vlib_cli_command_t *c, const std::string &line,
                          size_t rest_index, std::string *error_text) {
  unformat_input_t in;
  unformat_init_string(&in, line.data() + rest_index, line.size() - rest_index);
  clib_error_t *err = nullptr;
  try {
    vlib_worker_barrier_guard_t barrier(c->is_mp_safe ? nullptr : vm, c->path);
    err = c->function(vm, &in, c);
  } catch (const std::exception &e) {
    *error_text = format(std::string(), "%s: %s", c->path, e.what());
  } catch (...) {
    *error_text = format(std::string(), "%s: command failed", c->path);
  }
  unformat_free(&in);
  return err;
}

}  // namespace

void vlib_cli_command_registration_add(vlib_cli_command_t *c) {
  if (!c) return;
  cli_main_t &m = cm();
  c->next_cli_command = m.head;
  m.head = c;
  m.generation++;
}

void vlib_cli_command_registration_remove(vlib_cli_command_t *c) {
  cli_main_t &m = cm();
  for (vlib_cli_command_t **p = &m.head; *p; p = &(*p)->next_cli_command)
    if (*p == c) {
      *p = c->next_cli_command;
      c->next_cli_command = nullptr;
      m.generation++;
      return;
    }
}

void vlib_cli_output(vlib_main_t *vm, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  std::string s = va_format(std::string(), fmt, &va);
  va_end(va);
  if (s.empty() || s.back() != '\n') s += '\n';
  cli_emit(s);
}

std::vector<std::pair<std::string, std::string>> vlib_cli_list_commands(const char *prefix) {
  std::vector<std::string> want = split_words(prefix ? prefix : "");
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const cli_entry_t &e : cli_table())
    if (words_start_with(e.words, want))
      cmds.emplace_back(join_words(e.words), e.cmd->short_help ? e.cmd->short_help : "");
  // A path registered twice is listed once, with the latest registration's help.
  std::stable_sort(cmds.begin(), cmds.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  cmds.erase(std::unique(cmds.begin(), cmds.end(),
                         [](const auto &a, const auto &b) { return a.first == b.first; }),
             cmds.end());
  return cmds;
}

vlib_cli_result_t vlib_cli_run(vlib_main_t *vm, const std::string &line) {
  vlib_cli_result_t r;
  if (vlib_get_thread_index() != 0) {
    r.error = "the CLI runs on the main thread only";
    return r;
  }
  std::vector<word_span_t> spans = split_spans(line);
  if (spans.empty() || line[spans[0].start] == '#') return r;
  if (tl_cli.outputs.size() >= CLI_MAX_NESTING) {
    r.error = "commands nested too deeply";
    return r;
  }
  if (!vm) vm = vlib_get_main();

  std::vector<std::string> words;
  for (const word_span_t &w : spans) words.push_back(line.substr(w.start, w.end - w.start));

  // A trailing "?" asks for the commands below the words before it.
  if (words.back() == "?") {
    words.pop_back();
    auto cmds = vlib_cli_list_commands(join_words(words).c_str());
    if (cmds.empty())
      r.error = unknown_input(line, spans[0].start);
    else
      r.output = format_help(cmds);
    return r;
  }

  // The longest registered path whose words start the line wins; the deepest
  // match of any path says how much of the line is a known command prefix.
  vlib_cli_command_t *best = nullptr;
  size_t best_n = 0, known_n = 0;
  for (const cli_entry_t &e : cli_table()) {
    size_t n = 0;
    while (n < e.words.size() && n < words.size() && e.words[n] == words[n]) n++;
    known_n = std::max(known_n, n);
    if (n == e.words.size() && e.cmd->function && n > best_n) {
      best = e.cmd;
      best_n = n;
    }
  }

  if (!best) {
    if (known_n == words.size()) {
      // An incomplete command: show what can follow it.
      r.output = format_help(vlib_cli_list_commands(join_words(words).c_str()));
    } else {
      r.error = unknown_input(line, spans[known_n].start);
    }
    return r;
  }

  std::string error_text;
  clib_error_t *err;
  bool outermost = tl_cli.outputs.empty();
  if (outermost) {
    tl_cli.emitted = 0;
    tl_cli.overflow = false;
  }
  {
    output_scope_t scope(&r.output);
    err = run_handler(vm, best, line, spans[best_n - 1].end, &error_text);
  }
  if (outermost && tl_cli.overflow) {
    clib_error_free(err);
    r.error = output_bound_error();
    tl_cli.overflow = false;
  } else if (err) {
    r.error = err->what.empty() ? std::string("command failed") : err->what;
    clib_error_free(err);
  } else if (!error_text.empty()) {
    r.error = error_text;
  }
  return r;
}

clib_error_t *vlib_cli_exec_file(vlib_main_t *vm, const char *path, std::string *output) {
  if (!path) path = "";
  // Opened with the client's rights, never blocking; only regular files.
  int fd;
  if (clib_error_t *e = vlib_cli_open_file(path, O_RDONLY, 0, &fd)) return e;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return clib_error_return(0, "%s: %s", path, strerror(err));
    }
    if (n == 0) break;
    text.append(buf, (size_t)n);
    if (text.size() > CLI_MAX_SCRIPT_BYTES) {
      close(fd);
      return clib_error_return(0, "%s: larger than %u bytes", path, CLI_MAX_SCRIPT_BYTES);
    }
  }
  close(fd);
  std::istringstream in(text);
  auto run = [&](const std::string &command, u32 line_number) -> clib_error_t * {
    vlib_cli_result_t r = vlib_cli_run(vm, command);
    if (output) {
      size_t max = cm().max_output;
      if (max && r.output.size() > max - std::min(max, output->size())) {
        output->append(r.output, 0, max - std::min(max, output->size()));
        return clib_error_return(0, "%s:%u: %s", path, line_number, output_bound_error().c_str());
      }
      *output += r.output;
    } else if (!r.output.empty()) {
      cli_pass_up(r.output);
    }
    // Past the output bound the script ends here, whatever its commands say.
    if (tl_cli.overflow)
      return clib_error_return(0, "%s:%u: %s", path, line_number, output_bound_error().c_str());
    if (r.ok()) return nullptr;
    return clib_error_return(0, "%s:%u: %s", path, line_number, r.error.c_str());
  };
  std::string line, command;
  u32 line_number = 0, command_line = 0;
  while (std::getline(in, line)) {
    line_number++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (command.empty()) command_line = line_number;
    // A trailing backslash continues the command on the next line.
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      command += line + ' ';
      continue;
    }
    command += line;
    clib_error_t *err = run(command, command_line);
    command.clear();
    if (err) return err;
  }
  if (!command.empty()) return run(command, command_line);
  return nullptr;
}

void vlib_cli_set_max_output(size_t bytes) {
  cm().max_output = bytes;
}

size_t vlib_cli_max_output(void) {
  return cm().max_output;
}
