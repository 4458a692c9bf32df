// Process nodes: cooperative tasks on the main thread. Each runs on its own
// stack (its own OS thread that runs only while the main thread waits for
// it, so exactly one of the two runs at a time) and gives control back in
// the wait calls. Deterministic on the manual clock.
#pragma once

#include <vector>

#include "host/vlib/node.h"

// Suspends the calling process until an event is signalled or dt seconds of
// host time have passed. Returns the time left (0 on timeout).
// Returns at once (with dt) when an event is already pending.
f64 vlib_process_wait_for_event_or_clock(vlib_main_t *vm, f64 dt);
// Waits until an event is pending; returns its type (the events stay
// pending: take them with vlib_process_get_events).
uword vlib_process_wait_for_event(vlib_main_t *vm);
// Waits dt seconds; events sent meanwhile stay pending.
void vlib_process_suspend(vlib_main_t *vm, f64 dt);

// Takes the pending events of the first pending event's type and returns
// that type (their data appended to *data_vector when not null), ~0 when
// none. Events of other types stay pending for the next call.
uword vlib_process_get_events(vlib_main_t *vm, std::vector<uword> *data_vector);

// Sends an event to a process node. Any thread: from a worker the event is
// queued (a bounded queue per worker, no lock) and handed to the process by
// the main loop; when a worker's queue is full the event is dropped, counted
// and reported on the warning channel.
void vlib_process_signal_event(vlib_main_t *vm, uword node_index, uword type_opaque,
                               uword data);

// Events from workers dropped because their queue was full, since start.
u64 vlib_process_signals_dropped(void);

// True when the caller runs inside a process node.
bool vlib_in_process_context(vlib_main_t *vm);
