// Small helpers over std::vector for the host's C-style call sites.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <vector>

#include "host/infra/types.h"

template <typename T>
inline u32 vec_len(const std::vector<T> &v) {
  return (u32)v.size();
}

// Grows v to cover index i, filling new slots with `fill`.
template <typename T>
inline void vec_validate_init_empty(std::vector<T> &v, size_t i, const T &fill) {
  if (v.size() <= i) v.resize(i + 1, fill);
}

// Removes element i by moving the last element into its slot.
template <typename T>
inline void vec_del1(std::vector<T> &v, size_t i) {
  if (i + 1 != v.size()) v[i] = v.back();
  v.pop_back();
}

template <typename T>
inline ssize_t vec_search(const std::vector<T> &v, const T &x) {
  auto it = std::find(v.begin(), v.end(), x);
  return it == v.end() ? -1 : (ssize_t)(it - v.begin());
}
