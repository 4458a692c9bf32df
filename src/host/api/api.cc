// The message table, client registrations, message buffers and the
// dispatcher that runs a client's frames through their handlers.
#include "host/api/api.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

#include "host/api/api_priv.h"
#include "host/infra/error.h"
#include "host/vlib/main.h"
#include "host/vlib/threads.h"

namespace {

// Turns a client's byte stream into handler calls, and the handlers' messages into queued output.
// Message tables first reserve id ranges, then attach names and functions to those ids.
// vl_api_process_frames cuts the received bytes into frames, and dispatch() checks a frame against
// its table entry and runs the handler on a private copy. A refused frame closes the registration,
// which only marks it; vl_api_registration_free later releases it and recycles the slot. Tables,
// slots and counters sit in one process-wide state without a lock, so they belong to the main
// thread.
constexpr u32 MSG_MAGIC = 0x6d736721;
// Incoming messages are copied into buffers at least this large, zero-filled
// past the message, so a handler of a short message reads zeros, not the heap.
constexpr u32 MIN_DISPATCH_BUFFER = 512;
// Slot indexes must fit the low 16 bits of a client handle; with this limit the highest index is
// 0xfffd.
constexpr u32 MAX_REGISTRATIONS = 0xfffe;
constexpr int MAX_ALLOC_BYTES = 256 << 20;

// Sits directly in front of the message that callers see; header_of steps back over it. magic
// tells a live buffer from a foreign pointer, and len is the length that gets sent.
struct msg_hdr_t {
  u32 magic;
  u32 len;
  u32 cap;
  u32 pad;
};
static_assert(sizeof(msg_hdr_t) == 16);

// The slot outlives its clients: rp and t are replaced for a new one while epoch carries on, which
// is what makes old handles fail. Both are held by pointer, so their addresses stay good when the
// slot vector grows.
struct reg_slot_t {
  std::unique_ptr<vl_api_registration_t> rp;
  std::unique_ptr<vl_api_transport_t> t;
  u16 epoch = 0;
  bool in_use = false;
};

struct api_state_t {
  api_main_t am;
  std::vector<vl_api_msg_data_t> msgs;  // by id; [0] is never used
  // Grows together with msgs, index for index; entry 0 stays false, so id 0 fails the lookup.
  std::vector<bool> reserved;
  std::unordered_map<std::string, u16> by_name_crc, by_name;
  std::vector<vl_api_msg_range_t> ranges;
  u32 next_id = 1;
  bool core_done = false;
  vl_api_counters_t counters{};
  std::vector<reg_slot_t> slots;
  std::vector<u32> free_slots;
  vl_api_registration_t *current = nullptr;
};

api_state_t &S() {
  // Allocated once and not deleted, so code that runs during process exit can still use it.
  static api_state_t *s = new api_state_t;
  return *s;
}

// The core table takes the first ids whoever asks first.
api_state_t &ensure_core() {
  api_state_t &s = S();
  if (!s.core_done) {
    // Set before the call, because table functions used by the core registration come back through
    // ensure_core and would otherwise recurse without end.
    s.core_done = true;
    vl_api_memclnt_register();
  }
  return s;
}

msg_hdr_t *header_of(const void *msg) {
  return (msg_hdr_t *)((u8 *)const_cast<void *>(msg) - sizeof(msg_hdr_t));
}

u32 load_be32(const u8 *p) {
  u32 v;
  // Copied with memcpy because the length field may lie at any alignment in the stream.
  memcpy(&v, p, 4);
  return clib_net_to_host_u32(v);
}

bool looks_like_crc(const std::string &s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!isxdigit((unsigned char)c)) return false;
  return true;
}

// The pointer refers into s.msgs, and reserving more ids may move that vector, so do not store it
// across a call to vl_msg_api_get_msg_ids.
vl_api_msg_data_t *msg_entry(u32 id) {
  api_state_t &s = ensure_core();
  if (id == 0 || id >= s.msgs.size() || !s.reserved[id]) return nullptr;
  return &s.msgs[id];
}

bool on_main_thread() {
  return vlib_get_thread_index() == 0;
}

