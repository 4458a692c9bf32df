// Packet-generator commands.
#include <cstdio>

#include "host/vlib/vlib.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/pg/pg_priv.h"

namespace {

// Matches pgN only as a whole word: "pg12 " gives 12, while "pg12x" fails. On failure the input is
// put back where it was, so that the caller's error message can quote the word, but *instance may
// already have been overwritten.
uword unformat_pg_interface_name(unformat_input_t *in, va_list *args) {
  u32 *instance = va_arg(*args, u32 *);
  size_t save = in->index;
  // The highest instance accepted is 4095.
  if (unformat(in, "pg%u", instance) && *instance < 4096) {
    int c = (int)unformat_get_input(in);
    if (c == (int)UNFORMAT_END_OF_INPUT || c == ' ' || c == '\t' || c == '\n') {
      // The blank was only looked at to find the end of the word, so it goes back for the caller
      // to parse. At the end of the input there is nothing to return.
      if (c != (int)UNFORMAT_END_OF_INPUT) unformat_put_input(in);
      return 1;
    }
  }
  in->index = save;
  return 0;
}

// Naming an existing interface is not an error: the command prints its name just as for a new one.
clib_error_t *create_pg_interface_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  u32 instance;
  if (!unformat_user(input, unformat_pg_interface_name, &instance))
    return clib_error_return(0, "expected pgN (N below 4096), got `%U'", format_unformat_error,
                             input);
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  u32 sw_if_index = pg_interface_add_or_get(&pg_main, instance);
  if (sw_if_index == ~0u) return clib_error_return(0, "cannot create pg%u", instance);
  vlib_cli_output(vm, "%U", format_vnet_sw_if_index_name, vnet_get_main(), sw_if_index);
  return 0;
}

// Refuses while any stream, enabled or not, receives from or transmits to the interface. The
// stream has to be deleted first.
clib_error_t *delete_pg_interface_fn(vlib_main_t *vm, unformat_input_t *input,
                                     vlib_cli_command_t *cmd) {
  u32 instance;
  if (!unformat_user(input, unformat_pg_interface_name, &instance) ||
      unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "expected pgN, got `%U'", format_unformat_error, input);
  // The table is indexed by instance and has null slots, so the size check must come before the
  // slot is looked at.
  if (instance >= pg_main.interfaces.size() || !pg_main.interfaces[instance])
    return clib_error_return(0, "no interface pg%u", instance);
  // Streams record the sw_if_index and not the pg instance, so the instance is translated before
  // the comparison.
  u32 sw_if_index = pg_main.interfaces[instance]->sw_if_index;
  for (auto &s : pg_main.streams)
    if (s && (s->sw_if_index[VLIB_RX] == sw_if_index || s->sw_if_index[VLIB_TX] == sw_if_index))
      return clib_error_return(0, "pg%u is used by stream %s", instance, s->name.c_str());
  pg_interface_delete(&pg_main, instance);
  return 0;
}

// Text between a '{' at the input's position and its matching '}'.
bool take_braced(unformat_input_t *in, std::string *text) {
  // This only peeks: the index still stands on the brace, which is why start is taken from the
  // incremented index.
  if (unformat_check_input(in) != '{') return false;
  size_t start = ++in->index;
  u32 depth = 1;
  // Depth counts the open braces, so inner pairs stay in the text. For "{ a { b } c }" it goes 1,
  // 2, 1, 0 and the text is " a { b } c ".
  for (size_t i = start; i < in->buffer.size(); i++) {
    if (in->buffer[i] == '{') depth++;
    if (in->buffer[i] == '}' && --depth == 0) {
      *text = in->buffer.substr(start, i - start);
      // Continue just past the closing brace, so that options written after a `data { ... }` are
      // still parsed.
      in->index = i + 1;
      return true;
    }
  }
  // No matching brace: step back onto the opening one, so the caller can still parse or quote the
  // input from there.
  in->index = start - 1;
  return false;
}

