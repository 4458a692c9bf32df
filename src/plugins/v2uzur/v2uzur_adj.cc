// Adjacency requests from the workers to the main thread, each thread's
// outer IPv4 identification, and the resolution of a peer's adjacency
// through the FIB as routes and interfaces change.
#include "plugins/v2uzur/v2uzur_adj.h"

#include <atomic>

#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vnet/arp/arp.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/ip4/ip4.h"
#include "plugins/v2uzur/v2uzur_db.h"

namespace {

// Requests from one worker to the main thread to make a peer's adjacency
// and outer header: a single-producer, single-consumer ring. A full ring
// loses the request; the next packet towards the peer asks again.
constexpr u32 ADJ_REQUEST_RING_SIZE = 64;
static_assert((ADJ_REQUEST_RING_SIZE & (ADJ_REQUEST_RING_SIZE - 1)) == 0);

struct adj_request_t {
  u32 peer_index;
  ip4_address_t peer_ip;
  u32 sw_if_index;
};

// Each part on its own line: the main thread reads head every loop turn,
// and a line shared with the identification counter, which the owner
// writes with every packet, would bounce between the two.
struct alignas(CLIB_CACHE_LINE_BYTES) adj_thread_t {
  u16 ip4_id;  // next outer identification of this thread
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> head{0};  // written by the owning thread
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> tail{0};  // written by the main thread
  adj_request_t ring[ADJ_REQUEST_RING_SIZE];
};

adj_thread_t *adj_threads;
u32 n_adj_threads;

always_inline adj_thread_t *adj_thread(u32 thread_index) {
  return PREDICT_TRUE(thread_index < n_adj_threads) ? &adj_threads[thread_index] : nullptr;
}

void adj_main_loop_hook(vlib_main_t *, void *) {
  v2uzur_encap_serve_adj_requests();
}

}  // namespace

void v2uzur_adj_request_push(u32 thread_index, const peer_info_ip4 *peer4) {
  adj_thread_t *t = adj_thread(thread_index);
  if (!t) return;
  u32 head = t->head.load(std::memory_order_relaxed);
  u32 tail = t->tail.load(std::memory_order_acquire);
  if (head - tail >= ADJ_REQUEST_RING_SIZE) return;
  // The same peer still waiting at the end of the ring is asked for once.
  if (head != tail) {
    const adj_request_t &last = t->ring[(head - 1) & (ADJ_REQUEST_RING_SIZE - 1)];
    if (last.peer_index == peer4->pool_idx) return;
  }
  adj_request_t &r = t->ring[head & (ADJ_REQUEST_RING_SIZE - 1)];
  r.peer_index = (u32)peer4->pool_idx;
  r.peer_ip = peer4->peer_ip;
  r.sw_if_index = peer4->gre_sw_if_index;
  t->head.store(head + 1, std::memory_order_release);
}

u32 v2uzur_encap_serve_adj_requests(void) {
  u32 n = 0;
  for (u32 ti = 1; ti < n_adj_threads; ti++) {
    adj_thread_t *t = &adj_threads[ti];
    u32 head = t->head.load(std::memory_order_acquire);
    u32 tail = t->tail.load(std::memory_order_relaxed);
    while (tail != head) {
      adj_request_t r = t->ring[tail & (ADJ_REQUEST_RING_SIZE - 1)];
      tail++;
      n++;
      // The peer may have gone, or its slot been reused, since the request.
      peer_info_ip4 *peer4 = db_initialized() ? db_peer4_at_index(r.peer_index) : nullptr;
      if (peer4 && peer4->peer_ip.as_u32 == r.peer_ip.as_u32 &&
          peer4->gre_sw_if_index == r.sw_if_index) {
        adj_index_t ai = v2uzur_encap_lookup_adj_index(peer4);
        if (ai != ADJ_INDEX_INVALID) v2uzur_encap_peer_update(peer4, ai);
      }
    }
    t->tail.store(tail, std::memory_order_release);
  }
  return n;
}

static void v2uzur_fib_changed(u32 fib_index, const ip4_address_t *prefix, u32 len);

static clib_error_t *v2uzur_adj_init(vlib_main_t *) {
  u32 n = clib_max(vlib_get_thread_main()->n_vlib_mains, 1u);
  if (!adj_threads) {
    adj_threads = new adj_thread_t[n];
    n_adj_threads = n;
    // Each thread starts its identifications elsewhere in the 16-bit space.
    for (u32 i = 0; i < n; i++) adj_threads[i].ip4_id = (u16)(i * 0x1000u + 1);
    vlib_main_loop_add_hook(adj_main_loop_hook, nullptr);
    ip4_fib_change_callback_add(v2uzur_fib_changed);
  }
  return 0;
}

