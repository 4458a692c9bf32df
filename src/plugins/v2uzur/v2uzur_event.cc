#include "plugins/v2uzur/v2uzur_event.h"

#include <algorithm>

#include "host/vlib/main.h"
#include "plugins/v2uzur/v2uzur_log.h"

// Never destroyed: workers may still enqueue while the process exits.
std::vector<v2uzur_worker_eq_t> &v2uzur_weqs = *new std::vector<v2uzur_worker_eq_t>;
std::atomic<int> v2uzur_weqs_ready{0};

void v2uzur_weqs_init(void) {
  if (v2uzur_weqs_ready.load(std::memory_order_acquire)) return;

  u32 n = vlib_get_thread_main()->n_vlib_mains;
  std::vector<v2uzur_worker_eq_t> queues(n);
  for (v2uzur_worker_eq_t &q : queues) {
    // Both vectors take turns as pending, so both get the full capacity now.
    q.pending.reserve(V2UZUR_EVT_QUEUE_CAPACITY);
    q.drain.reserve(V2UZUR_EVT_QUEUE_CAPACITY);
    clib_spinlock_init(&q.lock);
  }
  v2uzur_weqs.swap(queues);
  v2uzur_weqs_ready.store(1, std::memory_order_release);
}

void v2uzur_enqueue_evt(const v2uzur_evt_t *evt) {
  if (!v2uzur_weqs_ready.load(std::memory_order_acquire)) return;

  u32 thread_index = vlib_get_thread_index();
  if (PREDICT_FALSE(thread_index >= v2uzur_weqs.size())) return;
  v2uzur_worker_eq_t &q = v2uzur_weqs[thread_index];

  clib_spinlock_lock(&q.lock);
  if (q.pending.size() >= V2UZUR_EVT_QUEUE_CAPACITY)
    q.drops.fetch_add(1, std::memory_order_relaxed);
  else
    q.pending.push_back(*evt);
  clib_spinlock_unlock(&q.lock);
}

u32 v2uzur_weqs_collect(void) {
  u32 n_waiting = 0;
  for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
    if (q.drain.empty()) {
      clib_spinlock_lock(&q.lock);
      q.pending.swap(q.drain);
      clib_spinlock_unlock(&q.lock);
    }
    n_waiting += (u32)q.drain.size();
  }
  return n_waiting;
}

void v2uzur_weqs_report_drops(void) {
  for (u32 i = 0; i < v2uzur_weqs.size(); i++) {
    u64 n = v2uzur_weqs[i].drops.exchange(0, std::memory_order_relaxed);
    if (n) v2uzur_log_warn("Worker %u dropped %llu events (queue full)", i, (unsigned long long)n);
  }
}

void v2uzur_event_new_client_and_peer(const clib_bihash_kv_16_8_t *kv_peer,
                                      const clib_bihash_kv_16_8_t *kv_client, u32 gre_sw_if_index,
                                      const ip4_address_t *peer_ip, const ip4_address_t *local_ip,
                                      const u8 *mac, u16 vlan, uword rx_bytes) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_NEW_CLIENT_AND_PEER;
  e.ncp.kv_peer = *kv_peer;
  e.ncp.kv_client = *kv_client;
  e.ncp.gre_sw_if_index = gre_sw_if_index;
  e.ncp.peer_ip = *peer_ip;
  e.ncp.local_ip = *local_ip;
  memcpy(e.ncp.mac, mac, sizeof(e.ncp.mac));
  e.ncp.vlan_tag = vlan;
  e.ncp.rx_bytes = rx_bytes;
  v2uzur_enqueue_evt(&e);
}

void v2uzur_event_new_client(const clib_bihash_kv_16_8_t *kv_existing_peer,
                             const clib_bihash_kv_16_8_t *kv_client, const u8 *mac, u16 vlan,
                             uword rx_bytes) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_NEW_CLIENT;
  e.nc.kv_existing_peer = *kv_existing_peer;
  e.nc.kv_client = *kv_client;
  memcpy(e.nc.mac, mac, sizeof(e.nc.mac));
  e.nc.vlan_tag = vlan;
  e.nc.rx_bytes = rx_bytes;
  v2uzur_enqueue_evt(&e);
}

void v2uzur_event_new_peer(const clib_bihash_kv_16_8_t *kv_new_peer,
                           const clib_bihash_kv_16_8_t *kv_existing_client, u32 gre_sw_if_index,
                           const ip4_address_t *peer_ip, const ip4_address_t *local_ip) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_NEW_PEER;
  e.np.kv_new_peer = *kv_new_peer;
  e.np.kv_existing_client = *kv_existing_client;
  e.np.gre_sw_if_index = gre_sw_if_index;
  e.np.peer_ip = *peer_ip;
  e.np.local_ip = *local_ip;
  v2uzur_enqueue_evt(&e);
}

void v2uzur_event_peer_change(const clib_bihash_kv_16_8_t *kv_change_to_peer,
                              const clib_bihash_kv_16_8_t *kv_existing_client) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_PEER_CHANGE;
  e.pc.kv_change_to_peer = *kv_change_to_peer;
  e.pc.kv_existing_client = *kv_existing_client;
  v2uzur_enqueue_evt(&e);
}

void v2uzur_event_log_from_worker(u8 severity, const std::string *msg_vec) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_LOG;
  e.log.severity = severity;
  if (msg_vec) {
    size_t n = std::min(msg_vec->size(), (size_t)V2UZUR_EVT_LOG_MAX_TEXT);
    memcpy(e.log.msg, msg_vec->data(), n);
    e.log.msg[n] = 0;
  }
  v2uzur_enqueue_evt(&e);
}
