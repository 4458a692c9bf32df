// The tunnel interface's life (create, delete, admin state) and every CLI
// command of the plug-in: creation, whitelist, MSS clamps, logging and the
// show commands.
//
// Threads: everything here runs on the main thread. The commands are not
// mp-safe, so the host holds the worker barrier around them; that is what
// lets them grow vectors the packet threads read without locks. The client
// and peer shows are the exception: their snapshots take the barrier only
// while they copy, and the text is built with the workers running.
#include <atomic>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/format.h"
#include "host/vlib/cli.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/tunnel/tunnel.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/v2uzur_log.h"

// ~0 until the first tunnel exists (and again after its deletion): index 0
// is local0, which must stay bindable.
u32 vnet_hw_interface_sw_if_index = ~0u;

// Progress messages of the commands go to the host's warning channel,
// prefixed with the handler's name.
#define v2uzur_cli_warning(...) _clib_error(CLIB_ERROR_WARNING, __func__, 0, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Tunnel keys

void gre_mk_key4(u32 fib_index, u16 session_id, tunnel_mode_t mode, gre_tunnel_key4_t *key) {
  // Members not assigned below stay zero, so two calls with the same arguments give equal keys.
  // Deletion relies on that: it rebuilds the key from its own arguments to find the entry that
  // creation made.
  memset(key, 0, sizeof(*key));
  key->gtk_common.fib_index = fib_index;
  key->gtk_common.session_id = session_id;
  key->gtk_common.type = V2UZUR_TUNNEL_TYPE_TEB;
  key->gtk_common.mode = mode;
}

void gre_mk_key6(u32 fib_index, u16 session_id, tunnel_mode_t mode, gre_tunnel_key6_t *key) {
  // Cleared for the same reason as the IPv4 key. This key goes into a table of its own, so an IPv4
  // and an IPv6 tunnel with equal session and mode never meet.
  memset(key, 0, sizeof(*key));
  key->gtk_common.fib_index = fib_index;
  key->gtk_common.session_id = session_id;
  key->gtk_common.type = V2UZUR_TUNNEL_TYPE_TEB;
  key->gtk_common.mode = mode;
}

// Finds the tunnel stored under a key, or null. The address family has to come from the arguments,
// since no tunnel is known yet; the add and remove helpers take it from the tunnel instead. The
// tables hold pool indexes, which are turned into a pointer here.
static gre_tunnel_t *gre_tunnel_db_find(const vnet_gre_tunnel_add_del_args_t *a,
                                        const gre_tunnel_key_t *key) {
  gre_main_t *gm = &gre_main;
  uword index;
  if (a->is_ipv6) {
    auto it = gm->tunnel_by_key6.find(key->gtk_v6);
    if (it == gm->tunnel_by_key6.end()) return nullptr;
    index = it->second;
  } else {
    auto it = gm->tunnel_by_key4.find(key->gtk_v4);
    if (it == gm->tunnel_by_key4.end()) return nullptr;
    index = it->second;
  }
  return gm->tunnels.elt_at_index((u32)index);
}

// The tables keep their own copy of the key.
static void gre_tunnel_db_add(const gre_tunnel_t *t, const gre_tunnel_key_t *key) {
  gre_main_t *gm = &gre_main;
  uword index = gm->tunnels.index_of(t);
  // The tunnel's own protocol picks the table, so the caller must have filled in tunnel_dst before
  // this call. Removal reads the same field and so looks in the same table.
  if (t->tunnel_dst.fp_proto == FIB_PROTOCOL_IP6)
    gm->tunnel_by_key6[key->gtk_v6] = index;
  else
    gm->tunnel_by_key4[key->gtk_v4] = index;
}

// Must run while the tunnel is still in the pool, because its protocol tells which table holds the
// key.
static void gre_tunnel_db_remove(const gre_tunnel_t *t, const gre_tunnel_key_t *key) {
  gre_main_t *gm = &gre_main;
  if (t->tunnel_dst.fp_proto == FIB_PROTOCOL_IP6)
    gm->tunnel_by_key6.erase(key->gtk_v6);
  else
    gm->tunnel_by_key4.erase(key->gtk_v4);
}

// ---------------------------------------------------------------------------
// Create and delete

