// unformat: parse text from an input object. Every read is bounded by the
// buffer's size, and a failed match puts the input back where it was.
#include <cstdlib>
#include <cstring>

#include "host/infra/format.h"

namespace {

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The next unread character, or -1 at the end (also when index is past it).
int peek_at(const unformat_input_t *in, size_t i) {
  return i < in->buffer.size() ? (u8)in->buffer[i] : -1;
}

void skip_white(unformat_input_t *in) {
  while (in->index < in->buffer.size() && is_white((u8)in->buffer[in->index])) in->index++;
}

int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// [-]digits in `base`; base 10 also takes a 0x prefix and then reads hex, base
// 16 takes an optional 0x. Stops at the first character that is not a digit,
// so "12abc" reads 12 and leaves "abc". *magnitude is the value without its
// sign; false when there are no digits or the magnitude does not fit 64 bits.
bool read_integer(unformat_input_t *in, int base, bool allow_minus, bool *minus,
                  u64 *magnitude) {
  size_t i = in->index;
  *minus = false;
  if (allow_minus && peek_at(in, i) == '-') {
    *minus = true;
    i++;
  }
  if ((base == 10 || base == 16) && peek_at(in, i) == '0' &&
      (peek_at(in, i + 1) == 'x' || peek_at(in, i + 1) == 'X') &&
      digit_value(peek_at(in, i + 2)) < 16) {
    base = 16;
    i += 2;
  }
  size_t first = i;
  u64 v = 0;
  int d;
  bool overflow = false;
  while ((d = digit_value(peek_at(in, i))) < base) {
    if (__builtin_mul_overflow(v, (u64)base, &v) || __builtin_add_overflow(v, (u64)d, &v))
      overflow = true;
    i++;
  }
  if (i == first || overflow) return false;
  *magnitude = v;
  in->index = i;
  return true;
}

// A number that does not fit its destination is no match: it never wraps
// into a smaller one. Signed 32-bit destinations also take 2^31..2^32-1 as
// the negative numbers with the same bits (4294967295 reads as -1).
bool integer_fits(bool minus, u64 magnitude, bool is_signed, bool is_64) {
  u64 max_positive = is_64 ? ~0ull : 0xffffffffull;
  u64 max_negative = is_64 ? 1ull << 63 : 1ull << 31;
  if (!minus) return magnitude <= max_positive;
  return is_signed && magnitude <= max_negative;
}

// [-+]digits[.digits][(e|E)[-+]digits], at least one mantissa digit.
bool read_float(unformat_input_t *in, f64 *out) {
  size_t i = in->index, start = i;
  auto is_digit = [&](size_t j) {
    int c = peek_at(in, j);
    return c >= '0' && c <= '9';
  };
  if (peek_at(in, i) == '-' || peek_at(in, i) == '+') i++;
  size_t n_digits = 0;
  while (is_digit(i)) i++, n_digits++;
  if (peek_at(in, i) == '.') {
    i++;
    while (is_digit(i)) i++, n_digits++;
  }
  if (!n_digits) return false;
  if (peek_at(in, i) == 'e' || peek_at(in, i) == 'E') {
    size_t j = i + 1;
    if (peek_at(in, j) == '-' || peek_at(in, j) == '+') j++;
    if (is_digit(j)) {
      while (is_digit(j)) j++;
      i = j;
    }
  }
  std::string text = in->buffer.substr(start, i - start);
  *out = strtod(text.c_str(), nullptr);
  in->index = i;
  return true;
}

bool read_word(unformat_input_t *in, std::string *out) {
  size_t i = in->index;
  while (i < in->buffer.size() && !is_white((u8)in->buffer[i])) i++;
  if (i == in->index) return false;
  if (out) out->assign(in->buffer, in->index, i - in->index);
  in->index = i;
  return true;
}

// One conversion after '%'; *pf points past the '%' and is advanced past the
// conversion. Returns false on a mismatch.
bool do_percent(unformat_input_t *in, const char **pf, va_list *va, bool *skip_white_space) {
  const char *f = *pf;
  int n_long = 0;
  while (*f == 'l') n_long++, f++;
  char conv = *f;
  if (!conv) return false;
  *pf = f + 1;

  if (conv == '_') {
    *skip_white_space = !*skip_white_space;
    return true;
  }
  if (*skip_white_space) skip_white(in);

  switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'o': {
      int base = conv == 'x' ? 16 : conv == 'o' ? 8 : 10;
      bool is_signed = conv == 'd' || conv == 'i';
      bool minus;
      u64 magnitude;
      size_t start = in->index;
      if (!read_integer(in, base, is_signed, &minus, &magnitude)) return false;
      if (!integer_fits(minus, magnitude, is_signed, n_long > 0)) {
        in->index = start;
        return false;
      }
      u64 v = minus ? (u64)0 - magnitude : magnitude;
      if (is_signed) {
        if (n_long)
          *va_arg(*va, i64 *) = (i64)v;
        else
          *va_arg(*va, int *) = (int)(u32)v;
      } else {
        if (n_long)
          *va_arg(*va, u64 *) = v;
        else
          *va_arg(*va, u32 *) = (u32)v;
      }
      return true;
    }
    case 'f':
    case 'e':
    case 'g': {
      f64 v;
      if (!read_float(in, &v)) return false;
      *va_arg(*va, f64 *) = v;
      return true;
    }
    case 's':
    case 'v': {
      std::string word;
      if (!read_word(in, &word)) return false;
      std::string *out = va_arg(*va, std::string *);
      if (out) *out = std::move(word);
      return true;
    }
    case 'U': {
      unformat_function_t *fn = va_arg(*va, unformat_function_t *);
      return fn && fn(in, va) != 0;
    }
    case '%':
      if (peek_at(in, in->index) != '%') return false;
      in->index++;
      return true;
    default:
      // The argument types of an unknown conversion are unknown: fail.
      return false;
  }
}

}  // namespace

