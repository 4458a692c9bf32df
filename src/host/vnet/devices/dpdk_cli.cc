// `show dpdk version`: the DPDK release and how its EAL was started.
#include <rte_version.h>  // before host headers (always_inline)

#include "host/vlib/cli.h"
#include "host/vnet/devices/dpdk.h"

// Prints the DPDK release string, then the state of the EAL. Extra words after the command are
// refused before anything is printed. The release line needs no running EAL, so it appears either
// way, while the argument line is printed only after the initialized check has passed.
static clib_error_t *dpdk_show_version_fn(vlib_main_t *vm, unformat_input_t *input,
                                          vlib_cli_command_t *cmd) {
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vlib_cli_output(vm, "DPDK version: %s", rte_version());
  if (!dpdk_eal_is_initialized()) {
    vlib_cli_output(vm, "EAL: not started (no dpdk section)");
    return 0;
  }
  vlib_cli_output(vm, "EAL arguments: %s", dpdk_eal_args_line().c_str());
  return 0;
}

VLIB_CLI_COMMAND(dpdk_show_version_command) = {
    .path = "show dpdk version",
    .short_help = "show dpdk version",
    .long_help = nullptr,
    .function = dpdk_show_version_fn,
    .is_mp_safe = 1,
};