static int vnet_gre_tunnel_add(vnet_gre_tunnel_add_del_args_t *a, u32 outer_fib_index,
                               const gre_tunnel_key_t *key, gre_tunnel_t *existing,
                               u32 *sw_if_indexp) {
  // Checks that need no undoing come first. From the moment the pool slot is taken, each failure
  // return gives back what was taken so far, so a refused creation can be tried again.
  gre_main_t *gm = &gre_main;
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();

  // A key names at most one tunnel; an existing one is refused, not updated with the new flags or
  // instance.
  if (existing) return VNET_API_ERROR_IF_ALREADY_EXISTS;

  // A tunnel without its output node or GRE delivery would carry nothing.
  vlib_node_t *encap = vlib_get_node_by_name(vm, V2UZUR_ENCAP_NODE_NAME);
  vlib_node_t *handoff = vlib_get_node_by_name(vm, V2UZUR_HANDOFF_NODE_NAME);
  // Both nodes are looked up before a slot or an instance number is taken, so nothing has to be
  // released here.
  if (!encap || !handoff) return VNET_API_ERROR_NO_SUCH_NODE;

  gre_tunnel_t *t;
  pool_get_zero(gm->tunnels, t);
  u32 t_idx = gm->tunnels.index_of(t);

  // Without a requested instance the pool index becomes the visible number: slot 0 gives v2uzur0.
  // With instance 7, slot 0 gives v2uzur7. An automatic number can collide as well: if slot 0 was
  // created as instance 1, the next automatic tunnel gets slot 1 and is refused as in use.
  u32 u_idx = a->instance == ~0u ? t_idx : a->instance;
  if (gm->instance_used.count(u_idx)) {
    pool_put_index(gm->tunnels, t_idx);
    return VNET_API_ERROR_INSTANCE_IN_USE;
  }
  gm->instance_used[u_idx] = 1;

  // The registration below is given only dev_instance, so whatever is looked up about the tunnel
  // during it must be found through that index. That is why these fields are filled in first.
  t->dev_instance = t_idx;
  t->user_instance = u_idx;
  t->mode = a->mode;
  t->flags = a->flags;
  t->type = V2UZUR_TUNNEL_TYPE_TEB;

  // d0:0b:ee:d0 and the low 16 bits of the tunnel index.
  const u8 address[6] = {0xd0, 0x0b, 0xee, 0xd0, (u8)(t_idx >> 8), (u8)t_idx};
  // Tunnel index 258 (0x0102) gives d0:0b:ee:d0:01:02. Indexes that are 65536 apart would share an
  // address.
  vnet_eth_interface_registration_t eir = {};
  eir.dev_class_index = v2uzur_device_class.index;
  eir.dev_instance = t_idx;
  // Points at the local array above, so the registration record must not be used after this
  // function returns.
  eir.address = address;
  u32 hw_if_index = vnet_eth_register_interface(vnm, &eir);
  if (hw_if_index == ~0u) {
    // The host refused the interface (its name is taken): leave no trace.
    gm->instance_used.erase(u_idx);
    pool_put_index(gm->tunnels, t_idx);
    return VNET_API_ERROR_INVALID_REGISTRATION;
  }

  // Frames sent out of the interface go to the encapsulation node from here on. The tunnel-output
  // node chosen further down only forwards towards it.
  vnet_set_interface_output_node(vnm, hw_if_index, encap->index);

  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, hw_if_index);
  u32 sw_if_index = hi->sw_if_index;
  // Holds a single interface, the one created last. Deletion resets it only when it removes that
  // very interface.
  vnet_hw_interface_sw_if_index = sw_if_index;

  v2uzur_log_notice("Created v2uzur%u i/f hw_if_index %d sw_if_index %d outer_fib_index %d", u_idx,
                    (int)hw_if_index, (int)sw_if_index, (int)outer_fib_index);

  t->outer_fib_index = outer_fib_index;
  t->hw_if_index = hw_if_index;
  t->sw_if_index = sw_if_index;
  t->l2_adj_index = ADJ_INDEX_INVALID;

  std::vector<u32> &map = gm->tunnel_index_by_sw_if_index;
  // Slots skipped by the growth are marked ~0, meaning no tunnel. With an empty map and
  // sw_if_index 3, the size becomes 4, entries 0 to 2 hold ~0, and entry 3 gets the tunnel index.
  // Growing can move the storage, which is why the workers must be stopped here.
  if (map.size() <= sw_if_index) map.resize(sw_if_index + 1, ~0u);
  map[sw_if_index] = t_idx;

  hi->frame_overhead = a->is_ipv6 ? V2UZUR_IP6_OVERHEAD : V2UZUR_IP4_OVERHEAD;
  // Built on the overhead set just above, so the two assignments must keep their order.
  hi->min_frame_size = hi->frame_overhead + V2UZUR_MIN_FRAME_PAYLOAD;

  vnet_sw_interface_set_mtu(vnm, sw_if_index, V2UZUR_TUNNEL_MTU);

  // Only the length and protocol of the destination are set; the address stays zero from the
  // cleared pool slot. The protocol must be in place before the tunnel enters the key table.
  t->tunnel_dst.fp_len = a->is_ipv6 ? 128 : 32;
  t->tunnel_dst.fp_proto = a->is_ipv6 ? FIB_PROTOCOL_IP6 : FIB_PROTOCOL_IP4;

  gre_tunnel_db_add(t, key);

  // Routed packets leave through tunnel-output, which passes them to interface-output and so on to
  // the encapsulation node set on the hardware interface.
  vnet_set_interface_l3_output_node(vm, sw_if_index, "tunnel-output");

  // Written on success only, so after a failure the caller still has the value it put there.
  if (sw_if_indexp) *sw_if_indexp = sw_if_index;

  // GRE for this host goes to the handoff node.
  ip4_register_protocol(V2UZUR_IP_PROTOCOL_GRE, handoff->index);

  // The event process polls slowly while there is no tunnel.
  v2uzur_event_wake();

  return 0;
}

