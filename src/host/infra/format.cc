// format: printf conversions plus %U (formatter and its own arguments) and %v
// (std::string *). Every conversion is rendered by snprintf from a rebuilt
// directive, so flags, width and precision behave exactly as printf's.
#include "host/infra/format.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Bounds a width or precision so a stray "%999999999d" cannot exhaust memory.
constexpr int kMaxFieldWidth = 1 << 16;

// One parsed directive. va_format builds a fresh one for each '%', so no flag or width carries
// over to the next conversion.
struct conv_spec {
  // Holds each flag character once, without a terminator; n_flags gives the length. Only five flag
  // characters exist, so eight slots are enough.
  char flags[8];
  int n_flags = 0;
  bool left = false;
  int width = 0;
  int precision = -1;  // -1: none given
  char length[3] = {0, 0, 0};
};

// Tries a stack buffer first. If snprintf reports a longer result, the string is grown to that
// exact size and the same arguments are rendered again, straight into it.
template <typename... A>
void append_printf(std::string &s, const char *directive, A... a) {
  // A length of 127 still fits, since snprintf needs one byte for the terminator; 128 takes the
  // second path.
  char buf[128];
  int n = snprintf(buf, sizeof(buf), directive, a...);
  if (n < 0) return;
  if ((size_t)n < sizeof(buf)) {
    s.append(buf, (size_t)n);
    return;
  }
  size_t old = s.size();
  // The extra byte is room for snprintf's terminator; the last resize drops it so that it does not
  // become part of the text.
  s.resize(old + (size_t)n + 1);
  snprintf(&s[old], (size_t)n + 1, directive, a...);
  s.resize(old + (size_t)n);
}

// Builds "%<flags>*[.*]<length><conv>"; width and precision go as int arguments.
void build_directive(char *out, const conv_spec &c, bool with_precision, const char *length,
                     char conv) {
  // With at most four flags left after '-' is removed, the longest result is 11 characters and a
  // terminator, well inside the caller's 32 bytes. "%08x" becomes "%0*llx" with 8 passed as the
  // width.
  char *p = out;
  *p++ = '%';
  for (int i = 0; i < c.n_flags; i++) *p++ = c.flags[i];
  *p++ = '*';
  if (with_precision) {
    *p++ = '.';
    *p++ = '*';
  }
  for (const char *l = length; *l; l++) *p++ = *l;
  *p++ = conv;
  *p = 0;
}

// T must be the type that length and conv name, because v goes through snprintf's variable
// arguments unchecked.
template <typename T>
void append_number(std::string &s, const conv_spec &c, const char *length, char conv, T v) {
  char directive[32];
  bool with_precision = c.precision >= 0;
  build_directive(directive, c, with_precision, length, conv);
  // printf reads a negative width argument as the '-' flag plus the absolute width, so "%-5d" is
  // passed as -5. A width of 0 means no padding either way.
  int width = c.left ? -c.width : c.width;
  if (with_precision)
    append_printf(s, directive, width, c.precision, v);
  else
    append_printf(s, directive, width, v);
}

// Pads only the text added since start, so earlier output is never shifted. Needs s.size() >=
// start, or the unsigned subtraction would wrap.
void pad_field(std::string &s, size_t start, const conv_spec &c) {
  size_t n = s.size() - start;
  if ((size_t)c.width <= n) return;
  size_t pad = (size_t)c.width - n;
  if (c.left)
    s.append(pad, ' ');
  else
    s.insert(start, pad, ' ');
}

// Works from a length, not a terminator, so a %v string with embedded zero bytes is kept whole.
// Precision cuts before width pads: "%8.2s" of "abc" gives six blanks and "ab".
void append_string(std::string &s, const conv_spec &c, const char *str, size_t len) {
  if (c.precision >= 0 && (size_t)c.precision < len) len = (size_t)c.precision;
  size_t start = s.size();
  s.append(str, len);
  pad_field(s, start, c);
}

// Moves *pp past the digits and returns 0 if there are none, which makes "%.f" a precision of 0 as
// in printf.
int read_field_number(const char **pp) {
  const char *p = *pp;
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    // Digits past the bound are still consumed but no longer added, so v stays below 655360 and
    // cannot overflow. 99999999 stops growing at 99999 and is returned as 65536.
    if (v < kMaxFieldWidth) v = v * 10 + (*p - '0');
    p++;
  }
  *pp = p;
  return v < kMaxFieldWidth ? v : kMaxFieldWidth;
}

}  // namespace

