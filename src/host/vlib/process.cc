// Process nodes. Each process runs on an OS thread of its own that takes
// turns with the main thread: a `turn` flag under a mutex says which of the
// two may run, so exactly one does, and each hand-over is a full memory
// synchronisation. Inside a process the thread identity is the main
// thread's (thread index 0, the main vlib_main_t). Stopping the host
// resumes each process with a stop flag; its pending wait call throws an
// unwind token that the thread's entry catches, so the stack unwinds and
// the thread is joined.
#include "host/vlib/process.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "host/infra/error.h"
#include "host/infra/time.h"
#include "host/vlib/main_priv.h"

namespace {

enum process_state_t : u8 {
  PROCESS_NOT_STARTED,
  PROCESS_RUNNING,
  PROCESS_WAIT_CLOCK,
  PROCESS_WAIT_EVENT,
  PROCESS_WAIT_EVENT_OR_CLOCK,
  PROCESS_DONE,
};

struct process_unwind_t {};  // thrown into a process's stack on stop

struct vlib_process_t {
  u32 node_index;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool process_turn = false;  // under m
  bool stop = false;          // under m
  process_state_t state = PROCESS_NOT_STARTED;
  f64 resume_time = 0;
  std::deque<std::pair<uword, uword>> events;  // (type, data)
};

// Signals from one worker thread to the processes: a bounded ring with that
// worker as its only writer and the main loop as its only reader, so
// signalling takes no lock and no allocation; a full ring drops (counted).
struct mt_signal_t {
  u32 node_index;
  uword type, data;
};

struct alignas(CLIB_CACHE_LINE_BYTES) mt_signal_ring_t {
  static constexpr u32 SIZE = 1024;  // a power of two
  std::atomic<u32> tail{0};          // written by the worker
  std::atomic<u64> dropped{0};       // written by the worker
  alignas(CLIB_CACHE_LINE_BYTES) std::atomic<u32> head{0};  // written by the main loop
  u64 dropped_reported = 0;                                 // main loop only
  mt_signal_t slots[SIZE];

