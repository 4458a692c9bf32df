// Arbitrary text through unformat with the conversions the CLI uses, and
// through the error formatter that quotes it back.
#include <cstddef>
#include <cstdint>

#include "host/infra/format.h"

namespace {

// Takes its two pointers off the caller's list in the order given, so a %U naming this function
// must be followed by two std::string pointers, as in the "pair" pattern below.
uword unformat_two_words(unformat_input_t *in, va_list *va) {
  std::string *a = va_arg(*va, std::string *);
  std::string *b = va_arg(*va, std::string *);
  return unformat(in, "%s %s", a, b);
}

void parse_line(unformat_input_t *line) {
  int d;
  u32 u, x;
  u64 lu;
  f64 f;
  std::string s, t;
  unformat_input_t sub;
  // The cap of 64 rounds bounds the work on one line, whatever the patterns consume.
  for (int guard = 0; guard < 64 && unformat_check_input(line) != UNFORMAT_END_OF_INPUT; guard++) {
    if (unformat(line, "set %s %d", &s, &d) || unformat(line, "mtu %u", &u) ||
        unformat(line, "mask 0x%x/%d", &x, &d) || unformat(line, "%d.%d", &d, &d) ||
        unformat(line, "big %lu", &lu) || unformat(line, "rate %f", &f) ||
        unformat(line, "pair %U", unformat_two_words, &s, &t) ||
        unformat(line, "hex %U", unformat_hex_string, &s) || unformat(line, "%_[%d]%_", &d) ||
        unformat(line, "{ %U", unformat_line_input, &sub) || unformat(line, "100%% %v", &s))
      continue;
    std::string err = format(std::string(), "unknown input `%U'", format_unformat_error, line);
    (void)err;
    // Nothing matched, so one word is dropped and the next round starts on the text after it; when
    // no word can be taken, the line is done.
    if (!unformat(line, "%s", &s)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unformat_input_t in, line;
  unformat_init_string(&in, (const char *)data, size);
  while (unformat_user(&in, unformat_line_input, &line)) parse_line(&line);

  unformat_init_string(&in, (const char *)data, size);
  std::string rest;
  if (unformat(&in, "%U", unformat_rest_of_input, &rest)) (void)format(std::string(), "%v", &rest);
  unformat_init_string(&in, (const char *)data, size);
  while (unformat_get_input(&in) != UNFORMAT_END_OF_INPUT) {
  }
  // The loop above has read to the end, so the error formatter runs on an input stepped back from
  // there, not on one stopped mid-line as in parse_line.
  unformat_put_input(&in);
  (void)format(std::string(), "%U", format_unformat_error, &in);
  unformat_free(&in);
  return 0;
}
