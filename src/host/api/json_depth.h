// A bound on how deeply JSON text nests, checked before it is parsed: the
// parser and what walks its result recurse once per level, so text from a
// client must not choose the depth of the stack.
#pragma once

#include <cstddef>
#include <string_view>

// Messages nest a few levels; this leaves room for any real one.
constexpr unsigned VL_API_JSON_MAX_DEPTH = 64;

// True when no array or object in text is nested deeper than max_depth
// (brackets inside strings do not count). Malformed text passes: the parser
// refuses it on its own.
inline bool vl_api_json_depth_ok(std::string_view text,
                                 unsigned max_depth = VL_API_JSON_MAX_DEPTH) {
  unsigned depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return true;
}

inline constexpr const char *vl_api_json_too_deep = "JSON nested deeper than 64 levels";