// Takes the tunnel apart roughly in reverse: interface down, out of any bridge, out of the index
// map, deleted, and only then are the instance number, the key and the pool slot released. Every
// read of the tunnel has to come before the slot goes back.
static int vnet_gre_tunnel_delete(const gre_tunnel_key_t *key, gre_tunnel_t *t, u32 *sw_if_indexp) {
  gre_main_t *gm = &gre_main;
  vnet_main_t *vnm = vnet_get_main();
  vlib_main_t *vm = vlib_get_main();

  if (!t) return VNET_API_ERROR_NO_SUCH_ENTRY;

  // Kept in a local because it is still needed after the tunnel has gone back to the pool.
  u32 sw_if_index = t->sw_if_index;
  // A failure to bring the interface down is dropped on purpose of carrying on: stopping here
  // would leave a half-removed tunnel.
  if (clib_error_t *e = vnet_sw_interface_set_flags(vnm, sw_if_index, 0)) clib_error_free(e);
  set_int_l2_mode(vm, vnm, MODE_L3, sw_if_index, 0, L2_BD_PORT_TYPE_NORMAL, 0, 0);
  // Reset only after the interface was brought down, because gre_interface_admin_up_down ignores
  // an interface whose entry is ~0 and would leave its link state as it was.
  gm->tunnel_index_by_sw_if_index[sw_if_index] = ~0u;
  ethernet_delete_interface(vnm, t->hw_if_index);
  vnet_reset_interface_l3_output_node(vm, sw_if_index);
  gm->instance_used.erase(t->user_instance);
  // The key was rebuilt from the delete request and equals the one stored at creation, as the
  // lookup with it found this tunnel.
  gre_tunnel_db_remove(t, key);
  pool_put(gm->tunnels, t);

  // GRE stays delivered to the plug-in; with no tunnel interface recorded the
  // receive path drops it.
  if (vnet_hw_interface_sw_if_index == sw_if_index) vnet_hw_interface_sw_if_index = ~0u;

  if (sw_if_indexp) *sw_if_indexp = sw_if_index;
  return 0;
}

// The single entry for creation and deletion. It builds the key, looks the tunnel up and hands
// both on; a found tunnel makes creation fail and a missing one makes deletion fail. Returns 0 or
// a VNET_API_ERROR code. The instance number is not part of the key, so deletion does not consult
// it.
int vnet_gre_tunnel_add_del(vnet_gre_tunnel_add_del_args_t *a, u32 *sw_if_indexp) {
  u32 outer_fib_index = fib_table_find(a->is_ipv6 ? FIB_PROTOCOL_IP6 : FIB_PROTOCOL_IP4, 0);
  if (outer_fib_index == ~0u) return VNET_API_ERROR_NO_SUCH_FIB;
  if (a->session_id > V2UZUR_SESSION_ID_MAX) return VNET_API_ERROR_INVALID_SESSION_ID;

  gre_tunnel_key_t key;
  memset(&key, 0, sizeof(key));
  if (a->is_ipv6)
    gre_mk_key6(outer_fib_index, a->session_id, a->mode, &key.gtk_v6);
  else
    gre_mk_key4(outer_fib_index, a->session_id, a->mode, &key.gtk_v4);
  gre_tunnel_t *t = gre_tunnel_db_find(a, &key);

  if (a->is_add) return vnet_gre_tunnel_add(a, outer_fib_index, &key, t, sw_if_indexp);
  return vnet_gre_tunnel_delete(&key, t, sw_if_indexp);
}

// Makes the hardware link state follow the administrative one. Interfaces that are unknown or
// belong to no tunnel are left alone and reported as success.
clib_error_t *gre_interface_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  gre_main_t *gm = &gre_main;
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  if (!hi) return 0;
  u32 sw_if_index = hi->sw_if_index;
  // The size test has to come first: the map reaches only as far as the highest interface index a
  // tunnel has had, so a later interface can lie beyond its end.
  if (sw_if_index >= gm->tunnel_index_by_sw_if_index.size() ||
      gm->tunnel_index_by_sw_if_index[sw_if_index] == ~0u)
    return 0;
  // There is no link to watch: it follows the administrative state.
  u32 hw_flags = (flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP) ? VNET_HW_INTERFACE_FLAG_LINK_UP : 0;
  // An error from the host is released and not passed on, so the change of administrative state is
  // never refused from here.
  if (clib_error_t *e = vnet_hw_interface_set_flags(vnm, hw_if_index, hw_flags)) clib_error_free(e);
  return 0;
}

// ---------------------------------------------------------------------------
// create v2uzur tunnel

// Numbers are read as 32-bit integers and compared unsigned, so a negative
// value fails every range.
static bool in_range(int value, u32 lo, u32 hi) {
  return (u32)value >= lo && (u32)value <= hi;
}

