// Template bodies of clib_pool (included by pool.h).
#pragma once

#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>

template <typename T>
void clib_pool<T>::grow_to(u32 cap) {
  if (cap <= cap_) return;
  size_t align = alignof(T) < sizeof(void *) ? sizeof(void *) : alignof(T);
  // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
  // up: three 12-byte records at alignment 8 need 36 bytes and ask for 40.
  size_t bytes = ((size_t)cap * sizeof(T) + align - 1) / align * align;
  T *n = static_cast<T *>(std::aligned_alloc(align, bytes));
  if (!n) throw std::bad_alloc();
  if (elts_) {
    memcpy((void *)n, (const void *)elts_, (size_t)len_ * sizeof(T));
    std::free(elts_);
  }
  elts_ = n;
  cap_ = cap;
  // New bits start at zero, meaning not free; slots from len_ up are reported free by the bound
  // check in is_free_index instead.
  free_bitmap_.resize((cap_ + 63) / 64, 0);
}

template <typename T>
void clib_pool<T>::alloc(u32 n) {
  if ((u64)len_ + n > std::numeric_limits<u32>::max() - 1) throw std::bad_alloc();
  grow_to(len_ + n);
  // The free list holds each index at most once, so with room for cap_ entries put_index does not
  // allocate until the pool grows again.
  free_indices_.reserve(cap_);
}

template <typename T>
T *clib_pool<T>::get(u32 *index) {
  u32 i;
  if (!free_indices_.empty()) {
    i = free_indices_.back();
    free_indices_.pop_back();
    std::atomic_ref<u64>(free_bitmap_[i / 64])
        .fetch_and(~(1ULL << (i % 64)), std::memory_order_relaxed);
  } else {
    if (len_ == cap_) {
      // ~0 stays free as the customary invalid index.
      constexpr u32 max_cap = std::numeric_limits<u32>::max() - 1;
      if (cap_ >= max_cap) throw std::bad_alloc();
      grow_to(cap_ ? (cap_ < max_cap / 2 ? cap_ * 2 : max_cap) : 8);
    }
    i = len_++;
  }
  *index = i;
  return &elts_[i];
}

template <typename T>
void clib_pool<T>::put_index(u32 i) {
  // A second put of the same index would hand it out twice later.
  assert(i < len_ && !is_free_index(i));
  if (i >= len_ || is_free_index(i)) return;
  // Readers on other threads may test the bit meanwhile (see is_free_index).
  std::atomic_ref<u64>(free_bitmap_[i / 64]).fetch_or(1ULL << (i % 64), std::memory_order_release);
  free_indices_.push_back(i);
}

template <typename T>
bool clib_pool<T>::is_free_index(u32 i) const {
  if (i >= len_) return true;
  // An atomic read: a slot freed by the one writer while another thread
  // looks reads as either state, never as a torn word.
  u64 w = std::atomic_ref<u64>(const_cast<u64 &>(free_bitmap_[i / 64])).load(std::memory_order_acquire);
  return (w >> (i % 64)) & 1;
}

template <typename T>
void clib_pool<T>::free_all() {
  std::free(elts_);
  elts_ = nullptr;
  len_ = cap_ = 0;
  free_indices_.clear();
  free_indices_.shrink_to_fit();
  // Stale bits would make is_free_index report reissued indices as free.
  free_bitmap_.clear();
}
