// Learning and log events from the packet threads to the main thread: one
// bounded queue per host thread, filled by its owner under the queue's spin
// lock and collected by the main thread's event process.
#pragma once

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

#include "host/infra/bihash_16_8.h"
#include "host/infra/spinlock.h"
#include "host/infra/types.h"
#include "host/vnet/ip4/ip4_packet.h"

struct vlib_main_t;
struct db_idle_client_t;
struct client_info;
struct peer_info_ip4;

// Events waiting in one queue's pending vector; one more is refused and counted.
#define V2UZUR_EVT_QUEUE_CAPACITY 2048
// Longest log text carried by an event (a NUL follows it).
#define V2UZUR_EVT_LOG_MAX_TEXT 255
// A queue holds at most one learning event per client: a later one for the
// same client (MAC and VLAN) takes the pending one's place, adding up the
// frames and bytes both carry. Slots of the per-queue index of those events.
#define V2UZUR_EVT_FOLD_SLOTS (2 * V2UZUR_EVT_QUEUE_CAPACITY)

// A client that keeps changing peer (a bridging loop between two access
// points) is damped: it may move this many times at once, then once per
// V2UZUR_MOVE_DAMP_INTERVAL seconds; the moves beyond that are counted and
// dropped, and the client stays where it is until its allowance returns.
#define V2UZUR_MOVE_DAMP_BURST 4
#define V2UZUR_MOVE_DAMP_INTERVAL 1.0

// Counters of the event process (`show errors`, `show v2uzur info`),
// counted whatever the logging switch says.
#define foreach_v2uzur_evt_error                                     \
  _(QUEUE_FULL, "learning events dropped (queue full)")               \
  _(MAX_PEERS, "new peers refused (maximum peers reached)")           \
  _(MAX_CLIENTS, "new clients refused (maximum clients reached)")     \
  _(MOVE_DAMPED, "client moves damped (changing peer too fast)")

enum v2uzur_evt_error_t : u16 {
#define _(sym, str) V2UZUR_EVT_ERROR_##sym,
  foreach_v2uzur_evt_error
#undef _
      V2UZUR_EVT_N_ERROR,
};
// The sum over all threads of one of them.
u64 v2uzur_evt_counter(v2uzur_evt_error_t which);

enum v2uzur_evt_type_t : u32 {
  V2UZUR_EVT_NEW_CLIENT_AND_PEER = 0,
  V2UZUR_EVT_NEW_CLIENT = 1,
  V2UZUR_EVT_NEW_PEER = 2,
  V2UZUR_EVT_PEER_CHANGE = 3,
  V2UZUR_EVT_LOG = 4,
};

struct evt_new_client_and_peer_t {
  clib_bihash_kv_16_8_t kv_peer;
  clib_bihash_kv_16_8_t kv_client;
  u32 gre_sw_if_index;
  ip4_address_t peer_ip;
  ip4_address_t local_ip;
  u8 mac[6];
  u16 vlan_tag;
  uword rx_bytes;
  // Events of the same client folded into this one while it waited: their
  // frames are counted here, their bytes in rx_bytes.
  u32 n_folded;
};

struct evt_new_client_t {
  clib_bihash_kv_16_8_t kv_existing_peer;
  clib_bihash_kv_16_8_t kv_client;
  u8 mac[6];
  u16 vlan_tag;
  uword rx_bytes;
  u32 n_folded;  // as above
};

struct evt_new_peer_t {
  clib_bihash_kv_16_8_t kv_new_peer;
  clib_bihash_kv_16_8_t kv_existing_client;
  u32 gre_sw_if_index;
  ip4_address_t peer_ip;
  ip4_address_t local_ip;
};

struct evt_peer_change_t {
  clib_bihash_kv_16_8_t kv_change_to_peer;
  clib_bihash_kv_16_8_t kv_existing_client;
};

struct evt_log_t {
  u8 severity;  // a vlib_log_level_t value
  char msg[V2UZUR_EVT_LOG_MAX_TEXT + 1];
};

// Copied by value into and out of the queues.
struct v2uzur_evt_t {
  v2uzur_evt_type_t type;
  union {
    evt_new_client_and_peer_t ncp;
    evt_new_client_t nc;
    evt_new_peer_t np;
    evt_peer_change_t pc;
    evt_log_t log;
  };
};
static_assert(std::is_trivially_copyable_v<v2uzur_evt_t>);

// Where the pending learning event of a client sits (valid in the
// generation it was written in).
struct v2uzur_evt_fold_slot_t {
  u64 client_key0;
  u32 pos;  // in pending
  u32 gen;
};

// One per host thread, indexed by thread index.
struct alignas(CLIB_CACHE_LINE_BYTES) v2uzur_worker_eq_t {
  clib_spinlock_t lock = nullptr;     // guards pending and the pending/drain exchange
  std::vector<v2uzur_evt_t> pending;  // filled by the owning thread
  std::vector<v2uzur_evt_t> drain;    // main thread only: the collected batch
  std::atomic<u64> drops{0};          // refused since the last report
  // Under the lock: the pending learning events by client; a collection
  // starts a new generation, which empties it.
  std::vector<v2uzur_evt_fold_slot_t> fold;
  u32 fold_gen = 1;
};

extern std::vector<v2uzur_worker_eq_t> &v2uzur_weqs;
extern std::atomic<int> v2uzur_weqs_ready;

