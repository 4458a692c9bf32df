// Adjacency requests from the workers to the main thread, each thread's
// outer IPv4 identification, and the resolution of a peer's adjacency
// through the FIB.
#pragma once

#include "plugins/v2uzur/v2uzur.h"

// This thread's outer identification counter (null: none, the field is 0).
// Each header written takes the next value.
u16 *v2uzur_encap_ip4_id_counter(u32 thread_index);
// A worker asks the main thread to make the peer's adjacency and outer
// header; a full ring loses the request (the next packet asks again).
void v2uzur_adj_request_push(u32 thread_index, const peer_info_ip4 *peer4);
// The adjacency the FIB forwards the peer's address to, locked for the
// caller (create: main thread, made when missing) or only found; no_route:
// no route towards the peer at all; tx_sw_if_index: the interface it leaves by.
adj_index_t v2uzur_peer_forwarding_adj(const peer_info_ip4 *peer4, bool create, bool *no_route,
                                       u32 *tx_sw_if_index);
// Main thread: creates the adjacencies and views that workers asked for;
// returns how many requests were taken. The main loop runs it every turn.
u32 v2uzur_encap_serve_adj_requests(void);
// Main thread, workers stopped: resolves a new peer's adjacency and, when
// its neighbour is not known yet, asks for it at once.
void v2uzur_encap_peer_created(peer_info_ip4 *peer4);
// Main thread, workers stopped: resolves the peer's adjacency again through
// the FIB and re-points it when it changed. Returns the adjacency.
adj_index_t v2uzur_peer_resolve(peer_info_ip4 *peer4);
// Main thread, workers stopped: the peer's adjacency, or what it rewrites
// packets with, has changed. Bumps peer4->adj_generation; every per-peer
// cache of the adjacency is refreshed from here.
void v2uzur_peer_adj_changed(peer_info_ip4 *peer4);
