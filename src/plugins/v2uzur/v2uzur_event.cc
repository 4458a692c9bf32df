// The worker-to-main event queues and the event process that applies them:
// learning clients and peers, peer changes, log events and client ageing.
#include "plugins/v2uzur/v2uzur_event.h"

#include <algorithm>
#include <chrono>

#include "host/infra/error.h"
#include "host/vlib/host.h"
#include "host/vlib/main.h"
#include "host/vlib/node.h"
#include "host/vlib/process.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_adj.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_log.h"

// Never destroyed: workers may still enqueue while the process exits.
std::vector<v2uzur_worker_eq_t> &v2uzur_weqs = *new std::vector<v2uzur_worker_eq_t>;
// Guards the vector above: a thread may touch v2uzur_weqs only after reading a nonzero value here
// with acquire order.
std::atomic<int> v2uzur_weqs_ready{0};

void v2uzur_weqs_init(void) {
  if (v2uzur_weqs_ready.load(std::memory_order_acquire)) return;

  u32 n = vlib_get_thread_main()->n_vlib_mains;
  std::vector<v2uzur_worker_eq_t> queues(n);
  for (v2uzur_worker_eq_t &q : queues) {
    // Both vectors take turns as pending, so both get the full capacity now.
    q.pending.reserve(V2UZUR_EVT_QUEUE_CAPACITY);
    q.drain.reserve(V2UZUR_EVT_QUEUE_CAPACITY);
    q.fold.assign(V2UZUR_EVT_FOLD_SLOTS, v2uzur_evt_fold_slot_t{0, 0, 0});
    clib_spinlock_init(&q.lock);
  }
  v2uzur_weqs.swap(queues);
  v2uzur_weqs_ready.store(1, std::memory_order_release);
}

namespace {

// The client an event is about (word 0 of its key; word 1 is always zero),
// or false for a log event.
bool evt_client_key0(const v2uzur_evt_t *e, u64 *key0) {
  switch (e->type) {
    case V2UZUR_EVT_NEW_CLIENT_AND_PEER:
      *key0 = e->ncp.kv_client.key[0];
      return true;
    case V2UZUR_EVT_NEW_CLIENT:
      *key0 = e->nc.kv_client.key[0];
      return true;
    case V2UZUR_EVT_NEW_PEER:
      *key0 = e->np.kv_existing_client.key[0];
      return true;
    case V2UZUR_EVT_PEER_CHANGE:
      *key0 = e->pc.kv_existing_client.key[0];
      return true;
    default:
      return false;
  }
}

// The frames and bytes an event carries for its client's counters (only
// the new-client kinds carry them).
bool evt_counts(v2uzur_evt_t *e, u32 **n_folded, uword **rx_bytes) {
  if (e->type == V2UZUR_EVT_NEW_CLIENT) {
    *n_folded = &e->nc.n_folded;
    *rx_bytes = &e->nc.rx_bytes;
    return true;
  }
  if (e->type == V2UZUR_EVT_NEW_CLIENT_AND_PEER) {
    *n_folded = &e->ncp.n_folded;
    *rx_bytes = &e->ncp.rx_bytes;
    return true;
  }
  return false;
}

// The newer event says what the receive node knows now (it raised it from
// the tables as they are), so it replaces the pending one in its place;
// the frames both counted are kept.
void fold_event(v2uzur_evt_t *w, const v2uzur_evt_t *e) {
  u32 *w_folded;
  uword *w_bytes;
  u64 frames = 0;
  uword bytes = 0;
  bool counted = evt_counts(w, &w_folded, &w_bytes);
  if (counted) {
    frames = 1 + (u64)*w_folded;
    bytes = *w_bytes;
  }
  *w = *e;
  if (counted && evt_counts(w, &w_folded, &w_bytes)) {
    *w_folded = (u32)std::min<u64>((u64)*w_folded + frames, ~0u);
    *w_bytes += bytes;
  }
}

always_inline u32 fold_hash(u64 key0) {
  return (u32)((key0 * 0x9e3779b97f4a7c15ULL) >> 40) & (V2UZUR_EVT_FOLD_SLOTS - 1);
}
static_assert((V2UZUR_EVT_FOLD_SLOTS & (V2UZUR_EVT_FOLD_SLOTS - 1)) == 0);
static_assert(V2UZUR_EVT_FOLD_SLOTS > V2UZUR_EVT_QUEUE_CAPACITY);

// Under the queue's lock: empties the index.
void fold_new_generation(v2uzur_worker_eq_t &q) {
  if (++q.fold_gen != 0) return;
  for (v2uzur_evt_fold_slot_t &slot : q.fold) slot.gen = 0;
  q.fold_gen = 1;
}

// Under the queue's lock: queues evt, or folds it into the pending event
// of the same client. False when the queue is full.
bool queue_or_fold(v2uzur_worker_eq_t &q, const v2uzur_evt_t *evt) {
  u64 key0;
  if (!evt_client_key0(evt, &key0) || q.fold.empty()) {
    if (q.pending.size() >= V2UZUR_EVT_QUEUE_CAPACITY) return false;
    q.pending.push_back(*evt);
    return true;
  }
  // The index holds fewer entries than the queue, so an empty slot is near;
  // the probe is bounded all the same, and an event that finds no slot is
  // queued without folding.
  u32 h = fold_hash(key0);
  bool have_slot = false;
  for (u32 probes = 0; probes < V2UZUR_EVT_FOLD_SLOTS;
       probes++, h = (h + 1) & (V2UZUR_EVT_FOLD_SLOTS - 1)) {
    v2uzur_evt_fold_slot_t &slot = q.fold[h];
    have_slot = true;
    if (slot.gen != q.fold_gen) break;
    if (slot.client_key0 != key0) {
      have_slot = false;
      continue;
    }
    // Checked, not trusted: the slot is reused if its event is not there.
    u64 at_key0;
    if (slot.pos < q.pending.size() && evt_client_key0(&q.pending[slot.pos], &at_key0) &&
        at_key0 == key0) {
      fold_event(&q.pending[slot.pos], evt);
      return true;
    }
    break;
  }
  if (q.pending.size() >= V2UZUR_EVT_QUEUE_CAPACITY) return false;
  if (have_slot) q.fold[h] = {key0, (u32)q.pending.size(), q.fold_gen};
  q.pending.push_back(*evt);
  return true;
}

}  // namespace

