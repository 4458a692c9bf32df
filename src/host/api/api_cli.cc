// CLI views of the binary API: counters, clients, the message table.
#include <string>

#include "host/api/api.h"
#include "host/api/socket.h"
#include "host/vlib/cli.h"

namespace {

// Prints totals for the whole API layer, then the socket server's own figures if there is one,
// then the reserved id ranges. It only reads state, so running it resets no counter.
clib_error_t *show_api_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  // Leftover words end the command before any output, so a mistyped argument gives an error and
  // not a normal-looking report.
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  const vl_api_counters_t &c = vl_api_get_counters();
  const std::string &path = vl_sock_api_path();
  vlib_cli_output(vm, "socket: %s", path.empty() ? "(none)" : path.c_str());
  // The connected figure is the size of the live registration list, in-process clients included,
  // while the other three are running counters.
  vlib_cli_output(vm, "clients: %zu connected, %lu opened, %lu closed, %lu overflowed",
                  vl_api_registrations().size(), c.clients_opened, c.clients_closed,
                  c.clients_overflowed);
  vlib_cli_output(vm, "received: %lu frames, %lu bytes", c.rx_frames, c.rx_bytes);
  vlib_cli_output(vm, "sent: %lu messages, %lu bytes", c.tx_msgs, c.tx_bytes);
  // The arguments are matched to the text by position alone, so a new refusal reason needs its
  // label and its counter added at the same place in both lists.
  vlib_cli_output(vm,
                  "refused: %lu short, %lu oversized, %lu unknown id, %lu no handler, "
                  "%lu truncated, %lu no memory",
                  c.refused_short, c.refused_oversized, c.refused_unknown_id, c.refused_no_handler,
                  c.refused_truncated, c.refused_no_memory);
  vlib_cli_output(vm, "ended mid-frame: %lu", c.partial_at_close);
  // Without a socket server the pointer is null and both connection lines are left out; the totals
  // above still cover in-process clients.
  if (const mgmt_server_t *srv = vl_sock_api_server()) {
    const mgmt_counters_t &m = srv->counters();
    vlib_cli_output(vm,
                    "connections: accepted %lu, refused %lu, evicted idle %lu, timed out idle "
                    "%lu, closed slow %lu, closed over backlog %lu, timed out mid-request %lu; "
                    "backlog %lu bytes",
                    m.accepted, m.refused_full, m.evicted_idle, m.timed_out_idle, m.closed_slow,
                    m.closed_backlog, m.timed_out_request, srv->total_backlog());
    vlib_cli_output(vm, "barrier: %lu requests in %lu batches", m.barrier_requests,
                    m.barrier_batches);
  }
  // Header and rows share the widths 32 and 10. "v2uzur_16d37b12" has 15 characters and gets 17
  // spaces; a name over 32 is not cut but pushes its row to the right.
  vlib_cli_output(vm, "%-32s%-10s%s", "Table", "First id", "Messages");
  for (const vl_api_msg_range_t &r : vl_msg_api_msg_ranges())
    vlib_cli_output(vm, "%-32s%-10u%u", r.name.c_str(), r.first_msg_id, r.n_msgs);
  return 0;
}

clib_error_t *show_api_clients_fn(vlib_main_t *vm, unformat_input_t *input,
                                  vlib_cli_command_t *cmd) {
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vlib_cli_output(vm, "%-12s%-8s%-20s%-10s%-10s%-12s%s", "Index", "Type", "Name", "Rx msgs",
                  "Tx msgs", "Rx bytes", "Tx bytes");
  for (vl_api_registration_t *rp : vl_api_registrations()) {
    // Everything that is not a socket client is shown as "memory", so a further registration type
    // would need its own case here.
    const char *type =
        rp->registration_type == REGISTRATION_TYPE_SOCKET_SERVER ? "socket" : "memory";
    // "0x", eight digits and two spaces fill the 12 columns of the "Index" heading. The name is
    // "-" until the client has given one at sockclnt_create.
    vlib_cli_output(vm, "0x%08x  %-8s%-20s%-10lu%-10lu%-12lu%lu", rp->client_index, type,
                    rp->name.empty() ? "-" : rp->name.c_str(), rp->rx_msgs, rp->tx_msgs,
                    rp->rx_bytes, rp->tx_bytes);
  }
  return 0;
}

// Walks the registered name_crc strings, so an id that was reserved but never given such a name
// has no row.
clib_error_t *show_api_message_table_fn(vlib_main_t *vm, unformat_input_t *input,
                                        vlib_cli_command_t *cmd) {
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  vlib_cli_output(vm, "%-6s%-44s%-8s%-8s%s", "ID", "Name", "Handler", "MP-safe", "Handled");
  for (const auto &[name, id] : vl_msg_api_message_table()) {
    const vl_api_msg_data_t *d = vl_api_get_msg_data(id);
    // "no" under Handler is normal for replies. A client that sends such a message adds to the "no
    // handler" refusals of `show api`, not to Handled.
    vlib_cli_output(vm, "%-6u%-44s%-8s%-8s%lu", id, name.c_str(), d->handler ? "yes" : "no",
                    d->is_mp_safe ? "yes" : "no", d->n_handled);
  }
  return 0;
}

}  // namespace

// The handlers take no locks around the main-thread state they read, hence is_mp_safe 0 here and
// in the two commands below.
VLIB_CLI_COMMAND(vl_api_show_api_command) = {
    .path = "show api",
    .short_help = "show api",
    .long_help = nullptr,
    .function = show_api_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(vl_api_show_api_clients_command) = {
    .path = "show api clients",
    .short_help = "show api clients",
    .long_help = nullptr,
    .function = show_api_clients_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(vl_api_show_api_message_table_command) = {
    .path = "show api message-table",
    .short_help = "show api message-table",
    .long_help = nullptr,
    .function = show_api_message_table_fn,
    .is_mp_safe = 0,
};
