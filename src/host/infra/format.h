// format / unformat: printf-like text building and parsing, extended with
//   %U  a formatting (or parsing) function and its own arguments
//   %v  a vector string: an argument of type `const std::string *`
// Formatting functions follow one convention: they take the text built so far
// and the variable argument list, pull their own arguments and return the text.
#pragma once

#include <cstdarg>
#include <string>

#include "host/infra/types.h"

typedef std::string(format_function_t)(std::string s, va_list *args);

// Appends to s. Conversions: %d %i %u %x %X %o %c %s %p %f %e %g with flags,
// width, precision and the h/hh/l/ll/z length modifiers, %% , %U and %v.
std::string format(std::string s, const char *fmt, ...);
std::string va_format(std::string s, const char *fmt, va_list *args);

// Common formatters.
format_function_t format_hex_bytes;  // (u8 *bytes, int n)
// (uword n), read as u32 so that an int argument works as well.
format_function_t format_white_space;
// (const char *fmt, f64 seconds): fmt letters d h m s (days, hours, minutes,
// seconds) and f (milliseconds), other characters copied: "h:m:s" -> "01:02:05".
format_function_t format_time_interval;

// ---------------------------------------------------------------------------
// unformat: parse text from an input object.

#define UNFORMAT_END_OF_INPUT (~0ULL)

struct unformat_input_t {
  std::string buffer;
  size_t index = 0;
};

typedef uword(unformat_function_t)(unformat_input_t *input, va_list *args);

void unformat_init_string(unformat_input_t *input, const char *string, size_t len);
void unformat_init_cstring(unformat_input_t *input, const char *string);
void unformat_init_vector(unformat_input_t *input, std::string text);
void unformat_free(unformat_input_t *input);

// Returns 1 when the whole format matched (arguments assigned), 0 otherwise;
// on a mismatch the input position is left where it was. White space in the
// format matches any amount of white space (including none); literal text
// must match exactly. Conversions:
//   %d %i  signed decimal (a leading '-' allowed), stored as int; values
//          -2^31..2^32-1 match, 2^31 and above with the bits of the negative
//          number (4294967295 reads as -1)
//   %u     unsigned decimal into u32, 0..2^32-1
//   %x     hexadecimal into u32;  %lu %ld %lx into u64/i64/u64 (64 bits)
//          A number that does not fit is no match (nothing assigned, the
//          input stays where it was): it never wraps into a smaller value.
//   %f     floating point into f64
//   %s     a white-space-delimited word into std::string *
//   %v     like %s (into std::string *)
//   %U     an unformat_function_t and its arguments
//   %_     toggles white-space skipping
uword unformat(unformat_input_t *input, const char *fmt, ...);
uword va_unformat(unformat_input_t *input, const char *fmt, va_list *args);
// Calls one unformat function directly: unformat_user(in, f, args...).
uword unformat_user(unformat_input_t *input, unformat_function_t *func, ...);

// Skips white space; returns UNFORMAT_END_OF_INPUT at the end, else the next char.
uword unformat_check_input(unformat_input_t *input);
// Peeks / consumes one character; UNFORMAT_END_OF_INPUT at the end.
uword unformat_get_input(unformat_input_t *input);
void unformat_put_input(unformat_input_t *input);
bool unformat_is_eof(const unformat_input_t *input);

// Takes the rest of the current line of `input` into a new input object
// (the unformat_function_t form, `unformat (input, "%U", unformat_line_input, line)`):
// fails (returns 0) when nothing but white space is left.
unformat_function_t unformat_line_input;
// Reads the rest of the input as one string (std::string *).
unformat_function_t unformat_rest_of_input;
unformat_function_t unformat_hex_string;  // (std::string *bytes)

// Formats the unparsed rest of an input (unformat_input_t *): used in the
// common "unknown input `%U'" error.
format_function_t format_unformat_error;
