// Reassembly cost per fragment, beside a baseline measured in the same run:
//   - baseline: allocate 256 buffers, write each fragment's IPv4 header and
//     length, free them;
//   - the same with the 256 fragments (128 datagrams of two: 1480 + 20
//     payload bytes, the shape of a 1500-byte inner frame in GRE over a
//     1500-byte path) taken through the table and the 128 datagrams freed,
//     with an empty table and with 400 incomplete datagrams resident.
// "clocks/pkt" is rdtsc cycles per fragment; the difference to the baseline
// is what reassembly adds.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "host/infra/time.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ip4/ip4_reass_priv.h"

namespace {

const u32 N = VLIB_FRAME_SIZE;

struct fragments_t {
  ip4_header_t headers[N];
  u16 lengths[N];
  // Datagram ids from `first_id`: fragment 2k starts datagram k, 2k+1 ends it.
  explicit fragments_t(u16 first_id) {
    for (u32 i = 0; i < N; i++) {
      ip4_header_t &h = headers[i];
      memset(&h, 0, sizeof h);
      h.ip_version_and_header_length = 0x45;
      h.ttl = 64;
      h.protocol = IP_PROTOCOL_GRE;
      h.src_address.as_u32 = clib_host_to_net_u32(0x0a000002);
      h.dst_address.as_u32 = clib_host_to_net_u32(0x0a000001);
      h.fragment_id = clib_host_to_net_u16((u16)(first_id + i / 2));
      bool first = i % 2 == 0;
      lengths[i] = first ? 1500 : 40;
      h.length = clib_host_to_net_u16(lengths[i]);
      h.flags_and_fragment_offset =
          clib_host_to_net_u16(first ? IP4_HEADER_FLAG_MORE_FRAGMENTS : 1480 / 8);
      h.checksum = ip4_header_checksum(&h);
    }
  }
  void fill(vlib_main_t *vm, const u32 *bis) const {
    for (u32 i = 0; i < N; i++) {
      vlib_buffer_t *b = vlib_get_buffer(vm, bis[i]);
      b->current_data = 14;
      b->current_length = lengths[i];
      memcpy(vlib_buffer_get_current(b), &headers[i], sizeof headers[i]);
    }
  }
};

void report(benchmark::State &state, u64 clocks, u64 packets) {
  state.SetItemsProcessed((int64_t)packets);
  state.counters["clocks/pkt"] = packets ? (double)clocks / (double)packets : 0;
}

void BM_baseline_alloc_fill_free(benchmark::State &state) {
  vlib_main_t *vm = vlib_get_main();
  fragments_t frags(0);
  u32 bis[N];
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    if (vlib_buffer_alloc(vm, bis, N) != N) abort();
    frags.fill(vm, bis);
    vlib_buffer_free(vm, bis, N);
    clocks += clib_cpu_time_now() - t0;
    packets += N;
  }
  report(state, clocks, packets);
}
BENCHMARK(BM_baseline_alloc_fill_free);

void reassemble(benchmark::State &state, u32 resident) {
  vlib_main_t *vm = vlib_get_main();
  ip4_reass_table_t *t = ip4_reass_table(0);
  std::vector<ip4_reass_drop_t> drops;
  drops.reserve(2 * N);
  // Incomplete datagrams that stay in the table (ids 0x8000 and up).
  for (u32 k = 0; k < resident; k += N / 2) {
    fragments_t r((u16)(0x8000 + k));
    u32 bis[N];
    if (vlib_buffer_alloc(vm, bis, N) != N) abort();
    r.fill(vm, bis);
    for (u32 i = 0; i < N; i++) {
      if (i % 2 == 0 && k + i / 2 < resident)
        ip4_reass_add(vm, t, bis[i], 0, &drops);
      else
        vlib_buffer_free_one(vm, bis[i]);
    }
  }
  fragments_t frags(0);
  u32 bis[N], datagrams[N / 2];
  u64 clocks = 0, packets = 0;
  for (auto _ : state) {
    u64 t0 = clib_cpu_time_now();
    if (vlib_buffer_alloc(vm, bis, N) != N) abort();
    frags.fill(vm, bis);
    u32 n = 0;
    for (u32 i = 0; i < N; i++) {
      ip4_reass_result_t r = ip4_reass_add(vm, t, bis[i], 0, &drops);
      if (r.datagram_bi != ~0u) datagrams[n++] = r.datagram_bi;
    }
    vlib_buffer_free(vm, datagrams, n);
    clocks += clib_cpu_time_now() - t0;
    packets += N;
    if (n != N / 2 || !drops.empty()) {
      state.SkipWithError("datagrams not reassembled");
      break;
    }
  }
  report(state, clocks, packets);
  ip4_reass_clear(vm);
}

void BM_reassemble_empty_table(benchmark::State &state) {
  reassemble(state, 0);
}
BENCHMARK(BM_reassemble_empty_table);

void BM_reassemble_400_resident(benchmark::State &state) {
  reassemble(state, 400);
}
BENCHMARK(BM_reassemble_400_resident);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  vlib_host_config_t cfg;
  cfg.buffers_per_numa = 8192;
  cfg.manual_clock = true;
  if (clib_error_t *e = vlib_host_start(cfg)) {
    fprintf(stderr, "ip4_reass_bench: %s\n", e->what.c_str());
    return 1;
  }
  vlib_cli_result_t r = vlib_cli_run(vlib_get_main(), "set ip reassembly max-entries 1024");
  if (!r.ok()) {
    fprintf(stderr, "ip4_reass_bench: %s\n", r.error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  vlib_host_stop();
  benchmark::Shutdown();
  return 0;
}