// Copies literal text up to each '%', then parses flags, width, precision, length and conversion
// in that order. The list comes in by pointer so that a %U formatter and this loop advance the
// same one.
std::string va_format(std::string s, const char *fmt, va_list *va) {
  if (!fmt) return s;
  const char *p = fmt;
  while (*p) {
    const char *pct = strchr(p, '%');
    if (!pct) {
      s.append(p);
      break;
    }
    s.append(p, (size_t)(pct - p));
    const char *spec_start = pct;
    p = pct + 1;

    conv_spec c;
    for (;; p++) {
      char f = *p;
      if (f != '-' && f != '+' && f != ' ' && f != '#' && f != '0') break;
      if (f == '-') c.left = true;
      // Repeated flags are stored once, so a long run such as "%-----d" cannot fill the array.
      if (c.n_flags < (int)sizeof(c.flags) && !memchr(c.flags, f, (size_t)c.n_flags))
        c.flags[c.n_flags++] = f;
    }
    if (*p == '*') {
      int w = va_arg(*va, int);
      if (w < 0) {
        c.left = true;
        w = w == INT_MIN ? 0 : -w;  // INT_MIN has no positive form
      }
      c.width = w < kMaxFieldWidth ? w : kMaxFieldWidth;
      p++;
    } else {
      c.width = read_field_number(&p);
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        int pr = va_arg(*va, int);
        // A negative '*' precision counts as none given, the same as in printf.
        c.precision = pr < 0 ? -1 : (pr < kMaxFieldWidth ? pr : kMaxFieldWidth);
        p++;
      } else {
        c.precision = read_field_number(&p);
      }
    }
    // A '-' flag is carried by a negative width argument, not by the directive.
    {
      // Compacts the array in place; j never passes i, so no flag is overwritten before it is
      // read.
      int j = 0;
      for (int i = 0; i < c.n_flags; i++)
        if (c.flags[i] != '-') c.flags[j++] = c.flags[i];
      c.n_flags = j;
    }

    enum { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_J, LEN_T, LEN_BIG_L } len = LEN_NONE;
    switch (*p) {
      case 'h':
        len = p[1] == 'h' ? LEN_HH : LEN_H;
        p += len == LEN_HH ? 2 : 1;
        break;
      case 'l':
        len = p[1] == 'l' ? LEN_LL : LEN_L;
        p += len == LEN_LL ? 2 : 1;
        break;
      case 'q':
        len = LEN_LL;
        p++;
        break;
      case 'z':
        len = LEN_Z;
        p++;
        break;
      case 'j':
        len = LEN_J;
        p++;
        break;
      case 't':
        len = LEN_T;
        p++;
        break;
      case 'L':
        len = LEN_BIG_L;
        p++;
        break;
      default:
        break;
    }

    char conv = *p;
    if (!conv) {  // a lone '%' at the end is printed as is
      s.append(spec_start);
      break;
    }
    p++;

    switch (conv) {
      case 'd':
      case 'i': {
        // The argument must be fetched with the type the caller passed, or the later ones would be
        // misread. It is then widened to long long so that one "ll" directive serves every length.
        // The casts narrow first: 300 under %hhd prints as 44.
        long long v;
        switch (len) {
          case LEN_HH:
            v = (signed char)va_arg(*va, int);
            break;
          case LEN_H:
            v = (short)va_arg(*va, int);
            break;
          case LEN_L:
            v = va_arg(*va, long);
            break;
          case LEN_LL:
          case LEN_BIG_L:
            v = va_arg(*va, long long);
            break;
          case LEN_Z:
            v = va_arg(*va, ssize_t);
            break;
          case LEN_J:
            v = va_arg(*va, intmax_t);
            break;
          case LEN_T:
            v = va_arg(*va, ptrdiff_t);
            break;
          default:
            v = va_arg(*va, int);
            break;
        }
        append_number(s, c, "ll", conv, v);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Kept apart from the signed case so that widening fills with zeros: -1 under %x prints
        // ffffffff, not sixteen digits.
        unsigned long long v;
        switch (len) {
          case LEN_HH:
            v = (unsigned char)va_arg(*va, unsigned);
            break;
          case LEN_H:
            v = (unsigned short)va_arg(*va, unsigned);
            break;
          case LEN_L:
            v = va_arg(*va, unsigned long);
            break;
          case LEN_LL:
          case LEN_BIG_L:
            v = va_arg(*va, unsigned long long);
            break;
          case LEN_Z:
            v = va_arg(*va, size_t);
            break;
          case LEN_J:
            v = va_arg(*va, uintmax_t);
            break;
          case LEN_T:
            v = (unsigned long long)va_arg(*va, ptrdiff_t);
            break;
          default:
            v = va_arg(*va, unsigned);
            break;
        }
        append_number(s, c, "ll", conv, v);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == LEN_BIG_L)
          append_number(s, c, "L", conv, va_arg(*va, long double));
        else
          append_number(s, c, "", conv, va_arg(*va, double));
        break;
      case 'c': {
        char ch = (char)va_arg(*va, int);
        // Only alignment and width are carried over. Precision stays at -1, so "%.0c" still prints
        // its character.
        append_string(s, conv_spec{.left = c.left, .width = c.width}, &ch, 1);
        break;
      }
      case 's': {
        const char *str = va_arg(*va, const char *);
        if (!str) str = "(null)";
        // With a precision the scan stops at that many bytes, so the array need not be terminated
        // within them.
        size_t n = c.precision >= 0 ? strnlen(str, (size_t)c.precision) : strlen(str);
        append_string(s, c, str, n);
        break;
      }
      case 'v': {
        const std::string *str = va_arg(*va, const std::string *);
        if (str)
          append_string(s, c, str->data(), str->size());
        else
          append_string(s, c, "(null)", 6);
        break;
      }
      case 'p': {
        // Precision is dropped for pointers; flags and width still apply.
        conv_spec pc = c;
        pc.precision = -1;
        append_number(s, pc, "", 'p', va_arg(*va, void *));
        break;
      }
      case 'U': {
        format_function_t *f = va_arg(*va, format_function_t *);
        size_t start = s.size();
        // The formatter takes its own arguments from va, which leaves the list at the argument of
        // the next conversion. The text is moved out and back, so the formatter must return what
        // it was given plus its own output.
        if (f) s = f(std::move(s), va);
        // A formatter may return less text than it received; padding is then skipped, since the
        // field length would wrap.
        if (s.size() >= start) pad_field(s, start, c);
        break;
      }
      case '%':
        s.push_back('%');
        break;
      case 'n':
        // Never written through: the argument is consumed so later ones line up.
        (void)va_arg(*va, void *);
        break;
      default:
        // Unknown conversion: shown verbatim, no argument consumed.
        s.append(spec_start, (size_t)(p - spec_start));
        break;
    }
  }
  return s;
}