void v2uzur_enqueue_evt(const v2uzur_evt_t *evt) {
  if (!v2uzur_weqs_ready.load(std::memory_order_acquire)) return;

  u32 thread_index = vlib_get_thread_index();
  if (PREDICT_FALSE(thread_index >= v2uzur_weqs.size())) return;
  v2uzur_worker_eq_t &q = v2uzur_weqs[thread_index];

  clib_spinlock_lock(&q.lock);
  bool queued = queue_or_fold(q, evt);
  if (!queued) q.drops.fetch_add(1, std::memory_order_relaxed);
  clib_spinlock_unlock(&q.lock);
  if (!queued)
    vlib_node_increment_counter(vlib_get_main(), v2uzur_event_process_node.index,
                                V2UZUR_EVT_ERROR_QUEUE_FULL, 1);
  // The client's first answer from the host is on its way: learn it now.
  if (evt->type == V2UZUR_EVT_NEW_CLIENT_AND_PEER || evt->type == V2UZUR_EVT_NEW_CLIENT)
    v2uzur_event_wake();
}

u64 v2uzur_evt_counter(v2uzur_evt_error_t which) {
  return vlib_node_get_counter(v2uzur_event_process_node.index, which);
}

namespace {
enum : uword {
  V2UZUR_EVENT_PROCESS_WAKE = 1,
};
std::atomic<bool> event_wake_pending{false};
}  // namespace

void v2uzur_event_wake(void) {
  if (!vlib_host_is_running()) return;
  if (event_wake_pending.load(std::memory_order_relaxed) ||
      event_wake_pending.exchange(true, std::memory_order_acq_rel))
    return;
  vlib_process_signal_event(vlib_get_main(), v2uzur_event_process_node.index,
                            V2UZUR_EVENT_PROCESS_WAKE, 0);
}

void v2uzur_weqs_discard(void) {
  for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
    clib_spinlock_lock(&q.lock);
    q.pending.clear();
    fold_new_generation(q);
    clib_spinlock_unlock(&q.lock);
  }
}

u32 v2uzur_weqs_collect(void) {
  u32 n_waiting = 0;
  for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
    if (q.drain.empty()) {
      clib_spinlock_lock(&q.lock);
      q.pending.swap(q.drain);
      // The index described the events now in drain: a new generation.
      fold_new_generation(q);
      clib_spinlock_unlock(&q.lock);
    }
    n_waiting += (u32)q.drain.size();
  }
  return n_waiting;
}

namespace {

bool creates_unadmitted_peer(const v2uzur_evt_t &e) {
  if (e.type == V2UZUR_EVT_NEW_CLIENT_AND_PEER)
    return !db_lookup_peer4(&e.ncp.kv_peer) &&
           !db_whitelist_allowed(&e.ncp.peer_ip, e.ncp.gre_sw_if_index);
  if (e.type == V2UZUR_EVT_NEW_PEER)
    return !db_lookup_peer4(&e.np.kv_new_peer) &&
           !db_whitelist_allowed(&e.np.peer_ip, e.np.gre_sw_if_index);
  return false;
}

}  // namespace