// Reads the whole line before acting, so a bad word or an out-of-range value creates nothing.
// Clauses may come in any order, and a repeated one overrides the earlier.
static clib_error_t *create_v2uzur_tunnel_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                     vlib_cli_command_t *cmd) {
  unformat_input_t line_input;
  u32 instance = ~0u;
  u32 client_timeout = V2UZUR_CLIENT_TIMEOUT_DEFAULT;
  u32 max_peers = V2UZUR_MAX_PEERS_DEFAULT;
  u32 max_clients = V2UZUR_MAX_CLIENTS_DEFAULT;
  tunnel_encap_decap_flags_t flags = TUNNEL_ENCAP_DECAP_FLAG_NONE;
  bool is_del = false;
  clib_error_t *error = nullptr;

  // No line was read, so there is nothing to free and this return can bypass done. Every later
  // exit goes through it.
  if (!unformat_user(input, unformat_line_input, &line_input)) return 0;

  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    int n;
    // Starts at none in each round because the parser ORs bits into it. The list
    // encap-copy-df,decap-copy-ecn gives 0x01 | 0x10 = 0x11, while a second flags clause replaces
    // the first instead of adding to it.
    tunnel_encap_decap_flags_t f = TUNNEL_ENCAP_DECAP_FLAG_NONE;
    if (unformat(&line_input, "del")) {
      is_del = true;
    } else if (unformat(&line_input, "instance %d", &n)) {
      // A value of -1 becomes ~0, which is also the mark for no instance given, so it asks for an
      // automatic number.
      instance = (u32)n;
    } else if (unformat(&line_input, "client-timeout %d", &n)) {
      if (!in_range(n, V2UZUR_CLIENT_TIMEOUT_MIN, V2UZUR_CLIENT_TIMEOUT_MAX)) {
        error = clib_error_return(0, "client-timeout must be between %d and %d seconds",
                                  V2UZUR_CLIENT_TIMEOUT_MIN, V2UZUR_CLIENT_TIMEOUT_MAX);
        goto done;
      }
      client_timeout = (u32)n;
    } else if (unformat(&line_input, "max-peers %d", &n)) {
      if (!in_range(n, V2UZUR_MAX_PEERS_MIN, V2UZUR_MAX_PEERS_MAX)) {
        error = clib_error_return(0, "max-peers must be between %d and %d", V2UZUR_MAX_PEERS_MIN,
                                  V2UZUR_MAX_PEERS_MAX);
        goto done;
      }
      max_peers = (u32)n;
    } else if (unformat(&line_input, "max-clients %d", &n)) {
      if (!in_range(n, V2UZUR_MAX_CLIENTS_MIN, V2UZUR_MAX_CLIENTS_MAX)) {
        error = clib_error_return(0, "max-clients must be between %d and %d",
                                  V2UZUR_MAX_CLIENTS_MIN, V2UZUR_MAX_CLIENTS_MAX);
        goto done;
      }
      max_clients = (u32)n;
    } else if (unformat(&line_input, "flags %U", unformat_tunnel_encap_decap_flags, &f)) {
      flags = f;
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
  }

  {
    // The block ends the scope of these initialised variables before the done label; C++ does not
    // let the gotos above jump past an initialisation into its scope.
    vnet_gre_tunnel_add_del_args_t a = {};
    a.is_add = !is_del;
    // Family, session and mode are fixed here, so as long as table 0 keeps its index every call
    // builds the same key. A second create is therefore answered with "already exists" even when
    // it asks for another instance.
    a.mode = TUNNEL_MODE_P2P;
    a.is_ipv6 = 0;
    a.instance = instance;
    a.session_id = 0;
    a.flags = flags;

    // Sizes the database once for the life of the process, even when the
    // creation below then fails.
    if (a.is_add) db_init(client_timeout, max_peers, max_clients);

    u32 sw_if_index = ~0u;
    int rv = vnet_gre_tunnel_add_del(&a, &sw_if_index);
    switch (rv) {
      case 0:
        vlib_cli_output(vm, "%U\n", format_vnet_sw_if_index_name, vnet_get_main(), sw_if_index);
        break;
      case VNET_API_ERROR_IF_ALREADY_EXISTS:
        error = clib_error_return(0, "GRE tunnel already exists...");
        break;
      case VNET_API_ERROR_NO_SUCH_ENTRY:
        error = clib_error_return(0, "GRE tunnel doesn't exist");
        break;
      case VNET_API_ERROR_INVALID_SESSION_ID:
        error = clib_error_return(0, "session ID %d out of range\n", (int)a.session_id);
        break;
      case VNET_API_ERROR_INSTANCE_IN_USE:
        error = clib_error_return(0, "Instance is in use");
        break;
      case VNET_API_ERROR_NO_SUCH_NODE:
        error = clib_error_return(0, "v2uzur-encap or v2uzur4-input-handoff node missing");
        break;
      default:
        // Codes without a text of their own arrive here, for example a missing FIB table or an
        // interface the host refused to register.
        error = clib_error_return(0, "vnet_gre_tunnel_add_del returned %d", rv);
        break;
    }
  }

// Common exit for success and failure: the line is released once, and error is still null when all
// went well.
done:
  unformat_free(&line_input);
  return error;
}

// Not mp-safe because creation and deletion change the tunnel pool, the key tables and the
// interface map.
VLIB_CLI_COMMAND(create_v2uzur_tunnel_command, static) = {
    .path = "create v2uzur tunnel",
    .short_help =
        "create v2uzur tunnel src <addr> dst <addr> [instance <n>] "
        "[client-timeout <secs>] [max-peers <cnt>] [max-clients <cnt>] del]",
    .long_help = nullptr,
    .function = create_v2uzur_tunnel_command_fn,
    .is_mp_safe = 0,
};

// ---------------------------------------------------------------------------
// v2uzur bind | allow | set-mss | logging

// After an entry left a whitelist: the peers only it admitted go now, with
// their clients, and so do the queued events that would bring them back.
static void v2uzur_whitelist_revoke(void) {
  // Whitelist entries can be added and removed before the first tunnel creation has sized the
  // database. There are no peers to drop at that point.
  if (!db_initialized()) return;
  db_whitelist_revoke_peers();
  v2uzur_weqs_forget_unadmitted();
}

static clib_error_t *v2uzur_whitelist_full_error(void) {
  return clib_error_return(0, "whitelist is full (%u entries)",
                           (u32)V2UZUR_WHITELIST_MAX_ENTRIES);
}

