// Arbitrary sequences of IPv4 fragments for the host, through ip4-input to
// the reassembly and on to a protocol node that checks every datagram it
// gets: a valid header without MF or offset, lengths that agree with the
// chain, and every payload byte where its offset puts it (fragments carry
// a pattern of their datagram's id and the byte's offset), and the first
// bytes after the header in the first segment. After each run
// the tables are cleared and every buffer must be back.
//
// Input: records of 6 bytes
//   0    id (bits 0-1), MF (bit 2), same frame as the record before (bit 3),
//        after the record, let (bits 4-7) * 50 ms pass with the thread idle
//        (and give up what is due then)
//   1-2  fragment offset in 8-byte units (13 bits)
//   3-4  payload bytes (mod 3000)
//   5    clock advance in ms before the record
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/vlib/cli.h"
#include "host/vlib/fuzz_host.h"
#include "host/vlib/host.h"
#include "host/vlib/process.h"
#include "host/vlib/vlib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_reass_priv.h"
#include "host/vnet/pg/pg.h"

static u32 fuzz_sw_if_index;
static const u8 FUZZ_PROTO = 253;

// Every payload byte a fragment can carry, per id: fragments are cut from
// here and datagrams compared against it, a block at a time.
static const u32 N_IDS = 4;
static const u32 PATTERN_BYTES = IP4_HEADER_FRAGMENT_OFFSET_MASK * 8 + 3000;
static std::vector<u8> patterns[N_IDS];

static u8 pattern(u16 id, u32 pos) {
  return (u8)((pos * 31 + id * 7) ^ (pos >> 8));
}

static void fail(const char *what) {
  fprintf(stderr, "reassembly fuzz: %s\n", what);
  abort();
}

static uword check_fn(vlib_main_t *vm, vlib_node_runtime_t *, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    if (b->current_length < sizeof(ip4_header_t)) fail("short first segment");
    ip4_header_t *ip = (ip4_header_t *)vlib_buffer_get_current(b);
    if (!ip4_header_checksum_is_valid(ip)) fail("bad header checksum");
    if (ip4_is_fragment(ip)) fail("delivered a fragment");
    u32 header_bytes = ip4_header_bytes(ip);
    u32 total = clib_net_to_host_u16(ip->length);
    u32 n = 0;
    u16 id = clib_net_to_host_u16(ip->fragment_id);
    if (id >= N_IDS) fail("a datagram id no fragment had");
    for (vlib_buffer_t *s = b;; s = vlib_get_buffer(vm, s->next_buffer)) {
      const u8 *p = (const u8 *)vlib_buffer_get_current(s);
      u32 skip = n < header_bytes ? clib_min(header_bytes - n, (u32)s->current_length) : 0;
      if (u32 len = s->current_length - skip) {
        u32 pos = n + skip - header_bytes;
        if (pos + len > PATTERN_BYTES) fail("datagram longer than any fragment reaches");
        if (memcmp(p + skip, patterns[id].data() + pos, len) != 0) fail("payload misplaced");
      }
      n += s->current_length;
      if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
    }
    if (n != total) fail("chain bytes differ from the total length");
    if (b->current_length < clib_min(total, header_bytes + IP4_REASS_HEAD_BYTES))
      fail("first segment short of the headers");
    if (vlib_buffer_length_in_chain(vm, b) != total) fail("length in chain differs");
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

VLIB_REGISTER_NODE(reass_fuzz_check_node) = {
    .function = check_fn,
    .name = "reass-fuzz-check",
    .vector_size = sizeof(u32),
    .type = VLIB_NODE_TYPE_INTERNAL,
};

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_host_start("host", 4096);
  fuzz_sw_if_index = pg_interface_add_or_get(&pg_main, 0);
  fuzz_cli("set interface state pg0 up");
  fuzz_cli("set interface ip address pg0 10.0.0.1/24");
  // Small limits, so that full tables and long datagrams come up often.
  fuzz_cli("set ip reassembly max-entries 3 max-fragments 8 timeout-ms 500");
  ip4_register_protocol(FUZZ_PROTO, reass_fuzz_check_node.index);
  for (u16 id = 0; id < N_IDS; id++) {
    patterns[id].resize(PATTERN_BYTES);
    for (u32 pos = 0; pos < PATTERN_BYTES; pos++) patterns[id][pos] = pattern(id, pos);
  }
  return 0;
}