// Constructors used by the receive node; each returns at once.
void v2uzur_event_new_client_and_peer(const clib_bihash_kv_16_8_t *kv_peer,
                                      const clib_bihash_kv_16_8_t *kv_client, u32 gre_sw_if_index,
                                      const ip4_address_t *peer_ip, const ip4_address_t *local_ip,
                                      const u8 *mac, u16 vlan, uword rx_bytes);
void v2uzur_event_new_client(const clib_bihash_kv_16_8_t *kv_existing_peer,
                             const clib_bihash_kv_16_8_t *kv_client, const u8 *mac, u16 vlan,
                             uword rx_bytes);
void v2uzur_event_new_peer(const clib_bihash_kv_16_8_t *kv_new_peer,
                           const clib_bihash_kv_16_8_t *kv_existing_client, u32 gre_sw_if_index,
                           const ip4_address_t *peer_ip, const ip4_address_t *local_ip);
void v2uzur_event_peer_change(const clib_bihash_kv_16_8_t *kv_change_to_peer,
                              const clib_bihash_kv_16_8_t *kv_existing_client);
// Carries a worker's log text (null: empty), cut to its first 255 bytes.
void v2uzur_event_log_from_worker(u8 severity, const std::string *msg_vec);

void v2uzur_enqueue_evt(const v2uzur_evt_t *evt);

// Any thread: has the event process look at the queues now instead of at
// its next timeout. One wake-up is in flight at a time; the process takes
// it back when it runs. Queuing an event that creates a client, and
// creating the tunnel, wake it.
void v2uzur_event_wake(void);

// Creates one queue per host thread, once; events before it are discarded.
void v2uzur_weqs_init(void);

// Main thread: moves each queue's pending events into its drain vector when
// the previous batch is used up. Returns the events now waiting in all drain
// vectors (0 when no queue exists).
u32 v2uzur_weqs_collect(void);
// Drops every event still pending on every thread, the fold index with
// them (tests and fuzz targets that start each input afresh).
void v2uzur_weqs_discard(void);

// Main thread, workers stopped: forgets the queued events that would create
// a peer the whitelists no longer admit (after an entry was removed).
void v2uzur_weqs_forget_unadmitted(void);

// Main thread: reads and resets every queue's drop counter and warns through
// the plug-in log for each queue that refused events.
void v2uzur_weqs_report_drops(void);

// The event process (v2uzur_event_process on the main thread) and what it
// runs. All of these take the worker barrier themselves where they change the
// database; the handlers expect it held, but for a new client behind a live
// peer, which they may apply with the workers running.

// How long one barrier period of the drain may apply events: the rest wait
// for the next drain. The clock is read every V2UZUR_EVT_DRAIN_CHECK events,
// so a period applies at least that many. Short, so that a worker stops for
// well under 0.2 ms with the sync and release; the flood lists are rebuilt
// after the release unless a peer was freed in the period.
#define V2UZUR_EVT_DRAIN_PERIOD_SECONDS 0.00005
#define V2UZUR_EVT_DRAIN_CHECK 8
// How long one drain may spend on new clients behind known peers, which it
// applies with the workers running (main thread time only).
#define V2UZUR_EVT_DRAIN_RUNNING_SECONDS 0.001
// Tests: another period (seconds; negative restores the default).
void v2uzur_drain_set_period(f64 seconds);

// Collects the queues and applies what waits: newest first per queue, one
// from each queue per pass in thread order. Events that by now only count
// a learned client's frames go first, then new clients behind known peers,
// both without stopping the workers; the rest in barrier periods, each
// bounded by time, the drain ending with the first period that runs out of
// it. The changed flood lists are rebuilt before the drain returns (before
// the workers run again when a period freed a peer). Returns the events
// applied.
u32 v2uzur_drain_worker_events(vlib_main_t *vm);
void v2uzur_process_one_evt(vlib_main_t *vm, v2uzur_evt_t *e, int *need_rebuild);
void process_new_client_and_peer(vlib_main_t *vm, evt_new_client_and_peer_t *d, int *need_rebuild);
void process_new_client(vlib_main_t *vm, evt_new_client_t *d, int *need_rebuild);
void process_new_peer(vlib_main_t *vm, evt_new_peer_t *d, int *need_rebuild);
void process_peer_change(vlib_main_t *vm, evt_peer_change_t *d, int *need_rebuild);
void process_log(evt_log_t *d);

// Whether a client may move to another peer now (to_peer: null when the
// peer does not exist yet). A move that is refused is counted as damped;
// take: use up one move of the client's allowance when it may.
bool v2uzur_client_move_allowed(vlib_main_t *vm, const client_info *client,
                                const peer_info_ip4 *to_peer, bool take);

// Ageing: forgets every client silent for longer than the client timeout on
// all threads, and the peers left without clients, without stopping the
// workers: the walk reads the workers' last_seen atomically, a deletion
// unlinks the record at once (lookups stop finding it, the changed flood
// lists are replaced) and frees it only after every worker has passed a
// quiescent point (db_reclaim).
void periodic_cleanup(void);
// Its two halves, run back to back with nothing else changing the tables in
// between: the walk appends the clients idle at `now` in pool order; the
// deletion forgets those of them still idle at `now` (and logs them), and
// every peer it leaves without clients, and replaces the changed flood lists.
void periodic_cleanup_walk(f64 now, f64 timeout, std::vector<db_idle_client_t> *idle);
void periodic_cleanup_delete(f64 now, f64 timeout, const std::vector<db_idle_client_t> &idle);