void unformat_init_string(unformat_input_t *input, const char *string, size_t len) {
  if (string)
    input->buffer.assign(string, len);
  else
    input->buffer.clear();
  input->index = 0;
}

void unformat_init_cstring(unformat_input_t *input, const char *string) {
  unformat_init_string(input, string, string ? strlen(string) : 0);
}

void unformat_init_vector(unformat_input_t *input, std::string text) {
  input->buffer = std::move(text);
  input->index = 0;
}

void unformat_free(unformat_input_t *input) {
  input->buffer.clear();
  input->buffer.shrink_to_fit();
  input->index = 0;
}

uword va_unformat(unformat_input_t *input, const char *fmt, va_list *va) {
  if (!fmt) return 1;
  size_t saved = input->index;
  bool skip_white_space = true;
  bool in_literal = false;
  const char *f = fmt;
  while (*f) {
    char cf = *f;
    if (cf == '%') {
      f++;
      in_literal = false;
      if (!do_percent(input, &f, va, &skip_white_space)) goto fail;
    } else if (is_white((u8)cf)) {
      while (is_white((u8)*f)) f++;
      skip_white(input);
      in_literal = false;
    } else {
      // White space may precede a run of literal text, never split it.
      if (!in_literal && skip_white_space) skip_white(input);
      in_literal = true;
      if (peek_at(input, input->index) != (u8)cf) goto fail;
      input->index++;
      f++;
    }
  }
  return 1;

fail:
  input->index = saved;
  return 0;
}

uword unformat(unformat_input_t *input, const char *fmt, ...) {
  va_list va;
  va_start(va, fmt);
  uword r = va_unformat(input, fmt, &va);
  va_end(va);
  return r;
}

uword unformat_user(unformat_input_t *input, unformat_function_t *func, ...) {
  if (!func) return 0;
  size_t saved = input->index;
  va_list va;
  va_start(va, func);
  uword r = func(input, &va);
  va_end(va);
  if (!r) input->index = saved;
  return r;
}

uword unformat_check_input(unformat_input_t *input) {
  skip_white(input);
  int c = peek_at(input, input->index);
  return c < 0 ? UNFORMAT_END_OF_INPUT : (uword)c;
}

uword unformat_get_input(unformat_input_t *input) {
  int c = peek_at(input, input->index);
  if (c < 0) return UNFORMAT_END_OF_INPUT;
  input->index++;
  return (uword)c;
}

void unformat_put_input(unformat_input_t *input) {
  if (input->index > 0) input->index--;
}

bool unformat_is_eof(const unformat_input_t *input) {
  return input->index >= input->buffer.size();
}

// (unformat_input_t *line): the next non-blank line, without its newline and
// trailing white space; the source moves past the newline.
uword unformat_line_input(unformat_input_t *input, va_list *va) {
  unformat_input_t *line = va_arg(*va, unformat_input_t *);
  skip_white(input);
  if (unformat_is_eof(input)) return 0;
  size_t start = input->index;
  size_t nl = input->buffer.find('\n', start);
  size_t end = nl == std::string::npos ? input->buffer.size() : nl;
  input->index = nl == std::string::npos ? end : nl + 1;
  while (end > start && is_white((u8)input->buffer[end - 1])) end--;
  if (line) unformat_init_vector(line, input->buffer.substr(start, end - start));
  return 1;
}

// (std::string *text): everything left, white space included.
uword unformat_rest_of_input(unformat_input_t *input, va_list *va) {
  std::string *out = va_arg(*va, std::string *);
  if (unformat_is_eof(input)) return 0;
  if (out) out->assign(input->buffer, input->index, std::string::npos);
  input->index = input->buffer.size();
  return 1;
}

// (std::string *bytes): an even number of hex digits, two per byte.
uword unformat_hex_string(unformat_input_t *input, va_list *va) {
  std::string *out = va_arg(*va, std::string *);
  skip_white(input);
  size_t i = input->index;
  std::string bytes;
  while (digit_value(peek_at(input, i)) < 16 && digit_value(peek_at(input, i + 1)) < 16) {
    bytes.push_back(
        (char)(digit_value(peek_at(input, i)) << 4 | digit_value(peek_at(input, i + 1))));
    i += 2;
  }
  // An odd digit left over is a malformed string, not a shorter one.
  if (bytes.empty() || digit_value(peek_at(input, i)) < 16) return 0;
  input->index = i;
  if (out) *out = std::move(bytes);
  return 1;
}

std::string format_unformat_error(std::string s, va_list *va) {
  const unformat_input_t *in = va_arg(*va, const unformat_input_t *);
  if (!in) return s;
  size_t i = in->index;
  while (i < in->buffer.size() && is_white((u8)in->buffer[i])) i++;
  if (i < in->buffer.size()) s.append(in->buffer, i, std::string::npos);
  return s;
}