// Adds or removes one interface in the whitelist after the whole line has been read. The last
// interface clause decides which one, and del may stand before or after it.
static clib_error_t *v2uzur_bind_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                            vlib_cli_command_t *cmd) {
  vnet_main_t *vnm = vnet_get_main();
  unformat_input_t line_input;
  u32 sw_if_index = ~0u;
  bool is_del = false;
  clib_error_t *error = nullptr;

  if (!unformat_user(input, unformat_line_input, &line_input)) return 0;

  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    int idx;
    u32 named;
    std::string word;
    if (unformat(&line_input, "del")) {
      is_del = true;
      // Skips the announcement at the end of the loop body, as this round read no interface.
      continue;
    } else if (unformat(&line_input, "interface %d", &idx)) {
      // A number is taken as it was typed, so it is checked here before it is used as an interface
      // index; a negative one is checked as a large unsigned value.
      if (!vnet_sw_interface_is_valid(vnm, (u32)idx)) {
        error = clib_error_return(0, "unknown interface idx `%d'", idx);
        goto done;
      }
      sw_if_index = (u32)idx;
    } else if (unformat(&line_input, "interface %U", unformat_vnet_sw_interface, vnm, &named)) {
      sw_if_index = named;
    } else if (unformat(&line_input, "interface %s", &word)) {
      // Reached when the word is neither a number nor a known interface name. Catching it here
      // lets the message name the word.
      error = clib_error_return(0, "unknown interface `%s'", word.c_str());
      goto done;
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
    // Each interface clause is announced as it is read.
    if (unformat(&line_input, "del")) is_del = true;
    // A del directly behind the clause has been read by now, so "interface pg1 del" is announced
    // as unbinding.
    if (is_del)
      v2uzur_cli_warning("Unbinding interface %U [%d]", format_vnet_sw_if_index_name, vnm,
                         sw_if_index, (int)sw_if_index);
    else
      v2uzur_cli_warning("Binding to interface %U [%d]", format_vnet_sw_if_index_name, vnm,
                         sw_if_index, (int)sw_if_index);
  }

  // A line without an interface, a lone del included, changes nothing and is no error.
  if (sw_if_index == ~0u) goto done;
  if (is_del) {
    // Deletion shares its result type with addition. Here DB_WHITELIST_ADDED stands for success,
    // and any other result means there was no such entry.
    if (db_whitelist_del_sw_if_index(sw_if_index) != DB_WHITELIST_ADDED) {
      error = clib_error_return(0, "interface %U [%d] is not bound", format_vnet_sw_if_index_name,
                                vnm, sw_if_index, (int)sw_if_index);
      goto done;
    }
    // Must follow the removal, because peers are judged against the entries that remain.
    v2uzur_whitelist_revoke();
    goto done;
  }
  // Without a tunnel the recorded index is ~0, and that value was already turned away above, so
  // this cannot refuse an ordinary interface. Unbinding does not come this far.
  if (sw_if_index == vnet_hw_interface_sw_if_index) {
    error = clib_error_return(0, "Cannot bind to v2uzur vnet interface %U [%d]",
                              format_vnet_sw_if_index_name, vnm, sw_if_index, (int)sw_if_index);
    goto done;
  }
  // Binding twice only warns, so repeating a configuration is harmless; a full list is an error
  // because the entry was not stored.
  switch (db_whitelist_add_sw_if_index(sw_if_index)) {
    case DB_WHITELIST_PRESENT:
      v2uzur_cli_warning("Interface %U [%d] is already bound", format_vnet_sw_if_index_name, vnm,
                         sw_if_index, (int)sw_if_index);
      break;
    case DB_WHITELIST_FULL:
      error = v2uzur_whitelist_full_error();
      break;
    default:
      break;
  }

done:
  unformat_free(&line_input);
  return error;
}

VLIB_CLI_COMMAND(v2uzur_bind_command, static) = {
    .path = "v2uzur bind",
    .short_help = "v2uzur bind interface <name | idx> [del]",
    .long_help = nullptr,
    .function = v2uzur_bind_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *v2uzur_allow_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                             vlib_cli_command_t *cmd) {
  unformat_input_t line_input;
  ip4_address_t network = {};
  int prefix_length = 0;
  bool given = false, is_del = false;
  clib_error_t *error = nullptr;

  if (!unformat_user(input, unformat_line_input, &line_input)) return 0;

  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(&line_input, "ipv4 %U/%d", unformat_ip4_address, &network, &prefix_length)) {
      // Checked before it is announced.
      if (prefix_length < 0 || prefix_length > 32) {
        error = clib_error_return(0, "Invalid IPv4 prefix length %d", prefix_length);
        goto done;
      }
      given = true;
      if (unformat(&line_input, "del")) is_del = true;
      if (is_del)
        v2uzur_cli_warning("Removing IPv4 network %U/%d", format_ip4_address, &network,
                           prefix_length);
      else
        v2uzur_cli_warning("Allowing IPv4 network %U/%d", format_ip4_address, &network,
                           prefix_length);
    } else if (unformat(&line_input, "del")) {
      is_del = true;
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
  }

  // Without a network there is nothing to add or remove, and the command ends without an error.
  if (!given) goto done;
  if (is_del) {
    // The prefix length is known to be 0 to 32 by now, so the cast cannot change it.
    if (db_whitelist_del_ip4(&network, (u32)prefix_length) != DB_WHITELIST_ADDED) {
      error = clib_error_return(0, "IPv4 network %U/%d is not whitelisted", format_ip4_address,
                                &network, prefix_length);
      goto done;
    }
    v2uzur_whitelist_revoke();
    goto done;
  }
  switch (db_whitelist_add_ip4(&network, (u32)prefix_length)) {
    case DB_WHITELIST_PRESENT:
      v2uzur_cli_warning("IPv4 network %U/%d is already whitelisted", format_ip4_address,
                         &network, prefix_length);
      break;
    case DB_WHITELIST_FULL:
      error = v2uzur_whitelist_full_error();
      break;
    default:
      break;
  }