// Returns false when the frame is refused before its handler runs; a handler that throws still
// counts as handled and gives true. The checks go from cheap to costly, and the first one that
// fails picks the counter.
bool dispatch(vl_api_registration_t *rp, const u8 *data, u32 len) {
  api_state_t &s = ensure_core();
  vl_api_counters_t &c = s.counters;
  c.rx_frames++;
  c.rx_bytes += len;
  rp->rx_msgs++;
  rp->rx_bytes += len;
  if (len < 2) {
    c.refused_short++;
    return false;
  }
  // The id is big-endian on the wire: bytes 0x01 0x2c give 300.
  u16 id = (u16)(data[0] << 8 | data[1]);
  vl_api_msg_data_t *e = msg_entry(id);
  // A reserved id with neither a name nor a configuration counts as unknown. One that has just a
  // name passes here and is refused below for lack of a handler.
  if (!e || (!e->configured && e->name_and_crc.empty())) {
    c.refused_unknown_id++;
    return false;
  }
  if (!e->handler) {
    c.refused_no_handler++;
    return false;
  }
  if (e->size && len < e->size) {
    c.refused_short++;
    return false;
  }
  // A 20-byte message with an 18-byte fixed part gets 512 bytes, of which 20 to 511 stay zero; a
  // 700-byte one gets 700.
  u32 cap = clib_max(len, clib_max(e->size, MIN_DISPATCH_BUFFER));
  u8 *m = (u8 *)vl_msg_api_alloc((int)cap);
  if (!m) {
    // Refused like a malformed frame: the client learns at once, nothing is copied.
    c.refused_no_memory++;
    clib_warning("no memory for a message of %u bytes", cap);
    return false;
  }
  memcpy(m, data, len);
  // The allocation recorded cap as the length; this puts back the received length, so
  // vl_msg_api_msg_len does not report the zero padding.
  header_of(m)->len = len;
  // Compares the size the message claims, with its variable arrays, to what arrived, so a handler
  // does not take padding for array elements.
  if (e->calc_size && e->calc_size(m) > len) {
    c.refused_truncated++;
    vl_msg_api_free(m);
    return false;
  }
  // The sender is the transport's to say: a client cannot act as another.
  if (!e->no_client_index && len >= 6) memcpy(m + 2, &rp->client_index, sizeof(u32));
  // Must come after calc_size, which reads network order. Swapping leaves client_index alone, so
  // the handle written just before survives.
  if (e->is_autoendian && e->endian) e->endian(m, false);

  // The previous value is put back afterwards, so a dispatch made from inside a handler does not
  // lose the outer client.
  vl_api_registration_t *prev = s.current;
  s.current = rp;
  try {
    // Handlers not marked safe for running beside the workers run under the
    // barrier.
    vlib_worker_barrier_guard_t barrier(e->is_mp_safe ? nullptr : vlib_get_main());
    // The barrier guard lives inside the try block, so it is released before a catch block logs
    // anything.
    e->handler(m);
  } catch (const std::exception &ex) {
    clib_warning("handler of %s threw: %s", e->name.c_str(), ex.what());
  } catch (...) {
    clib_warning("handler of %s threw", e->name.c_str());
  }
  s.current = prev;
  e->n_handled++;
  // With message_bounce set the handler has taken over the buffer, and freeing it here would be a
  // second free.
  if (!e->message_bounce) vl_msg_api_free(m);
  return true;
}

}  // namespace

vl_api_counters_t &vl_api_counters_mut(void) {
  return S().counters;
}
const vl_api_counters_t &vl_api_get_counters(void) {
  return S().counters;
}

api_main_t *vlibapi_get_main(void) {
  return &ensure_core().am;
}

// ---------------------------------------------------------------------------
// Message table

