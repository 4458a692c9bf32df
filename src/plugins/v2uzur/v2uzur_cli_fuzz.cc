// Arbitrary lines for the plug-in's commands on one host started once: the
// first byte of a line picks the command, the rest of the line is its
// arguments. Known peers and clients exist, so the show commands have rows.
// The tunnel stays: creation lines that would delete it are left out (the
// others are refused, as the tunnel exists, once their arguments are read).
// No command here adds or removes peers or clients: after every input the
// counts must be those of the set-up (the database checked whole when not),
// and every buffer must be back. Allow and bind entries cannot be removed:
// once 16 of either kind exist, further such lines are left out so that the
// lists (and what show prints) stay small over a long run.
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
#include "plugins/v2uzur/v2uzur_fuzz_util.h"

namespace {

const char *const commands[] = {
    "create v2uzur tunnel", "v2uzur bind",         "v2uzur allow",      "v2uzur set-mss",
    "v2uzur logging",       "show v2uzur clients", "show v2uzur peers", "show v2uzur info",
};
constexpr size_t N_COMMANDS = sizeof commands / sizeof commands[0];
constexpr size_t MAX_ENTRIES = 16;
db_counts_t set_up_counts;

bool lists_full(void) {
  return db_whitelist_ip4_entries().size() >= MAX_ENTRIES ||
         db_whitelist_sw_if_index_entries().size() >= MAX_ENTRIES;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("v2uzur_cli_fuzz", 1024);
  fuzz_drop_warnings();
  u32 pg0 = pg_interface_add_or_get(&pg_main, 0);
  pg_interface_add_or_get(&pg_main, 1);
  // The smallest tables: the consistency check after each input walks them.
  fuzz_cli("create v2uzur tunnel instance 0 max-peers 128 max-clients 128");
  fuzz_cli("set interface state v2uzur0 up");
  fuzz_cli("v2uzur allow ipv4 10.0.0.0/8");
  v2uzur_weqs_init();
  peer_info_ip4 *peers[2];
  for (u32 i = 0; i < 2; i++) peers[i] = fuzz_add_peer4({{10, 0, 0, (u8)(1 + i)}}, pg0);
  for (u8 n = 1; n <= 4; n++) {
    const u8 mac[6] = {2, 0, 0, 0, 0, n};
    fuzz_add_client(mac, 0, peers[n & 1]);
    fuzz_add_client(mac, 10, peers[0]);
  }
  db_rebuild_peer_vlan_vector();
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
      bool adds_entry = pick == 1 || pick == 2;
      bool deletes = pick == 0 && line.find("del") != std::string::npos;
      if (!deletes && !(adds_entry && lists_full())) vlib_cli_run(vm, line);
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
  for (v2uzur_worker_eq_t &q : v2uzur_weqs) q.pending.clear();
  fuzz_check_buffers();
  return 0;
}