void v2uzur_weqs_forget_unadmitted(void) {
  for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
    std::erase_if(q.drain, creates_unadmitted_peer);
    clib_spinlock_lock(&q.lock);
    if (std::erase_if(q.pending, creates_unadmitted_peer)) {
      // The events moved: index them again.
      fold_new_generation(q);
      for (u32 pos = 0; pos < q.pending.size(); pos++) {
        u64 key0;
        if (!evt_client_key0(&q.pending[pos], &key0)) continue;
        u32 h = fold_hash(key0);
        while (q.fold[h].gen == q.fold_gen) h = (h + 1) & (V2UZUR_EVT_FOLD_SLOTS - 1);
        q.fold[h] = {key0, pos, q.fold_gen};
      }
    }
    clib_spinlock_unlock(&q.lock);
  }
}

void v2uzur_weqs_report_drops(void) {
  for (u32 i = 0; i < v2uzur_weqs.size(); i++) {
    // Reading and clearing in one atomic step means that a drop counted at the same moment lands
    // in this report or the next, and in no case gets lost.
    u64 n = v2uzur_weqs[i].drops.exchange(0, std::memory_order_relaxed);
    if (n) v2uzur_log_warn("Worker %u dropped %llu events (queue full)", i, (unsigned long long)n);
  }
}

// For a frame whose client and peer are both unknown. Keys, addresses and MAC are copied into the
// record, so the caller's buffers may be reused as soon as this returns.
void v2uzur_event_new_client_and_peer(const clib_bihash_kv_16_8_t *kv_peer,
                                      const clib_bihash_kv_16_8_t *kv_client, u32 gre_sw_if_index,
                                      const ip4_address_t *peer_ip, const ip4_address_t *local_ip,
                                      const u8 *mac, u16 vlan, uword rx_bytes) {
  v2uzur_evt_t e;
  // Clearing the record also sets n_folded to 0, which stands for one frame.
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

// For a new client behind a peer that the database already knows. The peer travels as its key and
// not as a pointer, because it may be deleted before the event is applied.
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

// For a known client heard from an address that is not yet a peer. The addresses and interface
// come along because the main thread has to create that peer.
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

// For a known client that now shows up behind another known peer. The two keys suffice, as nothing
// is created.
void v2uzur_event_peer_change(const clib_bihash_kv_16_8_t *kv_change_to_peer,
                              const clib_bihash_kv_16_8_t *kv_existing_client) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_PEER_CHANGE;
  e.pc.kv_change_to_peer = *kv_change_to_peer;
  e.pc.kv_existing_client = *kv_existing_client;
  v2uzur_enqueue_evt(&e);
}

// A null msg_vec gives an empty text, since the record was cleared beforehand.
void v2uzur_event_log_from_worker(u8 severity, const std::string *msg_vec) {
  v2uzur_evt_t e;
  memset(&e, 0, sizeof(e));
  e.type = V2UZUR_EVT_LOG;
  e.log.severity = severity;
  if (msg_vec) {
    // Longer text is cut to V2UZUR_EVT_LOG_MAX_TEXT bytes; the terminator then takes the one
    // position after them.
    size_t n = std::min(msg_vec->size(), (size_t)V2UZUR_EVT_LOG_MAX_TEXT);
    memcpy(e.log.msg, msg_vec->data(), n);
    e.log.msg[n] = 0;
  }
  v2uzur_enqueue_evt(&e);
}

// ---------------------------------------------------------------------------
// The event process: applies the queued events and ages clients.