  bool push(const mt_signal_t &sig) {
    u32 t = tail.load(std::memory_order_relaxed);
    if (t - head.load(std::memory_order_acquire) >= SIZE) {
      dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return false;
    }
    slots[t % SIZE] = sig;
    tail.store(t + 1, std::memory_order_release);
    return true;
  }
  bool empty() const {
    return head.load(std::memory_order_relaxed) == tail.load(std::memory_order_acquire);
  }
};

struct process_main_t {
  std::vector<vlib_process_t *> processes;  // main thread only
  std::vector<u32> by_node;                 // node index -> process index
  // By thread index; set up before the workers start, never resized.
  std::unique_ptr<mt_signal_ring_t[]> mt_rings;
  u32 n_mt_rings = 0;
};

// Never destroyed, like the rest of the host's state.
process_main_t &pm = *new process_main_t;
std::vector<vlib_process_t *> &processes = pm.processes;
std::vector<u32> &process_by_node = pm.by_node;
thread_local vlib_process_t *tl_process = nullptr;

vlib_process_t *process_of_node(u32 node_index) {
  if (node_index >= process_by_node.size() || process_by_node[node_index] == ~0u) return nullptr;
  return processes[process_by_node[node_index]];
}

// Process side: gives the turn back and waits for the next one.
void process_yield(vlib_process_t *p) {
  std::unique_lock<std::mutex> lk(p->m);
  p->process_turn = false;
  p->cv.notify_all();
  p->cv.wait(lk, [p] { return p->process_turn; });
  if (p->stop) throw process_unwind_t{};
  p->state = PROCESS_RUNNING;
}

void process_thread_main(vlib_process_t *p) {
  vlib_main_t *vm = vlib_mains[0];
  vlib_thread_set_identity(0, vm);
  tl_process = p;
  bool run;
  {
    std::unique_lock<std::mutex> lk(p->m);
    p->cv.wait(lk, [p] { return p->process_turn; });
    run = !p->stop;
  }
  if (run) {
    p->state = PROCESS_RUNNING;
    vlib_node_runtime_t *rt = &vlib_runtime_priv(vm, p->node_index)->rt;
    try {
      rt->function(vm, rt, nullptr);
    } catch (process_unwind_t &) {
    }
  }
  std::lock_guard<std::mutex> lk(p->m);
  p->state = PROCESS_DONE;
  p->process_turn = false;
  p->cv.notify_all();
}

// Main side: runs p until it waits again (or ends).
void process_resume(vlib_main_t *vm, vlib_process_t *p) {
  vlib_node_runtime_priv_t *rt = vlib_runtime_priv(vm, p->node_index);
  u64 t0 = clib_cpu_time_now();
  {
    std::unique_lock<std::mutex> lk(p->m);
    p->process_turn = true;
    p->cv.notify_all();
    p->cv.wait(lk, [p] { return !p->process_turn; });
  }
  rt->calls.add(1);
  rt->clocks.add(clib_cpu_time_now() - t0);
  if (p->state != PROCESS_DONE) rt->suspends.add(1);
}

vlib_process_t *current_process(const char *what) {
  if (!tl_process) fprintf(stderr, "%s: not called from a process node\n", what);
  return tl_process;
}

bool process_ready(vlib_process_t *p, f64 now) {
  switch (p->state) {
    case PROCESS_WAIT_CLOCK:
      return now >= p->resume_time;
    case PROCESS_WAIT_EVENT:
      return !p->events.empty();
    case PROCESS_WAIT_EVENT_OR_CLOCK:
      return !p->events.empty() || now >= p->resume_time;
    default:
      return false;
  }
}

bool mt_signals_pending() {
  for (u32 t = 1; t < pm.n_mt_rings; t++)
    if (!pm.mt_rings[t].empty()) return true;
  return false;
}

void take_mt_signals() {
  for (u32 t = 1; t < pm.n_mt_rings; t++) {
    mt_signal_ring_t &r = pm.mt_rings[t];
    u32 h = r.head.load(std::memory_order_relaxed);
    u32 tail = r.tail.load(std::memory_order_acquire);
    for (; h != tail; h++) {
      const mt_signal_t &sig = r.slots[h % mt_signal_ring_t::SIZE];
      if (vlib_process_t *p = process_of_node(sig.node_index))
        p->events.emplace_back(sig.type, sig.data);
    }
    r.head.store(h, std::memory_order_release);
    u64 dropped = r.dropped.load(std::memory_order_relaxed);
    if (dropped != r.dropped_reported) {
      clib_warning("%llu process signals from thread %u dropped (queue full)",
                   (unsigned long long)(dropped - r.dropped_reported), t);
      r.dropped_reported = dropped;
    }
  }
}

}  // namespace

void vlib_process_create(vlib_main_t *vm, u32 node_index) {
  if (process_of_node(node_index)) return;
  vlib_process_t *p = new vlib_process_t;
  p->node_index = node_index;
  if (process_by_node.size() <= node_index) process_by_node.resize(node_index + 1, ~0u);
  process_by_node[node_index] = (u32)processes.size();
  processes.push_back(p);
}

void vlib_process_start_all(vlib_main_t *vm) {
  for (size_t i = 0; i < processes.size(); i++) {
    vlib_process_t *p = processes[i];
    if (p->thread.joinable() || p->state != PROCESS_NOT_STARTED) continue;
    p->thread = std::thread(process_thread_main, p);
    process_resume(vm, p);
    vlib_dispatch_pending(vm);
  }
}

u32 vlib_process_run_ready(vlib_main_t *vm) {
  take_mt_signals();
  u32 n = 0;
  for (size_t i = 0; i < processes.size(); i++) {
    vlib_process_t *p = processes[i];
    if (!process_ready(p, vlib_time_now(vm))) continue;
    process_resume(vm, p);
    vlib_dispatch_pending(vm);
    n++;
  }
  return n;
}

f64 vlib_process_next_timer(void) {
  f64 t = std::numeric_limits<f64>::infinity();
  for (vlib_process_t *p : processes)
    if ((p->state == PROCESS_WAIT_CLOCK || p->state == PROCESS_WAIT_EVENT_OR_CLOCK) &&
        p->resume_time < t)
      t = p->resume_time;
  return t;
}

