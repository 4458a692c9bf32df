// `create host-interface` and `delete host-interface`.
#include "host/vlib/cli.h"
#include "host/vnet/devices/af_packet.h"
#include "host/vnet/ethernet/ethernet.h"

// Turns the text of the two host-interface commands into calls of the driver: each handler reads
// its options in a loop, requires a name, then lets af_packet_create_if or af_packet_delete_if do
// the work. A parse error returns before the driver is called, so it changes no interface. Errors
// from the driver are returned to the CLI as they are.
static clib_error_t *af_packet_create_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                 vlib_cli_command_t *cmd) {
  af_packet_create_if_args_t args;
  u8 hw_addr[6];
  // Options come in any order and a repeated number overwrites the earlier one: "rx-frames 512
  // rx-frames 1024" leaves 1024. Options not given keep the defaults of the args struct.
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "name %s", &args.host_if_name)) {
    } else if (unformat(input, "hw-addr %U", unformat_ethernet_address, hw_addr)) {
      // Only the pointer is stored, so hw_addr must outlive the create call below. Without this
      // option it stays null and the unset array is not read.
      args.hw_addr = hw_addr;
    } else if (unformat(input, "num-rx-queues %u", &args.num_rx_queues)) {
    } else if (unformat(input, "rx-frames %u", &args.rx_frames)) {
    } else if (unformat(input, "tx-frames %u", &args.tx_frames)) {
    } else if (unformat(input, "qdisc-bypass off")) {
      args.qdisc_bypass = false;
    } else if (unformat(input, "qdisc-bypass on")) {
      args.qdisc_bypass = true;
    } else {
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    }
  }
  if (args.host_if_name.empty()) return clib_error_return(0, "missing host interface name");
  // sw_if_index is an output of this call, so it is read only after success.
  if (clib_error_t *e = af_packet_create_if(&args)) return e;
  vlib_cli_output(vm, "%U", format_vnet_sw_if_index_name, vnet_get_main(), args.sw_if_index);
  return 0;
}

VLIB_CLI_COMMAND(af_packet_create_command) = {
    .path = "create host-interface",
    .short_help =
        "create host-interface name <ifname> [hw-addr <mac>] [num-rx-queues <n>] "
        "[rx-frames <n>] [tx-frames <n>] [qdisc-bypass on|off]",
    .long_help =
        "Attaches the Linux interface <ifname> through AF_PACKET sockets as "
        "host-<ifname>; its MAC is the Linux interface's unless hw-addr is given. "
        "num-rx-queues spreads received flows over that many queues (placed on "
        "workers); rx-frames and tx-frames size each ring; with qdisc-bypass off "
        "transmissions pass the Linux queueing discipline and show in tcpdump.",
    .function = af_packet_create_command_fn,
    .is_mp_safe = 0,
};

// Takes the Linux name, without the prefix: "name eth0" deletes host-eth0.
static clib_error_t *af_packet_delete_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                 vlib_cli_command_t *cmd) {
  std::string name;
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "name %s", &name)) {
    } else {
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
    }
  }
  // Input without any option skips the loop and ends here.
  if (name.empty()) return clib_error_return(0, "missing host interface name");
  return af_packet_delete_if(name);
}

VLIB_CLI_COMMAND(af_packet_delete_command) = {
    .path = "delete host-interface",
    .short_help = "delete host-interface name <ifname>",
    .long_help = nullptr,
    .function = af_packet_delete_command_fn,
    .is_mp_safe = 0,
};