namespace {

const mac_address_t *mac_of(const u8 *mac) {
  return (const mac_address_t *)mac;
}

// The main thread's counter record of a client heard through an event (and
// the identical ones folded into it).
void count_rx(vlib_main_t *vm, client_info *client, uword rx_bytes, u32 n_folded) {
  client_stats_t &st = client->stats[0];
  st.last_seen = vlib_time_now(vm);
  st.rx_packets += 1 + (u64)n_folded;
  st.rx_bytes += rx_bytes;
  // Its peer counts the same packets, on the same thread's record.
  if (peer_info_ip4 *peer = client->peer4) {
    peer_stats_t &ps = peer->stats[0];
    ps.rx_packets += 1 + (u64)n_folded;
    ps.rx_bytes += rx_bytes;
    if (st.last_seen > ps.last_seen) ps.last_seen = st.last_seen;
  }
}

// Per client pool slot: the time from which the client may move again at
// once (the theoretical arrival time of a move's allowance); 0: at once.
std::vector<f64> &client_move_at = *new std::vector<f64>;

f64 &move_at(const client_info *client) {
  if (client_move_at.size() <= client->pool_idx)
    client_move_at.resize(std::max<u64>(client->pool_idx + 1, db_get_counts().client_max), 0);
  return client_move_at[client->pool_idx];
}

// Sized (and its pages faulted in) before a barrier is taken, not by the
// first client made under one: 8 MiB for a million clients.
void move_at_reserve() {
  u64 n = db_get_counts().client_max;
  if (client_move_at.size() < n) client_move_at.resize(n, 0);
}

void count_event_error(vlib_main_t *vm, v2uzur_evt_error_t which) {
  vlib_node_increment_counter(vm, v2uzur_event_process_node.index, which, 1);
}

client_info *create_attached_client(clib_bihash_kv_16_8_t *kv, const u8 *mac, u16 vlan_tag,
                                    peer_info_ip4 *peer) {
  client_info *client = db_create_client_on_peer(kv, mac, vlan_tag, peer);
  if (!client) {
    count_event_error(vlib_get_main(), V2UZUR_EVT_ERROR_MAX_CLIENTS);
    return nullptr;
  }
  move_at(client) = 0;
  return client;
}

peer_info_ip4 *create_peer(clib_bihash_kv_16_8_t *kv, u32 gre_sw_if_index,
                           const ip4_address_t &peer_ip, const ip4_address_t &local_ip) {
  peer_info_ip4 *peer = db_create_peer4(kv, gre_sw_if_index);
  if (!peer) {
    count_event_error(vlib_get_main(), V2UZUR_EVT_ERROR_MAX_PEERS);
    v2uzur_log_error("Unable to create new peer, maximum peers reached");
    return nullptr;
  }
  peer->local_ip = local_ip;
  peer->peer_ip = peer_ip;
  v2uzur_encap_peer_created(peer);
  return peer;
}

// A peer that never had a client may have no vector at all; that counts as empty too.
bool peer_has_no_clients(const peer_info_ip4 *peer) {
  return !peer->clients_vector || peer->clients_vector->empty();
}

}  // namespace

bool v2uzur_client_move_allowed(vlib_main_t *vm, const client_info *client,
                                const peer_info_ip4 *to_peer, bool take) {
  if (!client || !client->peer4 || client->peer4 == to_peer) return true;
  // Each move takes one interval of allowance; up to the burst may be taken
  // ahead of time.
  const f64 interval = V2UZUR_MOVE_DAMP_INTERVAL;
  f64 now = vlib_time_now(vm);
  f64 &at = move_at(client);
  f64 from = std::max(at, now);
  if (from - now > (V2UZUR_MOVE_DAMP_BURST - 1) * interval) {
    count_event_error(vm, V2UZUR_EVT_ERROR_MOVE_DAMPED);
    return false;
  }
  if (take) at = from + interval;
  return true;
}

void process_new_client_and_peer(vlib_main_t *vm, evt_new_client_and_peer_t *d, int *need_rebuild) {
  peer_info_ip4 *peer = db_lookup_peer4(&d->kv_peer);
  bool peer_created = false;
  if (!peer) {
    peer = create_peer(&d->kv_peer, d->gre_sw_if_index, d->peer_ip, d->local_ip);
    if (!peer) return;
    peer_created = true;
  }

  client_info *client = db_lookup_client(&d->kv_client);
  bool client_created = false;
  if (!client) {
    client = create_attached_client(&d->kv_client, d->mac, d->vlan_tag, peer);
    if (!client) {
      if (peer_created) db_delete_peer4(peer);
      v2uzur_log_error("Unable to create new client, maximum clients reached");
      return;
    }
    client_created = true;
  }

  count_rx(vm, client, d->rx_bytes, d->n_folded);
  if (!peer_created && !client_created) return;

  // The client was learned behind another peer meanwhile: the peer made for
  // it would stay without clients, so it goes at once. Its next packet
  // raises a new-peer event, which moves the client if it really moved.
  if (peer_created && !client_created && client->peer4 != peer) {
    ip4_address_t on = client->peer4 ? client->peer4->peer_ip : ip4_address_t{};
    v2uzur_log_notice("New peer %U not kept: client MAC %U, vlan tag %d is on peer %U",
                      format_ip4_address, &d->peer_ip, format_mac_address_t,
                      mac_of(client->client_mac), (int)client->vlan_tag, format_ip4_address, &on);
    db_delete_peer4(peer);
    return;
  }

  v2uzur_log_notice("New client and peer event received");
  v2uzur_log_notice("Client MAC: %U", format_mac_address_t, mac_of(d->mac));
  v2uzur_log_notice("GRE Interface [Idx]: %U [%d]", format_vnet_sw_if_index_name, vnet_get_main(),
                    d->gre_sw_if_index, (int)d->gre_sw_if_index);
  v2uzur_log_notice("Peer IP: %U", format_ip4_address, &d->peer_ip);
  v2uzur_log_notice("Local IP: %U", format_ip4_address, &d->local_ip);
  v2uzur_log_notice("VLAN Tag: %d", (int)d->vlan_tag);
  // Formatting the reason costs a whitelist walk: only when it is logged.
  if (get_db_logging()) {
    std::string reason = db_whitelist_allow_reason(&d->peer_ip, d->gre_sw_if_index);
    if (!reason.empty()) v2uzur_log_notice("Whitelist Check: %v", &reason);
  }
  *need_rebuild = 1;
}