// Everything is collected in a local stream and handed over by pg_stream_add at the very end, so
// an error on the way leaves the existing streams as they were. The options may come in any order;
// names and defaults that depend on them are resolved after the loop.
clib_error_t *pg_new_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  std::string body;
  // The outer braces are optional. Without a matching pair the rest of the line is taken as the
  // body; with one, nothing may follow the closing brace.
  if (!take_braced(input, &body)) {
    if (!unformat_user(input, unformat_rest_of_input, &body))
      return clib_error_return(0, "expected { name NAME ... }");
  } else if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  unformat_input_t in;
  unformat_init_vector(&in, body);

  // Zero already means no limit and full speed for limit and rate, but 0 could be a real interface
  // index, so "not given" has to be set to ~0 explicitly.
  pg_stream_t s{};
  s.sw_if_index[VLIB_RX] = ~0u;
  s.sw_if_index[VLIB_TX] = ~0u;
  s.node_index = ethernet_input_node.index;
  std::string data, pcap_file, node_name;
  bool have_data = false;
  u32 worker = 0;
  // Tells `worker 0` apart from no worker option, as both leave worker at 0.
  bool have_worker = false;
  // The order of the attempts matters for size: the range forms come before the single number, or
  // "size 64-1500" would match as 64 and leave "-1500" as unknown input.
  while (unformat_check_input(&in) != UNFORMAT_END_OF_INPUT) {
    u32 a, b;
    if (unformat(&in, "name %s", &s.name))
      ;
    else if (unformat(&in, "limit %lu", &s.n_packets_limit))
      ;
    else if (unformat(&in, "rate %f", &s.rate_packets_per_second)) {
      // Written as a negated >= so that a NaN is refused too, which a plain < 0 test would let
      // through.
      if (!(s.rate_packets_per_second >= 0))
        return clib_error_return(0, "rate must not be negative");
    } else if (unformat(&in, "size %u-%u", &a, &b) || unformat(&in, "size %u - %u", &a, &b)) {
      s.min_packet_bytes = a;
      s.max_packet_bytes = b;
    } else if (unformat(&in, "size %u", &a)) {
      // A single number is a range of one length, so no cycling takes place.
      s.min_packet_bytes = s.max_packet_bytes = a;
    } else if (unformat(&in, "tx-interface %U", unformat_vnet_sw_interface, vnm,
                        &s.sw_if_index[VLIB_TX]))
      ;
    else if (unformat(&in, "interface %U", unformat_vnet_sw_interface, vnm,
                      &s.sw_if_index[VLIB_RX]))
      ;
    else if (unformat(&in, "node %s", &node_name))
      ;
    else if (unformat(&in, "worker %u", &worker))
      have_worker = true;
    else if (unformat(&in, "maxframe %u", &s.n_max_frame)) {
      // Checked only when the option is given. Without it n_max_frame stays 0 and goes to
      // pg_stream_add like that.
      if (s.n_max_frame == 0 || s.n_max_frame > VLIB_FRAME_SIZE)
        return clib_error_return(0, "maxframe must be 1..%u", VLIB_FRAME_SIZE);
    } else if (unformat(&in, "pcap %s", &pcap_file))
      ;
    else if (unformat(&in, "data") && take_braced(&in, &data))
      have_data = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, &in);
  }
  if (s.name.empty()) return clib_error_return(0, "a stream needs a name");
  if (!node_name.empty()) {
    vlib_node_t *n = vlib_get_node_by_name(vm, node_name.c_str());
    if (!n) return clib_error_return(0, "no node %s", node_name.c_str());
    s.node_index = n->index;
  }
  // Thread 0 is the main thread, so worker N is thread N + 1: `worker 0` gives thread_index 1.
  // Without the option thread_index stays 0.
  if (have_worker) {
    if (worker >= vlib_num_workers()) return clib_error_return(0, "no worker %u", worker);
    s.thread_index = worker + 1;
  }
  // pg0 is looked up only when no interface was named, so a stream with its own interface works on
  // a host that has no pg0.
  if (s.sw_if_index[VLIB_RX] == ~0u) {
    s.sw_if_index[VLIB_RX] = vnet_sw_interface_find_by_name(vnm, "pg0");
    if (s.sw_if_index[VLIB_RX] == ~0u) return clib_error_return(0, "no interface given and no pg0");
  }
  // The two sides are equal when both sources are given or neither is, so this one test refuses
  // both mistakes.
  if (have_data == !pcap_file.empty())
    return clib_error_return(0, "a stream needs either data { ... } or pcap FILE");
  if (!pcap_file.empty()) {
    std::vector<vnet_pcap_packet_t> packets;
    if (clib_error_t *e = vnet_pcap_read(pcap_file, &packets)) return e;
    if (packets.empty()) return clib_error_return(0, "%s holds no packets", pcap_file.c_str());
    for (auto &p : packets) {
      // One oversized frame refuses the whole file, not just that frame.
      if (p.data.size() > 65535)
        return clib_error_return(0, "%s: packet too long", pcap_file.c_str());
      // The maximum grows to the longest frame but never shrinks: frames of 60 and 1514 bytes give
      // 1514, while a given `size 64-2000` keeps 2000.
      s.max_packet_bytes = clib_max(s.max_packet_bytes, (u32)p.data.size());
      // The bytes are moved, not copied, so the size has to be read before this step.
      s.replay_packets.push_back(std::move(p.data));
    }
  } else {
    // The stream's first node decides how the data text is read, which is why this waits until the
    // node option has been resolved. pg_get_node grows its table, so any node index can be asked
    // for.
    pg_node_t *pn = pg_get_node(s.node_index);
    if (!pn->unformat_edit)
      return clib_error_return(0, "node %s has no packet-generator header parser",
                               vlib_get_node(vm, s.node_index)->name.c_str());
    // The data text gets an input of its own, so the parsers cannot run on into the stream options
    // and errors quote the place inside the data.
    unformat_input_t din;
    unformat_init_vector(&din, data);
    if (!unformat_user(&din, pn->unformat_edit, &s))
      return clib_error_return(0, "unknown input in data `%U'", format_unformat_error, &din);
    // A parser can succeed and still leave text behind. Such a remainder is an error rather than
    // being silently dropped.
    if (unformat_check_input(&din) != UNFORMAT_END_OF_INPUT)
      return clib_error_return(0, "unknown input in data `%U'", format_unformat_error, &din);
  }
  return pg_stream_add(&pg_main, &s);
}

