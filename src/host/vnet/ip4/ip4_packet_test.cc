// Checksum arithmetic against an independent one's-complement sum, address
// and header text forms, and the tunnel flag / wire helpers.
#include <gtest/gtest.h>

#include <random>

#include "host/vnet/api_types.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "host/vnet/tunnel/tunnel.h"

namespace {

// The textbook sum: big-endian 16-bit words, an odd byte padded with a zero
// low byte, carries folded back.
u16 naive_sum(const u8 *p, size_t n) {
  u32 sum = 0;
  for (size_t i = 0; i < n; i += 2) {
    // Folding after each word keeps the sum at or below 0xffff before the next add, so the u32
    // cannot overflow however long the input is.
    sum += (u32)p[i] << 8 | (i + 1 < n ? p[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  }
  return (u16)sum;
}

// Our sums run over words as they lie in memory (little endian here).
u16 our_sum_big_endian(const u8 *p, size_t n) {
  // A one's-complement sum taken over byte-swapped words is the byte-swapped sum, so a single swap
  // after the fold makes it comparable with naive_sum. The swap has to come after the fold, since
  // the carries belong to the 16-bit result.
  return clib_net_to_host_u16(ip_csum_fold(ip_incremental_checksum(0, p, n)));
}

// Fills storage with a header of 5 to 15 words (20 to 60 bytes), random except for version, length
// and checksum. Storage must hold 60 bytes. The returned copy has only the fixed 20 bytes; options
// exist in storage alone, so checks over the full length have to use storage.
ip4_header_t random_header(std::mt19937_64 &rng, u8 *storage, u32 *n_bytes) {
  u32 ihl = 5 + (u32)(rng() % 11);
  for (u32 i = 0; i < ihl * 4; i++) storage[i] = (u8)rng();
  storage[0] = (u8)(0x40 | ihl);
  ip4_header_t *h = (ip4_header_t *)storage;
  // ip4_header_checksum skips this field when summing but looks at it to choose between 0 and
  // 0xffff, so the random bytes are cleared first.
  h->checksum = 0;
  h->checksum = ip4_header_checksum(h);
  *n_bytes = ihl * 4;
  return *h;
}

// The fixed seed makes a failing iteration repeat on the next run.
TEST(ip4_checksum, matches_naive_sum_on_random_inputs) {
  std::mt19937_64 rng(12345);
  std::vector<u8> data(1600);
  for (int iter = 0; iter < 100000; iter++) {
    size_t n = rng() % data.size();
    // Some all-ones and all-zero inputs: the sums' edge values.
    u8 fill = iter % 97 == 0 ? 0xff : iter % 89 == 0 ? 0 : 1;
    // A fill of 1 only marks the random case and is never written as such. Both edge patterns
    // matter because all zeros must sum to 0 and all ones to 0xffff, the two forms of zero.
    for (size_t i = 0; i < n; i++) data[i] = fill == 1 ? (u8)rng() : fill;
    size_t off = rng() % 8;  // unaligned starts too
    // Without this, n - off would wrap around to a huge size for inputs shorter than the offset.
    if (off > n) off = 0;
    // An exact comparison is right here: neither method ever folds a non-zero sum to 0, so the two
    // forms of zero cannot be confused.
    ASSERT_EQ(our_sum_big_endian(data.data() + off, n - off), naive_sum(data.data() + off, n - off))
        << "n=" << n << " off=" << off;
    // A sum split at an even offset continues where it left off.
    size_t k = (rng() % (n + 1)) & ~(size_t)1;
    // An odd k would pad the last byte of the first part into a word of its own and shift every
    // later byte into the wrong half. The accumulator is handed on unfolded, as
    // ip_incremental_checksum expects.
    ip_csum_t s = ip_incremental_checksum(0, data.data(), k);
    s = ip_incremental_checksum(s, data.data() + k, n - k);
    ASSERT_EQ(clib_net_to_host_u16(ip_csum_fold(s)), naive_sum(data.data(), n));
  }
}

TEST(ip4_checksum, header_checksum_verifies_and_detects_damage) {
  std::mt19937_64 rng(7);
  u8 buf[60];
  for (int iter = 0; iter < 100000; iter++) {
    u32 n;
    random_header(rng, buf, &n);
    // Checked with the independent sum first, so that a mistake shared by ip4_header_checksum and
    // ip4_header_checksum_is_valid would still show.
    ASSERT_EQ(naive_sum(buf, n), 0xffff);
    ASSERT_TRUE(ip4_header_checksum_is_valid((ip4_header_t *)buf));
    // One flipped bit anywhere in the header is always seen.
    u32 bit = (u32)(rng() % (n * 8));
    // Over the same bytes, a flip changes one 16-bit word by a power of two, which is never a
    // multiple of 0xffff, so the sum moves away from all ones. Bit 83, for example, is mask 0x08
    // of byte 10, in the checksum field itself.
    buf[bit / 8] ^= (u8)(1 << (bit % 8));
    ASSERT_FALSE(ip4_header_checksum_is_valid((ip4_header_t *)buf));
  }
}

// The checksum field as running sum, updated for one field, against a full
// recomputation. Both forms of zero (0x0000 / 0xffff) are the same checksum.
TEST(ip4_checksum, incremental_update_matches_recomputation) {
  std::mt19937_64 rng(99);
  u8 buf[60];
  for (int iter = 0; iter < 100000; iter++) {
    u32 n;
    random_header(rng, buf, &n);
    ip4_header_t *h = (ip4_header_t *)buf;
    // The update starts from the field as stored, not from its complement; ip_csum_update adds the
    // old value and subtracts the new one to suit that.
    ip_csum_t sum = h->checksum;
    switch (iter % 7) {
      case 0: {
        u8 v = (u8)rng();
        // tos is at offset 1, so both values are shifted up by 8 before use: 0x10 counts as
        // 0x1000. Here and in the other cases the sum is updated before the field is overwritten,
        // because the old value is read from the header.
        sum = ip_csum_update(sum, h->tos, v, ip4_header_t, tos);  // odd offset
        h->tos = v;
        break;
      }
      case 1: {
        u16 v = (u16)rng();
        // The random value is used as it lies in memory, so no byte order conversion is involved.
        sum = ip_csum_update(sum, h->length, v, ip4_header_t, length);
        h->length = v;
        break;
      }
      case 2: {
        u16 v = (u16)rng();
        sum = ip_csum_update(sum, h->fragment_id, v, ip4_header_t, fragment_id);
        h->fragment_id = v;
        break;
      }
      case 3: {
        u16 v = (u16)rng();
        sum = ip_csum_update(sum, h->flags_and_fragment_offset, v, ip4_header_t,
                             flags_and_fragment_offset);
        h->flags_and_fragment_offset = v;
        break;
      }
      case 4: {
        u8 v = (u8)(h->ttl - 1);  // the forwarding case
        // ttl is at even offset 8, so it is not shifted: going from 64 to 63 raises the running
        // sum by 1. A random ttl of 0 wraps to 255 and is updated like any other value.
        sum = ip_csum_update(sum, h->ttl, v, ip4_header_t, ttl);
        h->ttl = v;
        break;
      }
      case 5: {
        u8 v = (u8)rng();
        sum = ip_csum_update(sum, h->protocol, v, ip4_header_t, protocol);  // odd offset
        h->protocol = v;
        break;
      }
      default: {
        u32 v = (u32)rng();
        // The 32-bit address goes in as one number; folding later adds its upper half to its lower
        // half, which equals summing its two 16-bit words.
        sum = ip_csum_update(sum, h->src_address.as_u32, v, ip4_header_t, src_address);
        h->src_address.as_u32 = v;
        break;
      }
    }
    u16 updated = ip_csum_fold(sum);
    h->checksum = updated;
    ASSERT_TRUE(ip4_header_checksum_is_valid(h)) << "case " << iter % 7;
    // This runs after the store on purpose: when the computed value is 0 and the field holds
    // 0xffff, ip4_header_checksum returns 0xffff, so that pair already compares equal.
    u16 full = ip4_header_checksum(h);
    if (updated != full) {
      ASSERT_TRUE((updated == 0xffff && full == 0) || (updated == 0 && full == 0xffff))
          << std::hex << updated << " vs " << full;
    }
  }
}

TEST(ip4_checksum, odd_length_and_mask) {
  const u8 odd[3] = {0x12, 0x34, 0x56};
  // In memory order the words are 0x3412 and 0x0056, which sum to 0x3468; swapped, that is 0x6834,
  // the same as 0x1234 + 0x5600.
  EXPECT_EQ(our_sum_big_endian(odd, 3), 0x1234 + 0x5600);
  ip4_address_t m;
  ip4_preflen_to_mask(24, &m);
  EXPECT_EQ(m.as_u32, clib_host_to_net_u32(0xffffff00));
  // Lengths 0 and above 32 need their own branches in the helper, since shifting a u32 by 32 or by
  // a negative count is undefined.
  EXPECT_EQ(ip4_preflen_to_mask_u32(0), 0u);
  EXPECT_EQ(ip4_preflen_to_mask_u32(32), 0xffffffffu);
  EXPECT_EQ(ip4_preflen_to_mask_u32(40), 0xffffffffu);
}

// The va_list is passed by pointer because each %U formatter takes its own arguments from it.
// Nothing converts those arguments, so callers must pass exactly the types the formatter reads,
// hence the u32 and int casts in the tests.
std::string fmt(const char *f, ...) {
  va_list va;
  va_start(va, f);
  std::string s = va_format(std::string(), f, &va);
  va_end(va);
  return s;
}

ip4_header_t sample_header() {
  ip4_header_t h = {};
  h.ip_version_and_header_length = 0x45;
  h.length = clib_host_to_net_u16(28);
  h.fragment_id = clib_host_to_net_u16(0x1234);
  h.flags_and_fragment_offset = clib_host_to_net_u16(IP4_HEADER_FLAG_DONT_FRAGMENT);
  h.ttl = 64;
  h.protocol = IP_PROTOCOL_UDP;
  h.src_address.as_u32 = clib_host_to_net_u32(0x0a000001);
  h.dst_address.as_u32 = clib_host_to_net_u32(0x0a000002);
  // Computed last, once every other field has its value; a later change to any field needs a new
  // checksum.
  h.checksum = ip4_header_checksum(&h);
  return h;
}

std::string gre_hook(std::string s, va_list *args) {
  const u8 *p = va_arg(*args, const u8 *);
  u32 n = va_arg(*args, u32);
  return format(std::move(s), "GRE-HOOK %02x len %u", p[0], n);
}

TEST(ip4_format, header_text) {
  // Protocol names are looked up in ip_main, so it has to be set up before anything is formatted.
  ip_main_init(nullptr);
  ip4_header_t h = sample_header();
  u16 c = clib_net_to_host_u16(h.checksum);
  EXPECT_EQ(fmt("%U", format_ip4_header, &h, (u32)sizeof(h)),
            fmt("UDP: 10.0.0.1 -> 10.0.0.2\ntos 0x00, ttl 64, length 28, checksum 0x%04x\n"
                "fragment id 0x1234, flags DONT_FRAGMENT",
                c));

  ip4_header_t bad = h;
  // Flips one bit in each byte, so the stored value is wrong in either byte order. The suggested
  // value must still be the original c, because the recomputation ignores the damaged field.
  bad.checksum ^= 0x0101;
  EXPECT_NE(fmt("%U", format_ip4_header, &bad, 20u).find(fmt(" (should be 0x%04x)", c)),
            std::string::npos);

  // A continuation line lines up under the text that came before.
  ip4_header_t frag = h;
  // The offset counts 8-byte units: 185 * 8 gives the 1480 in the expected text.
  frag.flags_and_fragment_offset = clib_host_to_net_u16(IP4_HEADER_FLAG_MORE_FRAGMENTS | 185);
  frag.protocol = 200;
  // Without a fresh checksum the text would gain a "should be" note and no longer match.
  frag.checksum = ip4_header_checksum(&frag);
  EXPECT_EQ(fmt("ab: %U", format_ip4_header, &frag, 20u),
            fmt("ab: unknown 200: 10.0.0.1 -> 10.0.0.2\n    tos 0x00, ttl 64, length 28, checksum "
                "0x%04x\n    fragment id 0x1234 offset 1480, flags MORE_FRAGMENTS",
                clib_net_to_host_u16(frag.checksum)));

  EXPECT_EQ(fmt("%U", format_ip4_header, &h, 10u), "ip4 header truncated");
  ip4_header_t v6 = h;
  // Version 6 with a length of 5 words. The checksum no longer fits either, so the test searches
  // for the version line instead of comparing the whole text.
  v6.ip_version_and_header_length = 0x65;
  EXPECT_NE(fmt("%U", format_ip4_header, &v6, 20u).find("version 6, header length 20"),
            std::string::npos);
}

TEST(ip4_format, protocol_formatter_sees_the_next_header) {
  ip_main_init(nullptr);
  // The table is global, so the hook is taken out again at the end; left in place it would appear
  // in later tests that format a GRE header.
  ip_get_protocol_info(&ip_main, IP_PROTOCOL_GRE)->format_header = gre_hook;
  EXPECT_EQ(ip_get_protocol_info(&ip_main, 256), nullptr);
  EXPECT_STREQ(ip_get_protocol_info(&ip_main, IP_PROTOCOL_GRE)->name, "GRE");

  u8 pkt[24] = {};
  ip4_header_t h = sample_header();
  h.protocol = IP_PROTOCOL_GRE;
  h.checksum = ip4_header_checksum(&h);
  memcpy(pkt, &h, 20);
  pkt[20] = 0xab;
  std::string s = fmt("%U", format_ip4_header, pkt, 24u);
  EXPECT_EQ(s.substr(0, 4), "GRE:");
  EXPECT_EQ(s.substr(s.rfind('\n')), "\n  GRE-HOOK ab len 4");
  // No bytes after the header, or none known: the fixed header only.
  EXPECT_EQ(fmt("%U", format_ip4_header, pkt, 20u).find("GRE-HOOK"), std::string::npos);
  EXPECT_EQ(fmt("%U", format_ip4_header, pkt, 0u).find("GRE-HOOK"), std::string::npos);
  // A later fragment does not start with the protocol's header.
  ip4_header_t *ph = (ip4_header_t *)pkt;
  // 10 units is byte offset 80. The checksum is now stale, but that only adds a note to the text
  // and does not decide whether the hook runs.
  ph->flags_and_fragment_offset = clib_host_to_net_u16(10);
  EXPECT_EQ(fmt("%U", format_ip4_header, pkt, 24u).find("GRE-HOOK"), std::string::npos);
  ip_get_protocol_info(&ip_main, IP_PROTOCOL_GRE)->format_header = nullptr;
}

TEST(ip4_format, addresses) {
  ip4_address_t a4 = {{192, 168, 1, 254}};
  EXPECT_EQ(fmt("%U", format_ip4_address, &a4), "192.168.1.254");
  EXPECT_EQ(fmt("%U", format_ip4_address_and_length, &a4, 24u), "192.168.1.254/24");

  // Words are in host order. "1:0:0:1::1" has zero runs of two and three words, and only the
  // longer is shortened; "1:0:2:3:4:5:6:7" keeps its single zero, as a run needs at least two
  // words.
  struct {
    const char *text;  // canonical form
    u16 words[8];
  } v6[] = {
      {"::", {0}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
      {"1:0:0:1::1", {1, 0, 0, 1, 0, 0, 0, 1}},
      {"fe80::1:2", {0xfe80, 0, 0, 0, 0, 0, 1, 2}},
      {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"1:0:2:3:4:5:6:7", {1, 0, 2, 3, 4, 5, 6, 7}},
      {"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto &c : v6) {
    ip6_address_t a;
    for (int i = 0; i < 8; i++) a.as_u16[i] = clib_host_to_net_u16(c.words[i]);
    EXPECT_EQ(fmt("%U", format_ip6_address, &a), c.text);
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    ip6_address_t b;
    ASSERT_TRUE(unformat(&in, "%U", unformat_ip6_address, &b)) << c.text;
    EXPECT_EQ(memcmp(&a, &b, 16), 0) << c.text;
  }

  ip46_address_t a46;
  ip46_address_set_ip4(&a46, &a4);
  EXPECT_EQ(fmt("%U", format_ip46_address, &a46, (int)IP46_TYPE_ANY), "192.168.1.254");
  // Forcing IPv6 prints the same bytes as words: 192.168 is c0a8 and 1.254 is 01fe, shown without
  // its leading zero.
  EXPECT_EQ(fmt("%U", format_ip46_address, &a46, (int)IP46_TYPE_IP6), "::c0a8:1fe");
}

TEST(ip4_format, parse_addresses) {
  // A "/24" or a space may follow an address and stays in the input, while another dot or digit
  // makes the whole parse fail. "99999999999" stops after ten digits, already far above 255.
  struct {
    const char *text;
    bool ok;
    u32 value;         // host order
    const char *rest;  // what is left when ok
  } cases[] = {
      {"10.0.0.1", true, 0x0a000001, ""},
      {"  255.255.255.255 x", true, 0xffffffff, " x"},
      {"1.2.3.4/24", true, 0x01020304, "/24"},
      {"256.1.1.1", false, 0, nullptr},
      {"1.2.3", false, 0, nullptr},
      {"1.2.3.4.5", false, 0, nullptr},
      {"1..2.3", false, 0, nullptr},
      {"-1.2.3.4", false, 0, nullptr},
      {"99999999999.1.1.1", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (auto &c : cases) {
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    ip4_address_t a = {};
    uword r = unformat_user(&in, unformat_ip4_address, &a);
    EXPECT_EQ(r != 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(clib_net_to_host_u32(a.as_u32), c.value) << c.text;
      EXPECT_EQ(in.buffer.substr(in.index), c.rest) << c.text;
    } else {
      EXPECT_EQ(in.index, 0u) << c.text;  // nothing consumed
    }
  }

  unformat_input_t in;
  unformat_init_cstring(&in, "10.1.2.3/33 10.1.2.3/8");
  ip4_address_t a;
  u32 len;
  // A prefix length above 32 refuses the address as well, and the input does not move.
  EXPECT_FALSE(unformat_user(&in, unformat_ip4_address_and_length, &a, &len));
  in.index = 12;
  EXPECT_TRUE(unformat_user(&in, unformat_ip4_address_and_length, &a, &len));
  EXPECT_EQ(len, 8u);

  // In order: a second gap, a ninth word, five digits in a word, too few words without a gap, and
  // a colon left over after the gap.
  const char *bad6[] = {"1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "1:2", ":::"};
  for (const char *t : bad6) {
    unformat_input_t i6;
    unformat_init_cstring(&i6, t);
    ip6_address_t b;
    EXPECT_FALSE(unformat_user(&i6, unformat_ip6_address, &b)) << t;
  }
  unformat_input_t i6;
  unformat_init_cstring(&i6, "::ffff:10.0.0.1");
  ip6_address_t b;
  ASSERT_TRUE(unformat_user(&i6, unformat_ip6_address, &b));
  // The dotted tail fills words 6 and 7, the last u32, which pushes ffff to word 5; that value
  // reads the same in either byte order.
  EXPECT_EQ(b.as_u32[3], clib_host_to_net_u32(0x0a000001));
  EXPECT_EQ(b.as_u16[5], 0xffff);
}

TEST(tunnel_types, flags_parse_print_encode) {
  struct {
    const char *text;
    bool ok;
    u8 flags;
  } cases[] = {
      {"none", true, 0},
      {"encap-copy-df", true, 0x01},
      {"encap-copy-dscp", true, 0x04},
      {"encap-copy-df,decap-copy-ecn", true, 0x11},
      {"encap-copy-flow-label", true, 0x80},
      {"encap-copy-d", false, 0},
      {"encap-copy-dfx", false, 0},
      {"encap-copy-df,", false, 0},
      {"bogus", false, 0},
  };
  for (auto &c : cases) {
    unformat_input_t in;
    unformat_init_cstring(&in, c.text);
    // Rows that fail expect 0, so a refused list must not leave behind the flags it had already
    // matched, such as the first one in "encap-copy-df,".
    tunnel_encap_decap_flags_t f = TUNNEL_ENCAP_DECAP_FLAG_NONE;
    EXPECT_EQ(unformat(&in, "%U", unformat_tunnel_encap_decap_flags, &f) != 0, c.ok) << c.text;
    EXPECT_EQ((u8)f, c.flags) << c.text;
    if (!c.ok) {
      EXPECT_EQ(in.index, 0u) << c.text;
    }
  }
  EXPECT_EQ(fmt("%U", format_tunnel_encap_decap_flags, 0), "none");
  // 0x11 is 0x01 | 0x10. Printed flags are separated by a space, whereas the parsed list above
  // uses a comma.
  EXPECT_EQ(fmt("%U", format_tunnel_encap_decap_flags, 0x11), "encap-copy-df decap-copy-ecn");

  EXPECT_EQ(tunnel_mode_encode(TUNNEL_MODE_P2P), TUNNEL_API_MODE_P2P);
  EXPECT_EQ(tunnel_mode_encode(TUNNEL_MODE_MP), TUNNEL_API_MODE_MP);
  EXPECT_EQ((u8)TUNNEL_API_MODE_MP, 1);
  for (u32 f = 0; f < 256; f++)
    EXPECT_EQ((u32)tunnel_encap_decap_flags_encode((tunnel_encap_decap_flags_t)f), f);
  EXPECT_EQ((u8)TUNNEL_ENCAP_DECAP_FLAG_ENCAP_INNER_HASH, 0x20);
  tunnel_mode_t m;
  EXPECT_FALSE(tunnel_mode_decode((vl_api_tunnel_mode_t)7, &m));
}

TEST(tunnel_types, address_encode) {
  vl_api_address_t out;
  // The non-zero fill exposes any byte the encoder leaves unwritten; an IPv4 result must still
  // clear all of the larger IPv6 member.
  memset(&out, 0xee, sizeof(out));
  ip46_address_t zero = {};
  ip_address_encode(&zero, IP46_TYPE_ANY, &out);
  EXPECT_EQ(out.af, ADDRESS_IP4);
  for (u8 b : out.un.ip6) EXPECT_EQ(b, 0);

  ip4_address_t a4 = {{10, 1, 2, 3}};
  ip46_address_t a46;
  ip46_address_set_ip4(&a46, &a4);
  ip_address_encode(&a46, IP46_TYPE_ANY, &out);
  EXPECT_EQ(out.af, ADDRESS_IP4);
  EXPECT_EQ(memcmp(out.un.ip4, a4.data, 4), 0);
  ip46_address_t back;
  EXPECT_EQ(ip_address_decode(&out, &back), IP46_TYPE_IP4);
  EXPECT_TRUE(ip46_address_is_equal(&back, &a46));

  ip46_address_t v6 = {};
  // A non-zero byte among the first twelve is what makes IP46_TYPE_ANY resolve to IPv6.
  v6.as_u8[0] = 0x20;
  v6.as_u8[15] = 1;
  ip_address_encode(&v6, IP46_TYPE_ANY, &out);
  EXPECT_EQ(out.af, ADDRESS_IP6);
  EXPECT_EQ(memcmp(out.un.ip6, v6.as_u8, 16), 0);
  const u8 *wire = (const u8 *)&out;
  EXPECT_EQ(wire[0], 1);  // the family byte, then the union
  // The first address byte directly follows the family byte, so there is no padding between them.
  EXPECT_EQ(wire[1], 0x20);
}

}  // namespace
