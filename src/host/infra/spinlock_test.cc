#include "host/infra/spinlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(Spinlock, SerialisesThreadsAndIsCacheLineAligned) {
  clib_spinlock_t lock = nullptr;
  clib_spinlock_lock_if_init(&lock);  // uninitialised: a no-op
  clib_spinlock_unlock_if_init(&lock);
  clib_spinlock_init(&lock);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ((uintptr_t)lock % CLIB_CACHE_LINE_BYTES, 0u);

  u64 counter = 0;  // plain on purpose: only the lock orders the increments
  std::vector<std::thread> threads;
  // More threads than a small machine has cores: a waiter that fails to
  // take the lock yields, so that a holder that was preempted gets to run.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        if (i & 1) {
          clib_spinlock_lock(&lock);
        } else {
          while (!clib_spinlock_trylock(&lock)) std::this_thread::yield();
        }
        counter++;
        clib_spinlock_unlock(&lock);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 20000u);
  EXPECT_TRUE(clib_spinlock_trylock(&lock));
  EXPECT_FALSE(clib_spinlock_trylock(&lock));
  clib_spinlock_unlock(&lock);
  clib_spinlock_free(&lock);
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