// The peer can have been removed while the event was waiting. The event is then dropped, and a
// later frame from the client can raise a new one.
void process_new_client(vlib_main_t *vm, evt_new_client_t *d, int *need_rebuild) {
  peer_info_ip4 *peer = db_lookup_peer4(&d->kv_existing_peer);
  if (!peer) {
    v2uzur_log_notice("Peer not found for client event, skipping");
    return;
  }
  client_info *client = db_lookup_client(&d->kv_client);
  bool client_created = false;
  if (!client) {
    client = create_attached_client(&d->kv_client, d->mac, d->vlan_tag, peer);
    if (!client) {
      v2uzur_log_error("Unable to create new client, maximum clients reached");
      return;
    }
    client_created = true;
  }

  count_rx(vm, client, d->rx_bytes, d->n_folded);
  if (!client_created) return;

  v2uzur_log_notice("New client on existing peer");
  v2uzur_log_notice("Client MAC: %U", format_mac_address_t, mac_of(d->mac));
  v2uzur_log_notice("Peer IP: %U", format_ip4_address, &peer->peer_ip);
  v2uzur_log_notice("VLAN Tag: %d", (int)d->vlan_tag);
  *need_rebuild = 1;
}

void process_new_peer(vlib_main_t *vm, evt_new_peer_t *d, int *need_rebuild) {
  if (!v2uzur_client_move_allowed(vm, db_lookup_client(&d->kv_existing_client),
                                  db_lookup_peer4(&d->kv_new_peer), true))
    return;
  peer_info_ip4 *peer = db_lookup_peer4(&d->kv_new_peer);
  bool peer_created = false;
  if (!peer) {
    peer = create_peer(&d->kv_new_peer, d->gre_sw_if_index, d->peer_ip, d->local_ip);
    if (!peer) return;
    peer_created = true;
  }
  client_info *client = db_lookup_client(&d->kv_existing_client);
  if (!client) {
    if (peer_created) db_delete_peer4(peer);
    v2uzur_log_notice("Existing client not found for new peer event, skipping");
    return;
  }

  // A copy of this event raised by a later packet, and applied first, moved
  // it here already: nothing to do.
  peer_info_ip4 *old_peer = client->peer4;
  if (old_peer == peer) return;
  ip4_address_t old_ip = old_peer ? old_peer->peer_ip : ip4_address_t{};
  db_attach_client_to_peer(client, peer);

  // The receive node counted the packet that raised the event.
  client->stats[0].last_seen = vlib_time_now(vm);

  v2uzur_log_notice("Client MAC %U, vlan tag %d changed from peer %U to new peer %U",
                    format_mac_address_t, mac_of(client->client_mac), (int)client->vlan_tag,
                    format_ip4_address, &old_ip, format_ip4_address, &peer->peer_ip);
  if (old_peer && peer_has_no_clients(old_peer)) {
    db_delete_peer4(old_peer);
    v2uzur_log_notice("Peer4 %U has no clients after client move, deleting peer",
                      format_ip4_address, &old_ip);
  }
  *need_rebuild = 1;
}

void process_peer_change(vlib_main_t *vm, evt_peer_change_t *d, int *need_rebuild) {
  peer_info_ip4 *peer = db_lookup_peer4(&d->kv_change_to_peer);
  if (!peer) {
    v2uzur_log_notice("Peer not found for peer change event, skipping");
    return;
  }
  client_info *client = db_lookup_client(&d->kv_existing_client);
  if (!client) {
    v2uzur_log_notice("Existing client not found for peer change event, skipping");
    return;
  }
  if (!v2uzur_client_move_allowed(vm, client, peer, true)) return;

  peer_info_ip4 *old_peer = client->peer4;
  if (old_peer == peer) return;  // moved by a later copy of this event, applied first
  ip4_address_t old_ip = old_peer ? old_peer->peer_ip : ip4_address_t{};
  db_move_client_to_peer(client, peer);

  v2uzur_log_notice("Client MAC %U, vlan tag %d changed from peer %U to %U", format_mac_address_t,
                    mac_of(client->client_mac), (int)client->vlan_tag, format_ip4_address, &old_ip,
                    format_ip4_address, &peer->peer_ip);
  if (old_peer && peer_has_no_clients(old_peer)) {
    db_delete_peer4(old_peer);
    v2uzur_log_notice("Peer4 %U has no clients after client move, deleting peer",
                      format_ip4_address, &old_ip);
  }
  *need_rebuild = 1;
}

