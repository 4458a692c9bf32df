// Process nodes: cooperative tasks on the main thread. Each runs on its own
// stack (its own OS thread that runs only while the main thread waits for
// it, so exactly one of the two runs at a time) and gives control back in
// the wait calls. Deterministic on the manual clock.
#pragma once

#include <vector>

#include "host/vlib/node.h"

// Suspends the calling process until an event is signalled or dt seconds of
// host time have passed. Returns the time left (0 on timeout).
f64 vlib_process_wait_for_event_or_clock(vlib_main_t *vm, f64 dt);
uword vlib_process_wait_for_event(vlib_main_t *vm);
void vlib_process_suspend(vlib_main_t *vm, f64 dt);

// Takes the pending events of the calling process: returns the type of the
// first one (its data appended to *data_vector when not null), ~0 when none.
uword vlib_process_get_events(vlib_main_t *vm, std::vector<uword> *data_vector);

// Sends an event to a process node. Main thread.
void vlib_process_signal_event(vlib_main_t *vm, uword node_index, uword type_opaque,
                               uword data);

// True when the caller runs inside a process node.
bool vlib_in_process_context(vlib_main_t *vm);
