// Lock objects are separate cache lines so that two locks never share one.
#include "host/infra/spinlock.h"

void clib_spinlock_init(clib_spinlock_t *p) {
  *p = new clib_spinlock_s;
}

void clib_spinlock_free(clib_spinlock_t *p) {
  delete *p;
  *p = nullptr;
}
