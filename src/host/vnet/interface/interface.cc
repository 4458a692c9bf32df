// Interface tables, class registries, flags, MTU, output nodes, callbacks,
// counters and names.
#include "host/vnet/interface/interface.h"

#include <algorithm>
#include <memory>

#include "host/vlib/host.h"
#include "host/vlib/init.h"
#include "host/vlib/threads.h"

namespace {

// Holds the tables of device classes, hardware classes, interfaces and counters, and carries out
// changes to them. Classes register first and get an index. vnet_register_interface then pairs a
// device class with a hardware class, creates one hardware and one software record that name each
// other by index, wires the transmit node and tells the device and the callbacks. Deletion goes
// the other way: flags down, callbacks, device, then the records are freed. Interface state
// changes under the worker barrier, while lookups, flag reads and counter sums take none. The
// registry here is shared by class registration, callback dispatch, transmit node creation and the
// reuse of software indices.
struct registry_t {
  std::vector<vnet_device_class_t *> dev_classes;  // by index, null once unloaded
  std::vector<vnet_hw_interface_class_t *> hw_classes;
  vnet_device_class_t *dev_head = nullptr;
  vnet_hw_interface_class_t *hw_head = nullptr;
  // One list head per callback kind. The kind alone tells which signature an element's untyped
  // function pointer has, so an element must be linked under the kind its function was written
  // for.
  _vnet_interface_function_list_elt_t *callbacks[VNET_N_INTERFACE_CALLBACK] = {};
  // Software interface indices freed while frame queues still held buffers,
  // which may name them: not reused until the queues have been seen empty,
  // so a queued buffer finds its interface gone (and is dropped as such)
  // rather than delivered to a newcomer.
  std::vector<u32> sw_quarantine;
  // Transmit node of each device class with a tx_function (~0: not yet).
  std::vector<u32> tx_node_by_class;
  // Kept for the life of the process. Both vectors hold pointers so that growth moves only the
  // pointers: a registration, and the characters its name points to, stay at the same address.
  std::vector<std::unique_ptr<vlib_node_registration_t>> tx_registrations;
  std::vector<std::unique_ptr<std::string>> tx_names;
};

// Never destroyed: plug-in destructors may unlink their classes at exit.
registry_t &reg() {
  // Built on the first call, so a class registered by a static constructor finds the registry
  // whatever the order in which source files are initialized.
  static registry_t *r = new registry_t;
  return *r;
}

// Unlinks a class from its list. Walking the address of each link rather than the node lets the
// head be replaced by the same assignment as a middle element. A class that is not in the list
// leaves it unchanged.
template <typename T>
void list_remove(T **head, T *c) {
  for (T **p = head; *p; p = &(*p)->next_class_registration)
    if (*p == c) {
      *p = c->next_class_registration;
      return;
    }
}

// Makes room for an interface's counters in each thread's vector. It only grows: with 2 slots and
// sw_if_index 4 a vector becomes 5 long, the new slots zero and the old counts kept. At least one
// thread is assumed, so slot vectors exist even when the thread count reads 0. Growth can move the
// storage, so callers that run beside workers need the barrier.
void counters_validate(vnet_main_t *vnm, u32 sw_if_index) {
  auto &c = vnm->interface_main.counters;
  u32 n_threads = clib_max(vlib_get_n_threads(), 1u);
  if (c.size() < n_threads) c.resize(n_threads);
  for (auto &per_thread : c)
    if (per_thread.size() <= sw_if_index)
      per_thread.resize(sw_if_index + 1, vnet_interface_counters_t{});
}

// Software indices are reused, so the slot is cleared both at creation and at deletion; otherwise
// a new interface would start with its predecessor's totals.
void counters_zero(vnet_main_t *vnm, u32 sw_if_index) {
  for (auto &per_thread : vnm->interface_main.counters)
    if (sw_if_index < per_thread.size()) per_thread[sw_if_index] = vnet_interface_counters_t{};
}

// Calls each function registered for a kind. An error is logged and freed here and the rest still
// run, so a callback cannot veto a change. The link to the next element is read after the call, so
// a callback must leave its own element valid.
template <typename F>
void run_callbacks(vnet_interface_callback_kind_t kind, F &&call) {
  for (_vnet_interface_function_list_elt_t *e = reg().callbacks[kind]; e; e = e->next)
    if (clib_error_t *err = call(e->fp)) {
      clib_warning("%s: %s", e->name, err->what.c_str());
      clib_error_free(err);
    }
}

void sw_add_del_callbacks(vnet_main_t *vnm, u32 sw_if_index, u32 is_add) {
  run_callbacks(VNET_INTERFACE_CALLBACK_SW_ADD_DEL, [&](void *fp) {
    return ((vnet_sw_interface_add_del_function_t *)fp)(vnm, sw_if_index, is_add);
  });
}

// A free software interface slot, passing over quarantined ones while the
// frame queues still hold buffers (the barrier is held: exact).
vnet_sw_interface_t **sw_interface_slot_get(vnet_interface_main_t &im, u32 *sw_if_index) {
  // A freed index sits both in the pool's free list and in the quarantine, so the pool may offer
  // it and this function has to refuse it. Once the queues are seen empty no buffer can name an
  // old index, and the whole quarantine is dropped at once.
  std::vector<u32> &q = reg().sw_quarantine;
  if (!q.empty() && vlib_frame_queues_empty()) q.clear();
  std::vector<u32> passed;
  vnet_sw_interface_t **slot;
  // Refused slots stay taken during the loop, so the pool offers a different index each time and
  // the loop ends. With 3 quarantined and the pool offering 3 and then 5, 3 is set aside, 5 is
  // returned and 3 goes back to the free list.
  while (true) {
    slot = im.sw_interfaces.get(sw_if_index);
    if (std::find(q.begin(), q.end(), *sw_if_index) == q.end()) break;
    passed.push_back(*sw_if_index);
  }
  // Back to the free list in their order: reused first once released.
  for (auto it = passed.rbegin(); it != passed.rend(); ++it) im.sw_interfaces.put_index(*it);
  return slot;
}

// The transmit node of a device class: "<name>-tx", created on first use.
u32 device_class_tx_node(vlib_main_t *vm, vnet_device_class_t *c) {
  // One node serves all interfaces of a class, so its index is cached by class index. A class with
  // index 2 grows an empty cache to 3 entries of ~0 before its own is filled. A class without a
  // transmit function gets ~0 and no node.
  registry_t &r = reg();
  if (!c->tx_function) return ~0u;
  if (r.tx_node_by_class.size() <= c->index) r.tx_node_by_class.resize(c->index + 1, ~0u);
  if (r.tx_node_by_class[c->index] != ~0u) return r.tx_node_by_class[c->index];
  auto name = std::make_unique<std::string>(std::string(c->name) + "-tx");
  // Spaces in the class name become dashes, which keeps the node name a single word: "my dev"
  // gives "my-dev-tx".
  for (char &ch : *name)
    if (ch == ' ') ch = '-';
  auto nr = std::make_unique<vlib_node_registration_t>();
  nr->function = c->tx_function;
  nr->name = name->c_str();
  // Frames to this node carry one u32 per packet.
  nr->vector_size = sizeof(u32);
  nr->format_trace = c->format_tx_trace;
  nr->type = VLIB_NODE_TYPE_INTERNAL;
  nr->flags = c->format_tx_trace ? VLIB_NODE_FLAG_TRACE_SUPPORTED : 0;
  nr->next_nodes[0] = "error-drop";
  u32 index = vlib_register_node(vm, nr.get());
  // Moving the unique_ptr leaves the string where it is, so the name pointer stored in the
  // registration stays valid after this function returns.
  r.tx_names.push_back(std::move(name));
  r.tx_registrations.push_back(std::move(nr));
  r.tx_node_by_class[c->index] = index;
  return index;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class registries.

void vnet_device_class_registration_add(vnet_device_class_t *c) {
  registry_t &r = reg();
  // The index is the position in the vector, and removal only empties a slot, so an index is never
  // handed to a second class. An interface that still carries the index of a removed class finds
  // null, not a stranger.
  c->index = (u32)r.dev_classes.size();
  r.dev_classes.push_back(c);
  c->next_class_registration = r.dev_head;
  r.dev_head = c;
}

void vnet_device_class_registration_remove(vnet_device_class_t *c) {
  registry_t &r = reg();
  list_remove(&r.dev_head, c);
  // The slot is emptied only if it really holds this class. A class that was never added may carry
  // an index belonging to another one, which must stay.
  if (c->index < r.dev_classes.size() && r.dev_classes[c->index] == c)
    r.dev_classes[c->index] = nullptr;
}

// Same scheme as for device classes, with a separate index space: device class 0 and hardware
// class 0 are unrelated.
void vnet_hw_interface_class_registration_add(vnet_hw_interface_class_t *c) {
  registry_t &r = reg();
  c->index = (u32)r.hw_classes.size();
  r.hw_classes.push_back(c);
  c->next_class_registration = r.hw_head;
  r.hw_head = c;
}

void vnet_hw_interface_class_registration_remove(vnet_hw_interface_class_t *c) {
  registry_t &r = reg();
  list_remove(&r.hw_head, c);
  if (c->index < r.hw_classes.size() && r.hw_classes[c->index] == c)
    r.hw_classes[c->index] = nullptr;
}

void vnet_interface_callback_add(vnet_interface_callback_kind_t kind,
                                 _vnet_interface_function_list_elt_t *e) {
  // Added at the head, so the callback added last runs first. The element is linked in place, not
  // copied, and must outlive its registration.
  e->next = reg().callbacks[kind];
  reg().callbacks[kind] = e;
}

void vnet_interface_callback_remove(vnet_interface_callback_kind_t kind,
                                    _vnet_interface_function_list_elt_t *e) {
  // Removing an element that is not in the list of this kind does nothing.
  for (auto **p = &reg().callbacks[kind]; *p; p = &(*p)->next)
    if (*p == e) {
      *p = e->next;
      return;
    }
}

// Returns null both for an index out of range and for a class that has been removed, so callers
// test the result before use.
vnet_device_class_t *vnet_get_device_class(vnet_main_t *vnm, u32 dev_class_index) {
  auto &v = reg().dev_classes;
  return dev_class_index < v.size() ? v[dev_class_index] : nullptr;
}

vnet_hw_interface_class_t *vnet_get_hw_interface_class(vnet_main_t *vnm, u32 hw_class_index) {
  auto &v = reg().hw_classes;
  return hw_class_index < v.size() ? v[hw_class_index] : nullptr;
}

vnet_device_class_t *vnet_get_device_class_by_name(const char *name) {
  // Emptied slots are skipped. If two classes share a name, the one registered first is found.
  for (vnet_device_class_t *c : reg().dev_classes)
    if (c && strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The main record and local0.

vnet_main_t *vnet_get_main(void) {
  // Never destroyed: interface records stay reachable until the process ends.
  static vnet_main_t *vnm = new vnet_main_t{};
  return vnm;
}

// Accepts any change, so the flags of local0 are simply stored by vnet_sw_interface_set_flags.
static clib_error_t *vnet_local_admin_up_down(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  return 0;
}

static std::string format_local_interface_name(std::string s, va_list *args) {
  u32 instance = va_arg(*args, u32);
  return format(std::move(s), "local%u", instance);
}

// With no transmit function this class gets no transmit node, so the output node and next index of
// local0 stay ~0.
VNET_DEVICE_CLASS(vnet_local_interface_device_class) = {
    .name = "local",
    .tx_function = nullptr,
    .format_device_name = format_local_interface_name,
    .format_device = nullptr,
    .format_tx_trace = nullptr,
    .admin_up_down_function = vnet_local_admin_up_down,
};

VNET_HW_INTERFACE_CLASS(vnet_local_interface_hw_class) = {
    .name = "local",
    .flags = 0,
};

clib_error_t *vnet_interface_init(vlib_main_t *vm) {
  vnet_main_t *vnm = vnet_get_main();
  vnm->vlib_main = vm;
  counters_validate(vnm, 0);
  // Only an empty interface pool gets local0, so running this again adds no second one. Instance 0
  // gives the name "local0".
  if (vnm->interface_main.sw_interfaces.elts() == 0) {
    u32 hw = vnet_register_interface(vnm, vnet_local_interface_device_class.index, 0,
                                     vnet_local_interface_hw_class.index, nullptr);
    vnm->local_interface_hw_if_index = hw;
    vnm->local_interface_sw_if_index = vnet_get_hw_interface(vnm, hw)->sw_if_index;
  }
  return 0;
}
VLIB_INIT_FUNCTION(vnet_interface_init);

// ---------------------------------------------------------------------------
// Creation and deletion.

u32 vnet_register_interface(vnet_main_t *vnm, u32 dev_class_index, u32 dev_instance,
                            u32 hw_class_index, const u8 *address) {
  // Both classes are checked before anything is allocated, so the ~0 returned here, or for a
  // duplicate name below, leaves no partial interface behind.
  vnet_device_class_t *dc = vnet_get_device_class(vnm, dev_class_index);
  if (!dc || !vnet_get_hw_interface_class(vnm, hw_class_index)) {
    clib_warning("unknown device class %u or hardware class %u", dev_class_index, hw_class_index);
    return ~0u;
  }
  vlib_main_t *vm = vlib_get_main();
  // Held to the end of the function: workers never see a half-filled record or a counter vector
  // while it is being resized.
  vlib_worker_barrier_guard_t barrier;
  // A class without a name formatter gets its name followed by the instance, so class "tap" and
  // instance 3 give "tap3".
  std::string name = dc->format_device_name
                         ? format(std::string(), "%U", dc->format_device_name, dev_instance)
                         : format(std::string(), "%s%u", dc->name, dev_instance);
  // Names must be unique because the lookup by name, and so the parsing of interface names,
  // returns the first match.
  if (vnet_sw_interface_find_by_name(vnm, name) != ~0u) {
    clib_warning("interface %s already exists", name.c_str());
    return ~0u;
  }
  vnet_interface_main_t &im = vnm->interface_main;
  u32 hw_if_index, sw_if_index;
  auto *hi = new vnet_hw_interface_t{};
  *im.hw_interfaces.get(&hw_if_index) = hi;
  auto *si = new vnet_sw_interface_t{};
  *sw_interface_slot_get(im, &sw_if_index) = si;

  hi->name = name;
  hi->hw_if_index = hw_if_index;
  hi->sw_if_index = sw_if_index;
  hi->dev_class_index = dev_class_index;
  hi->dev_instance = dev_instance;
  hi->hw_class_index = hw_class_index;
  if (address) memcpy(hi->hw_address, address, 6);
  // These are set to "none" before the transmit node is wired, since
  // vnet_set_interface_output_node writes both. That function finds the record through its index,
  // so the record must already be in the pool.
  hi->output_node_index = ~0u;
  hi->output_next_index = ~0u;
  hi->tx_node_index = device_class_tx_node(vm, dc);
  if (hi->tx_node_index != ~0u) vnet_set_interface_output_node(vnm, hw_if_index, hi->tx_node_index);

  si->sw_if_index = sw_if_index;
  // The interface is its own parent, as it stands directly on hardware.
  si->sup_sw_if_index = sw_if_index;
  si->hw_if_index = hw_if_index;
  si->type = VNET_SW_INTERFACE_TYPE_HARDWARE;
  // By default layer 3 output goes to the common interface output node. No special arc from the
  // rewrite node exists yet, hence ~0 in the next line.
  si->l3_output_node_index = vnet_interface_output_node_index();
  si->ip4_rewrite_l3_output_next = ~0u;

  // The counters must be ready before the callbacks below, which may already use the new
  // interface.
  counters_validate(vnm, sw_if_index);
  counters_zero(vnm, sw_if_index);

  // The device hears of the interface first, then the software callbacks. An error from the device
  // is only logged: the interface stays registered and its index is returned.
  if (dc->interface_add_del_function)
    if (clib_error_t *e = dc->interface_add_del_function(vnm, hw_if_index, 1)) {
      clib_warning("%s: %s", name.c_str(), e->what.c_str());
      clib_error_free(e);
    }
  sw_add_del_callbacks(vnm, sw_if_index, 1);
  return hw_if_index;
}

void vnet_delete_hw_interface(vnet_main_t *vnm, u32 hw_if_index) {
  if (!vnet_hw_interface_is_valid(vnm, hw_if_index)) {
    clib_warning("no hardware interface %u", hw_if_index);
    return;
  }
  vlib_worker_barrier_guard_t barrier;
  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, hw_if_index);
  // Copied out because the index is still needed after the software record has been deleted.
  u32 sw_if_index = hi->sw_if_index;
  // Taking the interface down first lets the device and the admin callbacks act while both records
  // are still complete.
  if (clib_error_t *e = vnet_sw_interface_set_flags(vnm, sw_if_index, 0)) {
    // The device refused to go down; it is deleted anyway.
    clib_warning("%s: %s", hi->name.c_str(), e->what.c_str());
    clib_error_free(e);
    vnet_get_sw_interface(vnm, sw_if_index)->flags = 0;
  }
  // Reports link down to the callbacks if the link was up. The only error possible is an unknown
  // interface, which was ruled out above, so it is freed without a message.
  if (clib_error_t *e = vnet_hw_interface_set_flags(vnm, hw_if_index, 0)) clib_error_free(e);
  // The reverse of creation: software callbacks first, then the device. Both can still look up the
  // interface, since its records are freed only afterwards.
  sw_add_del_callbacks(vnm, sw_if_index, 0);
  vnet_device_class_t *dc = vnet_get_device_class(vnm, hi->dev_class_index);
  if (dc && dc->interface_add_del_function)
    if (clib_error_t *e = dc->interface_add_del_function(vnm, hw_if_index, 0)) {
      clib_warning("%s: %s", hi->name.c_str(), e->what.c_str());
      clib_error_free(e);
    }
  counters_zero(vnm, sw_if_index);
  vnet_interface_main_t &im = vnm->interface_main;
  delete vnet_get_sw_interface(vnm, sw_if_index);
  im.sw_interfaces.put_index(sw_if_index);
  // Buffers still in a frame queue may carry this index. It is already in the free list, and this
  // entry makes sw_interface_slot_get pass it over. The hardware index gets no such delay.
  if (!vlib_frame_queues_empty()) reg().sw_quarantine.push_back(sw_if_index);
  // Deleted last because the warnings above still read its name.
  delete hi;
  im.hw_interfaces.put_index(hw_if_index);
}

// ---------------------------------------------------------------------------
// Lookups.

vnet_hw_interface_t *vnet_get_sup_hw_interface_or_null(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  return si ? vnet_get_hw_interface_or_null(vnm, si->hw_if_index) : nullptr;
}

vnet_hw_interface_t *vnet_get_hw_interface_by_dev_instance(vnet_main_t *vnm, u32 dev_class_index,
                                                           u32 dev_instance) {
  // A scan over all live interfaces, so the cost grows with their number.
  for (vnet_hw_interface_t **p : pool_live_view(vnm->interface_main.hw_interfaces))
    if ((*p)->dev_class_index == dev_class_index && (*p)->dev_instance == dev_instance) return *p;
  return nullptr;
}

u32 vnet_sw_interface_find_by_name(vnet_main_t *vnm, const std::string &name) {
  // Compares the full hardware name, case included, and returns the software index, or ~0 when
  // nothing matches.
  for (vnet_sw_interface_t **p : pool_live_view(vnm->interface_main.sw_interfaces)) {
    vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, (*p)->hw_if_index);
    if (hi && hi->name == name) return (*p)->sw_if_index;
  }
  return ~0u;
}

// ---------------------------------------------------------------------------
// Flags.

u32 vnet_hw_interface_get_flags(vnet_main_t *vnm, u32 hw_if_index) {
  // An unknown interface reads as 0, which looks the same as one with all flags clear.
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  return hi ? hi->flags : 0;
}

clib_error_t *vnet_hw_interface_set_flags(vnet_main_t *vnm, u32 hw_if_index, u32 flags) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  if (!hi) return clib_error_return(0, "unknown hardware interface %u", hw_if_index);
  vlib_worker_barrier_guard_t barrier;
  // The whole flag word is replaced, so a caller that wants to change one bit passes the others
  // along. Callbacks run only if the link bit differs: from up to 0 they run, while a change in
  // other bits alone is stored silently.
  u32 old = hi->flags;
  hi->flags = flags;
  if ((old ^ flags) & VNET_HW_INTERFACE_FLAG_LINK_UP)
    run_callbacks(VNET_INTERFACE_CALLBACK_HW_LINK_UP_DOWN, [&](void *fp) {
      return ((vnet_hw_interface_link_up_down_function_t *)fp)(vnm, hw_if_index, flags);
    });
  return 0;
}

u32 vnet_sw_interface_get_flags(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  return si ? si->flags : 0;
}

clib_error_t *vnet_sw_interface_set_flags(vnet_main_t *vnm, u32 sw_if_index, u32 flags) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si) return clib_error_return(0, "unknown interface %u", sw_if_index);
  vlib_worker_barrier_guard_t barrier;
  u32 old = si->flags;
  // The exclusive or leaves the bits that differ. If the admin bit is not among them, neither the
  // device nor the callbacks are involved and the new word is just stored.
  if (((old ^ flags) & VNET_SW_INTERFACE_FLAG_ADMIN_UP) == 0) {
    si->flags = flags;
    return 0;
  }
  vnet_hw_interface_t *hi = vnet_get_hw_interface(vnm, si->hw_if_index);
  vnet_device_class_t *dc = vnet_get_device_class(vnm, hi->dev_class_index);
  // The device is asked before the flags are stored. If it refuses, the old flags stay, no
  // callback runs and the error passes to the caller, who must free it.
  if (dc && dc->admin_up_down_function)
    if (clib_error_t *e = dc->admin_up_down_function(vnm, si->hw_if_index, flags)) return e;
  // Stored before the callbacks run, so one that reads the interface's flags sees the new state.
  si->flags = flags;
  run_callbacks(VNET_INTERFACE_CALLBACK_SW_ADMIN_UP_DOWN, [&](void *fp) {
    return ((vnet_sw_interface_admin_up_down_function_t *)fp)(vnm, sw_if_index, flags);
  });
  return 0;
}