u16 vl_msg_api_get_msg_ids(const char *name, int n) {
  api_state_t &s = ensure_core();
  if (!name || !*name) {
    clib_warning("message table without a name");
    return 0xffff;
  }
  // A known name gets its old first id back. The range does not grow when more ids are asked for
  // now; that only logs a warning.
  for (const vl_api_msg_range_t &r : s.ranges)
    if (r.name == name) {
      if (n > r.n_msgs)
        clib_warning("table %s: %d ids asked, %u reserved before", name, n, r.n_msgs);
      return r.first_msg_id;
    }
  // The last id handed out is at most 0xfffe, which keeps 0xffff free as the failure value. From
  // next_id 1, n = 65534 still fits and n = 65535 is refused.
  if (n <= 0 || s.next_id + (u32)n > 0xffff) {
    clib_warning("table %s: cannot reserve %d message ids", name, n);
    return 0xffff;
  }
  u16 first = (u16)s.next_id;
  s.next_id += (u32)n;
  s.msgs.resize(s.next_id);
  s.reserved.resize(s.next_id, false);
  for (u32 i = first; i < s.next_id; i++) {
    s.msgs[i] = vl_api_msg_data_t{};
    s.msgs[i].id = (u16)i;
    s.reserved[i] = true;
  }
  s.ranges.push_back({name, first, (u16)n});
  return first;
}

u16 vl_msg_api_get_first_msg_id(const char *name) {
  api_state_t &s = ensure_core();
  for (const vl_api_msg_range_t &r : s.ranges)
    if (name && r.name == name) return r.first_msg_id;
  return 0xffff;
}

void vl_msg_api_add_msg_name_crc(api_main_t *am, const char *name_and_crc, u32 id) {
  api_state_t &s = ensure_core();
  if (!name_and_crc || !*name_and_crc) return;
  vl_api_msg_data_t *e = msg_entry(id);
  if (!e) {
    clib_warning("%s: message id %u was not reserved", name_and_crc, id);
    return;
  }
  if (s.by_name_crc.count(name_and_crc)) {
    clib_warning("attempt to redefine '%s' ignored", name_and_crc);
    return;
  }
  // An id answers to one name_and_crc; dropping the old key keeps lookups from finding a name the
  // entry no longer has.
  if (!e->name_and_crc.empty()) s.by_name_crc.erase(e->name_and_crc);
  e->name_and_crc = name_and_crc;
  s.by_name_crc[name_and_crc] = (u16)id;
  if (e->name.empty()) {
    std::string n = name_and_crc;
    size_t us = n.rfind('_');
    // "v2uzur_tunnel_dump_f9e6675e" splits at the last underscore into the name
    // "v2uzur_tunnel_dump" and eight hex digits. A name already set by vl_msg_api_config is kept.
    if (us != std::string::npos && looks_like_crc(n.substr(us + 1))) {
      e->name = n.substr(0, us);
      s.by_name[e->name] = (u16)id;
    }
  }
}

void vl_msg_api_config(vl_msg_api_msg_config_t *c) {
  api_state_t &s = ensure_core();
  vl_api_msg_data_t *e = c && c->id >= 0 ? msg_entry((u32)c->id) : nullptr;
  if (!e) {
    clib_warning("message %s: id %d was not reserved", c && c->name ? c->name : "?",
                 c ? c->id : -1);
    return;
  }
  if (c->name && *c->name) {
    if (!e->name.empty() && e->name != c->name) s.by_name.erase(e->name);
    e->name = c->name;
    s.by_name[e->name] = e->id;
  }
  // Functions and flags are replaced as a whole, so a second call must supply them again.
  // no_client_index and n_handled are left alone, so vl_api_set_no_client_index may be called
  // before or after this.
  e->handler = c->handler;
  e->endian = c->endian;
  e->format_fn = c->format_fn;
  e->tojson = c->tojson;
  e->fromjson = c->fromjson;
  e->calc_size = c->calc_size;
  e->size = c->size > 0 ? (u32)c->size : 0;
  e->traced = c->traced;
  e->replay = c->replay;
  e->message_bounce = c->message_bounce;
  e->is_mp_safe = c->is_mp_safe;
  e->is_autoendian = c->is_autoendian;
  e->configured = true;
}

void vl_api_set_no_client_index(u16 id) {
  if (vl_api_msg_data_t *e = msg_entry(id)) e->no_client_index = true;
}