void vlib_process_signal_rings_init(u32 n_threads) {
  if (pm.mt_rings) return;
  pm.mt_rings.reset(new mt_signal_ring_t[n_threads]);
  pm.n_mt_rings = n_threads;
}

u64 vlib_process_signals_dropped(void) {
  u64 n = 0;
  for (u32 t = 1; t < pm.n_mt_rings; t++) n += pm.mt_rings[t].dropped.load(std::memory_order_relaxed);
  return n;
}

bool vlib_process_signals_pending(void) {
  if (mt_signals_pending()) return true;
  for (vlib_process_t *p : processes)
    if (!p->events.empty() &&
        (p->state == PROCESS_WAIT_EVENT || p->state == PROCESS_WAIT_EVENT_OR_CLOCK))
      return true;
  return false;
}

void vlib_process_stop_all(void) {
  for (vlib_process_t *p : processes) {
    if (!p->thread.joinable()) continue;
    {
      std::unique_lock<std::mutex> lk(p->m);
      if (p->state != PROCESS_DONE) {
        p->stop = true;
        p->process_turn = true;
        p->cv.notify_all();
        p->cv.wait(lk, [p] { return !p->process_turn; });
      }
    }
    p->thread.join();
  }
}

const char *vlib_process_state_name(u32 node_index) {
  vlib_process_t *p = process_of_node(node_index);
  if (!p) return "not started";
  switch (p->state) {
    case PROCESS_NOT_STARTED:
      return "not started";
    case PROCESS_RUNNING:
      return "running";
    case PROCESS_WAIT_CLOCK:
      return "time wait";
    case PROCESS_WAIT_EVENT:
      return "event wait";
    case PROCESS_WAIT_EVENT_OR_CLOCK:
      return "any wait";
    default:
      return "done";
  }
}

bool vlib_in_process_context(vlib_main_t *vm) {
  return tl_process != nullptr;
}

f64 vlib_process_wait_for_event_or_clock(vlib_main_t *vm, f64 dt) {
  vlib_process_t *p = current_process(__func__);
  if (!p) return 0;
  if (!p->events.empty()) return dt;
  p->state = PROCESS_WAIT_EVENT_OR_CLOCK;
  p->resume_time = vlib_time_now(vm) + dt;
  process_yield(p);
  f64 left = p->resume_time - vlib_time_now(vm);
  return left > 0 ? left : 0;
}

uword vlib_process_wait_for_event(vlib_main_t *vm) {
  vlib_process_t *p = current_process(__func__);
  if (!p) return ~(uword)0;
  if (p->events.empty()) {
    p->state = PROCESS_WAIT_EVENT;
    process_yield(p);
  }
  return p->events.empty() ? ~(uword)0 : p->events.front().first;
}

void vlib_process_suspend(vlib_main_t *vm, f64 dt) {
  vlib_process_t *p = current_process(__func__);
  if (!p) return;
  p->state = PROCESS_WAIT_CLOCK;
  p->resume_time = vlib_time_now(vm) + dt;
  process_yield(p);
}

uword vlib_process_get_events(vlib_main_t *vm, std::vector<uword> *data_vector) {
  vlib_process_t *p = current_process(__func__);
  if (!p || p->events.empty()) return ~(uword)0;
  // The first event's type, with the data of every pending event of that type.
  uword type = p->events.front().first;
  std::deque<std::pair<uword, uword>> rest;
  for (auto &e : p->events) {
    if (e.first == type) {
      if (data_vector) data_vector->push_back(e.second);
    } else {
      rest.push_back(e);
    }
  }
  p->events.swap(rest);
  return type;
}

void vlib_process_signal_event(vlib_main_t *vm, uword node_index, uword type_opaque, uword data) {
  if (u32 t = vlib_get_thread_index(); t != 0) {
    if (t < pm.n_mt_rings)
      pm.mt_rings[t].push({(u32)node_index, type_opaque, data});
    return;
  }
  vlib_process_t *p = process_of_node((u32)node_index);
  if (!p) {
    fprintf(stderr, "vlib_process_signal_event: node %lu is not a process\n",
            (unsigned long)node_index);
    return;
  }
  p->events.emplace_back(type_opaque, data);
}