static bool expiry_due(vlib_main_t *vm) {
  return ip4_reass_table(0)->next_deadline.load(std::memory_order_acquire) <= vlib_time_now(vm);
}

// The main thread sat idle: give up what is due. The last wait of an input
// leaves that to the expiry process (woken now rather than at its next
// period); the others do what it does for this thread's table, directly:
// a process runs on a thread of its own, and two thread switches per wait
// would be most of an input's cost.
static void expire_idle(vlib_main_t *vm, bool by_process) {
  if (!expiry_due(vm)) return;
  if (by_process) {
    vlib_process_signal_event(vm, ip4_reassembly_expire_node.index, 0, 0);
    vlib_host_run_once();
    return;
  }
  std::vector<ip4_reass_drop_t> drops;
  ip4_reass_expire(vm, ip4_reass_table(0), vlib_time_now(vm), &drops);
  ip4_reass_free_drops(vm, &drops);
}

static void put16(u8 *p, u32 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  vlib_main_t *vm = vlib_get_main();
  vlib_frame_t *f = nullptr;
  auto flush = [&] {
    if (!f) return;
    vlib_put_frame_to_node(vm, ip4_input_node.index, f);
    vlib_dispatch_pending(vm);
    f = nullptr;
  };
  const size_t n_bytes = std::min(size, (size_t)6 * 64) / 6 * 6;
  size_t last_wait = ~(size_t)0;
  for (size_t r = 0; r < n_bytes; r += 6)
    if (data[r] >> 4) last_wait = r;
  for (size_t r = 0; r < n_bytes; r += 6) {
    const u8 *d = data + r;
    u16 id = d[0] & 3;
    bool more = d[0] & 4;
    u32 offset_units = ((u32)d[1] << 8 | d[2]) & IP4_HEADER_FRAGMENT_OFFSET_MASK;
    u32 len = ((u32)d[3] << 8 | d[4]) % 3000;
    if (!(d[0] & 8)) flush();
    if (d[5]) {
      flush();
      vlib_time_advance(d[5] / 1000.0);
    }

    u8 h[20] = {};
    h[0] = 0x45;
    put16(h + 2, 20 + len);
    put16(h + 4, id);
    put16(h + 6, offset_units | (more ? IP4_HEADER_FLAG_MORE_FRAGMENTS : 0));
    h[8] = 64;
    h[9] = FUZZ_PROTO;
    const u8 src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    memcpy(h + 12, src, 4);
    memcpy(h + 16, dst, 4);
    ip4_header_t *ip = (ip4_header_t *)h;
    ip->checksum = ip4_header_checksum(ip);

    u32 bi;
    if (vlib_buffer_alloc(vm, &bi, 1) != 1) fail("no buffers");
    vlib_buffer_t *b = vlib_get_buffer(vm, bi);
    vlib_buffer_t *last = b;
    if (vlib_buffer_chain_append_data_with_alloc(vm, b, &last, h, sizeof h) != sizeof h ||
        vlib_buffer_chain_append_data_with_alloc(
            vm, b, &last, patterns[id].data() + offset_units * 8, len) != len)
      fail("no buffers");
    vnet_buffer(b)->sw_if_index[VLIB_RX] = fuzz_sw_if_index;
    vnet_buffer(b)->sw_if_index[VLIB_TX] = ~0u;
    if (!f) f = vlib_get_frame_to_node(vm, ip4_input_node.index);
    f->buffers[f->n_vectors++] = bi;
    if (f->n_vectors == VLIB_FRAME_SIZE) flush();
    if (d[0] >> 4) {
      flush();
      vlib_time_advance((d[0] >> 4) * 0.05);
      expire_idle(vm, r == last_wait);
    }
  }
  flush();
  ip4_reass_clear(vm);
  fuzz_check_buffers();
  return 0;
}
