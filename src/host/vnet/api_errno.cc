// Text of the vnet result codes.
#include "host/vnet/api_errno.h"

// Expands the table into one case per code; 0 has no row and prints as "Unknown error 0".
std::string format_vnet_api_errno(std::string s, va_list *args) {
  int rv = va_arg(*args, int);
  switch (rv) {
#define _(a, b, c) \
  case b:          \
    s += c;        \
    return s;
    foreach_vnet_api_error
#undef _
  }
  return format(std::move(s), "Unknown error %d", rv);
}
