// pg-tx, the transmit node of pg interfaces (the pg device class's
// tx_function): takes frames for the interface's capture when one is
// running, counts them, and frees them. The main thread writes its frames to
// the capture file itself; a worker stages them in a buffer of its own that
// the main thread writes out each loop iteration, so no worker writes a file
// or waits for another.
#include "host/vlib/host.h"
#include "host/vlib/vlib.h"
#include "host/vnet/pg/pg_priv.h"

namespace {

// Staged bytes one worker may hold for one capture before frames are dropped.
constexpr size_t MAX_STAGE_BYTES = 8u << 20;

// Copies up to caplen bytes of the chain at b; returns how many.
u32 copy_frame(vlib_main_t *vm, vlib_buffer_t *b, u8 *dst, u32 caplen) {
  u32 off = 0;
  for (vlib_buffer_t *s = b; off < caplen; s = vlib_get_buffer(vm, s->next_buffer)) {
    u32 n = clib_min((u32)s->current_length, caplen - off);
    memcpy(dst + off, vlib_buffer_get_current(s), n);
    off += n;
    if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
  }
  return off;
}

// The main thread's frames, on their way into the file.
std::vector<u8> main_scratch;

void end_if_complete(pg_interface_t *pi) {
  if (pi->capture_limit && pi->pcap.n_packets_written >= pi->capture_limit) {
    pi->capturing.store(false, std::memory_order_release);
    vnet_pcap_writer_close(&pi->pcap);
  }
}

void flush_hook(vlib_main_t *vm, void *) {
  for (auto &pi : pg_main.interfaces)
    if (pi && vnet_pcap_writer_is_open(&pi->pcap)) pg_capture_flush(pi.get());
}

}  // namespace

void pg_capture_flush(pg_interface_t *pi) {
  bool wrote = false;
  std::string records;
  for (auto &st : pi->capture_stages) {
    if (!st) continue;
    clib_spinlock_lock(&st->lock);
    records.swap(st->records);
    clib_spinlock_unlock(&st->lock);
    for (size_t off = 0; off + 16 <= records.size();) {
      f64 t;
      u32 caplen, len;
      memcpy(&t, records.data() + off, 8);
      memcpy(&caplen, records.data() + off + 8, 4);
      memcpy(&len, records.data() + off + 12, 4);
      if (vnet_pcap_writer_is_open(&pi->pcap))
        vnet_pcap_write_record(&pi->pcap, t, (const u8 *)records.data() + off + 16, caplen, len);
      off += 16 + caplen;
      wrote = true;
    }
    records.clear();
  }
  if (wrote && vnet_pcap_writer_is_open(&pi->pcap)) {
    vnet_pcap_writer_flush(&pi->pcap);
    end_if_complete(pi);
  }
}

void pg_capture_start(pg_interface_t *pi, vnet_pcap_writer_t *w, const std::string &path,
                      u32 count) {
  static bool hook_added = false;
  if (!hook_added) {
    vlib_main_loop_add_hook(flush_hook, nullptr);
    hook_added = true;
  }
  pi->pcap = *w;
  w->impl = nullptr;
  pi->pcap_path = path;
  pi->capture_limit = count;
  pi->capture_taken.store(0, std::memory_order_relaxed);
  pi->capture_stages.clear();
  for (u32 t = 0; t < vlib_get_n_threads(); t++)
    pi->capture_stages.push_back(std::make_unique<pg_capture_stage_t>());
  pi->capturing.store(true, std::memory_order_release);
}

// Under the barrier (or with the interface going away): what the workers
// staged is written before the file closes.
void pg_interface_t::pg_capture_stop(pg_interface_t *pi) {
  pi->capturing.store(false, std::memory_order_release);
  if (vnet_pcap_writer_is_open(&pi->pcap)) pg_capture_flush(pi);
  vnet_pcap_writer_close(&pi->pcap);
  pi->capture_stages.clear();
  pi->pcap_path.clear();
}