u32 vl_msg_api_get_msg_index(const char *name_and_crc) {
  api_state_t &s = ensure_core();
  auto it = name_and_crc ? s.by_name_crc.find(name_and_crc) : s.by_name_crc.end();
  return it == s.by_name_crc.end() ? ~0u : it->second;
}

u32 vl_msg_api_get_msg_index_by_name(const char *name) {
  api_state_t &s = ensure_core();
  auto it = name ? s.by_name.find(name) : s.by_name.end();
  return it == s.by_name.end() ? ~0u : it->second;
}

const vl_api_msg_data_t *vl_api_get_msg_data(u32 id) {
  return msg_entry(id);
}

std::vector<std::pair<std::string, u16>> vl_msg_api_message_table(void) {
  api_state_t &s = ensure_core();
  std::vector<std::pair<std::string, u16>> t;
  for (u32 i = 1; i < s.msgs.size(); i++)
    if (s.reserved[i] && !s.msgs[i].name_and_crc.empty())
      t.emplace_back(s.msgs[i].name_and_crc, (u16)i);
  return t;
}

std::vector<vl_api_msg_range_t> vl_msg_api_msg_ranges(void) {
  return ensure_core().ranges;
}

// ---------------------------------------------------------------------------
// Message buffers

void *vl_msg_api_alloc(int nbytes) {
  if (nbytes < 0 || nbytes > MAX_ALLOC_BYTES) {
    clib_warning("message size %d refused", nbytes);
    return nullptr;
  }
  // calloc provides the zero fill that dispatch relies on, and makes vl_msg_api_alloc_zero the
  // same function.
  msg_hdr_t *h = (msg_hdr_t *)calloc(1, sizeof(msg_hdr_t) + (size_t)nbytes);
  if (!h) return nullptr;
  h->magic = MSG_MAGIC;
  h->len = (u32)nbytes;
  h->cap = (u32)nbytes;
  return h + 1;
}

void *vl_msg_api_alloc_zero(int nbytes) {
  return vl_msg_api_alloc(nbytes);
}

// Null is ignored. For other pointers the 16 bytes in front are read to find the magic, so they
// must be readable; without the magic nothing is freed.
void vl_msg_api_free(void *msg) {
  if (!msg) return;
  msg_hdr_t *h = header_of(msg);
  if (h->magic != MSG_MAGIC) {
    clib_warning("%p is not a message buffer", msg);
    return;
  }
  h->magic = 0;
  free(h);
}

u32 vl_msg_api_msg_len(const void *msg) {
  if (!msg) return 0;
  msg_hdr_t *h = header_of(msg);
  return h->magic == MSG_MAGIC ? h->len : 0;
}

// ---------------------------------------------------------------------------
// Registrations

vl_api_registration_t *vl_api_registration_alloc(vl_registration_type_t type, const char *name) {
  api_state_t &s = ensure_core();
  u32 idx;
  if (!s.free_slots.empty()) {
    idx = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    if (s.slots.size() >= MAX_REGISTRATIONS) return nullptr;
    idx = (u32)s.slots.size();
    s.slots.emplace_back();
  }
  reg_slot_t &slot = s.slots[idx];
  // Epochs run 1..0xffff so a handle never repeats soon and is never 0.
  slot.epoch = (u16)(slot.epoch == 0xffff ? 1 : slot.epoch + 1);
  slot.in_use = true;
  slot.t = std::make_unique<vl_api_transport_t>();
  slot.rp = std::make_unique<vl_api_registration_t>();
  vl_api_registration_t *rp = slot.rp.get();
  rp->registration_type = type;
  rp->vl_api_registration_pool_index = idx;
  // Epoch 2 in slot 3 gives 0x00020003. The epoch rises on each reuse of a slot, so the handle of
  // its previous client no longer matches.
  rp->client_index = (u32)slot.epoch << 16 | idx;
  rp->name = name ? name : "";
  rp->transport = slot.t.get();
  s.counters.clients_opened++;
  return rp;
}

