// `clock advance SECONDS`: moves the host's clock forward, so that
// demonstrations and end-to-end tests see timeouts and ageing without
// waiting for them. Time never goes back.
#include "host/vlib/cli.h"
#include "host/vlib/main.h"

static clib_error_t *clock_advance_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                              vlib_cli_command_t *cmd) {
  f64 seconds = 0;
  if (!unformat(input, "%f", &seconds) || unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "clock advance: expected SECONDS, got `%U'",
                             format_unformat_error, input);
  if (!(seconds > 0) || seconds > 86400.0 * 365)
    return clib_error_return(0, "clock advance: SECONDS must be above 0 and at most a year");
  f64 before = vlib_time_now(vm);
  vlib_time_advance(seconds);
  vlib_cli_output(vm, "clock: %.3f -> %.3f", before, vlib_time_now(vm));
  return 0;
}

VLIB_CLI_COMMAND(vlib_clock_advance_command) = {
    .path = "clock advance",
    .short_help = "clock advance SECONDS (moves host time forward; for demonstrations and tests)",
    .long_help = nullptr,
    .function = clock_advance_command_fn,
    .is_mp_safe = 0,
};