void process_log(evt_log_t *d) {
  // The text was cut and terminated by the constructor; terminate again
  // anyway, the record came through memory shared with a worker.
  d->msg[V2UZUR_EVT_LOG_MAX_TEXT] = 0;
  v2uzur_log_noarg(d->severity, d->msg);
}

// Handlers only ever set need_rebuild to 1 and never clear it, so the caller can apply a whole
// batch and rebuild once at the end. An unknown type is reported and otherwise ignored.
void v2uzur_process_one_evt(vlib_main_t *vm, v2uzur_evt_t *e, int *need_rebuild) {
  switch (e->type) {
    case V2UZUR_EVT_NEW_CLIENT_AND_PEER:
      process_new_client_and_peer(vm, &e->ncp, need_rebuild);
      break;
    case V2UZUR_EVT_NEW_CLIENT:
      process_new_client(vm, &e->nc, need_rebuild);
      break;
    case V2UZUR_EVT_NEW_PEER:
      process_new_peer(vm, &e->np, need_rebuild);
      break;
    case V2UZUR_EVT_PEER_CHANGE:
      process_peer_change(vm, &e->pc, need_rebuild);
      break;
    case V2UZUR_EVT_LOG:
      process_log(&e->log);
      break;
    default:
      clib_warning("v2uzur: unknown event type %d", (int)e->type);
      break;
  }
}

namespace {

// A learning event for a client and peer that both exist by now (the client
// raised it again before it was learned) changes nothing but the client's
// and its peer's counters on the main thread's own records, which no worker reads or
// writes: it is applied at once, without stopping the workers and outside
// the per-period budget. True when e was such a repeat (or a move that is
// not to be made).
bool apply_if_repeat(vlib_main_t *vm, v2uzur_evt_t &e) {
  if (e.type == V2UZUR_EVT_NEW_CLIENT) {
    client_info *client;
    if (!db_lookup_peer4(&e.nc.kv_existing_peer) || !(client = db_lookup_client(&e.nc.kv_client)))
      return false;
    count_rx(vm, client, e.nc.rx_bytes, e.nc.n_folded);
    return true;
  }
  if (e.type == V2UZUR_EVT_NEW_CLIENT_AND_PEER) {
    client_info *client;
    if (!db_lookup_peer4(&e.ncp.kv_peer) || !(client = db_lookup_client(&e.ncp.kv_client)))
      return false;
    count_rx(vm, client, e.ncp.rx_bytes, e.ncp.n_folded);
    return true;
  }
  // A move of a client that is damped is dropped here, and so is a move to
  // the peer the client has by now: neither needs the workers stopped.
  if (e.type == V2UZUR_EVT_PEER_CHANGE) {
    client_info *client = db_lookup_client(&e.pc.kv_existing_client);
    peer_info_ip4 *peer = db_lookup_peer4(&e.pc.kv_change_to_peer);
    if (!client || !peer) return false;
    return client->peer4 == peer || !v2uzur_client_move_allowed(vm, client, peer, false);
  }
  if (e.type == V2UZUR_EVT_NEW_PEER) {
    client_info *client = db_lookup_client(&e.np.kv_existing_client);
    peer_info_ip4 *peer = db_lookup_peer4(&e.np.kv_new_peer);
    return client && client->peer4 != peer &&
           !v2uzur_client_move_allowed(vm, client, peer, false);
  }
  return false;
}

// Applies the repeats of a batch just collected (keeping the others in
// their order), and those at the newest end of every batch. Returns how many
// it applied; *n_waiting: the events left for a barrier period.
u32 apply_repeats(vlib_main_t *vm, const std::vector<bool> &fresh, u32 *n_waiting) {
  // A batch is searched in full only on the call that collected it. For older batches only the
  // tail is tried again, since events applied in the last barrier period may have turned their
  // neighbours into repeats.
  u32 n = 0;
  *n_waiting = 0;
  for (size_t i = 0; i < v2uzur_weqs.size(); i++) {
    std::vector<v2uzur_evt_t> &d = v2uzur_weqs[i].drain;
    if (fresh[i]) {
      size_t keep = 0;
      // Compacts in place: from repeat, A, repeat, B the loop keeps A and B at positions 0 and 1,
      // so keep ends at 2 and two repeats are counted.
      for (size_t k = 0; k < d.size(); k++)
        if (!apply_if_repeat(vm, d[k])) d[keep++] = d[k];
      n += (u32)(d.size() - keep);
      d.resize(keep);
    }
    // Stops at the first event that is no repeat, so the cost on a long backlog stays small.
    for (; !d.empty() && apply_if_repeat(vm, d.back()); n++) d.pop_back();
    *n_waiting += (u32)d.size();
  }
  return n;
}

}  // namespace

