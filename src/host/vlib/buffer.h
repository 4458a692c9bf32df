// Packet buffers: a fixed pool allocated by index, with per-thread caches.
//
// Ownership rule: every buffer index a node receives is enqueued to exactly
// one next node or freed exactly once.
#pragma once

#include "host/infra/format.h"
#include "host/infra/types.h"
#include "host/vlib/main.h"

#define VLIB_BUFFER_PRE_DATA_SIZE 128
#define VLIB_BUFFER_DEFAULT_DATA_SIZE 2048
#define VLIB_BUFFER_INVALID_INDEX 0xffffffff

// Buffer flags of vlib; bits from 4 up belong to vnet (VNET_BUFFER_F_*).
#define VLIB_BUFFER_IS_TRACED (1 << 0)
#define VLIB_BUFFER_NEXT_PRESENT (1 << 1)
#define VLIB_BUFFER_TOTAL_LENGTH_VALID (1 << 2)
#define VLIB_BUFFER_EXT_HDR_VALID (1 << 3)
#define VLIB_BUFFER_FLAGS_ALL 0x0f
// Flags a clone head inherits from its source.
#define VLIB_BUFFER_COPY_CLONE_FLAGS_MASK \
  (~(u32)(VLIB_BUFFER_NEXT_PRESENT | VLIB_BUFFER_EXT_HDR_VALID))

typedef u16 vlib_error_t;

struct vlib_buffer_t {
  CLIB_CACHE_LINE_ALIGN_MARK(cacheline0);
  i16 current_data;  // offset of the current byte in data[]; may be negative (pre_data)
  u16 current_length;
  u32 flags;
  u32 flow_id;
  u8 ref_count;  // number of chains sharing this buffer (clones)
  u8 buffer_pool_index;
  vlib_error_t error;
  u32 next_buffer;  // valid with VLIB_BUFFER_NEXT_PRESENT
  u32 punt_reason;
  u32 opaque[10];  // vnet_buffer (b) metadata
  CLIB_CACHE_LINE_ALIGN_MARK(cacheline1);
  u32 trace_handle;
  u32 total_length_not_including_first_buffer;  // valid with TOTAL_LENGTH_VALID
  u32 opaque2[14];
  CLIB_CACHE_LINE_ALIGN_MARK(cacheline2);
  u8 pre_data[VLIB_BUFFER_PRE_DATA_SIZE];
  u8 data[0];
};
static_assert(sizeof(vlib_buffer_t) == 256, "buffer header is four cache lines");

always_inline vlib_buffer_t *vlib_get_buffer(vlib_main_t *vm, u32 buffer_index) {
  return (vlib_buffer_t *)(vm->buffer_mem_start + (uword)buffer_index * vm->buffer_stride);
}
always_inline u32 vlib_get_buffer_index(vlib_main_t *vm, void *p) {
  return (u32)(((u8 *)p - vm->buffer_mem_start) / vm->buffer_stride);
}
always_inline void vlib_get_buffers(vlib_main_t *vm, const u32 *bi, vlib_buffer_t **b, u32 count) {
  for (u32 i = 0; i < count; i++) b[i] = vlib_get_buffer(vm, bi[i]);
}
always_inline void *vlib_buffer_get_current(vlib_buffer_t *b) {
  return b->data + b->current_data;
}
always_inline void vlib_buffer_advance(vlib_buffer_t *b, word l) {
  b->current_data += l;
  b->current_length -= l;
}
// Prefetches a buffer's first header line and the line at its current data,
// a few packets ahead of the one being processed.
#define vlib_prefetch_buffer_header_and_data(b, data_type)                       \
  do {                                                                           \
    CLIB_PREFETCH((b), CLIB_CACHE_LINE_BYTES, LOAD);                             \
    CLIB_PREFETCH(vlib_buffer_get_current(b), CLIB_CACHE_LINE_BYTES, data_type); \
  } while (0)

