// pg-tx, the transmit node of pg interfaces (the pg device class's
// tx_function): writes frames to the interface's capture when one is
// running, counts them, and frees them.
#include "host/vlib/vlib.h"
#include "host/vnet/pg/pg_priv.h"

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
      if (run_pi) run_pi->tx_frames.fetch_add(run, std::memory_order_relaxed);
      run_pi = pi;
      run = 0;
    }
    run++;
    if (PREDICT_TRUE(!pi->capturing.load(std::memory_order_acquire))) continue;
    if (now == 0) now = unix_time_now();
    clib_spinlock_lock(&pi->lock);
    if (vnet_pcap_writer_is_open(&pi->pcap)) {
      const u8 *segs[64];
      u32 lens[64];
      u32 k = 0;
      for (vlib_buffer_t *s = b; k < 64; s = vlib_get_buffer(vm, s->next_buffer)) {
        segs[k] = (const u8 *)vlib_buffer_get_current(s);
        lens[k++] = s->current_length;
        if (!(s->flags & VLIB_BUFFER_NEXT_PRESENT)) break;
      }
      vnet_pcap_write(&pi->pcap, now, segs, lens, k);
      // Flushed at once, so a capture is readable while it runs.
      if (pi->capture_limit && pi->pcap.n_packets_written >= pi->capture_limit) {
        vnet_pcap_writer_close(&pi->pcap);
        pi->capturing.store(false, std::memory_order_release);
      } else
        vnet_pcap_writer_flush(&pi->pcap);
    }
    clib_spinlock_unlock(&pi->lock);
  }
  if (run_pi) run_pi->tx_frames.fetch_add(run, std::memory_order_relaxed);
  vlib_buffer_free(vm, from, n);
  return n;
}