namespace {
f64 drain_period_seconds = V2UZUR_EVT_DRAIN_PERIOD_SECONDS;
}  // namespace

void v2uzur_drain_set_period(f64 seconds) {
  drain_period_seconds = seconds < 0 ? V2UZUR_EVT_DRAIN_PERIOD_SECONDS : seconds;
}

namespace {

// A new client behind a live peer: one record and one table entry made
// whole before the entry is written, so the workers need not stop.
bool applies_running(const v2uzur_evt_t &e) {
  if (!db_clients_addable_running()) return false;
  const clib_bihash_kv_16_8_t *peer, *client;
  if (e.type == V2UZUR_EVT_NEW_CLIENT) {
    peer = &e.nc.kv_existing_peer;
    client = &e.nc.kv_client;
  } else if (e.type == V2UZUR_EVT_NEW_CLIENT_AND_PEER) {
    peer = &e.ncp.kv_peer;
    client = &e.ncp.kv_client;
  } else {
    return false;
  }
  return db_lookup_peer4(peer) && !db_lookup_client(client);
}

// Applies, with the workers running, each queue's events from its newest
// end for as long as they are new clients behind live peers (the order
// within a queue kept), until `stop_at`. Returns how many.
u32 apply_running(vlib_main_t *vm, std::chrono::steady_clock::time_point stop_at,
                  int *need_rebuild) {
  u32 n = 0;
  for (bool applied = true; applied;) {
    applied = false;
    for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
      if (q.drain.empty() || !applies_running(q.drain.back())) continue;
      v2uzur_process_one_evt(vm, &q.drain.back(), need_rebuild);
      q.drain.pop_back();
      applied = true;
      if (++n % V2UZUR_EVT_DRAIN_CHECK == 0 && std::chrono::steady_clock::now() >= stop_at)
        return n;
    }
  }
  return n;
}

std::chrono::steady_clock::time_point after(f64 seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<f64>(seconds));
}

}  // namespace

u32 v2uzur_drain_worker_events(vlib_main_t *vm) {
  if (v2uzur_weqs.empty()) return 0;
  std::vector<bool> fresh(v2uzur_weqs.size());
  for (size_t i = 0; i < v2uzur_weqs.size(); i++) fresh[i] = v2uzur_weqs[i].drain.empty();
  if (v2uzur_weqs_collect() == 0) return 0;
  u32 n_waiting;
  u32 n_repeats = apply_repeats(vm, fresh, &n_waiting);
  if (n_waiting == 0) return n_repeats;
  move_at_reserve();

  // New clients behind known peers first, the workers running; the main
  // thread's own time for them is bounded too.
  int need_rebuild = 0;
  auto running_until = after(V2UZUR_EVT_DRAIN_RUNNING_SECONDS);
  u32 n = apply_running(vm, running_until, &need_rebuild);

  // Then barrier periods for the events that change what the workers hold
  // (peers made or moved to, clients moved, logs), in turn from every
  // queue; a queue whose next event needs no barrier is passed over. A
  // period that runs out of time ends the drain; one that runs out of such
  // events lets the new clients behind the peers it made go in with the
  // workers running (at least a few, however late), and the next period
  // follows.
  // Peers freed in a period leave the flood lists before the workers go
  // on; otherwise the lists are rebuilt after (a new list is published
  // whole, an old one freed once no worker can hold it).
  auto waiting = [] {
    for (v2uzur_worker_eq_t &q : v2uzur_weqs)
      if (!q.drain.empty() && !applies_running(q.drain.back())) return true;
    return false;
  };
  while (waiting()) {
    u64 deleted = db_peers_deleted();
    vlib_worker_thread_barrier_sync(vm);
    // The period starts when the workers have stopped.
    auto stop_at = after(drain_period_seconds);
    bool out_of_time = false;
    u32 in_period = 0;
    for (bool applied = true; applied && !out_of_time;) {
      applied = false;
      for (v2uzur_worker_eq_t &q : v2uzur_weqs) {
        if (q.drain.empty() || applies_running(q.drain.back())) continue;
        v2uzur_process_one_evt(vm, &q.drain.back(), &need_rebuild);
        q.drain.pop_back();
        in_period++;
        applied = true;
        if (in_period % V2UZUR_EVT_DRAIN_CHECK == 0 && std::chrono::steady_clock::now() >= stop_at) {
          out_of_time = true;
          break;
        }
      }
    }
    n += in_period;
    if (need_rebuild && db_peers_deleted() != deleted) {
      db_rebuild_changed_vlans();
      need_rebuild = 0;
    }
    vlib_worker_thread_barrier_release(vm);
    if (out_of_time) break;
    n += apply_running(vm, running_until, &need_rebuild);
  }
  if (need_rebuild) db_rebuild_changed_vlans();
  return n_repeats + n;
}

