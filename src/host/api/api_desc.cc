// Message functions driven by a field table: byte order, text, JSON.
// nlohmann first: the host's always_inline macro would break its attribute checks.
#include <nlohmann/json.hpp>

#include "host/api/api_desc.h"
#include "host/api/json_depth.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "host/api/api.h"
#include "host/infra/format.h"

using ojson = nlohmann::ordered_json;

namespace {

// Copies the bytes instead of casting the pointer because messages are packed: a u32 that follows
// a u16 id sits at offset 2, where a direct u32 access would be misaligned.
template <typename T>
T load(const u8 *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The write counterpart of load. Callers name T explicitly, since T alone decides how many bytes
// are overwritten.
template <typename T>
void store(u8 *p, T v) {
  memcpy(p, &v, sizeof v);
}

// Reverses the bytes of multi-byte fields in place. Running it twice restores the message, so one
// function serves both directions, but an extra call corrupts the values.
void swap_fields(const vl_api_field_t *f, u16 n, u8 *base) {
  for (u16 i = 0; i < n; i++) {
    u8 *p = base + f[i].offset;
    // This test comes before the switch, so the flag on a nested struct leaves all its members
    // unswapped too.
    if (f[i].flags & VL_API_FIELD_F_NO_SWAP) continue;
    switch (f[i].kind) {
      case VL_API_FIELD_U16:
      case VL_API_FIELD_I16:
        // Signed fields share the unsigned path because only bytes move: 0x1234 becomes 0x3412
        // whatever the sign.
        store<u16>(p, __builtin_bswap16(load<u16>(p)));
        break;
      case VL_API_FIELD_U32:
      case VL_API_FIELD_I32:
        store<u32>(p, __builtin_bswap32(load<u32>(p)));
        break;
      case VL_API_FIELD_U64:
      case VL_API_FIELD_I64:
      case VL_API_FIELD_F64:
        // An f64 is swapped as a u64, so a reversed bit pattern is never handled as a
        // floating-point value.
        store<u64>(p, __builtin_bswap64(load<u64>(p)));
        break;
      case VL_API_FIELD_STRUCT:
        // Offsets in a nested table are relative to the member, so p becomes the new base.
        swap_fields(f[i].fields, f[i].n_fields, p);
        break;
      // Single bytes, strings, byte arrays, MACs and IP addresses have no host order. Addresses
      // stay in network order, as inet_ntop and inet_pton expect.
      default:
        break;
    }
  }
}

std::string hex(const u8 *p, u32 n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Byte 0 selects the family (0 for IPv4, 1 for IPv6) and the address starts at byte 1. An empty
// result means another family, which each caller renders in its own way.
std::string address_text(const u8 *p) {
  char buf[INET6_ADDRSTRLEN];
  if (p[0] == 0 && inet_ntop(AF_INET, p + 1, buf, sizeof buf)) return buf;
  if (p[0] == 1 && inet_ntop(AF_INET6, p + 1, buf, sizeof buf)) return buf;
  return "";
}

// field_json and field_text call each other for the kinds they don't handle themselves. A kind
// that each passed to the other would recurse without end.
std::string field_text(const vl_api_field_t &f, const u8 *p);

// Expects host byte order, so a message from the wire must be swapped first.
ojson field_json(const vl_api_field_t &f, const u8 *p) {
  switch (f.kind) {
    case VL_API_FIELD_U8:
      return p[0];
    case VL_API_FIELD_U16:
      return load<u16>(p);
    case VL_API_FIELD_U32:
      return load<u32>(p);
    case VL_API_FIELD_U64:
      return load<u64>(p);
    case VL_API_FIELD_I8:
      return (i8)p[0];
    case VL_API_FIELD_I16:
      return load<i16>(p);
    case VL_API_FIELD_I32:
      return load<i32>(p);
    case VL_API_FIELD_I64:
      return load<i64>(p);
    case VL_API_FIELD_F64:
      return load<f64>(p);
    case VL_API_FIELD_BOOL:
      return p[0] != 0;
    case VL_API_FIELD_STRING:
      // strnlen stops at the field's size, so a string that fills its field without a NUL is not
      // read past its end.
      return std::string((const char *)p, strnlen((const char *)p, f.size));
    case VL_API_FIELD_BYTES:
      return hex(p, f.size);
    case VL_API_FIELD_ADDRESS: {
      std::string a = address_text(p);
      if (a.empty()) return nullptr;
      return a;
    }
    case VL_API_FIELD_IP4:
    case VL_API_FIELD_MAC:
      return field_text(f, p);
    case VL_API_FIELD_STRUCT: {
      // The ordered object keeps members in table order.
      ojson o = ojson::object();
      for (u16 i = 0; i < f.n_fields; i++)
        if (!(f.fields[i].flags & VL_API_FIELD_F_NO_JSON))
          o[f.fields[i].name] = field_json(f.fields[i], p + f.fields[i].offset);
      return o;
    }
  }
  return nullptr;
}

std::string field_text(const vl_api_field_t &f, const u8 *p) {
  char buf[64];
  switch (f.kind) {
    case VL_API_FIELD_IP4:
      inet_ntop(AF_INET, p, buf, sizeof buf);
      return buf;
    case VL_API_FIELD_MAC:
      snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4],
               p[5]);
      return buf;
    case VL_API_FIELD_ADDRESS: {
      std::string a = address_text(p);
      return a.empty() ? format(std::string(), "(address family %u)", p[0]) : a;
    }
    case VL_API_FIELD_STRING:
      return "\"" + std::string((const char *)p, strnlen((const char *)p, f.size)) + "\"";
    default:
      return field_json(f, p).dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
}

// Every line begins with its newline, so the result has none at the end. Unlike the JSON form,
// fields flagged NO_JSON are printed too.
void format_fields(std::string &s, const vl_api_field_t *f, u16 n, const u8 *base, u32 indent) {
  for (u16 i = 0; i < n; i++) {
    s += "\n" + std::string(indent, ' ') + f[i].name + ":";
    if (f[i].kind == VL_API_FIELD_STRUCT)
      format_fields(s, f[i].fields, f[i].n_fields, base + f[i].offset, indent + 2);
    else
      s += " " + field_text(f[i], base + f[i].offset);
  }
}

// ---------------------------------------------------------------------------
// JSON -> message

bool parse_integer_text(const std::string &t, bool is_signed, i64 *sv, u64 *uv) {
  // The text must be consumed in full. Empty text and leading spaces are refused here because
  // strtoll would let both through. Only the output that matches is_signed is written.
  if (t.empty() || isspace((unsigned char)t[0])) return false;
  // Decimal, or hexadecimal with 0x; a leading zero does not mean octal.
  size_t digits = t[0] == '-' ? 1 : 0;
  // The prefix is looked for after a minus sign, so "-0x10" gives -16, while "010" gives 10.
  int base = t.compare(digits, 2, "0x") == 0 || t.compare(digits, 2, "0X") == 0 ? 16 : 10;
  // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char *end = nullptr;
  if (is_signed) {
    long long v = strtoll(t.c_str(), &end, base);
    if (errno || *end) return false;
    *sv = v;
  } else {
    // strtoull accepts a minus sign and wraps, which would turn "-1" into the largest u64.
    if (t[0] == '-') return false;
    unsigned long long v = strtoull(t.c_str(), &end, base);
    if (errno || *end) return false;
    *uv = v;
  }
  return true;
}

// Only the bounds that match is_signed have meaning; the others are left 0.
struct int_range_t {
  bool is_signed;
  i64 smin, smax;
  u64 umax;
};

int_range_t range_of(vl_api_field_kind_t k) {
  switch (k) {
    case VL_API_FIELD_U8:
      return {false, 0, 0, UINT8_MAX};
    case VL_API_FIELD_U16:
      return {false, 0, 0, UINT16_MAX};
    case VL_API_FIELD_U32:
      return {false, 0, 0, UINT32_MAX};
    case VL_API_FIELD_U64:
      return {false, 0, 0, UINT64_MAX};
    case VL_API_FIELD_I8:
      return {true, INT8_MIN, INT8_MAX, 0};
    case VL_API_FIELD_I16:
      return {true, INT16_MIN, INT16_MAX, 0};
    case VL_API_FIELD_I32:
      return {true, INT32_MIN, INT32_MAX, 0};
    default:
      return {true, INT64_MIN, INT64_MAX, 0};
  }
}

// Brings a JSON number or numeric string into sv or uv according to the field's signedness, checks
// the range, then stores it in host order. Nothing is written to p on failure. Fractions and
// booleans are refused.
bool set_integer(const vl_api_field_t &f, const ojson &v, u8 *p, std::string *err) {
  int_range_t r = range_of(f.kind);
  i64 sv = 0;
  u64 uv = 0;
  bool ok = false;
  // Must be tested first, because is_number_integer is also true for unsigned values. The next
  // branch therefore gets the signed ones, such as -5.
  if (v.is_number_unsigned()) {
    uv = v.get<u64>();
    if (r.is_signed) {
      // Without this limit 2^63 would turn negative in the cast and pass the range check of an I64
      // field.
      ok = uv <= (u64)INT64_MAX;
      sv = (i64)uv;
    } else {
      ok = true;
    }
  } else if (v.is_number_integer()) {
    sv = v.get<i64>();
    if (r.is_signed) {
      ok = true;
    } else {
      ok = sv >= 0;
      uv = (u64)sv;
    }
  } else if (v.is_string()) {
    ok = parse_integer_text(v.get<std::string>(), r.is_signed, &sv, &uv);
  }
  if (!ok) {
    *err = "expected an integer";
    return false;
  }
  // For a U8 field, 300 exceeds umax 255 and is refused; for an I8 field, -129 is below smin -128.
  if (r.is_signed ? (sv < r.smin || sv > r.smax) : uv > r.umax) {
    *err = "value out of range";
    return false;
  }
  switch (f.kind) {
    case VL_API_FIELD_U8:
    case VL_API_FIELD_I8:
      // The range check makes this narrowing lossless: -2 in an I8 field is stored as 0xfe and
      // reads back as -2.
      p[0] = (u8)(r.is_signed ? (u64)sv : uv);
      break;
    case VL_API_FIELD_U16:
    case VL_API_FIELD_I16:
      store<u16>(p, (u16)(r.is_signed ? (u64)sv : uv));
      break;
    case VL_API_FIELD_U32:
    case VL_API_FIELD_I32:
      store<u32>(p, (u32)(r.is_signed ? (u64)sv : uv));
      break;
    default:
      store<u64>(p, r.is_signed ? (u64)sv : uv);
      break;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool set_fields(const vl_api_field_t *f, u16 n, const ojson &o, u8 *base, const std::string &prefix,
                std::string *err);

// Writes one JSON value at p, or returns false with a reason in *err. A failure can leave a field
// half written, so the caller must discard the message.
bool set_field(const vl_api_field_t &f, const ojson &v, u8 *p, std::string *err) {
  // Text after a NUL would be cut off silently (names) or ignored by the parsers.
  if (v.is_string() && v.get_ref<const std::string &>().find('\0') != std::string::npos) {
    *err = "contains a NUL character";
    return false;
  }
  switch (f.kind) {
    case VL_API_FIELD_U8:
    case VL_API_FIELD_U16:
    case VL_API_FIELD_U32:
    case VL_API_FIELD_U64:
    case VL_API_FIELD_I8:
    case VL_API_FIELD_I16:
    case VL_API_FIELD_I32:
    case VL_API_FIELD_I64:
      return set_integer(f, v, p, err);
    case VL_API_FIELD_F64:
      if (!v.is_number()) {
        *err = "expected a number";
        return false;
      }
      store<f64>(p, v.get<f64>());
      return true;
    case VL_API_FIELD_BOOL:
      if (v.is_boolean()) {
        p[0] = v.get<bool>();
        return true;
      }
      // The numbers 0 and 1 also count as booleans; 2 and 1.0 do not.
      if (v.is_number_integer() && (v.get<i64>() == 0 || v.get<i64>() == 1)) {
        p[0] = (u8)v.get<i64>();
        return true;
      }
      *err = "expected true or false";
      return false;
    case VL_API_FIELD_STRING: {
      if (!v.is_string()) {
        *err = "expected a string";
        return false;
      }
      const std::string &s = v.get_ref<const std::string &>();
      // Keeps one byte for the NUL: a 64-byte field takes at most 63 bytes. The count is in bytes,
      // so a non-ASCII character uses several.
      if (s.size() >= f.size) {
        *err = format(std::string(), "longer than %u bytes", f.size - 1);
        return false;
      }
      // No terminator is written, so the padding relies on the message bytes being zero
      // beforehand.
      memcpy(p, s.data(), s.size());
      return true;
    }
    case VL_API_FIELD_BYTES: {
      if (!v.is_string()) {
        *err = "expected a hexadecimal string";
        return false;
      }
      const std::string &s = v.get_ref<const std::string &>();
      // Shorter input is accepted and fills the field from the front: "0a0b" sets the first two
      // bytes and leaves the rest as they were.
      if (s.size() % 2 || s.size() / 2 > f.size) {
        *err = format(std::string(), "expected at most %u bytes in hexadecimal", f.size);
        return false;
      }
      for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) {
          *err = "expected a hexadecimal string";
          return false;
        }
        p[i / 2] = (u8)(hi << 4 | lo);
      }
      return true;
    }
    case VL_API_FIELD_ADDRESS:
    case VL_API_FIELD_IP4: {
      if (!v.is_string()) {
        *err = "expected an address";
        return false;
      }
      const std::string &s = v.get_ref<const std::string &>();
      u8 tmp[16];
      // Parsing into tmp keeps the field untouched when the text turns out not to be IPv4.
      if (inet_pton(AF_INET, s.c_str(), tmp) == 1) {
        if (f.kind == VL_API_FIELD_IP4) {
          memcpy(p, tmp, 4);
        } else {
          p[0] = 0;
          // IPv4 uses 4 of the 16 address bytes; clearing all of them gives the unused 12 a fixed
          // value.
          memset(p + 1, 0, 16);
          memcpy(p + 1, tmp, 4);
        }
        return true;
      }
      if (f.kind == VL_API_FIELD_ADDRESS && inet_pton(AF_INET6, s.c_str(), tmp) == 1) {
        p[0] = 1;
        memcpy(p + 1, tmp, 16);
        return true;
      }
      *err = f.kind == VL_API_FIELD_IP4 ? "expected an IPv4 address" : "expected an address";
      return false;
    }
    case VL_API_FIELD_MAC: {
      unsigned m[6];
      // Catches trailing text: one more character after the sixth pair makes sscanf return 7
      // instead of 6, and the value is refused.
      char tail;
      if (!v.is_string() ||
          sscanf(v.get_ref<const std::string &>().c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &m[0],
                 &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6) {
        *err = "expected a MAC address";
        return false;
      }
      for (int i = 0; i < 6; i++) p[i] = (u8)m[i];
      return true;
    }
    case VL_API_FIELD_STRUCT:
      if (!v.is_object()) {
        *err = "expected an object";
        return false;
      }
      return set_fields(f.fields, f.n_fields, v, p, std::string(f.name) + ".", err);
  }
  *err = "unsupported field";
  return false;
}

// Walks the JSON keys rather than the table, so a field without a key is simply not touched. It
// stops at the first error, with earlier fields already written.
bool set_fields(const vl_api_field_t *f, u16 n, const ojson &o, u8 *base, const std::string &prefix,
                std::string *err) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string &key = it.key();
    // Only top-level keys are skipped this way, since a nested call has a non-empty prefix; there
    // an underscore key must match a field.
    if (prefix.empty() && !key.empty() && key[0] == '_') continue;
    const vl_api_field_t *field = nullptr;
    // A NO_JSON field counts as unknown, so JSON text cannot set values such as client_index.
    for (u16 i = 0; i < n; i++)
      if (!(f[i].flags & VL_API_FIELD_F_NO_JSON) && key == f[i].name) field = &f[i];
    if (!field) {
      *err = "unknown field `" + prefix + key + "'";
      return false;
    }
    // Collects the bare reason so that the field name can be put in front, as in "field `mtu':
    // value out of range". A backquote in it shows that a nested call already added a name.
    std::string why;
    if (!set_field(*field, it.value(), base + field->offset, &why)) {
      // Nested errors already name their full path.
      *err = field->kind == VL_API_FIELD_STRUCT && why.find('`') != std::string::npos
                 ? why
                 : "field `" + prefix + key + "': " + why;
      return false;
    }
  }
  return true;
}

}  // namespace

