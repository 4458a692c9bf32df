// Basic integer types, byte order and compiler helpers shared by the host and plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef uint64_t uword;
typedef int64_t word;
typedef double f64;
typedef float f32;

#define CLIB_CACHE_LINE_BYTES 64
// The zero-length array takes no space itself but moves the following member to a cache-line
// boundary.
#define CLIB_CACHE_LINE_ALIGN_MARK(mark) alignas(CLIB_CACHE_LINE_BYTES) u8 mark[0]
#define CLIB_PACKED(x) x __attribute__((packed))
#define CLIB_UNUSED(x) x __attribute__((unused))
// The !! turns any true value into 1, the value the hint compares with; a bare 4 would count as
// unlikely.
#define PREDICT_TRUE(x) __builtin_expect(!!(x), 1)
#define PREDICT_FALSE(x) __builtin_expect(!!(x), 0)
// x must be a real array: for a pointer the division uses the pointer's own size.
#define ARRAY_LEN(x) (sizeof(x) / sizeof((x)[0]))
#define always_inline static inline __attribute__((always_inline))
// The chosen argument is evaluated twice, so pass nothing with side effects.
#define clib_max(a, b) ((a) > (b) ? (a) : (b))
#define clib_min(a, b) ((a) < (b) ? (a) : (b))
#define clib_error_function __func__

// Prefetch the cache lines covering [addr, addr + size); type is LOAD or STORE.
#define CLIB_PREFETCH(addr, size, type)                                                  \
  do {                                                                                   \
    for (size_t _off = 0; _off < (size_t)(size); _off += CLIB_CACHE_LINE_BYTES)          \
      __builtin_prefetch((const u8 *)(addr) + _off, CLIB_PREFETCH_##type, 3);            \
  } while (0)
// CLIB_PREFETCH pastes its type argument onto this prefix; 0 prefetches for reading, 1 for
// writing.
#define CLIB_PREFETCH_LOAD 0
#define CLIB_PREFETCH_STORE 1

// The swaps are unconditional, which fits a little-endian host: 0x1234 becomes 0x3412.
always_inline u16 clib_host_to_net_u16(u16 x) { return __builtin_bswap16(x); }
always_inline u32 clib_host_to_net_u32(u32 x) { return __builtin_bswap32(x); }
always_inline u64 clib_host_to_net_u64(u64 x) { return __builtin_bswap64(x); }
always_inline u16 clib_net_to_host_u16(u16 x) { return __builtin_bswap16(x); }
always_inline u32 clib_net_to_host_u32(u32 x) { return __builtin_bswap32(x); }
always_inline u64 clib_net_to_host_u64(u64 x) { return __builtin_bswap64(x); }

// Smallest power of two >= x (x > 0), by bit smearing on 64 bits.
always_inline u64 max_pow2(u64 x) {
  // Subtracting first keeps exact powers unchanged: 8 becomes 7 and returns 8, while 9 becomes 8,
  // smears to 15 and returns 16. Above 2^63 the result wraps to 0.
  x--;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

#define clib_memcpy_fast(d, s, n) memcpy((d), (s), (n))
#define clib_memset(d, c, n) memset((d), (c), (n))
#define clib_memcmp(a, b, n) memcmp((a), (b), (n))
