// Pools: arrays of fixed-size records with stable indices and a free list.
//
// A pool hands out records by index; a freed index is reused (last freed,
// first reused) before the pool grows. pool_alloc() reserves capacity once so
// that records never move afterwards; growth beyond the reservation
// reallocates (and moves) the records, as with any vector. Records are raw
// storage of trivially copyable types: pool_get does not clear them,
// pool_get_zero does.
#pragma once

#include <cassert>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "host/infra/types.h"

template <typename T>
class clib_pool {
  static_assert(std::is_trivially_copyable_v<T>, "pool records are raw storage");

 public:
  clib_pool() = default;
  clib_pool(const clib_pool &) = delete;
  clib_pool &operator=(const clib_pool &) = delete;
  ~clib_pool() { free_all(); }

  // Reserves room for n more records than are in the pool now.
  void alloc(u32 n);
  // Returns a record (not cleared) and sets *index.
  T *get(u32 *index);
  void put_index(u32 index);
  void put(T *e) { put_index(index_of(e)); }
  bool is_free_index(u32 index) const;
  bool is_free(const T *e) const { return is_free_index(index_of(e)); }
  T *elt_at_index(u32 index) {
    assert(index < len_);
    return &elts_[index];
  }
  const T *elt_at_index(u32 index) const {
    assert(index < len_);
    return &elts_[index];
  }
  u32 index_of(const T *e) const { return (u32)(e - elts_); }
  // The record array (null before the first alloc); moves when the pool grows.
  T *records() const { return elts_; }
  // Slots, live and free: the bound of every index handed out so far.
  u32 len() const { return len_; }
  // Live records.
  u32 elts() const { return len_ - (u32)free_indices_.size(); }
  u32 capacity() const { return cap_; }
  bool empty() const { return elts() == 0; }
  void free_all();

  // Visits live records in ascending index order: f(T *).
  template <typename F>
  void foreach (F &&f) {
    for (u32 i = 0; i < len_; i++)
      if (!is_free_index(i)) f(&elts_[i]);
  }
  // Visits live indices in ascending order: f(u32).
  template <typename F>
  void foreach_index(F &&f) const {
    for (u32 i = 0; i < len_; i++)
      if (!is_free_index(i)) f(i);
  }

 private:
  void grow_to(u32 cap);
  T *elts_ = nullptr;
  u32 len_ = 0;
  u32 cap_ = 0;
  std::vector<u32> free_indices_;
  std::vector<u64> free_bitmap_;
};

// VPP-style spellings.
#define pool_alloc(P, N) (P).alloc(N)
#define pool_get(P, E)               \
  do {                               \
    u32 _pool_index;                 \
    (E) = (P).get(&_pool_index);     \
  } while (0)
#define pool_get_zero(P, E)          \
  do {                               \
    pool_get(P, E);                  \
    memset((void *)(E), 0, sizeof(*(E))); \
  } while (0)
#define pool_put(P, E) (P).put(E)
#define pool_put_index(P, I) (P).put_index(I)
#define pool_is_free_index(P, I) (P).is_free_index(I)
#define pool_is_free(P, E) (P).is_free(E)
#define pool_elt_at_index(P, I) (P).elt_at_index(I)
#define pool_elts(P) (P).elts()
#define pool_len(P) (P).len()
#define pool_free(P) (P).free_all()
#define pool_foreach(VAR, P) for (auto *VAR : pool_live_view(P))

// Iteration helper behind pool_foreach: live records in index order.
template <typename T>
struct pool_live_view {
  clib_pool<T> &p;
  explicit pool_live_view(clib_pool<T> &pool) : p(pool) {}
  struct iterator {
    clib_pool<T> *p;
    u32 i;
    void skip() {
      while (i < p->len() && p->is_free_index(i)) i++;
    }
    T *operator*() const { return p->elt_at_index(i); }
    iterator &operator++() {
      i++;
      skip();
      return *this;
    }
    bool operator!=(const iterator &o) const { return i != o.i; }
  };
  iterator begin() {
    iterator it{&p, 0};
    it.skip();
    return it;
  }
  iterator end() { return iterator{&p, p.len()}; }
};

#include "host/infra/pool_impl.h"