clib_error_t *vnet_sw_interface_admin_up(vnet_main_t *vnm, u32 sw_if_index) {
  // Starts from the current flags so that only the admin bit changes. For an unknown interface the
  // read gives 0 and the set then returns the error.
  return vnet_sw_interface_set_flags(
      vnm, sw_if_index,
      vnet_sw_interface_get_flags(vnm, sw_if_index) | VNET_SW_INTERFACE_FLAG_ADMIN_UP);
}

clib_error_t *vnet_sw_interface_admin_down(vnet_main_t *vnm, u32 sw_if_index) {
  return vnet_sw_interface_set_flags(
      vnm, sw_if_index,
      vnet_sw_interface_get_flags(vnm, sw_if_index) & ~VNET_SW_INTERFACE_FLAG_ADMIN_UP);
}

// Up needs both the admin flag on the software side and link on the hardware side; an unknown
// interface counts as down.
bool vnet_sw_interface_is_up(vnet_main_t *vnm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si || !(si->flags & VNET_SW_INTERFACE_FLAG_ADMIN_UP)) return false;
  return vnet_hw_interface_is_link_up(vnm, si->hw_if_index);
}

// ---------------------------------------------------------------------------
// MTU and output nodes.

void vnet_sw_interface_set_mtu(vnet_main_t *vnm, u32 sw_if_index, u32 mtu) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  if (!si) return;
  vlib_worker_barrier_guard_t barrier;
  // Gives every MTU kind the same value, overwriting any set earlier for a single protocol. To
  // keep a protocol's own MTU, set it after this call.
  for (u32 &m : si->mtu) m = mtu;
}

