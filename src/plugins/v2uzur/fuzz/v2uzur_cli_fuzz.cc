// Arbitrary lines for the plug-in's commands on one host started once: the
// first byte of a line picks the command, the rest of the line is its
// arguments. Known peers and clients exist, so the show commands have rows.
// The tunnel stays: creation lines that would delete it are left out (the
// others are refused, as the tunnel exists, once their arguments are read).
// Only removing a whitelist entry removes peers (and their clients): after
// such a line the set-up is made whole again; after every input the counts
// must be those of the set-up (the database checked whole when not), and
// every buffer must be back. Once 16 entries of either kind exist, further
// allow and bind lines are left out unless they remove, so that the lists
// (and what show prints) stay small over a long run.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_event.h"
#include "plugins/v2uzur/fuzz/v2uzur_fuzz_util.h"

namespace {

const char *const commands[] = {
    "create v2uzur tunnel", "v2uzur bind",         "v2uzur allow",      "v2uzur set-mss",
    "v2uzur logging",       "show v2uzur clients", "show v2uzur peers", "show v2uzur info",
    "set v2uzur handoff",
};
constexpr size_t N_COMMANDS = sizeof commands / sizeof commands[0];
constexpr size_t MAX_ENTRIES = 16;
db_counts_t set_up_counts;
u32 pg0;

// The peers and clients of the set-up, and the entry that admits them;
// those already there are kept.
void set_up_tables(void) {
  fuzz_cli("v2uzur allow ipv4 10.0.0.0/8");
  peer_info_ip4 *peers[2];
  for (u32 i = 0; i < 2; i++) {
    ip4_address_t a = {{10, 0, 0, (u8)(1 + i)}};
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(a, &kv);
    peers[i] = db_lookup_peer4(&kv);
    if (!peers[i]) peers[i] = fuzz_add_peer4(a, pg0);
  }
  for (u8 n = 1; n <= 4; n++) {
    const u8 mac[6] = {2, 0, 0, 0, 0, n};
    for (u16 vlan : {0, 10}) {
      clib_bihash_kv_16_8_t kv;
      v2uzur_gen_client_key(mac, vlan, &kv);
      if (!db_lookup_client(&kv)) fuzz_add_client(mac, vlan, vlan ? peers[0] : peers[n & 1]);
    }
  }
  db_rebuild_peer_vlan_vector();
}

bool lists_full(void) {
  return db_whitelist_ip4_entries().size() >= MAX_ENTRIES ||
         db_whitelist_sw_if_index_entries().size() >= MAX_ENTRIES;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("v2uzur_cli_fuzz", 1024);
  fuzz_drop_warnings();
  pg0 = pg_interface_add_or_get(&pg_main, 0);
  pg_interface_add_or_get(&pg_main, 1);
  // The smallest tables: the consistency check after each input walks them.
  fuzz_cli("create v2uzur tunnel instance 0 max-peers 128 max-clients 128");
  fuzz_cli("set interface state v2uzur0 up");
  v2uzur_weqs_init();
  set_up_tables();
  std::string faults;
  if (!db_check_consistency(&faults)) {
    fprintf(stderr, "database inconsistent after set-up: %s\n", faults.c_str());
    abort();
  }
  set_up_counts = db_get_counts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > 4096) return 0;
  vlib_main_t *vm = vlib_get_main();
  size_t start = 0;
  while (start < size) {
    const u8 *nl = (const u8 *)memchr(data + start, '\n', size - start);
    size_t end = nl ? (size_t)(nl - data) : size;
    if (end > start) {
      size_t pick = data[start] % N_COMMANDS;
      std::string line = commands[pick];
      line += ' ';
      line.append((const char *)data + start + 1, end - start - 1);
      bool whitelist = pick == 1 || pick == 2;
      bool removes = line.find("del") != std::string::npos;
      bool deletes_tunnel = pick == 0 && removes;
      if (!deletes_tunnel && !(whitelist && !removes && lists_full())) vlib_cli_run(vm, line);
      if (whitelist && removes) set_up_tables();
    }
    start = end + 1;
  }
  // The whole check walks every VLAN, too dear to run after every input.
  db_counts_t c = db_get_counts();
  if (c.client_count != set_up_counts.client_count || c.peer4_count != set_up_counts.peer4_count) {
    std::string faults;
    db_check_consistency(&faults);
    fprintf(stderr, "clients %llu (%llu set up), peers %llu (%llu); %s\n",
            (unsigned long long)c.client_count, (unsigned long long)set_up_counts.client_count,
            (unsigned long long)c.peer4_count, (unsigned long long)set_up_counts.peer4_count,
            faults.c_str());
    abort();
  }
  v2uzur_weqs_discard();
  // Records and flood lists an input retired are freed here, as the event
  // process would free them, not left to pile up across inputs.
  db_reclaim(HUGE_VAL);
  fuzz_check_buffers();
  return 0;
}