done:
  unformat_free(&line_input);
  return error;
}

VLIB_CLI_COMMAND(v2uzur_allow_command, static) = {
    .path = "v2uzur allow",
    .short_help = "v2uzur allow ipv4 <network>/<length> [del]",
    .long_help = nullptr,
    .function = v2uzur_allow_command_fn,
    .is_mp_safe = 0,
};

// Both bounds are inclusive: 536 and 1460 pass, 535 and 1461 are refused.
#define V2UZUR_MSS_MIN 536
#define V2UZUR_MSS_MAX 1460

// Returns null for a usable value, otherwise an error the caller must hand on or free. Zero is
// refused because switching off has its own clause, and negative values fall under the minimum.
static clib_error_t *v2uzur_mss_check(int value) {
  if (value == 0) return clib_error_return(0, "MSS value not set");
  if (value < V2UZUR_MSS_MIN)
    return clib_error_return(0, "MSS value %d is too low, minimum is %d", value, V2UZUR_MSS_MIN);
  if (value > V2UZUR_MSS_MAX)
    return clib_error_return(0, "MSS value %d is too high, maximum is %d", value, V2UZUR_MSS_MAX);
  return nullptr;
}

namespace {
// The values are bits, so MSS_BOTH (3) is 1 | 2 and answers to the test for either direction. They
// also index the table of names used in the messages.
enum mss_direction_t : u8 { MSS_TO_PEER = 1, MSS_FROM_PEER = 2, MSS_BOTH = 3 };
struct mss_clause_t {
  mss_direction_t direction;
  int value;
  bool off;  // the clamp goes off (value 0)
};
}  // namespace

// Clauses "<value> to-peer|from-peer|both" and "off [to-peer|from-peer|both]"
// (off alone: both), applied in line order once every value has passed the
// range check; any error leaves both clamps as they were.
static clib_error_t *v2uzur_setmss_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                              vlib_cli_command_t *cmd) {
  unformat_input_t line_input;
  std::vector<mss_clause_t> clauses;
  clib_error_t *error = nullptr;

  if (!unformat_user(input, unformat_line_input, &line_input)) return 0;

  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    int v;
    if (unformat(&line_input, "%d to-peer", &v)) {
      clauses.push_back({MSS_TO_PEER, v, false});
    } else if (unformat(&line_input, "%d from-peer", &v)) {
      clauses.push_back({MSS_FROM_PEER, v, false});
    } else if (unformat(&line_input, "%d both", &v)) {
      clauses.push_back({MSS_BOTH, v, false});
    } else if (unformat(&line_input, "off to-peer")) {
      // The forms with a direction are tried before the bare one, which would otherwise match the
      // start of "off to-peer" and leave "to-peer" behind as unknown input.
      clauses.push_back({MSS_TO_PEER, 0, true});
    } else if (unformat(&line_input, "off from-peer")) {
      clauses.push_back({MSS_FROM_PEER, 0, true});
    } else if (unformat(&line_input, "off both") || unformat(&line_input, "off")) {
      clauses.push_back({MSS_BOTH, 0, true});
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
  }

  if (clauses.empty()) {
    error = clib_error_return(0, "MSS value not set");
    goto done;
  }
  // Off clauses carry 0 and must skip the check, which would refuse them. The first bad value ends
  // the command before either clamp has been touched.
  for (const mss_clause_t &c : clauses)
    if (!c.off && (error = v2uzur_mss_check(c.value))) goto done;

  // Later clauses override earlier ones. For "1400 both 1300 from-peer" the first sets both clamps
  // to 1400 and the second lowers from-peer, leaving 1400 to the peer and 1300 from it.
  for (const mss_clause_t &c : clauses) {
    static const char *const names[] = {"", "to peer", "from peer", "both"};
    if (!c.off)
      v2uzur_cli_warning("Setting MSS %s %d", names[c.direction], c.value);
    else
      v2uzur_cli_warning("Switching MSS clamp off %s", names[c.direction]);
    // Two separate tests, not an else, so that MSS_BOTH sets both clamps. The value is 0 or within
    // 536 to 1460 here and fits 16 bits.
    if (c.direction & MSS_TO_PEER) db_set_mss_to_peer((u16)c.value);
    if (c.direction & MSS_FROM_PEER) db_set_mss_from_peer((u16)c.value);
  }

done:
  unformat_free(&line_input);
  return error;
}

VLIB_CLI_COMMAND(v2uzur_setmss_command, static) = {
    .path = "v2uzur set-mss",
    .short_help = "v2uzur set-mss <value> <to-peer | from-peer | both> "
                  "[<value> <to-peer | from-peer>] | off [to-peer | from-peer | both]",
    .long_help = nullptr,
    .function = v2uzur_setmss_command_fn,
    .is_mp_safe = 0,
};