void vnet_sw_interface_set_protocol_mtu(vnet_main_t *vnm, u32 sw_if_index, vnet_mtu_t which,
                                        u32 mtu) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  // The range check protects the array index. An unknown interface or kind is ignored without a
  // message.
  if (!si || which >= VNET_N_MTU) return;
  vlib_worker_barrier_guard_t barrier;
  si->mtu[which] = mtu;
}

void vnet_set_interface_output_node(vnet_main_t *vnm, u32 hw_if_index, u32 node_index) {
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  vlib_main_t *vm = vlib_get_main();
  // The range check also catches ~0, the value for "no node".
  if (!hi || node_index >= vlib_get_n_nodes()) {
    clib_warning("hardware interface %u or node %u unknown", hw_if_index, node_index);
    return;
  }
  vlib_worker_barrier_guard_t barrier;
  // The next index is the arc from the common output node to the given node. It has meaning only
  // in that node, so the two fields are written together under the barrier.
  hi->output_next_index =
      (u32)vlib_node_add_next(vm, vnet_interface_output_node_index(), node_index);
  hi->output_node_index = node_index;
}

void vnet_set_interface_l3_output_node(vlib_main_t *vm, u32 sw_if_index, const char *node_name) {
  vnet_main_t *vnm = vnet_get_main();
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnm, sw_if_index);
  // A null name is treated like an unknown node: it is reported and the interface keeps its
  // present output node.
  vlib_node_t *n = node_name ? vlib_get_node_by_name(vm, node_name) : nullptr;
  if (!si || !n) {
    clib_warning("interface %u or node '%s' unknown", sw_if_index, node_name ? node_name : "");
    return;
  }
  vlib_worker_barrier_guard_t barrier;
  si->l3_output_node_index = n->index;
  // The arc is added here, once, so that no thread looks for it per packet.
  vlib_node_t *rewrite = vlib_get_node_by_name(vm, "ip4-rewrite");
  // The arc number counts from the rewrite node, unlike the node index stored above. It is ~0 when
  // the graph has no such node.
  si->ip4_rewrite_l3_output_next =
      rewrite ? (u32)vlib_node_add_next(vm, rewrite->index, n->index) : ~0u;
}

