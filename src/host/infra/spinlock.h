// Spin locks for short critical sections between threads (never held across a
// dispatch). clib_spinlock_t is a pointer to a cache-line-sized lock object.
#pragma once

#include <atomic>

#include "host/infra/types.h"

// lock is 0 when free, 1 when held.
struct alignas(CLIB_CACHE_LINE_BYTES) clib_spinlock_s {
  std::atomic<u32> lock{0};
};
typedef clib_spinlock_s *clib_spinlock_t;

void clib_spinlock_init(clib_spinlock_t *p);
void clib_spinlock_free(clib_spinlock_t *p);

always_inline void clib_spinlock_lock(clib_spinlock_t *p) {
  u32 expected = 0;
  while (!(*p)->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
    // A failed exchange stores the value it saw in expected; left at 1, the next exchange could
    // succeed on a held lock.
    expected = 0;
    while ((*p)->lock.load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
}

always_inline bool clib_spinlock_trylock(clib_spinlock_t *p) {
  u32 expected = 0;
  // The strong form does not fail spuriously, so false means the lock was held.
  return (*p)->lock.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

always_inline void clib_spinlock_unlock(clib_spinlock_t *p) {
  (*p)->lock.store(0, std::memory_order_release);
}

// Initialise the lock before or after a lock/unlock pair, not inside it, or the unlock releases a
// lock that was not taken.
always_inline void clib_spinlock_lock_if_init(clib_spinlock_t *p) {
  if (*p) clib_spinlock_lock(p);
}
always_inline void clib_spinlock_unlock_if_init(clib_spinlock_t *p) {
  if (*p) clib_spinlock_unlock(p);
}