static clib_error_t *v2uzur_logging_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                               vlib_cli_command_t *cmd) {
  unformat_input_t line_input;
  // Starts from the current setting, so a line that names neither state leaves it unchanged.
  bool enable = get_db_logging();
  clib_error_t *error = nullptr;

  if (!unformat_user(input, unformat_line_input, &line_input)) return 0;

  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    if (unformat(&line_input, "enable")) {
      enable = true;
    } else if (unformat(&line_input, "disable")) {
      enable = false;
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
  }
  // Applied after the whole line was accepted; with several words the last one counts, and an
  // unknown word changes nothing.
  db_set_logging(enable);

done:
  unformat_free(&line_input);
  return error;
}

VLIB_CLI_COMMAND(v2uzur_logging_command, static) = {
    .path = "v2uzur logging",
    .short_help = "v2uzur logging [enable | disable]",
    .long_help = nullptr,
    .function = v2uzur_logging_command_fn,
    .is_mp_safe = 0,
};

// v2uzur set flood-limit N: copies made of one flooded frame at most, the
// host's copy included.
static clib_error_t *v2uzur_flood_limit_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                   vlib_cli_command_t *cmd) {
  unformat_input_t line_input;
  clib_error_t *error = nullptr;
  u32 limit = 0;
  bool have = false;

  // Unlike the commands above, a missing argument is an error here, since there is no sensible
  // action without a number.
  if (!unformat_user(input, unformat_line_input, &line_input))
    return clib_error_return(0, "flood limit required");
  while (unformat_check_input(&line_input) != UNFORMAT_END_OF_INPUT) {
    // Once a number was read, a second one falls through to the unknown-input error instead of
    // replacing the first.
    if (!have && unformat(&line_input, "%u", &limit)) {
      have = true;
    } else {
      error = clib_error_return(0, "unknown input `%U'", format_unformat_error, &line_input);
      goto done;
    }
  }
  if (!have) {
    error = clib_error_return(0, "flood limit required");
  } else if (limit < V2UZUR_FLOOD_LIMIT_MIN || limit > V2UZUR_FLOOD_LIMIT_MAX) {
    error = clib_error_return(0, "flood limit must be between %d and %d", V2UZUR_FLOOD_LIMIT_MIN,
                              V2UZUR_FLOOD_LIMIT_MAX);
  } else {
    db_set_flood_limit(limit);
  }

done:
  unformat_free(&line_input);
  return error;
}

VLIB_CLI_COMMAND(v2uzur_flood_limit_command, static) = {
    .path = "v2uzur set flood-limit",
    .short_help = "v2uzur set flood-limit <copies>",
    .long_help = nullptr,
    .function = v2uzur_flood_limit_command_fn,
    .is_mp_safe = 0,
};

// ---------------------------------------------------------------------------
// show v2uzur clients | peers | info

// A full memory barrier before reading what packet threads wrote. GCC's
// thread sanitizer refuses fences; a sequentially consistent
// read-modify-write stands in for it there.
static void show_memory_barrier(void) {
#if defined(__SANITIZE_THREAD__)
  // The word carries no information. Adding 0 leaves it unchanged, and only the ordering of the
  // operation matters.
  static std::atomic<u32> word;
  word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Common start of the show commands: false (after saying so) without a
// tunnel. Numbers after the command are accepted and ignored, and so is
// whatever follows them.
static bool show_v2uzur_start(vlib_main_t *vm, unformat_input_t *input) {
  // Looks at the tunnel pool, not at the client and peer tables, so after the tunnel is deleted
  // the show commands stop here whatever those tables still hold.
  if (gre_main.tunnels.elts() == 0) {
    vlib_cli_output(vm, "No V2UZUR tunnels configured...");
    return false;
  }
  int ignored;
  // Only leading numbers are swallowed: "show v2uzur clients 5 vlan 10" loses the 5 and still
  // filters on VLAN 10.
  while (unformat(input, "%d", &ignored)) {
  }
  return true;
}

// "show v2uzur clients [peer A.B.C.D] [mac M] [vlan V] [max N]": the
// clients behind one peer, with one MAC or on one VLAN, and at most N rows;
// only the rows shown are copied out of the tables. Words that are none of
// these end the line, as they always have.
static clib_error_t *show_v2uzur_clients_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                    vlib_cli_command_t *cmd) {
  if (!show_v2uzur_start(vm, input)) return 0;

  db_client_filter_t filter = {};
  // In effect no limit, unless a max clause lowers it.
  filter.max_rows = ~0u;
  for (;;) {
    int v;
    if (unformat(input, "peer %U", unformat_ip4_address, &filter.peer)) {
      filter.by_peer = true;
    } else if (unformat(input, "mac %U", unformat_ethernet_address, filter.mac)) {
      filter.by_mac = true;
    } else if (unformat(input, "vlan %d", &v)) {
      // Checked as an int before it is narrowed to 16 bits, where 65546 would turn into 10.
      // Returning directly is fine because nothing has been allocated yet.
      if (v < 0 || v >= V2UZUR_N_VLANS) return clib_error_return(0, "invalid VLAN id %d", v);
      filter.by_vlan = true;
      filter.vlan = (u16)v;
    } else if (unformat(input, "max %d", &v)) {
      if (v < 0) return clib_error_return(0, "invalid row count %d", v);
      filter.max_rows = (u32)v;
    } else {
      break;
    }
  }

  show_memory_barrier();
  client_info_report_t *clients = nullptr;
  u64 matched = 0;
  u32 n = db_export_clients_filtered(&filter, &clients, &matched);
  // matched counts every client that fits the filter, while n counts the rows copied out. Testing
  // n instead would claim there are no clients after "max 0".
  if (matched == 0) {
    bool filtered = filter.by_peer || filter.by_mac || filter.by_vlan;
    // Says that none match only if a filter was given and clients do exist; with an empty table
    // the plain message is used even when a filter was given.
    vlib_cli_output(vm, filtered && db_get_counts().client_count ? "No V2uZUR clients match."
                                                                  : "No V2uZUR clients connected.");
    return 0;
  }
  vlib_cli_output(vm, "V2uZUR Client Count: %u", (u32)matched);
  // The number in brackets is the position in this output, not a lasting identifier of the client.
  for (u32 i = 0; i < n; i++) {
    const client_info_report_t *c = &clients[i];
    vlib_cli_output(vm, "[%u] MAC: %U, VLAN %u", i, format_mac_address_t,
                    (const mac_address_t *)c->client_mac, (u32)c->vlan_tag);
    vlib_cli_output(vm,
                    "   Last Seen: %.2f seconds ago, RX: %lu packets, %lu bytes, TX: %lu "
                    "packets, %lu bytes",
                    vlib_time_now(vm) - c->last_seen, c->rx_packets, c->rx_bytes, c->tx_packets,
                    c->tx_bytes);
    vlib_cli_output(vm, "   Peer IPv4: %U, Local IPv4: %U", format_ip4_address, &c->peer_remote_ip,
                    format_ip4_address, &c->peer_local_ip);
  }
  // With 8 matches and "max 3", the count line says 8, rows 0 to 2 follow, and this reports 5
  // more.
  if (matched > n)
    vlib_cli_output(vm, "(%lu more not shown)", (unsigned long)(matched - n));
  db_export_clients_free(&clients);
  return 0;
}

