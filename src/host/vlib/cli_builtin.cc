// Commands every host has: help, exec, wait, echo, show version, show
// plugins and the logging commands.
#include <cmath>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/log.h"
#include "host/vlib/plugin.h"

// Joins the words left on the line with single blanks, so `help  vt   a` looks up "vt a". Without
// words the prefix stays empty and the whole list is asked for.
static clib_error_t *help_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  std::string prefix, word;
  while (unformat(input, "%s", &word)) {
    if (!prefix.empty()) prefix += ' ';
    prefix += word;
  }
  auto cmds = vlib_cli_list_commands(prefix.c_str());
  // An empty list is answered with an error that quotes the prefix, so a mistyped word is not
  // taken for a command without help.
  if (cmds.empty()) return clib_error_return(0, "no command starts with `%s'", prefix.c_str());
  // The path is padded to 40 columns and followed by a blank: "vt a" gets 36 + 1 = 37 blanks
  // before its help. A path without help is printed bare, which avoids trailing blanks.
  for (const auto &[path, help] : cmds)
    if (help.empty())
      vlib_cli_output(vm, "  %s", path.c_str());
    else
      vlib_cli_output(vm, "  %-40s %s", path.c_str(), help.c_str());
  return 0;
}

// The macro declares the command, a constructor that registers it and a destructor that removes
// it, then opens this definition. The link member is not named here and so starts as null;
// registration needs it for the list.
VLIB_CLI_COMMAND(vlib_cli_help_command) = {
    .path = "help",
    .short_help = "help [PREFIX] (or: [PREFIX] ?)",
    .long_help = nullptr,
    .function = help_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *exec_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  std::string path;
  // Takes one word, so a file name containing blanks is cut at the first one and its remainder is
  // refused by the next check.
  if (!unformat(input, "%s", &path)) return clib_error_return(0, "exec: expected a file name");
  // Checked before the file is run, so a line with trailing words runs none of the script's
  // commands.
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // The script's output goes to this command's output as it runs.
  return vlib_cli_exec_file(vm, path.c_str(), nullptr);
}

// mp-safe: the script's commands take the barrier themselves, so a `wait`
// inside a script lets the workers run.
VLIB_CLI_COMMAND(vlib_cli_exec_command) = {
    .path = "exec",
    .short_help = "exec FILE",
    .long_help = nullptr,
    .function = exec_command_fn,
    .is_mp_safe = 1,
};

// Separates three kinds of bad input: nothing given, text that is not one number, and a number
// that is no usable time.
static clib_error_t *wait_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  f64 seconds = 0;
  if (unformat_check_input(input) == UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "wait: expected SECONDS");
  // The error quotes what is still unread. For `wait foo` that is "foo"; for `wait 1 2` the 1 has
  // been read and only "2" is quoted.
  if (!unformat(input, "%f", &seconds) || unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  // The finiteness test is needed besides the sign test: NaN compares false with 0 and would pass,
  // and an infinite time would give a session a wake time that never comes.
  if (!std::isfinite(seconds) || seconds < 0)
    return clib_error_return(0, "wait: invalid time %f", seconds);
  // Outside a session the wait runs the main loop in place, so it is refused unless the host is
  // running.
  if (!vlib_host_is_running()) return clib_error_return(0, "wait: the host is not running");
  // The client's other commands, and every other client, are served meanwhile.
  if (!vlib_cli_wait(vm, seconds)) return clib_error_return(0, "wait: cancelled");
  return 0;
}