void periodic_cleanup_walk(f64 now, f64 timeout, std::vector<db_idle_client_t> *idle) {
  // Nothing is deleted yet, so the pool does not change under the walk. The
  // workers run on: the walk reads their last_seen with atomic loads.
  idle->reserve(idle->size() + db_get_counts().client_count);
  db_idle_walk_t walk;
  db_idle_walk_start(&walk, now, timeout);
  while (!db_idle_walk_step(&walk, std::chrono::steady_clock::time_point::max(), idle)) {
  }
}

void periodic_cleanup_delete(f64 now, f64 timeout, const std::vector<db_idle_client_t> &idle) {
  // In the walk's order. A client heard again since the walk is kept.
  // Written when the client really goes: one heard again since the walk
  // is not announced.
  struct gone_t {
    mac_address_t mac;
    f64 idle;
  };
  std::vector<gone_t> gone;
  gone.reserve(idle.size());
  std::vector<ip4_address_t> emptied;
  for (const db_idle_client_t &e : idle) {
    client_info *c = e.client;
    if (db_client_slot_free(c) || !(now - db_client_newest_seen(c) > timeout)) continue;
    peer_info_ip4 *peer = c->peer4;
    gone.push_back({*mac_of(c->client_mac), e.idle});
    db_retire_client(c);
    if (peer && peer_has_no_clients(peer)) {
      emptied.push_back(peer->peer_ip);
      db_retire_peer4(peer);
    }
  }
  // Workers that still read a replaced list or a retired record are done
  // with it at their next quiescent point; db_reclaim frees it after that.
  db_rebuild_changed_vlans();
  db_reclaim();
  for (const gone_t &g : gone)
    v2uzur_log_notice("Client %U not seen for %.2f seconds, marking for deletion",
                      format_mac_address_t, &g.mac, g.idle);
  for (const ip4_address_t &ip : emptied)
    v2uzur_log_notice("Peer4 %U has no clients, deleting peer", format_ip4_address, &ip);
}

void periodic_cleanup(void) {
  vlib_main_t *vm = vlib_get_main();
  f64 now = vlib_time_now(vm);
  f64 timeout = (f64)db_client_timeout_get();
  std::vector<db_idle_client_t> idle;
  periodic_cleanup_walk(now, timeout, &idle);
  periodic_cleanup_delete(now, timeout, idle);
}

static const char *const v2uzur_evt_error_strings[V2UZUR_EVT_N_ERROR] = {
#define _(sym, str) str,
    foreach_v2uzur_evt_error
#undef _
};

static uword v2uzur_event_process(vlib_main_t *vm, vlib_node_runtime_t *rt, vlib_frame_t *f) {
  v2uzur_weqs_init();
  f64 last_cleanup = 0;
  for (;;) {
    // Wake-ups only cut the wait short; what to do is in the queues.
    while (vlib_process_get_events(vm, nullptr) != ~(uword)0) {
    }
    if (db_initialized() && gre_main.tunnels.elts() > 0) {
      // Busy: nothing needs to wake the process until it waits long again.
      event_wake_pending.store(true, std::memory_order_relaxed);
      u32 n = v2uzur_drain_worker_events(vm);
      // Records retired by ageing are freed once no worker can hold them.
      if (db_reclaim() > 0) n++;
      f64 now = vlib_time_now(vm);
      if (now - last_cleanup >= 1.0) {
        periodic_cleanup();
        v2uzur_weqs_report_drops();
        last_cleanup = now;
      }
      // A backlog is worked off in quick barrier periods.
      if (n > 0) {
        vlib_process_wait_for_event_or_clock(vm, 0.0001);
        continue;
      }
      // Idle: a client-creating event wakes the process from here on (a
      // wake-up lost on a full signal ring, too); one queued before the
      // flag went down is found by the look below.
      event_wake_pending.store(false, std::memory_order_seq_cst);
      if (v2uzur_weqs_collect() > 0) continue;
      vlib_process_wait_for_event_or_clock(vm, 0.1);
    } else {
      event_wake_pending.store(false, std::memory_order_release);
      vlib_process_wait_for_event_or_clock(vm, 1.0);
    }
  }
  return 0;
}

VLIB_REGISTER_NODE(v2uzur_event_process_node) = {
    .function = v2uzur_event_process,
    .name = "v2uzur_event_process",
    .type = VLIB_NODE_TYPE_PROCESS,
    .n_errors = V2UZUR_EVT_N_ERROR,
    .error_strings = v2uzur_evt_error_strings,
};