VLIB_INIT_FUNCTION(v2uzur_adj_init);

u16 *v2uzur_encap_ip4_id_counter(u32 thread_index) {
  adj_thread_t *t = adj_thread(thread_index);
  return t ? &t->ip4_id : nullptr;
}

adj_index_t v2uzur_peer_forwarding_adj(const peer_info_ip4 *peer4, bool create, bool *no_route,
                                u32 *tx_sw_if_index) {
  ip4_fib_forwarding_t fwd = ip4_fib_forwarding(peer4->fib_index, &peer4->peer_ip);
  *no_route = false;
  *tx_sw_if_index = fwd.sw_if_index;
  switch (fwd.type) {
    case IP4_FIB_RESULT_GLEAN: {
      ip46_address_t nh;
      ip46_address_set_ip4(&nh, &fwd.nh);
      vnet_link_t link = fib_proto_to_link(FIB_PROTOCOL_IP4);
      return create ? adj_nbr_add_or_lock(FIB_PROTOCOL_IP4, link, &nh, fwd.sw_if_index)
                    : adj_nbr_find(FIB_PROTOCOL_IP4, link, &nh, fwd.sw_if_index);
    }
    case IP4_FIB_RESULT_ADJ:
      if (!adj_is_valid(fwd.adj_index) || adj_is_dead(fwd.adj_index)) return ADJ_INDEX_INVALID;
      if (create) adj_lock(fwd.adj_index);
      return fwd.adj_index;
    default:
      *no_route = true;
      return ADJ_INDEX_INVALID;
  }
}

void v2uzur_peer_adj_changed(peer_info_ip4 *peer4) {
  std::atomic_ref<u32>(peer4->adj_generation).fetch_add(1, std::memory_order_release);
}

adj_index_t v2uzur_peer_resolve(peer_info_ip4 *peer4) {
  std::atomic_ref<adj_index_t> slot(peer4->adj_index);
  bool no_route;
  u32 tx_sw_if_index;
  adj_index_t ai = v2uzur_peer_forwarding_adj(peer4, true, &no_route, &tx_sw_if_index);
  std::atomic_ref<bool>(peer4->no_route).store(no_route, std::memory_order_relaxed);
  if (ai != ADJ_INDEX_INVALID)
    std::atomic_ref<u32>(peer4->tx_sw_if_index).store(tx_sw_if_index, std::memory_order_relaxed);
  adj_index_t old = slot.load(std::memory_order_acquire);
  // Readers see the new adjacency before the old one can be freed. Outside
  // the barrier a worker may publish the same one meanwhile.
  do {
    if (ai == old) {
      // The peer holds one lock already.
      if (ai != ADJ_INDEX_INVALID) adj_unlock(ai);
      return ai;
    }
  } while (!slot.compare_exchange_weak(old, ai, std::memory_order_release,
                                       std::memory_order_acquire));
  if (old != ADJ_INDEX_INVALID && adj_is_valid(old)) adj_unlock(old);
  v2uzur_peer_adj_changed(peer4);
  return ai;
}

void v2uzur_encap_peer_created(peer_info_ip4 *peer4) {
  adj_index_t ai = v2uzur_encap_lookup_adj_index(peer4);
  // The answer to the peer's first frame need not wait for its neighbour.
  if (ai != ADJ_INDEX_INVALID) ip4_arp_resolve_adjacency(vlib_get_main(), ai);
}

// Main thread, workers stopped: the forwarding towards prefix/len may have
// changed. Peers within it, and peers whose adjacency leads to a neighbour
// within it, are resolved again.
static void v2uzur_fib_changed(u32 fib_index, const ip4_address_t *prefix, u32 len) {
  if (!db_initialized()) return;
  u32 mask = ip4_preflen_to_mask_u32((u8)len);
  u64 n = db_peer4_pool_len();
  for (u64 i = 0; i < n; i++) {
    peer_info_ip4 *peer4 = db_peer4_at_index(i);
    if (!peer4 || peer4->retired || peer4->fib_index != fib_index) continue;
    bool covered = (peer4->peer_ip.as_u32 & mask) == prefix->as_u32;
    const ip_adjacency_t *adj = adj_get(peer4->adj_index);
    bool via = adj && (adj->nh.ip4.as_u32 & mask) == prefix->as_u32;
    if (!covered && !via) continue;
    adj_index_t before = peer4->adj_index;
    adj_index_t after = v2uzur_peer_resolve(peer4);
    // Same adjacency, new rewrite (the next hop's MAC changed).
    if (after == before && via) v2uzur_peer_adj_changed(peer4);
  }
}