void vl_api_registration_free(vl_api_registration_t *rp) {
  if (!rp) return;
  api_state_t &s = S();
  u32 idx = rp->vl_api_registration_pool_index;
  if (idx >= s.slots.size() || s.slots[idx].rp.get() != rp) return;
  reg_slot_t &slot = s.slots[idx];
  // Leftover bytes after a refusal are expected, so only streams that were not refused count as
  // cut off in the middle of a frame.
  if (slot.t->rx_pending() && !slot.t->refused) s.counters.partial_at_close++;
  s.counters.clients_closed++;
  if (s.current == rp) s.current = nullptr;
  slot.rp.reset();
  slot.t.reset();
  slot.in_use = false;
  s.free_slots.push_back(idx);
}

// Only marks the transport; the registration stays allocated until vl_api_registration_free, so
// code further up the call stack can still use rp. Repeated calls keep the first closing time, and
// refused, once set, stays set.
void vl_api_registration_close(vl_api_registration_t *rp, bool refused) {
  vl_api_transport_t *t = rp->transport;
  if (!t->closing) {
    t->closing = true;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->closing_since = (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
  }
  t->refused |= refused;
}

vl_api_registration_t *vl_api_client_index_to_registration(u32 index) {
  api_state_t &s = S();
  u32 idx = index & 0xffff;
  u16 epoch = (u16)(index >> 16);
  if (idx >= s.slots.size()) return nullptr;
  reg_slot_t &slot = s.slots[idx];
  // in_use is tested first because a freed slot has no transport. A closing client already counts
  // as gone.
  if (!slot.in_use || slot.epoch != epoch || slot.t->closing) return nullptr;
  return slot.rp.get();
}

vl_api_registration_t *vl_api_current_registration(void) {
  return S().current;
}

// Closing registrations are included as long as they have not been freed.
std::vector<vl_api_registration_t *> vl_api_registrations(void) {
  std::vector<vl_api_registration_t *> v;
  for (reg_slot_t &slot : S().slots)
    if (slot.in_use) v.push_back(slot.rp.get());
  return v;
}

// Consumes msg on the paths where it is a real buffer, including those that drop it, so the caller
// must not touch it afterwards.
void vl_api_send_msg(vl_api_registration_t *rp, u8 *msg) {
  if (!msg) return;
  msg_hdr_t *h = header_of(msg);
  if (h->magic != MSG_MAGIC) {
    clib_warning("%p is not a message buffer; not sent", (void *)msg);
    return;
  }
  // Registrations belong to the main thread; look at rp only there.
  if (!on_main_thread()) {
    clib_warning("messages are sent from the main thread only; dropped");
    vl_msg_api_free(msg);
    return;
  }
  if (!rp || !rp->transport || rp->transport->closing) {
    vl_msg_api_free(msg);
    return;
  }
  vl_api_counters_t &c = S().counters;
  u32 len = h->len;
  rp->tx_msgs++;
  rp->tx_bytes += len;
  c.tx_msgs++;
  c.tx_bytes += len;
  vl_api_transport_t *t = rp->transport;
  if (rp->registration_type == REGISTRATION_TYPE_MEMORY) {
    t->out.emplace_back((const char *)msg, len);
    t->tx_off += len;  // bytes kept and not yet taken, for the same limit as a socket
    // The message that crosses the limit is still kept and counted. The client is then closed as
    // overflowed, not as refused.
    if (t->tx_off > VL_API_MAX_PENDING_TX_BYTES) {
      c.clients_overflowed++;
      vl_api_registration_close(rp, false);
    }
  } else if (rp->registration_type == REGISTRATION_TYPE_SOCKET_SERVER) {
    vl_api_socket_queue(rp, msg, len);
  }
  vl_msg_api_free(msg);
}

void vl_socket_api_send(vl_api_registration_t *rp, u8 *msg) {
  vl_api_send_msg(rp, msg);
}

int vl_api_can_send_msg(vl_api_registration_t *rp) {
  if (!rp || !rp->transport || rp->transport->closing) return 0;
  size_t pending = rp->registration_type == REGISTRATION_TYPE_MEMORY ? rp->transport->tx_off
                                                                     : vl_api_socket_backlog(rp);
  // Turns false at half the limit, so a sender that checks before a message has the other half as
  // room before a memory client would be closed.
  return pending < VL_API_MAX_PENDING_TX_BYTES / 2;
}

// ---------------------------------------------------------------------------
// Frames

bool vl_api_process_frames(vl_api_registration_t *rp, u32 max_msgs) {
  vl_api_transport_t *t = rp->transport;
  vl_api_counters_t &c = S().counters;
  u32 n = 0;
  while (n < max_msgs && !t->closing) {
    size_t avail = t->rx_pending();
    if (avail < VL_API_FRAME_HEADER_BYTES) break;
    const u8 *h = (const u8 *)t->rx.data() + t->rx_off;
    u32 len = load_be32(h + 8);
    // Checked before waiting for the body, so a huge announced length is refused without buffering
    // that much.
    if (len > VL_API_MAX_MSG_BYTES) {
      c.refused_oversized++;
      vl_api_registration_close(rp, true);
      break;
    }
    // A length of 10 needs 16 + 10 = 26 bytes; with fewer the loop stops and the frame waits for
    // more input.
    if (avail < VL_API_FRAME_HEADER_BYTES + (size_t)len) break;
    bool ok = dispatch(rp, h + VL_API_FRAME_HEADER_BYTES, len);
    // Advanced after the dispatch, and by the whole frame even if it was refused.
    t->rx_off += VL_API_FRAME_HEADER_BYTES + len;
    if (!ok) vl_api_registration_close(rp, true);
    n++;
  }
  if (t->rx_off == t->rx.size()) {
    t->rx.clear();
    // Erasing moves the remaining bytes to the front, so it waits until more than 64 KiB have been
    // consumed instead of running after each small frame.
    t->rx_off = 0;
  } else if (t->rx_off > (64u << 10)) {
    t->rx.erase(0, t->rx_off);
    t->rx_off = 0;
  }
  return !t->refused;
}

// Takes a bare message without the frame header. Unlike vl_api_process_frames it does not close
// the registration on refusal; that is left to the caller.
bool vl_api_dispatch_frame(vl_api_registration_t *rp, const u8 *msg, u32 len) {
  return dispatch(rp, msg, len);
}

// Reads the id the same way as dispatch. Frames too short for an id, unknown ids and ids without a
// handler give false, since no handler would run for them.
bool vl_api_frame_needs_barrier(const u8 *msg, size_t len) {
  if (len < 2) return false;
  const vl_api_msg_data_t *e = msg_entry((u16)(msg[0] << 8 | msg[1]));
  return e && e->handler && !e->is_mp_safe;
}

std::string vl_api_frame(const void *msg, u32 len) {
  std::string f(VL_API_FRAME_HEADER_BYTES, '\0');
  u32 be = clib_host_to_net_u32(len);
  // Only bytes 8 to 11 of the header are filled in; the others stay zero. A length of 300 is
  // stored as 00 00 01 2c, and the frame is 316 bytes long.
  memcpy(&f[8], &be, 4);
  f.append((const char *)msg, len);
  return f;
}

// ---------------------------------------------------------------------------
// In-process clients

vl_api_registration_t *vl_api_memory_client_create(const char *name) {
  return vl_api_registration_alloc(REGISTRATION_TYPE_MEMORY, name);
}

void vl_api_memory_client_delete(vl_api_registration_t *rp) {
  vl_api_registration_free(rp);
}

// Also works on a closed client, so replies queued before an overflow can still be read. Resetting
// tx_off restarts the count towards the output limit.
std::vector<std::string> vl_api_memory_client_take_messages(vl_api_registration_t *rp) {
  std::vector<std::string> v;
  if (!rp || !rp->transport) return v;
  v.swap(rp->transport->out);
  rp->transport->tx_off = 0;
  return v;
}

// Input may be split anywhere: an incomplete frame stays in rx until a later call completes it. A
// client that is already closing gets false, and the bytes are not taken.
bool vl_api_client_stream_input(vl_api_registration_t *rp, const u8 *data, size_t n) {
  if (!rp || !rp->transport) return false;
  vl_api_transport_t *t = rp->transport;
  if (t->closing) return false;
  t->rx.append((const char *)data, n);
  return vl_api_process_frames(rp, ~0u);
}