// Without a name this applies to every stream, with one only to that stream.
clib_error_t *pg_enable_disable(vlib_main_t *vm, unformat_input_t *input, int enable) {
  std::string name;
  if (unformat_check_input(input) == UNFORMAT_END_OF_INPUT) {
    // Free slots are null. When enabling all, streams whose interface was deleted are passed over
    // in silence, so one of them does not stop the rest; disabling still covers them.
    for (auto &s : pg_main.streams)
      if (s && !(enable && s->interface_deleted))
        pg_stream_enable_disable(&pg_main, s.get(), enable);
    return 0;
  }
  if (!unformat(input, "%s", &name) || unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  if (!s) return clib_error_return(0, "no stream %s", name.c_str());
  // A stream asked for by name gets an error instead of being skipped, so the user learns why it
  // does not start. Disabling it stays allowed.
  if (enable && s->interface_deleted)
    return clib_error_return(0, "stream %s: its interface was deleted", name.c_str());
  pg_stream_enable_disable(&pg_main, s, enable);
  return 0;
}

clib_error_t *pg_enable_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  return pg_enable_disable(vm, input, 1);
}
clib_error_t *pg_disable_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  return pg_enable_disable(vm, input, 0);
}

// Streams are named by the user but deleted by index, so the name is looked up first. Exactly one
// name is taken; there is no form that deletes all streams.
clib_error_t *pg_delete_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  std::string name;
  if (!unformat(input, "%s", &name) || unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "expected a stream name, got `%U'", format_unformat_error, input);
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  if (!s) return clib_error_return(0, "no stream %s", name.c_str());
  pg_stream_del(&pg_main, s->index);
  return 0;
}

// The interface comes first, then the options in any order. No file is touched until all arguments
// have been checked.
clib_error_t *pg_capture_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  u32 sw_if_index, count = 0;
  std::string path;
  bool disable = false;
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index))
    return clib_error_return(0, "unknown interface `%U'", format_unformat_error, input);
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(input, "pcap %s", &path))
      ;
    else if (unformat(input, "count %u", &count))
      ;
    else if (unformat(input, "disable"))
      disable = true;
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  // The general interface parser accepts any interface, so those that are not pg interfaces are
  // turned away here.
  if (!pg_interface_by_sw_if_index(&pg_main, sw_if_index))
    return clib_error_return(0, "%U is not a packet-generator interface",
                             format_vnet_sw_if_index_name, vnm, sw_if_index);
  // Equal sides mean that both a file and disable were given, or neither.
  if (disable == !path.empty())
    return clib_error_return(0, "expected pcap FILE [count N] or disable");
  // An empty path is how pg_capture is told to stop and close.
  return pg_capture(&pg_main, sw_if_index, disable ? std::string() : path, count);
}