// Makes room for size bytes in front of the current data.
always_inline void *vlib_buffer_push_uninit(vlib_buffer_t *b, u8 size) {
  b->current_data -= size;
  b->current_length += size;
  return vlib_buffer_get_current(b);
}
// Appends size bytes at the end of the first segment.
always_inline void *vlib_buffer_put_uninit(vlib_buffer_t *b, u16 size) {
  void *p = (u8 *)vlib_buffer_get_current(b) + b->current_length;
  b->current_length += size;
  return p;
}
uword vlib_buffer_length_in_chain_slow_path(vlib_main_t *vm, vlib_buffer_t *b_first);
always_inline uword vlib_buffer_length_in_chain(vlib_main_t *vm, vlib_buffer_t *b) {
  uword len = b->current_length;
  if (PREDICT_TRUE((b->flags & VLIB_BUFFER_NEXT_PRESENT) == 0)) return len;
  if (PREDICT_TRUE(b->flags & VLIB_BUFFER_TOTAL_LENGTH_VALID))
    return len + b->total_length_not_including_first_buffer;
  return vlib_buffer_length_in_chain_slow_path(vm, b);
}

u32 vlib_buffer_get_default_data_size(vlib_main_t *vm);

// Allocates up to n buffers, returns how many were allocated. Buffers come
// back reset: current_data 0, length 0, flags 0, ref_count 1, metadata zero.
u32 vlib_buffer_alloc(vlib_main_t *vm, u32 *buffers, u32 n_buffers);
// Frees chains (following next_buffer); a buffer shared by clones returns to
// the pool when its last reference goes.
void vlib_buffer_free(vlib_main_t *vm, u32 *buffers, u32 n_buffers);
void vlib_buffer_free_one(vlib_main_t *vm, u32 buffer_index);
// Frees only the given buffers, not what they chain to.
void vlib_buffer_free_no_next(vlib_main_t *vm, u32 *buffers, u32 n_buffers);

// A new, unshared copy of a whole chain (metadata included); null when the
// pool runs out.
vlib_buffer_t *vlib_buffer_copy(vlib_main_t *vm, vlib_buffer_t *b);

// Makes n_buffers copies of src_buffer into buffers[] and returns how many
// were made. When the first segment holds at most head_end_offset +
// VLIB_BUFFER_CLONE_COPY_SLACK bytes (two 128-byte lines: 512 for a 256-byte
// head end), copies are whole (buffers[0] is the source itself) and stop at
// the first one that cannot be made. Otherwise each copy is a new head
// holding a private copy of the first head_end_offset bytes, chained to the
// source, which is advanced past them and shared by reference count (more
// than 255 heads are spread over private copies of the source); a request
// for one copy returns the source. A return of 0 leaves the source untouched
// and still the caller's; otherwise the source belongs to the copies.
#define VLIB_BUFFER_CLONE_COPY_SLACK 256
u16 vlib_buffer_clone(vlib_main_t *vm, u32 src_buffer, u32 *buffers, u16 n_buffers,
                      u16 head_end_offset);

// Appends data at the end of a chain, allocating segments as needed; returns
// the number of bytes copied (less than n_data_bytes when the pool runs out).
u32 vlib_buffer_chain_append_data_with_alloc(vlib_main_t *vm, vlib_buffer_t *first,
                                             vlib_buffer_t **last, void *data, u32 n_data_bytes);

// The memory every buffer lives in: buffer i starts at block + header_bytes
// + i * stride, with header_bytes of driver header in front of it.
struct vlib_buffer_memory_t {
  u8 *block;
  uword block_bytes;
  u32 header_bytes;
  u32 stride;
  u32 n_buffers;
};
vlib_buffer_memory_t vlib_buffer_memory(void);

// Accounting, for `show buffers` and leak checks in tests.
u32 vlib_buffer_n_total(void);
u32 vlib_buffer_n_free(void);  // in the pool and in every thread's cache

// (vlib_buffer_t *b): flags, lengths, reference count.
format_function_t format_vlib_buffer;
// (vlib_main_t *vm, vlib_buffer_t *b): the chain's bytes in hex.
format_function_t format_vlib_buffer_contents;