struct pg_tx_trace_t {
  u32 sw_if_index;
  u32 length;
};

std::string format_pg_tx_trace(std::string s, va_list *args) {
  va_arg(*args, vlib_main_t *);
  va_arg(*args, vlib_node_t *);
  const pg_tx_trace_t *t = va_arg(*args, const pg_tx_trace_t *);
  return format(std::move(s), "%U tx, %u bytes", format_vnet_sw_if_index_name, vnet_get_main(),
                t->sw_if_index, t->length);
}

// Transmit: capture when asked, then free.
uword pg_tx_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  vnet_main_t *vnm = vnet_get_main();
  u32 *from = vlib_frame_vector_args(frame);
  u32 n = frame->n_vectors;
  f64 now = 0;
  // Frames of one interface come in runs: one counter update per run.
  pg_interface_t *run_pi = nullptr;
  u64 run = 0;
  // The interface is looked up once per run of one sw_if_index.
  u32 last_sw_if_index = ~0u;
  pg_interface_t *pi = nullptr;
  for (u32 i = 0; i < n; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    if (i + 4 < n) CLIB_PREFETCH(vlib_get_buffer(vm, from[i + 4]), CLIB_CACHE_LINE_BYTES, LOAD);
    u32 sw_if_index = vnet_buffer(b)->sw_if_index[VLIB_TX];
    if (PREDICT_FALSE(b->flags & VLIB_BUFFER_IS_TRACED)) {
      auto *t = (pg_tx_trace_t *)vlib_add_trace(vm, node, b, sizeof(pg_tx_trace_t));
      t->sw_if_index = sw_if_index;
      t->length = (u32)vlib_buffer_length_in_chain(vm, b);
    }
    if (PREDICT_FALSE(sw_if_index != last_sw_if_index)) {
      last_sw_if_index = sw_if_index;
      vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
      pi = hi && hi->dev_instance < pg_main.interfaces.size()
               ? pg_main.interfaces[hi->dev_instance].get()
               : nullptr;
    }
    if (PREDICT_FALSE(!pi)) continue;
    if (pi != run_pi) {
      if (run_pi) run_pi->tx_frames_add(vm->thread_index, run);
      run_pi = pi;
      run = 0;
    }
    run++;
    if (PREDICT_TRUE(!pi->capturing.load(std::memory_order_acquire))) continue;
    if (pi->capture_limit &&
        pi->capture_taken.fetch_add(1, std::memory_order_relaxed) >= pi->capture_limit)
      continue;
    if (now == 0) now = unix_time_now();
    u32 total = (u32)vlib_buffer_length_in_chain(vm, b);
    u32 caplen = clib_min(total, 65535u);
    u32 thread = vm->thread_index;
    if (thread == 0) {
      // The main thread owns the file: its frames go straight in.
      main_scratch.resize(caplen);
      u32 got = copy_frame(vm, b, main_scratch.data(), caplen);
      vnet_pcap_write_record(&pi->pcap, now, main_scratch.data(), got, total);
      vnet_pcap_writer_flush(&pi->pcap);
      end_if_complete(pi);
      continue;
    }
    if (thread >= pi->capture_stages.size()) continue;
    pg_capture_stage_t *st = pi->capture_stages[thread].get();
    clib_spinlock_lock(&st->lock);
    if (st->records.size() + 16 + caplen > MAX_STAGE_BYTES) {
      st->dropped++;
    } else {
      size_t at = st->records.size();
      st->records.resize(at + 16 + caplen);
      u8 *rec = (u8 *)&st->records[at];
      u32 got = copy_frame(vm, b, rec + 16, caplen);
      memcpy(rec, &now, 8);
      memcpy(rec + 8, &got, 4);
      memcpy(rec + 12, &total, 4);
      st->records.resize(at + 16 + got);
    }
    clib_spinlock_unlock(&st->lock);
  }
  if (run_pi) run_pi->tx_frames_add(vm->thread_index, run);
  vlib_buffer_free(vm, from, n);
  return n;
}
