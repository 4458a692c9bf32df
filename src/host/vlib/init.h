// Init functions: run once in the host's init phase. An init function that
// needs another requests it with vlib_call_init_function, which runs it if it
// has not run yet and otherwise returns at once with no error.
#pragma once

#include "host/infra/error.h"
#include "host/vlib/main.h"

typedef clib_error_t *(vlib_init_function_t)(vlib_main_t *vm);

struct _vlib_init_function_list_elt_t {
  vlib_init_function_t *f;
  const char *name;
  _vlib_init_function_list_elt_t *next_init_function;
};

enum vlib_init_list_t { VLIB_INIT_LIST_INIT, VLIB_INIT_LIST_API_INIT, VLIB_INIT_N_LISTS };

void vlib_init_function_registration_add(vlib_init_list_t list, _vlib_init_function_list_elt_t *e);
void vlib_init_function_registration_remove(vlib_init_list_t list,
                                            _vlib_init_function_list_elt_t *e);

#define _VLIB_INIT_FUNCTION_REGISTER(x, list, tag)                                          \
  static constinit _vlib_init_function_list_elt_t _vlib_init_##tag##_##x = {&x, #x, nullptr}; \
  static void __vlib_add_##tag##_function_##x(void) __attribute__((__constructor__));    \
  static void __vlib_add_##tag##_function_##x(void) {                                    \
    vlib_init_function_registration_add(list, &_vlib_init_##tag##_##x);                  \
  }                                                                                      \
  static void __vlib_rm_##tag##_function_##x(void) __attribute__((__destructor__));      \
  static void __vlib_rm_##tag##_function_##x(void) {                                     \
    vlib_init_function_registration_remove(list, &_vlib_init_##tag##_##x);               \
  }

// Place after the function's definition (or a declaration of it).
#define VLIB_INIT_FUNCTION(x) _VLIB_INIT_FUNCTION_REGISTER(x, VLIB_INIT_LIST_INIT, init)
#define VLIB_API_INIT_FUNCTION(x) _VLIB_INIT_FUNCTION_REGISTER(x, VLIB_INIT_LIST_API_INIT, api_init)

// Runs f now unless it already ran (recorded in the host's table of init
// functions called); returns its error, or none when it already ran.
clib_error_t *vlib_call_init_function_by_ptr(vlib_main_t *vm, vlib_init_function_t *f,
                                             const char *name);
#define vlib_call_init_function(vm, x) vlib_call_init_function_by_ptr((vm), &(x), #x)
// By registered name; an unknown name is an error.
clib_error_t *vlib_call_init_function_by_name(vlib_main_t *vm, const char *name);
// True once f has been started (it is recorded before it runs, so a request
// for f from inside its own dependencies returns at once).
bool vlib_init_function_called(vlib_init_function_t *f);
// Head of a registration list (most recently registered first).
_vlib_init_function_list_elt_t *vlib_init_function_list_head(vlib_init_list_t list);

// Runs every registered function of a list that has not run yet, in
// registration order; stops at the first error.
clib_error_t *vlib_call_all_init_functions(vlib_main_t *vm, vlib_init_list_t list);