void vl_api_desc_endian(const vl_api_msg_desc_t *d, void *msg, bool to_net) {
  swap_fields(d->fields, d->n_fields, (u8 *)msg);
}

// Appends to the text passed in and returns it, so output from several calls can be chained.
std::string vl_api_desc_format(std::string s, const vl_api_msg_desc_t *d, const void *msg) {
  s += "vl_api_";
  s += d->name;
  s += "_t:";
  format_fields(s, d->fields, d->n_fields, (const u8 *)msg, 2);
  return s;
}

// The two leading keys start with an underscore, which vl_api_desc_fromjson skips, so this output
// can be fed back to it.
std::string vl_api_desc_tojson(const vl_api_msg_desc_t *d, const void *msg) {
  ojson o = ojson::object();
  o["_msgname"] = d->name;
  o["_crc"] = d->crc;
  for (u16 i = 0; i < d->n_fields; i++)
    if (!(d->fields[i].flags & VL_API_FIELD_F_NO_JSON))
      o[d->fields[i].name] = field_json(d->fields[i], (const u8 *)msg + d->fields[i].offset);
  // With the replace handler, string bytes that are not valid UTF-8 become replacement characters;
  // the default handler would throw.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Checks depth, parses, allocates and fills, in that order. The caller owns the returned message
// and releases it with vl_msg_api_free.
void *vl_api_desc_fromjson(const vl_api_msg_desc_t *d, const std::string &json, int *len,
                           std::string *error) {
  // Lets callers pass a null error pointer while the code below writes reasons unconditionally.
  std::string local;
  std::string *err = error ? error : &local;
  if (!vl_api_json_depth_ok(json)) {
    *err = vl_api_json_too_deep;
    return nullptr;
  }
  // With exceptions turned off, malformed text yields a discarded value, which the next test
  // catches.
  ojson o = ojson::parse(json, nullptr, false);
  if (o.is_discarded() || !o.is_object()) {
    *err = "expected a JSON object";
    return nullptr;
  }
  // Allocated only after the text has parsed as an object, so the earlier returns have nothing to
  // free.
  u8 *m = (u8 *)vl_msg_api_alloc(d->size);
  if (!m) {
    *err = "out of memory";
    return nullptr;
  }
  if (!set_fields(d->fields, d->n_fields, o, m, "", err)) {
    vl_msg_api_free(m);
    return nullptr;
  }
  // Set only on success; after a failure *len keeps the caller's value.
  if (len) *len = d->size;
  return m;
}