// mp-safe: the main loop runs while waiting, workers included.
VLIB_CLI_COMMAND(vlib_cli_wait_command) = {
    .path = "wait",
    .short_help = "wait SECONDS",
    .long_help = nullptr,
    .function = wait_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *echo_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  std::string text;
  unformat_check_input(input);  // skips the white space after "echo"
  // The result is not checked: with nothing after "echo" the text stays empty and the command
  // prints just a newline. Blanks inside the text are kept.
  unformat(input, "%U", unformat_rest_of_input, &text);
  // The text is an argument, not the format, so `echo %s%d` prints "%s%d" as it stands.
  vlib_cli_output(vm, "%s", text.c_str());
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_echo_command) = {
    .path = "echo",
    .short_help = "echo TEXT",
    .long_help = nullptr,
    .function = echo_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_version_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                             vlib_cli_command_t *cmd) {
  // The date and time are fixed when this source file is compiled; rebuilding other files alone
  // leaves them unchanged.
  vlib_cli_output(vm, "v2uzur host %s, built %s %s", vlib_host_version(), __DATE__, __TIME__);
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_show_version_command) = {
    .path = "show version",
    .short_help = "show version",
    .long_help = nullptr,
    .function = show_version_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_plugins_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                             vlib_cli_command_t *cmd) {
  const auto &plugins = vlib_plugins_loaded();
  vlib_cli_output(vm, " Plugin path is: %s", vlib_plugins_dir().c_str());
  // The six leading blanks equal the width of " %3u. " below (1 + 3 + 2), which keeps the titles
  // above their columns for up to 999 plugins.
  vlib_cli_output(vm, "      %-32s %-20s %s", "Plugin", "Version", "Description");
  // Rows are numbered from 1. The cast gives "%u" the 32-bit argument it expects in a variadic
  // call.
  for (size_t i = 0; i < plugins.size(); i++)
    vlib_cli_output(vm, " %3u. %-32s %-20s %s", (u32)(i + 1), plugins[i].name.c_str(),
                    plugins[i].version.c_str(), plugins[i].description.c_str());
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_show_plugins_command) = {
    .path = "show plugins",
    .short_help = "show plugins",
    .long_help = nullptr,
    .function = show_plugins_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_logging_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                             vlib_cli_command_t *cmd) {
  for (const std::string &line : vlib_log_format_entries()) vlib_cli_output(vm, "%s", line.c_str());
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_show_logging_command) = {
    .path = "show logging",
    .short_help = "show logging",
    .long_help = nullptr,
    .function = show_logging_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *clear_logging_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                              vlib_cli_command_t *cmd) {
  vlib_log_clear();
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_clear_logging_command) = {
    .path = "clear logging",
    .short_help = "clear logging",
    .long_help = nullptr,
    .function = clear_logging_command_fn,
    .is_mp_safe = 1,
};

// Accepts the class and the level in either order. The level is applied only after the whole line
// has been read, so a line refused while parsing changes nothing.
static clib_error_t *set_logging_class_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                  vlib_cli_command_t *cmd) {
  std::string name, level_name;
  // Needed because `level` starts with a valid value, which cannot tell "not given" from "debug".
  bool have_level = false;
  vlib_log_level_t level = VLIB_LOG_LEVEL_DEBUG;
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "class %s", &name))
      ;
    else if (unformat(input, "level %s", &level_name)) {
      // Checked as soon as it is read, so `set logging level bogus` complains about the level and
      // not about the missing class.
      if (!vlib_log_level_from_name(level_name, &level))
        return clib_error_return(0, "unknown log level `%s'", level_name.c_str());
      have_level = true;
    } else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  if (name.empty() || !have_level)
    return clib_error_return(0, "set logging: expected class NAME level LEVEL");
  // A result of zero is reported as an unknown class name.
  if (vlib_log_set_class_level_by_name(name.c_str(), level) == 0)
    return clib_error_return(0, "unknown log class `%s'", name.c_str());
  return 0;
}

VLIB_CLI_COMMAND(vlib_cli_set_logging_class_command) = {
    .path = "set logging",
    .short_help =
        "set logging class NAME level "
        "emerg|alert|crit|err|warn|notice|info|debug|disabled",
    .long_help = nullptr,
    .function = set_logging_class_command_fn,
    .is_mp_safe = 1,
};