std::string format(std::string s, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  s = va_format(std::move(s), fmt, &va);
  va_end(va);
  return s;
}

// Writes two lower-case digits per byte, high half first, without separators. A null pointer or a
// count of zero or less adds nothing.
std::string format_hex_bytes(std::string s, va_list *va) {
  const u8 *bytes = va_arg(*va, const u8 *);
  int n = va_arg(*va, int);
  static const char hex[] = "0123456789abcdef";
  if (!bytes || n <= 0) return s;
  s.reserve(s.size() + 2 * (size_t)n);
  for (int i = 0; i < n; i++) {
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0xf]);
  }
  return s;
}

std::string format_white_space(std::string s, va_list *va) {
  // Read as u32 so callers passing an int indent or a uword work alike.
  u32 n = va_arg(*va, u32);
  if (n > (u32)kMaxFieldWidth) n = kMaxFieldWidth;
  s.append(n, ' ');
  return s;
}

// fmt letters: d days, h hours, m minutes, s seconds, f milliseconds; any other
// character is copied. The largest unit present absorbs the larger ones
// ("h:m:s" of 90061 s is "25:01:01"). A null fmt means "h:m:s".
std::string format_time_interval(std::string s, va_list *va) {
  const char *fmt = va_arg(*va, const char *);
  f64 t = va_arg(*va, f64);
  if (!fmt) fmt = "h:m:s";
  // NaN would pass both range checks below, and converting it to an integer is undefined.
  if (std::isnan(t)) t = 0;
  if (t < 0) {
    s.push_back('-');
    t = -t;
  }
  // Keeps the product at 1e18 milliseconds, which fits in 64 bits; converting a larger double
  // would be undefined.
  if (t > 1e15) t = 1e15;
  // Rounds once, to milliseconds, before splitting into units, so a carry reaches every field:
  // 1.9996 s becomes 2000 ms and prints under "s.f" as "02.000".
  u64 ms_total = (u64)(t * 1e3 + 0.5);
  u64 sec_total = ms_total / 1000;
  // A unit is reduced only if a larger one is also shown. 3725 s is "62:05" under "m:s" but
  // "01:02:05" under "h:m:s".
  bool has_d = strchr(fmt, 'd'), has_h = strchr(fmt, 'h'), has_m = strchr(fmt, 'm');
  for (const char *f = fmt; *f; f++) {
    u64 v;
    switch (*f) {
      case 'd':
        s = format(std::move(s), "%llu", (unsigned long long)(sec_total / 86400));
        break;
      case 'h':
        v = sec_total / 3600;
        if (has_d) v %= 24;
        s = format(std::move(s), "%02llu", (unsigned long long)v);
        break;
      case 'm':
        v = sec_total / 60;
        if (has_d || has_h) v %= 60;
        s = format(std::move(s), "%02llu", (unsigned long long)v);
        break;
      case 's':
        v = sec_total;
        if (has_d || has_h || has_m) v %= 60;
        s = format(std::move(s), "%02llu", (unsigned long long)v);
        break;
      case 'f':
        // Always the part below one second, even when no 's' is present.
        s = format(std::move(s), "%03llu", (unsigned long long)(ms_total % 1000));
        break;
      default:
        s.push_back(*f);
        break;
    }
  }
  return s;
}