// Returns the interface to the state it had after registration. No arc is removed from the graph;
// the interface just stops naming it.
void vnet_reset_interface_l3_output_node(vlib_main_t *vm, u32 sw_if_index) {
  vnet_sw_interface_t *si = vnet_get_sw_interface_or_null(vnet_get_main(), sw_if_index);
  if (!si) return;
  vlib_worker_barrier_guard_t barrier;
  si->l3_output_node_index = vnet_interface_output_node_index();
  si->ip4_rewrite_l3_output_next = ~0u;
}

// ---------------------------------------------------------------------------
// Counters.

vnet_counter_t vnet_interface_counter_get_combined(vnet_main_t *vnm, u32 counter, u32 sw_if_index) {
  vnet_counter_t sum{};
  if (counter >= VNET_N_COMBINED_INTERFACE_COUNTER) return sum;
  // Each thread counts in its own slot, so the total is their sum: 10 packets on one thread and 5
  // on another give 15. No barrier is taken, so packets and bytes may come from slightly different
  // moments while workers count. A thread whose vector is too short for the index adds nothing.
  for (auto &per_thread : vnm->interface_main.counters)
    if (sw_if_index < per_thread.size()) {
      sum.packets +=
          vnet_interface_counter_load(&per_thread[sw_if_index].combined[counter].packets);
      sum.bytes += vnet_interface_counter_load(&per_thread[sw_if_index].combined[counter].bytes);
    }
  return sum;
}