// Lists the streams first, then the captures whose file is open.
clib_error_t *show_pg_fn(vlib_main_t *vm, unformat_input_t *input, vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  if (unformat_check_input(input) != UNFORMAT_END_OF_INPUT)
    return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  bool any = false;
  for (auto &s : pg_main.streams) {
    if (!s) continue;
    // The heading is printed with the first live stream, so a table of nothing but free slots
    // yields only "No streams.".
    if (!any) vlib_cli_output(vm, "%-20s%8s%14s  %s", "Name", "Enabled", "Count", "Parameters");
    any = true;
    std::string params = format(std::string(), "limit %llu, rate %.2e pps, size %u-%u",
                                (unsigned long long)s->n_packets_limit, s->rate_packets_per_second,
                                s->min_packet_bytes, s->max_packet_bytes);
    // format appends to the string passed in and returns the result, so the parameter list grows
    // clause by clause.
    params = format(params, ", interface %U, node %s", format_vnet_sw_if_index_name, vnm,
                    s->sw_if_index[VLIB_RX], vlib_get_node(vm, s->node_index)->name.c_str());
    if (s->sw_if_index[VLIB_TX] != ~0u)
      params = format(params, ", tx-interface %U", format_vnet_sw_if_index_name, vnm,
                      s->sw_if_index[VLIB_TX]);
    // The reverse of the mapping in pg_new_fn: thread 1 is shown as worker 0, and the main thread
    // is not mentioned.
    if (s->thread_index) params = format(params, ", worker %u", s->thread_index - 1);
    if (!s->replay_packets.empty())
      params = format(params, ", pcap %zu packets", s->replay_packets.size());
    vlib_cli_output(vm, "%-20s%8s%14llu  %s", s->name.c_str(),
                    (s->flags & PG_STREAM_FLAGS_IS_ENABLED) ? "Yes" : "No",
                    (unsigned long long)s->n_packets_generated, params.c_str());
  }
  if (!any) vlib_cli_output(vm, "No streams.");
  // Only open files count, so a capture that has reached its count, and was closed by that, no
  // longer shows up here.
  for (auto &pi : pg_main.interfaces)
    if (pi && vnet_pcap_writer_is_open(&pi->pcap)) {
      // Frames a worker could not stage (its stage full until the main thread wrote it out).
      u64 dropped = 0;
      // Each stage has its own lock and counter. The lock is held just for the one read, so a
      // worker is not kept from staging while the other counters are added up.
      for (auto &st : pi->capture_stages) {
        clib_spinlock_lock(&st->lock);
        dropped += st->dropped;
        clib_spinlock_unlock(&st->lock);
      }
      // The string built for the dropped part is a temporary that lives until the end of this
      // whole call, so its c_str () stays valid while the line is printed.
      vlib_cli_output(vm, "Capture: %U to %s, %llu frames%s", format_vnet_sw_if_index_name, vnm,
                      pi->sw_if_index, pi->pcap_path.c_str(),
                      (unsigned long long)pi->pcap.n_packets_written,
                      dropped ? format(std::string(), ", %llu dropped", (unsigned long long)dropped)
                                    .c_str()
                              : "");
    }
  return 0;
}

}  // namespace

// Not mp-safe: the handler changes the interface table without taking the barrier itself, so that
// is left to the CLI.
VLIB_CLI_COMMAND(create_pg_interface_command) = {
    .path = "create packet-generator interface",
    .short_help = "create packet-generator interface pg<N>",
    .long_help = nullptr,
    .function = create_pg_interface_fn,
    .is_mp_safe = 0,
};

// The check for streams using the interface and the deletion that follows must see the same state,
// so this too is not marked mp-safe.
VLIB_CLI_COMMAND(delete_pg_interface_command) = {
    .path = "delete packet-generator interface",
    .short_help = "delete packet-generator interface pg<N>",
    .long_help = nullptr,
    .function = delete_pg_interface_fn,
    .is_mp_safe = 0,
};

// The limit may be left out although the help shows it as required; the stream then runs until it
// is disabled.
VLIB_CLI_COMMAND(pg_new_command) = {
    .path = "packet-generator new",
    .short_help =
        "packet-generator new { name NAME limit N [rate PPS] [size MIN-MAX] "
        "[interface IF] [tx-interface IF] [node NODE] [worker N] "
        "(data { HEADERS } | pcap FILE) }",
    .long_help = nullptr,
    .function = pg_new_fn,
    // mp-safe: the file is opened and read first; the stream (or capture)
    // then takes the barrier itself for the change.
    .is_mp_safe = 1,
};

VLIB_CLI_COMMAND(pg_enable_command) = {
    .path = "packet-generator enable-stream",
    .short_help = "packet-generator enable-stream [NAME]",
    .long_help = nullptr,
    .function = pg_enable_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(pg_disable_command) = {
    .path = "packet-generator disable-stream",
    .short_help = "packet-generator disable-stream [NAME]",
    .long_help = nullptr,
    .function = pg_disable_fn,
    .is_mp_safe = 0,
};

VLIB_CLI_COMMAND(pg_delete_command) = {
    .path = "packet-generator delete",
    .short_help = "packet-generator delete NAME",
    .long_help = nullptr,
    .function = pg_delete_fn,
    .is_mp_safe = 0,
};

// `count` without a `pcap` file is refused, because a count alone does not say whether to start or
// stop.
VLIB_CLI_COMMAND(pg_capture_command) = {
    .path = "packet-generator capture",
    .short_help = "packet-generator capture pg<N> (pcap FILE [count N] | disable)",
    .long_help = nullptr,
    .function = pg_capture_fn,
    // mp-safe: the file is opened and read first; the stream (or capture)
    // then takes the barrier itself for the change.
    .is_mp_safe = 1,
};

VLIB_CLI_COMMAND(show_pg_command) = {
    .path = "show packet-generator",
    .short_help = "show packet-generator",
    .long_help = nullptr,
    .function = show_pg_fn,
    .is_mp_safe = 0,
};