// Being mp-safe, this command runs without the barrier around it, so its rows must come from an
// exported copy and not from the live tables.
VLIB_CLI_COMMAND(show_gre_tunnel_command, static) = {
    .path = "show v2uzur clients",
    .short_help = "show v2uzur clients [peer <address>] [mac <mac>] [vlan <id>] [max <rows>]",
    .long_help = nullptr,
    .function = show_v2uzur_clients_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_v2uzur_peers_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                  vlib_cli_command_t *cmd) {
  if (!show_v2uzur_start(vm, input)) return 0;

  peer_info_report_t *peers = nullptr;
  u32 n = db_export_peers(&peers);
  if (n == 0) {
    vlib_cli_output(vm, "No V2UZUR peers connected.");
    return 0;
  }
  vlib_cli_output(vm, "V2uZUR Peer Count: %u", n);
  for (u32 i = 0; i < n; i++) {
    const peer_info_report_t *p = &peers[i];
    vlib_cli_output(vm, "[%d] Peer IPv4: %U, Local IPv4: %U", (int)i, format_ip4_address,
                    &p->peer_ip, format_ip4_address, &p->local_ip);
    // Against the whitelists in force now, not those that admitted the peer.
    std::string reason = db_whitelist_allow_reason(&p->peer_ip, p->peer_sw_if_index);
    vlib_cli_output(vm, "  Whitelist Reason: %v", &reason);
    // A zero time means no traffic has been recorded; subtracting it would print the host's whole
    // clock reading as the age.
    if (p->last_seen > 0)
      vlib_cli_output(vm, "  Last Seen: %.2f seconds ago", vlib_time_now(vm) - p->last_seen);
    else
      vlib_cli_output(vm, "  Last Seen: never");
    vlib_cli_output(vm, "  RX: %lu packets, %lu bytes, TX: %lu packets, %lu bytes, %lu drops",
                    p->rx_packets, p->rx_bytes, p->tx_packets, p->tx_bytes, p->tx_drops);
    const std::vector<peer_client_info_report_t *> *pc = p->peer_clients_report_vector;
    vlib_cli_output(vm, "  Client Count: %u", pc ? (u32)pc->size() : 0u);
    // A null list means no clients to print. Nothing else in the loop body follows the client
    // rows, so the rest can be skipped.
    if (!pc) continue;
    for (size_t j = 0; j < pc->size(); j++)
      vlib_cli_output(vm, "  Client [%d] MAC: %U, VLAN %u", (int)j, format_mac_address_t,
                      (const mac_address_t *)(*pc)[j]->client_mac, (u32)(*pc)[j]->vlan_tag);
  }
  // The count goes along because each report can own a client list that has to be released with
  // it.
  db_export_peers_free(&peers, n);
  return 0;
}

VLIB_CLI_COMMAND(show_v2uzur_peers_command, static) = {
    .path = "show v2uzur peers",
    .short_help = nullptr,
    .long_help = nullptr,
    .function = show_v2uzur_peers_command_fn,
    .is_mp_safe = 1,
};

static clib_error_t *show_v2uzur_info_command_fn(vlib_main_t *vm, unformat_input_t *input,
                                                 vlib_cli_command_t *cmd) {
  if (!show_v2uzur_start(vm, input)) return 0;

  show_memory_barrier();
  // The text is built while the host holds the worker barrier, as this command, unlike the client
  // and peer shows, is not mp-safe.
  std::string s = db_stats_format(std::string());
  vlib_cli_output(vm, "%v", &s);
  return 0;
}

VLIB_CLI_COMMAND(show_v2uzur_info_command, static) = {
    .path = "show v2uzur info",
    .short_help = nullptr,
    .long_help = nullptr,
    .function = show_v2uzur_info_command_fn,
    .is_mp_safe = 0,
};