u64 vnet_interface_counter_get_simple(vnet_main_t *vnm, u32 counter, u32 sw_if_index) {
  u64 sum = 0;
  // An unknown counter reads as 0 rather than as an error.
  if (counter >= VNET_N_SIMPLE_INTERFACE_COUNTER) return sum;
  for (auto &per_thread : vnm->interface_main.counters)
    if (sw_if_index < per_thread.size())
      sum += vnet_interface_counter_load(&per_thread[sw_if_index].simple[counter]);
  return sum;
}

void vnet_interface_counters_clear(vnet_main_t *vnm) {
  // Without the barrier a worker could add to an old value during the reset and write it back,
  // undoing the clear.
  vlib_worker_barrier_guard_t barrier;
  for (auto &per_thread : vnm->interface_main.counters)
    for (auto &c : per_thread) c = vnet_interface_counters_t{};
}

// ---------------------------------------------------------------------------
// Names.

std::string format_vnet_sw_if_index_name(std::string s, va_list *args) {
  // Arguments must be taken in the order the caller passed them: main record, then index. Taking
  // an index rather than a pointer lets this be used after the interface has gone, when it prints
  // the index as deleted.
  vnet_main_t *vnm = va_arg(*args, vnet_main_t *);
  u32 sw_if_index = va_arg(*args, u32);
  vnet_hw_interface_t *hi = vnet_get_sup_hw_interface_or_null(vnm, sw_if_index);
  if (!hi) return format(std::move(s), "DELETED (%u)", sw_if_index);
  s += hi->name;
  return s;
}

