// Arbitrary text as the GRE part of a packet-generator stream description:
// "... GRE: SRC -> DST GRE: <input>". Whatever parses must build packets
// whose GRE header matches the flags it announces and whose checksum, when
// present, verifies.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/vlib/cli.h"
#include "host/vlib/fuzz_host.h"
#include "host/vlib/host.h"
#include "host/vnet/pg/pg.h"
#include "plugins/v2uzur/v2uzur.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_host_start("v2uzur_pg_fuzz", 1024);
  pg_interface_add_or_get(&pg_main, 0);
  fuzz_drop_warnings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > 512) return 0;
  std::string text((const char *)data, size);
  for (char c : text)
    if (c == '\n' || c == '\0' || c == '{' || c == '}') return 0;  // one stream, one line
  vlib_main_t *vm = vlib_get_main();
  vlib_cli_result_t r =
      vlib_cli_run(vm,
                   "packet-generator new { name f limit 1 data { IP4: 02:fe:00:00:00:01 -> "
                   "02:fe:00:00:00:00 GRE: 10.0.0.1 -> 10.0.0.254 GRE: " +
                       text + " } }");
  if (!r.ok()) return 0;
  pg_stream_t *s = pg_stream_find(&pg_main, "f");
  if (!s) abort();
  for (int i = 0; i < 3; i++) {
    std::vector<u8> p;
    pg_stream_build_packet(s, &p);
    const size_t gre = 14 + 20;
    if (p.size() < gre + 4) abort();
    u16 flags = (u16)(p[gre] << 8 | p[gre + 1]);
    if (flags & ~(GRE_FLAGS_CHECKSUM | GRE_FLAGS_KEY | GRE_FLAGS_SEQUENCE)) abort();
    if (flags & GRE_FLAGS_CHECKSUM) {
      u64 sum = 0;
      for (size_t k = gre; k + 1 < p.size(); k += 2) sum += (u32)(p[k] << 8 | p[k + 1]);
      if ((p.size() - gre) & 1) sum += (u32)p.back() << 8;
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff) {
        fprintf(stderr, "GRE checksum does not verify\n");
        abort();
      }
    }
  }
  vlib_cli_run(vm, "packet-generator delete f");
  return 0;
}
