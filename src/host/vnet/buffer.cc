// Text of the vnet buffer metadata, for traces and debugging.
#include "host/vnet/buffer.h"

#include "host/vnet/interface/interface.h"

// Appends buffer metadata to a string as readable text. format_vnet_buffer prints interfaces and
// header offsets, then passes the remaining flag bits to format_vnet_buffer_flags, which expands
// the flag list into one test per bit.
std::string format_vnet_buffer_flags(std::string s, va_list *args) {
  u32 flags = va_arg(*args, u32);
  bool first = true;
#define _(bit, name, str)             \
  if (flags & VNET_BUFFER_F_##name) { \
    s += first ? str : " " str;       \
    first = false;                    \
  }
  foreach_vnet_buffer_flag
#undef _
      return s;
}

std::string format_vnet_buffer(std::string s, va_list *args) {
  vlib_buffer_t *b = va_arg(*args, vlib_buffer_t *);
  vnet_buffer_opaque_t *o = vnet_buffer(b);
  vnet_main_t *vnm = vnet_get_main();
  s = format(std::move(s), "rx %U tx ", format_vnet_sw_if_index_name, vnm, o->sw_if_index[VLIB_RX]);
  // ~0 means no output interface is set.
  if (o->sw_if_index[VLIB_TX] == ~0u)
    s += "none";
  else
    s = format(std::move(s), "%u", o->sw_if_index[VLIB_TX]);
  s = format(std::move(s), " l2 %d l3 %d l4 %d", o->l2_hdr_offset, o->l3_hdr_offset,
             o->l4_hdr_offset);
  if (b->flags & VNET_BUFFER_F_OFFLOAD) s = format(std::move(s), " oflags 0x%x", o->oflags);
  // Masks out vlib's own bits, so a buffer carrying only those prints no flags part.
  u32 vnet_flags = b->flags & ~(u32)VLIB_BUFFER_FLAGS_ALL;
  if (vnet_flags) s = format(std::move(s), " flags %U", format_vnet_buffer_flags, vnet_flags);
  return s;
}
