// What a transmit node sends a peer's packets with: the adjacency, the outer
// header and the interface MTU. v2uzur-encap and v2uzur_broadcast-handler
// each keep one v2uzur_peer_slots_t per call and ask it for every packet or
// copy.
//
// Unicast takes the outer header from the peer's view (peer_info_ip4::encap),
// made by the main thread for the adjacency the peer holds
// (v2uzur_encap_peer_update) and never per packet. A packet thread uses it
// while the peer still names that adjacency and the peer's addresses and
// offload setting still match it; otherwise the adjacency is resolved
// again, the header made for this packet, and the view remade (main thread)
// or asked for (a worker). The flood makes the header once per peer and call.
#pragma once

#include <atomic>

#include "host/vnet/interface/interface.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"

// The view's words are read by packet threads while the main thread may
// write them: a sequence protocol on its adjacency index. The writer
// withdraws the index, stores the words with release (each ordered after
// the withdrawal) and publishes the index; the reader loads the index, the
// words with acquire (the second look at the index cannot pass them), and
// the index again.
template <typename T>
always_inline T v2uzur_acquire_load(const T &x) {
  return std::atomic_ref<T>(const_cast<T &>(x)).load(std::memory_order_acquire);
}
template <typename T>
always_inline void v2uzur_release_store(T &x, T v) {
  std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// The peer's outer header, when its view was made for adjacency ai and the
// peer's addresses and offload setting as they now stand.
always_inline bool v2uzur_peer_view_load(const peer_info_ip4 *p, adj_index_t ai,
                                         v2uzur_outer_template_t *outer) {
  const v2uzur_peer_encap_t &e = p->encap;
  std::atomic_ref<adj_index_t> made_for(const_cast<adj_index_t &>(e.adj_index));
  if (made_for.load(std::memory_order_acquire) != ai) return false;
  outer->w1 = v2uzur_acquire_load(e.outer.w1);
  outer->w2 = v2uzur_acquire_load(e.outer.w2);
  outer->sum = v2uzur_acquire_load(e.outer.sum);
  outer->checksum_offload = v2uzur_acquire_load(e.outer.checksum_offload);
  return made_for.load(std::memory_order_relaxed) == ai &&
         outer->w1 == v2uzur_outer_w1(p->local_ip) && outer->w2 == v2uzur_outer_w2(p->peer_ip) &&
         outer->checksum_offload == p->adj_support_ip4_tx_cksum_offload;
}

// A peer whose view does not serve (none yet, made for another or a stale
// adjacency, or for other addresses): resolves the adjacency and makes the
// outer header for this packet. The main thread keeps it as the peer's
// view; a worker asks the main thread to. False: no adjacency.
bool v2uzur_peer_slot_resolve(u32 thread_index, peer_info_ip4 *peer4, adj_index_t *ai,
                              v2uzur_outer_template_t *outer);

// The IPv4 MTU of an interface (0: none set, or no such interface).
always_inline u16 v2uzur_interface_ip4_mtu(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si) return 0;
  u32 mtu = si->mtu[VNET_MTU_IP4] ? si->mtu[VNET_MTU_IP4] : si->mtu[VNET_MTU_L3];
  return (u16)clib_min(mtu, 0xffffu);
}

// One call's view of the peers it sends to, in one of two ways. Good until
// the call returns: peers are changed or freed only at the barrier or after
// a quiescent point.
//   - n_memo = 0 (unicast, v2uzur-encap): the peer's view, checked for every
//     packet, and the adjacency table asked for every packet whether the
//     adjacency is still in use (a stale one is warned and resolved afresh).
//   - n_memo > 0, a power of 2 (the flood, one copy per peer of every frame):
//     slots by the peer's pool index; a peer's first copy in the call makes
//     its outer header from the peer's addresses, the next ones take it
//     from the slot, and the adjacency is the one the peer names (its lock
//     keeps it), resolved only while there is none. With thousands of peers
//     most copies miss the slots, and making the header costs less than
//     checking the view; asking the adjacency table would add a cold line
//     per copy.
template <u32 n_memo = 0>
struct v2uzur_peer_slots_t {
  static_assert((n_memo & (n_memo - 1)) == 0);
  struct memo_t {
    const peer_info_ip4 *peer;
    v2uzur_outer_template_t outer;
  };

  vnet_main_t *vnm;
  u32 thread_index;
  // The IPv4 MTU of the last interface a peer was reached through.
  u32 mtu_sw_if_index;
  u16 mtu_value;
  // Whole slots per cache line: a slot across two lines costs a second line.
  alignas(n_memo ? CLIB_CACHE_LINE_BYTES : alignof(memo_t)) memo_t memo[n_memo ? n_memo : 1];
  v2uzur_outer_template_t view;  // unicast: the last packet's header

  inline void init(vnet_main_t *vnm_, u32 thread_index_) {
    vnm = vnm_;
    thread_index = thread_index_;
    mtu_sw_if_index = ~0u;
    mtu_value = 0;
    if constexpr (n_memo != 0)
      for (memo_t &m : memo) m.peer = nullptr;
  }
  // Unicast: whether the peer's view and adjacency serve as they stand, the
  // header then in *outer (the caller's, to stay in registers); false: get()
  // resolves.
  inline bool peek(const peer_info_ip4 *peer4, adj_index_t *ai, v2uzur_outer_template_t *outer) {
    static_assert(n_memo == 0);
    *ai = std::atomic_ref<adj_index_t>(const_cast<adj_index_t &>(peer4->adj_index))
              .load(std::memory_order_acquire);
    return v2uzur_peer_view_load(peer4, *ai, outer) && adj_is_valid(*ai);
  }
  // The outer header of the peer's next packet, and its adjacency in *ai;
  // null: no adjacency (*ai then holds what the peer named, or ~0). The
  // header is good until the next question.
  inline const v2uzur_outer_template_t *get(peer_info_ip4 *peer4, adj_index_t *ai) {
    *ai = std::atomic_ref<adj_index_t>(peer4->adj_index).load(std::memory_order_acquire);
    if constexpr (n_memo != 0) {
      if (PREDICT_FALSE(*ai == ADJ_INDEX_INVALID) &&
          (*ai = v2uzur_encap_lookup_adj_index(peer4)) == ADJ_INDEX_INVALID)
        return nullptr;
      memo_t &m = memo[peer4->pool_idx & (n_memo - 1)];
      if (PREDICT_FALSE(m.peer != peer4)) {
        m.peer = peer4;
        v2uzur_outer_template_init(&m.outer, peer4->local_ip, peer4->peer_ip,
                                   peer4->adj_support_ip4_tx_cksum_offload);
      }
      return &m.outer;
    } else {
      if (PREDICT_TRUE(v2uzur_peer_view_load(peer4, *ai, &view) && adj_is_valid(*ai)))
        return &view;
      return v2uzur_peer_slot_resolve(thread_index, peer4, ai, &view) ? &view : nullptr;
    }
  }
  // The IPv4 MTU of the interface the peer's packets leave by.
  inline u16 mtu(const peer_info_ip4 *peer4) {
    u32 sw_if_index =
        std::atomic_ref<u32>(const_cast<u32 &>(peer4->tx_sw_if_index)).load(std::memory_order_relaxed);
    if (PREDICT_FALSE(sw_if_index != mtu_sw_if_index)) {
      mtu_sw_if_index = sw_if_index;
      mtu_value = v2uzur_interface_ip4_mtu(vnm, sw_if_index);
    }
    return mtu_value;
  }
};
