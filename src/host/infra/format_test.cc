/*
 * Checks format and unformat through their public functions. Standard conversions are compared
 * with snprintf, while the extensions and the parser use tables of inputs and expected results.
 * The parser tests check the position left in the input as well as the return value, because
 * callers rely on a failed match consuming nothing so that they can try another format. Two small
 * helper functions stand in for user-written %U functions.
 */
#include "host/infra/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// (int a, int b): "a+b", pulling both of its arguments itself.
std::string format_pair(std::string s, va_list *va) {
  // Two separate statements fix the order; as arguments of one call, the two reads could happen in
  // either order.
  int a = va_arg(*va, int);
  int b = va_arg(*va, int);
  return format(std::move(s), "%d+%d", a, b);
}

// (int *out): reads "<a>+<b>" and stores a + b.
uword unformat_pair(unformat_input_t *in, va_list *va) {
  // The pointer is taken from the outer list, while the nested unformat call has arguments of its
  // own. *out is written only after both numbers matched.
  int *out = va_arg(*va, int *);
  int a, b;
  if (!unformat(in, "%d+%d", &a, &b)) return 0;
  *out = a + b;
  return 1;
}

// printf is the oracle for every standard conversion.
#define EXPECT_LIKE_PRINTF(...)                                                                 \
  do {                                                                                          \
    char want_[512];                                                                            \
    snprintf(want_, sizeof(want_), __VA_ARGS__);                                                \
    EXPECT_EQ(format(std::string("<"), __VA_ARGS__), std::string("<") + want_) << #__VA_ARGS__; \
  } while (0)

TEST(Format, StandardConversionsMatchPrintf) {
  // Each directive has its own argument; "%05d" with -42 shows the sign going ahead of the zeros,
  // as "-0042".
  EXPECT_LIKE_PRINTF("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d", -42, 7, 42, 42, -42, 3, 3, 5);
  EXPECT_LIKE_PRINTF("%u|%x|%X|%#x|%o|%#o|%08x", 4294967295u, 0xbeefu, 0xbeefu, 255u, 8u, 8u,
                     0xabu);
  // Promoted arguments are narrowed to the length modifier's type.
  EXPECT_EQ(format(std::string(), "%hhd|%hhu|%hd|%hu|%hhx", 300, 300, 70000, 70000, -1),
            "44|44|4464|4464|ff");
  // The extreme values would show any loss of bits on the way through the 64-bit directive.
  EXPECT_LIKE_PRINTF("%ld|%lu|%lld|%llx|%zu|%zd|%jd", -1L, ~0UL, LLONG_MIN, ~0ULL, (size_t)12,
                     (ssize_t)-12, (intmax_t)-9);
  EXPECT_LIKE_PRINTF("%f|%.2f|%10.3f|%-10.1f|%e|%.3E|%g|%G", 3.14159, 2.005, -1.5, 1.25, 12345.678,
                     0.000123, 1e-10, 1e20);
  // A long double is passed differently from a double, so it must be both fetched and printed with
  // the L length.
  EXPECT_LIKE_PRINTF("%Lf|%a", (long double)1.5, 1.0);
  EXPECT_LIKE_PRINTF("%c|%3c|%-3c|", 'a', 'b', 'c');
  EXPECT_LIKE_PRINTF("%s|%8s|%-8s|%.2s|%8.2s", "abc", "abc", "abc", "abc", "abc");
  // Covers widths and precisions taken from the arguments. The -4 means left-aligned in four
  // columns, so "x" is followed by three blanks.
  EXPECT_LIKE_PRINTF("%*d|%-*d|%.*f|%*s", 6, 1, 6, 2, 2, 1.0 / 3, -4, "x");
  EXPECT_LIKE_PRINTF("%p|%%|100%%", (void *)0x1234);
}

