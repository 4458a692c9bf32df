// Init functions: two lists linked by load-time constructors, and the table
// of functions already called that makes every request run a function once.
#include "host/vlib/init.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

struct init_main_t {
  _vlib_init_function_list_elt_t *lists[VLIB_INIT_N_LISTS] = {};
  std::unordered_set<vlib_init_function_t *> called;
};

// Constructors of other objects register before this file's statics would be
// guaranteed to exist.
init_main_t &im() {
  static init_main_t *m = new init_main_t;
  return *m;
}

bool valid_list(vlib_init_list_t list) {
  return list >= 0 && list < VLIB_INIT_N_LISTS;
}

}  // namespace

void vlib_init_function_registration_add(vlib_init_list_t list, _vlib_init_function_list_elt_t *e) {
  if (!valid_list(list) || !e) return;
  e->next_init_function = im().lists[list];
  im().lists[list] = e;
}

void vlib_init_function_registration_remove(vlib_init_list_t list,
                                            _vlib_init_function_list_elt_t *e) {
  if (!valid_list(list) || !e) return;
  for (_vlib_init_function_list_elt_t **p = &im().lists[list]; *p; p = &(*p)->next_init_function)
    if (*p == e) {
      *p = e->next_init_function;
      e->next_init_function = nullptr;
      return;
    }
}

_vlib_init_function_list_elt_t *vlib_init_function_list_head(vlib_init_list_t list) {
  return valid_list(list) ? im().lists[list] : nullptr;
}

// The function is recorded as called before it runs: a request for it from
// inside its own dependencies returns at once instead of looping, and the
// first call still returns the function's own error.
clib_error_t *vlib_call_init_function_by_ptr(vlib_main_t *vm, vlib_init_function_t *f,
                                             const char *name) {
  if (!f) return clib_error_return(0, "init function `%s' is null", name ? name : "?");
  if (!im().called.insert(f).second) return nullptr;
  return f(vm);
}

clib_error_t *vlib_call_init_function_by_name(vlib_main_t *vm, const char *name) {
  if (name)
    for (int l = 0; l < VLIB_INIT_N_LISTS; l++)
      for (_vlib_init_function_list_elt_t *e = im().lists[l]; e; e = e->next_init_function)
        if (e->name && strcmp(e->name, name) == 0)
          return vlib_call_init_function_by_ptr(vm, e->f, e->name);
  return clib_error_return(0, "unknown init function `%s'", name ? name : "");
}

bool vlib_init_function_called(vlib_init_function_t *f) {
  return im().called.count(f) != 0;
}

clib_error_t *vlib_call_all_init_functions(vlib_main_t *vm, vlib_init_list_t list) {
  if (!valid_list(list)) return clib_error_return(0, "unknown init function list %d", (int)list);
  // Head insertion reverses the order the constructors ran; run in that order.
  std::vector<_vlib_init_function_list_elt_t *> order;
  for (_vlib_init_function_list_elt_t *e = im().lists[list]; e; e = e->next_init_function)
    order.push_back(e);
  std::reverse(order.begin(), order.end());
  for (_vlib_init_function_list_elt_t *e : order)
    if (clib_error_t *err = vlib_call_init_function_by_ptr(vm, e->f, e->name)) return err;
  return nullptr;
}
