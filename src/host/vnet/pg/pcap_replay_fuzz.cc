// Arbitrary bytes as a pcap file replayed by a packet-generator stream into
// ethernet-input on pg0, cross-connected to pg1: the reader, the stream
// set-up, pg-input's buffer chains and the transmit side must cope. The
// stream is deleted after each input and every buffer must come back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/infra/format.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"

namespace {
std::string pcap_path;

void remove_pcap() {
  unlink(pcap_path.c_str());
}

vlib_cli_result_t cli(const std::string &line, bool must) {
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), line);
  if (must && !r.ok()) {
    fprintf(stderr, "%s: %s\n", line.c_str(), r.error.c_str());
    abort();
  }
  return r;
}

bool stream_enabled(const char *name) {
  pg_stream_t *s = pg_stream_find(&pg_main, name);
  return s && (s->flags & PG_STREAM_FLAGS_IS_ENABLED);
}

void check_buffers(const char *when) {
  if (vlib_buffer_n_free() != vlib_buffer_n_total()) {
    fprintf(stderr, "buffer leak %s: %u of %u free\n", when, vlib_buffer_n_free(),
            vlib_buffer_n_total());
    abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  vlib_host_config_t cfg;
  cfg.manual_clock = true;
  // Small enough that a frame of jumbo records runs the pool dry.
  cfg.buffers_per_numa = 2048;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "pcap_replay_fuzz: %s\n", e->what.c_str());
    abort();
  }
  pg_interface_add_or_get(&pg_main, 0);
  pg_interface_add_or_get(&pg_main, 1);
  for (const char *line : {"set interface state pg0 up", "set interface state pg1 up",
                           "set interface l2 xconnect pg0 pg1"})
    cli(line, true);
  // Memory-backed when the system has it: a file per input on disk costs
  // more than the replay itself.
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  pcap_path = format(std::string(), "%s/pcap_replay_fuzz_%d.pcap", dir, (int)getpid());
  atexit(remove_pcap);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > (1 << 20)) return 0;
  FILE *f = fopen(pcap_path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  // Replay every record once (up to a bound), so long files stay quick.
  std::vector<vnet_pcap_packet_t> records;
  clib_error_t *read_error = vnet_pcap_read(pcap_path, &records, 64);
  u32 limit = records.empty() ? 1 : (u32)records.size();
  vlib_cli_result_t r = cli(format(std::string(),
                                   "packet-generator new { name fz limit %u interface pg0 "
                                   "node ethernet-input pcap %s }",
                                   limit, pcap_path.c_str()),
                            false);
  if (r.ok() != (pg_stream_find(&pg_main, "fz") != nullptr)) {
    fprintf(stderr, "stream creation said %s but the stream is %s\n", r.ok() ? "ok" : "error",
            r.ok() ? "missing" : "there");
    abort();
  }
  if (!r.ok() && !read_error && !records.empty() && records.size() < 64) {
    // The reader accepted the file, so only an oversized record may refuse it.
    bool oversized = false;
    for (auto &p : records) oversized |= p.data.size() > 65535;
    if (!oversized) {
      fprintf(stderr, "readable pcap refused: %s\n", r.error.c_str());
      abort();
    }
  }
  clib_error_free(read_error);
  if (r.ok()) {
    cli("packet-generator enable-stream fz", true);
    int i = 0;
    for (; i < 10000 && stream_enabled("fz"); i++) vlib_host_run_once();
    if (stream_enabled("fz")) {
      fprintf(stderr, "stream of %u packets still running\n", limit);
      abort();
    }
    cli("packet-generator delete fz", true);
    vlib_host_run_once();
  }
  check_buffers("after replay");
  return 0;
}