std::string format_vnet_sw_interface_name(std::string s, va_list *args) {
  vnet_main_t *vnm = va_arg(*args, vnet_main_t *);
  vnet_sw_interface_t *si = va_arg(*args, vnet_sw_interface_t *);
  // Takes a record pointer, which must be null or still valid, as it is followed to find the
  // hardware name.
  vnet_hw_interface_t *hi = si ? vnet_get_hw_interface_or_null(vnm, si->hw_if_index) : nullptr;
  if (!hi) {
    s += "DELETED";
    return s;
  }
  s += hi->name;
  return s;
}

std::string format_vnet_hw_interface_name(std::string s, va_list *args) {
  // Read and dropped to step to the second argument. The name does not need the main record, but
  // callers pass it as for the other formatters.
  va_arg(*args, vnet_main_t *);
  vnet_hw_interface_t *hi = va_arg(*args, vnet_hw_interface_t *);
  s += hi ? hi->name.c_str() : "DELETED";
  return s;
}

std::string format_vnet_hw_if_index_name(std::string s, va_list *args) {
  vnet_main_t *vnm = va_arg(*args, vnet_main_t *);
  u32 hw_if_index = va_arg(*args, u32);
  vnet_hw_interface_t *hi = vnet_get_hw_interface_or_null(vnm, hw_if_index);
  if (!hi) return format(std::move(s), "DELETED (%u)", hw_if_index);
  s += hi->name;
  return s;
}

uword unformat_vnet_sw_interface(unformat_input_t *input, va_list *args) {
  vnet_main_t *vnm = va_arg(*args, vnet_main_t *);
  u32 *result = va_arg(*args, u32 *);
  // The position is restored if the word names no interface, so the caller can try the same word
  // as something else. The result is written only on success.
  size_t save = input->index;
  std::string word;
  if (!unformat(input, "%s", &word)) return 0;
  u32 sw_if_index = vnet_sw_interface_find_by_name(vnm, word);
  if (sw_if_index == ~0u) {
    input->index = save;
    return 0;
  }
  *result = sw_if_index;
  return 1;
}

uword unformat_vnet_hw_interface(unformat_input_t *input, va_list *args) {
  vnet_main_t *vnm = va_arg(*args, vnet_main_t *);
  u32 *result = va_arg(*args, u32 *);
  u32 sw_if_index;
  // A successful match means the software interface is live, so its record can be read directly.
  // On failure the inner parser has already put the input back.
  if (!unformat_user(input, unformat_vnet_sw_interface, vnm, &sw_if_index)) return 0;
  *result = vnet_get_sw_interface(vnm, sw_if_index)->hw_if_index;
  return 1;
}