TEST(Format, ExtensionsAndEdgeCases) {
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // at "a".
  std::string v("vec"), with_nul("a\0b", 3);
  int x = 5;
  // In the %U rows the formatter consumes its own arguments and the next conversion takes what
  // follows: 1 and 2 go to format_pair and 9 to "%d". The "%y" row shows that an unknown
  // conversion leaves the 3 for "%d". For -3725 seconds under "m:s" the sign is written once, then
  // 62 minutes and 5 seconds.
  struct Case {
    std::string got, want;
  } cases[] = {
      {format(std::string("so far "), "%s", "more"), "so far more"},
      {format(std::string(), "[%U] %d", format_pair, 1, 2, 9), "[1+2] 9"},
      {format(std::string(), "[%6U][%-6U]", format_pair, 1, 2, format_pair, 3, 4),
       "[   1+2][3+4   ]"},
      {format(std::string(), "%v|%5v|%-5v|%.2v", &v, &v, &v, &v), "vec|  vec|vec  |ve"},
      {format(std::string(), "%v", &with_nul), with_nul},
      {format(std::string(), "%s|%v", (const char *)nullptr, (const std::string *)nullptr),
       "(null)|(null)"},
      {format(std::string(), "%n%d", &x, 7), "7"},
      {format(std::string(), "%y%d", 3), "%y3"},
      {format(std::string(), "tail %"), "tail %"},
      {format(std::string(), "%99999999d", 1).size() <= 65536 ? "capped" : "huge", "capped"},
      {format(std::string(), "%U", format_hex_bytes, (const u8 *)"\x00\x7f\xff", 3), "007fff"},
      {format(std::string(), "[%U]", format_hex_bytes, (const u8 *)nullptr, 4), "[]"},
      {format(std::string(), "[%U]", format_white_space, 3), "[   ]"},
      {format(std::string(), "%U", format_time_interval, "h:m:s", 3725.4), "01:02:05"},
      {format(std::string(), "%U", format_time_interval, "d h:m:s.f", 90061.25), "1 01:01:01.250"},
      {format(std::string(), "%U", format_time_interval, "m:s", -3725.0), "-62:05"},
  };
  EXPECT_EQ(x, 5);  // %n never writes
  for (auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Unformat, Numbers) {
  // Rows with ok 0 expect rest to equal the whole text, which shows that nothing was consumed.
  // Several rows sit on either side of a limit: 4294967295 fits in 32 bits and 4294967296 does
  // not, and octal 40000000000 is exactly 2^32. In "0xg" no hexadecimal digit follows the prefix,
  // so only the 0 is read and "xg" remains.
  struct Case {
    const char *text;
    const char *fmt;
    uword ok;
    i64 value;
    const char *rest;  // unparsed input afterwards
  } cases[] = {
      {"42", "%d", 1, 42, ""},
      {"  -17 x", "%d", 1, -17, " x"},
      {"4294967295", "%d", 1, -1, ""},
      {"4294967296", "%d", 0, 0, "4294967296"},
      {"99999999999", "%d", 0, 0, "99999999999"},
      {"-2147483648", "%d", 1, INT32_MIN, ""},
      {"-2147483649", "%d", 0, 0, "-2147483649"},
      {"0x100000000", "%d", 0, 0, "0x100000000"},
      {"-1", "%d", 1, -1, ""},
      {"0x1F", "%d", 1, 31, ""},
      {"0xg", "%d", 1, 0, "xg"},
      {"12abc", "%d", 1, 12, "abc"},
      {"-", "%d", 0, 0, "-"},
      {"abc", "%d", 0, 0, "abc"},
      {"", "%d", 0, 0, ""},
      {"4294967295", "%u", 1, 4294967295, ""},
      {"4294967296", "%u", 0, 0, "4294967296"},
      {"99999999999999999999999", "%u", 0, 0, "99999999999999999999999"},
      {"-1", "%u", 0, 0, "-1"},
      {"ff", "%x", 1, 255, ""},
      {"0xFFffFFff", "%x", 1, 0xffffffff, ""},
      {"0xFFffFFff1", "%x", 0, 0, "0xFFffFFff1"},
      {"40000000000", "%o", 0, 0, "40000000000"},
      {"17", "%o", 1, 15, ""},
  };
  for (auto &c : cases) {
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    // One 32-bit variable serves all the conversions in the table, as int and u32 have the same
    // size.
    u32 v = 0;
    EXPECT_EQ(unformat(&in, c.fmt, &v), c.ok) << c.text << " " << c.fmt;
    if (c.ok) {
      // For %d the bits are read back as an int, so 4294967295 compares as -1; the other
      // conversions compare without a sign.
      EXPECT_EQ(c.fmt[1] == 'd' ? (i64)(int)v : (i64)v, c.value) << c.text;
    }
    EXPECT_EQ(in.buffer.substr(in.index), c.rest) << c.text;
  }

  unformat_input_t in;
  // The integers are the limits of the 64-bit types: the smallest i64, then the largest u64 in
  // decimal and in hexadecimal. The last number has no digit before the point.
  unformat_init_cstring(&in,
                        "-9223372036854775808 18446744073709551615 0xffffffffffffffff 2.5e3 -.5");
  i64 l;
  u64 lu, lx;
  f64 f1, f2;
  ASSERT_TRUE(unformat(&in, "%ld %lu %lx %f %f", &l, &lu, &lx, &f1, &f2));
  EXPECT_EQ(l, INT64_MIN);
  EXPECT_EQ(lu, ~0ULL);
  EXPECT_EQ(lx, ~0ULL);
  EXPECT_EQ(f1, 2500.0);
  EXPECT_EQ(f2, -0.5);
  EXPECT_TRUE(unformat_is_eof(&in));

  // Past 64 bits: no match, nothing assigned, the input where it was.
  for (const char *text : {"18446744073709551616", "99999999999999999999999", "-9223372036854775809"}) {
    // The texts are 2^64, a far longer number, and one below the smallest i64. The 7s are markers
    // that would show a partial store.
    unformat_input_t big;
    unformat_init_cstring(&big, text);
    i64 sv = 7;
    u64 uv = 7;
    // Both pointers are cast to void * because the two branches of ?: need a common type.
    EXPECT_FALSE(unformat(&big, text[0] == '-' ? "%ld" : "%lu", text[0] == '-' ? (void *)&sv : (void *)&uv)) << text;
    EXPECT_EQ(sv, 7);
    EXPECT_EQ(uv, 7u);
    EXPECT_EQ(big.index, 0u);
  }
}

TEST(Unformat, LiteralsWhiteSpaceAndWords) {
  // index_after counts from the start of text and includes skipped white space, so "  src" ends at
  // 5. It is 0 in each failing row. In the "%d%_ %d" row skipping is off after the first number,
  // yet the blank in the format still matches the one in the text, which leads to 3.
  struct Case {
    const char *text;
    const char *fmt;
    uword ok;
    size_t index_after;
  } cases[] = {
      {"  src", "src", 1, 5},
      {"srcX", "src", 1, 3},  // a prefix match leaves the rest
      {"sr", "src", 0, 0},
      {"Src", "src", 0, 0},   // case matters
      {"s rc", "src", 0, 0},  // white space never splits a literal
      {"a   b", "a b", 1, 5},
      {"ab", "a b", 1, 2},  // format white space matches none too
      {"1 / 2", "%d/%d", 1, 5},
      {"1/2 x", "%d/%d y", 0, 0},  // a late mismatch rewinds the whole match
      {"50%", "%d%%", 1, 3},
      {" 5", "%_%d", 0, 0},  // skipping off: the blank is not a number
      {"5 6", "%d%_ %d", 1, 3},
      {"5", "%q", 0, 0},
  };
  for (auto &c : cases) {
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    // Two targets are passed for every row; formats with fewer conversions leave the rest unused.
    int a = 0, b = 0;
    EXPECT_EQ(unformat(&in, c.fmt, &a, &b), c.ok) << c.text << " / " << c.fmt;
    EXPECT_EQ(in.index, c.index_after) << c.text << " / " << c.fmt;
  }

  unformat_input_t in;
  unformat_init_cstring(&in, "name  eth0\tmtu 1500 x");
  std::string name, word;
  int mtu = 0;
  // All but the final "y" matches, so the position must go back to 0, and the next call can then
  // parse the same text from its start.
  EXPECT_FALSE(unformat(&in, "name %s mtu %d y", &name, &mtu));
  EXPECT_EQ(in.index, 0u);
  EXPECT_TRUE(unformat(&in, "name %s mtu %d", &name, &mtu));
  EXPECT_EQ(name, "eth0");
  EXPECT_EQ(mtu, 1500);
  EXPECT_TRUE(unformat(&in, "%v", &word));
  EXPECT_EQ(word, "x");
  // The input is used up, and a word needs at least one character, so %s fails here.
  EXPECT_FALSE(unformat(&in, "%s", &word));
  EXPECT_EQ(unformat_check_input(&in), UNFORMAT_END_OF_INPUT);
}

TEST(Unformat, FunctionsAndLineInput) {
  unformat_input_t in;
  // Holds an empty line, a line with blanks on both sides, and a tail of white space only, for the
  // line-reading checks below.
  unformat_init_cstring(&in, "  sum 1+2 rest\n\n  second line  \n \t ");
  int sum = 0;
  EXPECT_TRUE(unformat(&in, "sum %U", unformat_pair, &sum));
  EXPECT_EQ(sum, 3);
  EXPECT_FALSE(unformat_user(&in, unformat_pair, &sum));  // "rest" is not a pair
  // Skips the blank before "rest" and returns the next character without consuming it, so the line
  // read below still starts at 'r'.
  EXPECT_EQ(unformat_check_input(&in), (uword)'r');

  unformat_input_t line;
  ASSERT_TRUE(unformat(&in, "%U", unformat_line_input, &line));
  EXPECT_EQ(line.buffer, "rest");
  ASSERT_TRUE(unformat_user(&in, unformat_line_input, &line));  // blank lines skipped
  // The blanks around the text are not part of the line.
  EXPECT_EQ(line.buffer, "second line");
  // Compared after the failed read, to show that even skipped white space is given back.
  size_t before = in.index;
  EXPECT_FALSE(unformat(&in, "%U", unformat_line_input, &line));  // only white space left
  EXPECT_EQ(in.index, before);

  unformat_init_cstring(&in, "last line without newline");
  ASSERT_TRUE(unformat_user(&in, unformat_line_input, &line));
  EXPECT_EQ(line.buffer, "last line without newline");
  EXPECT_TRUE(unformat_is_eof(&in));

  std::string rest, bytes;
  unformat_init_cstring(&in, "tail  with  spaces ");
  // The blanks right after "tail" are skipped, while those inside and at the end of the remaining
  // text are kept.
  ASSERT_TRUE(unformat(&in, "tail %U", unformat_rest_of_input, &rest));
  EXPECT_EQ(rest, "with  spaces ");

  // "abc" has an odd number of digits and "zz" has none, so neither forms whole bytes. The length
  // 3 keeps the leading zero byte in the expected value.
  struct {
    const char *text;
    uword ok;
    std::string bytes;
  } hex[] = {{"00ff7A", 1, std::string("\x00\xff\x7a", 3)}, {"abc", 0, ""}, {"zz", 0, ""}};
  for (auto &h : hex) {
    unformat_init_cstring(&in, h.text);
    // Clears the bytes of the previous row, since a failing row expects an empty string.
    bytes.clear();
    EXPECT_EQ(unformat(&in, "%U", unformat_hex_string, &bytes), h.ok) << h.text;
    EXPECT_EQ(bytes, h.bytes) << h.text;
  }

  unformat_init_cstring(&in, "ab");
  EXPECT_EQ(unformat_get_input(&in), (uword)'a');
  // Steps back by one character, so the next read returns 'a' again.
  unformat_put_input(&in);
  EXPECT_EQ(unformat_get_input(&in), (uword)'a');
  EXPECT_EQ(unformat_get_input(&in), (uword)'b');
  EXPECT_EQ(unformat_get_input(&in), UNFORMAT_END_OF_INPUT);
  EXPECT_TRUE(unformat_is_eof(&in));
}

TEST(Unformat, ErrorTextQuotesTheUnparsedRest) {
  unformat_input_t in;
  unformat_init_cstring(&in, "tunnel   src 1.2.3.4");
  // Leaves the three blanks after the word unread; the error text is expected to begin at "src",
  // without them.
  ASSERT_TRUE(unformat(&in, "tunnel"));
  EXPECT_EQ(format(std::string(), "unknown input `%U'", format_unformat_error, &in),
            "unknown input `src 1.2.3.4'");
  in.index = 1000;  // past the end: nothing to quote, nothing read
  EXPECT_EQ(format(std::string(), "`%U'", format_unformat_error, &in), "`'");
  EXPECT_EQ(unformat_check_input(&in), UNFORMAT_END_OF_INPUT);
  // Needs no initial value, because the match fails and x is not read.
  int x;
  EXPECT_FALSE(unformat(&in, "%d", &x));
}

}  // namespace
