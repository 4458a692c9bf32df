// v2uzur4-input on the main thread: the learning decision, drops and their
// reasons, outer header lengths, VLAN keying, steering with its metadata,
// MSS clamping, last_seen, the frame counter and the trace. The nodes it
// hands to are replaced by a recorder on the main thread, so every buffer's
// slot, metadata and bytes are seen as the receive node left them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/vlib/test_host.h"
#include "host/vlib/trace.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/vnet_test.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_decap_priv.h"
#include "plugins/v2uzur/v2uzur_event.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

// What a next node got for one buffer, copied by value because recorder_fn frees the buffer right
// after. The node_index field tells which of the replaced nodes received it.
struct seen_t {
  u32 node_index;
  u32 error;
  u32 rx, tx;
  u32 flags;
  v2uzur_buffer_opaque_t meta;
  bytes_t bytes;
};
// The static vector outlives a test, so SetUp and each run() clear it. A test that injects a frame
// by hand has to clear it itself.
std::vector<seen_t> &seen() {
  static std::vector<seen_t> v;
  return v;
}

// One function stands in for several nodes and tells them apart by the runtime's node_index. It
// takes over the real nodes' duty to free the buffers, so it copies metadata and bytes first and
// frees the whole frame last.
uword recorder_fn(vlib_main_t *vm, vlib_node_runtime_t *node, vlib_frame_t *frame) {
  u32 *from = vlib_frame_vector_args(frame);
  for (u32 i = 0; i < frame->n_vectors; i++) {
    vlib_buffer_t *b = vlib_get_buffer(vm, from[i]);
    seen().push_back({node->node_index, b->error, vnet_buffer(b)->sw_if_index[VLIB_RX],
                      vnet_buffer(b)->sw_if_index[VLIB_TX], b->flags, *v2uzur_buffer(b),
                      vnet_test_chain_bytes(vm, b)});
  }
  vlib_buffer_free(vm, from, frame->n_vectors);
  return frame->n_vectors;
}

// The lookup result is dereferenced unchecked, so the name must belong to a registered node.
u32 node_index(const char *name) {
  return vlib_get_node_by_name(vlib_get_main(), name)->index;
}

const char *const P1 = "10.0.0.1", *const P2 = "10.0.0.2", *const NEW_PEER = "10.0.0.3",
                  *const REFUSED = "192.168.1.1", *const LOCAL = "10.0.0.254";
const u32 ARRIVAL = 1;  // the receive interface of the outer packets

// An inner frame: Ethernet (tagged when vlan is not ~0), IPv4, UDP, payload.
bytes_t inner_frame(const char *dst, const char *src, u32 vlan = ~0u, u8 priority = 0) {
  packet_builder p;
  if (vlan == ~0u)
    p.eth(dst, src, 0x0800);
  else
    p.eth(dst, src, 0x8100).vlan((u16)vlan, 0x0800, priority);
  // The length is fixed: 14 + 20 + 8 + 26 = 68 bytes untagged, 72 with the tag. Several byte
  // counter checks rest on this.
  return p.ip4("172.16.0.1", "172.16.0.2", 17).udp(1000, 2000).payload(26).build();
}

// Outer IPv4 + GRE (teb, no options) around an inner frame.
bytes_t outer(const char *peer, const bytes_t &inner, u16 gre_flags = 0, u16 protocol = 0x6558,
              const bytes_t &gre_words = {}) {
  // The flags and the option words are passed separately, so the caller keeps them in step: 4
  // bytes in gre_words for each of the checksum, key and sequence bits. Without words the outer
  // headers take 20 + 4 = 24 bytes.
  return packet_builder()
      .ip4(peer, LOCAL, 47)
      .gre(protocol, gre_flags)
      .raw(gre_words)
      .raw(inner)
      .build();
}

// Fills in the GRE checksum of a packet built with the checksum flag and
// its word in place, so that it holds.
bytes_t with_gre_checksum(bytes_t p) {
  // The low four bits of the first byte give the header length in 32-bit words, so 0x45 puts GRE
  // at 20 and 0x46 at 24.
  size_t gre = (p[0] & 15) * 4u;
  // The checksum is computed with its own field as zero, so whatever filler the caller put there
  // must go first. The sum then covers the GRE header and all that follows it.
  p[gre + 4] = p[gre + 5] = 0;
  u16 c = packet_builder::checksum(0, p.data() + gre, p.size() - gre);
  p[gre + 4] = (u8)(c >> 8);
  p[gre + 5] = (u8)c;
  return p;
}

// Fixture with a running test host, a tunnel, two known peers and recorders behind the receive
// node. Learning events stay in the queue until a test takes or drains them, so by default nothing
// the node learns is applied between packets.
class v2uzur_decap : public ::testing::Test {
 protected:
  // The order matters: the host must run before any CLI or node call, and the peers are created
  // last, once the tunnel and the event queues are in place.
  void SetUp() override {
    test_host_start();
    ASSERT_EQ(test_cli_ok("create v2uzur tunnel instance 0"), "v2uzur0\n");
    tunnel = v2uzur_tunnel_rx_sw_if_index();
    v2uzur_weqs_init();
    ip4_address_t net;
    net.as_u32 = packet_builder::ip4_addr("10.0.0.0");
    db_whitelist_add_ip4(&net, 24);
    vlib_main_t *vm = vlib_get_main();
    // Swapping the function in the node's runtime keeps the graph as it is, so the receive node
    // still picks its real next slots. It also means that error-drop does no counting of its own
    // here, so tests read the reason from the buffer.
    for (const char *n :
         {"ethernet-input", "v2uzur_broadcast-handler", "v2uzur-encap", "error-drop"})
      vlib_node_get_runtime(vm, node_index(n))->function = recorder_fn;
    decap = node_index("v2uzur4-input");
    p1 = peer(P1);
    p2 = peer(P2);
    seen().clear();
  }
  void TearDown() override { test_host_finish(); }

  // Writes the peer straight into the database, without a packet or an event, which is how tests
  // obtain a known peer. The address is stored in the record separately, since db_create_peer4 is
  // handed just the key and the interface. The record belongs to the database.
  peer_info_ip4 *peer(const char *address) {
    clib_bihash_kv_16_8_t kv;
    ip4_address_t a;
    a.as_u32 = packet_builder::ip4_addr(address);
    v2uzur_gen_peer_key4(a, &kv);
    peer_info_ip4 *p = db_create_peer4(&kv, ARRIVAL);
    p->peer_ip = a;
    return p;
  }
  // Creates a known client the same direct way. The key serves the lookup, while MAC and VLAN are
  // also filled into the record by hand. With a null peer the client exists but is attached to
  // nothing, a state the learning table tests on its own.
  client_info *client(const char *mac, u16 vlan, peer_info_ip4 *on) {
    clib_bihash_kv_16_8_t kv;
    bytes_t m = packet_builder::mac(mac);
    v2uzur_gen_client_key(m.data(), vlan, &kv);
    client_info *c = db_create_client(&kv);
    memcpy(c->client_mac, m.data(), 6);
    c->vlan_tag = vlan;
    if (on) db_move_client_to_peer(c, on);
    return c;
  }
  // One frame through the node; what left it.
  std::vector<seen_t> run(const std::vector<bytes_t> &packets) {
    // Results come back in the order the recorders ran. When packets of one frame go to different
    // nodes, that need not be the order they were sent in.
    seen().clear();
    vnet_test_inject(decap, ARRIVAL, packets, 5);
    return seen();
  }
  // For packets sent alone. If the count is wrong the expectation fails, but a zeroed record is
  // returned so that the caller can go on without indexing an empty vector.
  seen_t run1(const bytes_t &packet) {
    std::vector<seen_t> out = run({packet});
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? seen_t{} : out[0];
  }
  // Swapping empties the queue of thread 0, where the main thread's events land, so the next call
  // sees just what was raised since. Tests call it after each packet to tie events to that packet.
  std::vector<v2uzur_evt_t> take_events() {
    std::vector<v2uzur_evt_t> v;
    v.swap(v2uzur_weqs[0].pending);
    return v;
  }
  // Buffers carry a host-wide error value, not the node's own code, so an expected code is
  // translated through the node's runtime before it is compared with seen_t::error.
  u32 reason(u32 code) {
    return vlib_node_error(vlib_node_get_runtime(vlib_get_main(), decap), code);
  }
  u64 counter(u32 code) { return vlib_node_get_counter(decap, code); }

  // Both indices hold ~0 and the peers null until SetUp has run.
  u32 tunnel = ~0u, decap = ~0u;
  peer_info_ip4 *p1 = nullptr, *p2 = nullptr;
};

// Rebuilds the key with the same generator that client() uses, so that events can be checked
// against it. Untagged traffic is keyed with VLAN 0.
clib_bihash_kv_16_8_t client_key(const char *mac, u16 vlan) {
  clib_bihash_kv_16_8_t kv;
  v2uzur_gen_client_key(packet_builder::mac(mac).data(), vlan, &kv);
  return kv;
}
clib_bihash_kv_16_8_t peer_key(const char *address) {
  clib_bihash_kv_16_8_t kv;
  ip4_address_t a;
  a.as_u32 = packet_builder::ip4_addr(address);
  v2uzur_gen_peer_key4(a, &kv);
  return kv;
}
// Compares the two key words and leaves the value out, because these helpers never fill it in.
bool same_key(const clib_bihash_kv_16_8_t &a, const clib_bihash_kv_16_8_t &b) {
  return a.key[0] == b.key[0] && a.key[1] == b.key[1];
}

const char *const DST = "02:00:00:00:99:99";  // not a client

// Crosses what is known of the source client with what is known of the outer source address. Each
// row checks where the frame goes, whether the client's record is counted, and which single event,
// if any, asks the main thread to learn.
TEST_F(v2uzur_decap, learning_decision_table) {
  enum client_state { NONE, ON_P1, ON_P2, NO_PEER };
  struct row {
    const char *name;
    client_state client;
    const char *from;
    int event;  // v2uzur_evt_type_t, -1: none
    // "counted" means that the node raised the client's own statistics. It is false for new
    // clients that are forwarded, as there is no record yet to count in.
    bool counted, forwarded;
  };
  const row rows[] = {
      {"known on its peer", ON_P1, P1, -1, true, true},
      {"moved between known peers", ON_P2, P1, V2UZUR_EVT_PEER_CHANGE, true, true},
      {"known without a peer", NO_PEER, P1, V2UZUR_EVT_PEER_CHANGE, true, true},
      {"new client on a known peer", NONE, P1, V2UZUR_EVT_NEW_CLIENT, false, true},
      {"known client, new admitted peer", ON_P1, NEW_PEER, V2UZUR_EVT_NEW_PEER, true, true},
      {"new client and new peer", NONE, NEW_PEER, V2UZUR_EVT_NEW_CLIENT_AND_PEER, false, true},
      {"known client, refused peer", ON_P1, REFUSED, -1, false, false},
      {"new client, refused peer", NONE, REFUSED, -1, false, false},
  };
  // Each row gets its own MAC, 02:00:00:00:01:01 up to :08, so no row finds a client left by an
  // earlier one. NEW_PEER stays new for its second row because the events are taken off the queue,
  // not processed.
  u32 n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:01:%02x", ++n);
    client_info *c = nullptr;
    if (r.client != NONE)
      c = client(mac, 0, r.client == ON_P1 ? p1 : r.client == ON_P2 ? p2 : nullptr);
    bytes_t inner = inner_frame(DST, mac);
    seen_t out = run1(outer(r.from, inner));
    std::vector<v2uzur_evt_t> ev = take_events();

    // On the way to ethernet-input the outer headers are gone and the receive interface has become
    // the tunnel. The transmit interface must be ~0, not a leftover index.
    if (r.forwarded) {
      EXPECT_EQ(out.node_index, node_index("ethernet-input"));
      EXPECT_EQ(out.bytes, inner);
      EXPECT_EQ(out.rx, tunnel);
      EXPECT_EQ(out.tx, ~0u);
    } else {
      EXPECT_EQ(out.node_index, node_index("error-drop"));
      EXPECT_EQ(out.error, reason(V2UZUR_DECAP_ERROR_NOT_ADMITTED));
    }
    // Bytes are counted without the outer headers: 68 for this frame, not the 92 that arrived.
    if (c) {
      EXPECT_EQ(c->stats[0].rx_packets, r.counted ? 1u : 0u);
      EXPECT_EQ(c->stats[0].rx_bytes, r.counted ? inner.size() : 0u);
    }
    if (r.event < 0) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    // An assertion rather than an expectation, because ev[0] is read next.
    ASSERT_EQ(ev.size(), 1u);
    const v2uzur_evt_t &e = ev[0];
    EXPECT_EQ((int)e.type, r.event);
    ip4_address_t from, local;
    from.as_u32 = packet_builder::ip4_addr(r.from);
    local.as_u32 = packet_builder::ip4_addr(LOCAL);
    switch (e.type) {
      // With neither side known, the event has to carry all that is needed to build both records:
      // keys, addresses, interface, MAC and VLAN. It also carries rx_bytes, since this first
      // packet could not be counted in a client record.
      case V2UZUR_EVT_NEW_CLIENT_AND_PEER:
        EXPECT_TRUE(same_key(e.ncp.kv_peer, peer_key(r.from)));
        EXPECT_TRUE(same_key(e.ncp.kv_client, client_key(mac, 0)));
        EXPECT_EQ(e.ncp.gre_sw_if_index, ARRIVAL);
        EXPECT_EQ(e.ncp.peer_ip.as_u32, from.as_u32);
        EXPECT_EQ(e.ncp.local_ip.as_u32, local.as_u32);
        EXPECT_EQ(bytes_t(e.ncp.mac, e.ncp.mac + 6), packet_builder::mac(mac));
        EXPECT_EQ(e.ncp.vlan_tag, 0);
        EXPECT_EQ(e.ncp.rx_bytes, inner.size());
        break;
      // The peer exists, so its key is enough to find it. The first packet's bytes again travel in
      // the event.
      case V2UZUR_EVT_NEW_CLIENT:
        EXPECT_TRUE(same_key(e.nc.kv_existing_peer, peer_key(r.from)));
        EXPECT_TRUE(same_key(e.nc.kv_client, client_key(mac, 0)));
        EXPECT_EQ(bytes_t(e.nc.mac, e.nc.mac + 6), packet_builder::mac(mac));
        EXPECT_EQ(e.nc.rx_bytes, inner.size());
        break;
      // The client was already counted by the node, so what matters here is the data for building
      // the peer and the key of the client to move to it.
      case V2UZUR_EVT_NEW_PEER:
        EXPECT_TRUE(same_key(e.np.kv_new_peer, peer_key(r.from)));
        EXPECT_TRUE(same_key(e.np.kv_existing_client, client_key(mac, 0)));
        EXPECT_EQ(e.np.gre_sw_if_index, ARRIVAL);
        EXPECT_EQ(e.np.peer_ip.as_u32, from.as_u32);
        EXPECT_EQ(e.np.local_ip.as_u32, local.as_u32);
        break;
      // Both records exist, so two keys describe the whole move.
      case V2UZUR_EVT_PEER_CHANGE:
        EXPECT_TRUE(same_key(e.pc.kv_change_to_peer, peer_key(r.from)));
        EXPECT_TRUE(same_key(e.pc.kv_existing_client, client_key(mac, 0)));
        break;
      default:
        ADD_FAILURE() << "unexpected event " << e.type;
    }
  }
}

// With the peer table full, an admitted peer that is not in it gets no
// frame into the LAN (it could never be answered) and raises no event;
// known peers go on as before, and with room again new peers are let in.
TEST_F(v2uzur_decap, peer_table_full_drops_frames_of_peers_not_in_it) {
  client_info *c = client("02:00:00:00:00:01", 0, p1);
  std::vector<peer_info_ip4 *> fillers;
  // Fills the table to its limit with distinct addresses, for example i = 300 gives 172.31.1.44.
  // They lie outside the admitted prefix, which does not matter because peer() writes them
  // directly.
  for (u32 i = 0; db_get_counts().peer4_count < db_get_counts().peer4_max; i++) {
    char a[32];
    snprintf(a, sizeof a, "172.31.%u.%u", i >> 8, i & 0xff);
    fillers.push_back(peer(a));
  }
  ASSERT_TRUE(db_peer4_table_full());
  // Admission is judged before room: with the table full, REFUSED must still get NOT_ADMITTED. A
  // reason of 0 marks the row that is forwarded, and the node's own drop codes are never 0 as they
  // follow the shared GRE ones.
  struct row {
    const char *name, *src, *from;
    const char *node;
    u32 reason;  // when dropped
    int event;   // -1: none
  } rows[] = {
      {"known client, new peer", "02:00:00:00:00:01", NEW_PEER, "error-drop",
       V2UZUR_DECAP_ERROR_PEER_TABLE_FULL, -1},
      {"new client, new peer", "02:00:00:00:00:02", NEW_PEER, "error-drop",
       V2UZUR_DECAP_ERROR_PEER_TABLE_FULL, -1},
      {"refused peer", "02:00:00:00:00:02", REFUSED, "error-drop",
       V2UZUR_DECAP_ERROR_NOT_ADMITTED, -1},
      {"known peer", "02:00:00:00:00:03", P1, "ethernet-input", 0, V2UZUR_EVT_NEW_CLIENT},
  };
  vlib_trace_add(decap, 10);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    seen_t out = run1(outer(r.from, inner_frame(DST, r.src)));
    std::vector<v2uzur_evt_t> ev = take_events();
    EXPECT_EQ(out.node_index, node_index(r.node));
    if (r.reason) {
      EXPECT_EQ(out.error, reason(r.reason));
    }
    ASSERT_EQ(ev.size(), r.event < 0 ? 0u : 1u);
    if (r.event >= 0) {
      EXPECT_EQ((int)ev[0].type, r.event);
    }
  }
  // The known client's frame was dropped, so it must not be counted, although the client has a
  // record.
  EXPECT_EQ(c->stats[0].rx_packets, 0u);
  std::string trace = vlib_trace_format_all(10);
  EXPECT_NE(trace.find("\n    Dropped. Peer table full."), std::string::npos) << trace;

  // Freeing a single slot is enough for NEW_PEER to be let in again, which shows that the state is
  // read afresh and not remembered.
  db_delete_peer4(fillers.back());
  seen_t out = run1(outer(NEW_PEER, inner_frame(DST, "02:00:00:00:00:01")));
  EXPECT_EQ(out.node_index, node_index("ethernet-input"));
  std::vector<v2uzur_evt_t> ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, V2UZUR_EVT_NEW_PEER);
}

// Packets that never reach the tables: each dropped with its reason (which
// error-drop, replaced here, counts), no event raised, nothing read past
// the packet.
TEST_F(v2uzur_decap, malformed_and_unusable_packets_are_dropped_with_their_reason) {
  // The valid packet comes from a known client on its own peer, so if a malformed variant got
  // through, it would show in this client's counter.
  client_info *c = client("02:00:00:00:00:01", 0, p1);
  bytes_t inner = inner_frame(DST, "02:00:00:00:00:01");
  bytes_t good = outer(P1, inner);
  // Overwrites one byte of the good packet. Offsets 0, 6 and 7 are the version and header length,
  // the fragment flags and the low byte of the fragment offset of the outer IPv4 header.
  auto with = [&](size_t at, u8 v) {
    bytes_t p = good;
    p[at] = v;
    return p;
  };
  struct row {
    const char *name;
    bytes_t packet;
    u32 reason;
  };
  // Header length 4 means 16 bytes, below the 20 an IPv4 header needs. In byte 6, 0x20 is the
  // more-fragments bit, so a first fragment is refused as well as a later one, which has a nonzero
  // offset.
  std::vector<row> rows = {
      {"GRE version 1", outer(P1, inner, 0x0001), GRE_ERROR_UNSUPPORTED_VERSION},
      {"GRE protocol ip4", outer(P1, inner, 0, 0x0800), GRE_ERROR_UNKNOWN_PROTOCOL},
      {"GRE routing present", outer(P1, inner, 0x4000, 0x6558, bytes_t(4)),
       V2UZUR_DECAP_ERROR_GRE_FLAGS},
      {"GRE recursion control", outer(P1, inner, 0x0100), V2UZUR_DECAP_ERROR_GRE_FLAGS},
      {"outer IHL 4", with(0, 0x44), V2UZUR_DECAP_ERROR_BAD_OUTER_IP4},
      {"outer version 6", with(0, 0x65), V2UZUR_DECAP_ERROR_BAD_OUTER_IP4},
      {"outer more fragments", with(6, 0x20), V2UZUR_DECAP_ERROR_OUTER_FRAGMENT},
      {"outer fragment offset", with(7, 0x01), V2UZUR_DECAP_ERROR_OUTER_FRAGMENT},
  };
  // Multicast and broadcast sources both have the low bit of the first byte set, whereas the zero
  // address does not and needs its own test in the node. The address doubles as the row's name.
  for (const char *src : {"01:00:5e:00:00:01", "ff:ff:ff:ff:ff:ff", "00:00:00:00:00:00"})
    rows.push_back({src, outer(P1, inner_frame(DST, src)), V2UZUR_DECAP_ERROR_BAD_SOURCE_MAC});
  // Every length short of the outer headers and the inner Ethernet header
  // (and its tag): prefixes of valid packets.
  for (size_t n = 0; n < 38; n++)
    rows.push_back(
        {"short untagged", bytes_t(good.begin(), good.begin() + n), V2UZUR_DECAP_ERROR_SHORT});
  // The untagged minimum is 20 + 4 + 14 = 38 bytes. Lengths 38 to 41 hold a whole Ethernet header
  // that announces a tag, but not all 4 bytes of it, so 42 is the first length that is long
  // enough.
  bytes_t tagged = outer(P1, inner_frame(DST, "02:00:00:00:00:01", 5));
  for (size_t n = 38; n < 42; n++)
    rows.push_back(
        {"short tagged", bytes_t(tagged.begin(), tagged.begin() + n), V2UZUR_DECAP_ERROR_SHORT});
  // The key word moves the inner frame from 24 to 28, so the minimum becomes 28 + 14 = 42 and 41
  // is one byte short. A check that assumed a 4-byte GRE header would let it pass.
  bytes_t keyed = outer(P1, inner, 0x2000, 0x6558, bytes_t(4, 0xab));
  rows.push_back({"short after a GRE key", bytes_t(keyed.begin(), keyed.begin() + 41),
                  V2UZUR_DECAP_ERROR_SHORT});
  // The source is checked before the tag is read.
  bytes_t tagged_group = outer(P1, inner_frame(DST, "03:00:00:00:00:01", 5));
  // The same lengths as for the short tagged packets, yet a different reason: 03 as first byte has
  // the group bit set, and that is found first.
  for (size_t n = 38; n < 42; n++)
    rows.push_back({"short tagged, group source",
                    bytes_t(tagged_group.begin(), tagged_group.begin() + n),
                    V2UZUR_DECAP_ERROR_BAD_SOURCE_MAC});
  bytes_t flipped = with_gre_checksum(outer(P1, inner, 0x8000, 0x6558, bytes_t(4)));
  // The checksum was valid until this flip of the last byte, so the sum has to reach the very end
  // of the packet to notice it.
  flipped.back() ^= 1;
  rows.push_back(
      {"GRE checksum, a payload bit flipped", flipped, V2UZUR_DECAP_ERROR_BAD_GRE_CHECKSUM});
  rows.push_back({"GRE checksum word of another packet",
                  outer(P1, inner, 0x8000, 0x6558, bytes_t(4, 0x11)),
                  V2UZUR_DECAP_ERROR_BAD_GRE_CHECKSUM});

  // The allowance is far above the 60 rows, so the missing records checked at the end cannot come
  // from tracing having run out.
  vlib_trace_add(decap, 1000);
  for (const row &r : rows) {
    // Many rows share a name, so the size is what identifies a failing one.
    SCOPED_TRACE(std::string(r.name) + " (" + std::to_string(r.packet.size()) + " bytes)");
    seen_t out = run1(r.packet);
    EXPECT_EQ(out.node_index, node_index("error-drop"));
    EXPECT_EQ(out.error, reason(r.reason));
    EXPECT_TRUE(take_events().empty());
  }
  EXPECT_EQ(c->stats[0].rx_packets, 0u);
  // Drops before the tables are consulted leave no receive record.
  EXPECT_EQ(vlib_trace_format_all(1000).find("V2uZUR decap"), std::string::npos);
}

// Options of the outer headers are skipped by their real lengths: the
// inner frame comes out whole and keyed on its own MAC.
TEST_F(v2uzur_decap, outer_options_and_gre_words_are_skipped) {
  client_info *c = client("02:00:00:00:00:01", 0, p1);
  bytes_t inner = inner_frame(DST, "02:00:00:00:00:01");
  bytes_t with_ip_options = outer(P1, inner);
  // Header length 6 means 24 bytes, which matches the four option bytes inserted at offset 20. The
  // header's total length and checksum fields stay as they were built.
  with_ip_options[0] = 0x46;
  with_ip_options.insert(with_ip_options.begin() + 20, {1, 1, 1, 0});  // NOP NOP NOP EOL
  struct row {
    const char *name;
    bytes_t packet;
  } rows[] = {
      {"checksum", with_gre_checksum(outer(P1, inner, 0x8000, 0x6558, bytes_t(4)))},
      {"key", outer(P1, inner, 0x2000, 0x6558, bytes_t(4, 0x22))},
      {"sequence", outer(P1, inner, 0x1000, 0x6558, bytes_t(4, 0x33))},
      {"checksum key sequence",
       with_gre_checksum(outer(P1, inner, 0xb000, 0x6558, bytes_t(12, 0x44)))},
      {"IPv4 options", with_ip_options},
  };
  // All rows use the same client and peer, so the counters build up: the first row expects 1, the
  // next 2, and so on.
  u64 n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    seen_t out = run1(r.packet);
    EXPECT_EQ(out.node_index, node_index("ethernet-input"));
    EXPECT_EQ(out.bytes, inner);
    EXPECT_EQ(c->stats[0].rx_packets, ++n);
    // The peer's record counts what its clients' do, on the same thread.
    EXPECT_EQ(p1->stats[0].rx_packets, n);
    EXPECT_EQ(p1->stats[0].rx_bytes, c->stats[0].rx_bytes);
    EXPECT_TRUE(take_events().empty());
  }
}

// The checksum runs over the whole chain, whichever segment lengths split it.
TEST_F(v2uzur_decap, gre_checksum_over_a_chain_of_segments) {
  // The inner frame is 14 + 20 + 8 + 301 = 343 bytes, so the checksum covers 8 + 343 = 351 bytes.
  // The odd total makes the last byte stand without a partner in its 16-bit word.
  client_info *c = client("02:00:00:00:00:01", 0, p1);
  packet_builder b;
  b.eth(DST, "02:00:00:00:00:01", 0x0800).ip4("172.16.0.1", "172.16.0.2", 17).udp(1, 2);
  bytes_t inner = b.payload(301, 7).build();
  bytes_t good = with_gre_checksum(outer(P1, inner, 0x8000, 0x6558, bytes_t(4)));
  bytes_t bad = good;
  // Byte 200 lies in the inner payload and, for each split below, in the last segment. A sum that
  // stopped after the first segments would miss the change.
  bad[200] ^= 0x40;
  // Segment lengths before the last: odd and even splits; the first holds
  // the headers.
  const std::vector<std::vector<u16>> splits = {{}, {45, 100}, {46, 101}, {47, 1, 1, 77}, {60, 61}};
  vlib_main_t *vm = vlib_get_main();
  u64 n = 0;
  for (const std::vector<u16> &split : splits)
    for (const bytes_t *p : {&good, &bad}) {
      SCOPED_TRACE(testing::PrintToString(split) + (p == &good ? " good" : " bad"));
      // One buffer more than the listed lengths, as the last segment takes whatever is left. The
      // empty split is therefore a single unchained buffer.
      std::vector<u32> bi(split.size() + 1);
      ASSERT_EQ(vlib_buffer_alloc(vm, bi.data(), (u32)bi.size()), bi.size());
      size_t at = 0;
      for (size_t k = 0; k < bi.size(); k++) {
        vlib_buffer_t *seg = vlib_get_buffer(vm, bi[k]);
        u16 len = k < split.size() ? split[k] : (u16)(p->size() - at);
        memcpy(seg->data, p->data() + at, len);
        seg->current_length = len;
        at += len;
        // A link needs both the index and the flag, and the last segment must get neither, or the
        // chain would run on into another buffer.
        if (k + 1 < bi.size()) {
          seg->next_buffer = bi[k + 1];
          seg->flags |= VLIB_BUFFER_NEXT_PRESENT;
        }
      }
      // Packet metadata lives in the first buffer, and the frame holds just that buffer's index.
      // The other segments are reached through the chain.
      vlib_buffer_t *first = vlib_get_buffer(vm, bi[0]);
      vnet_buffer(first)->sw_if_index[VLIB_RX] = ARRIVAL;
      seen().clear();
      vlib_frame_t *f = vlib_get_frame_to_node(vm, decap);
      f->buffers[f->n_vectors++] = bi[0];
      vlib_put_frame_to_node(vm, decap, f);
      vlib_dispatch_pending(vm);
      ASSERT_EQ(seen().size(), 1u);
      if (p == &good) {
        EXPECT_EQ(seen()[0].node_index, node_index("ethernet-input"));
        // The recorder joins the chain's bytes, so the comparison covers all segments and not only
        // the first.
        EXPECT_EQ(seen()[0].bytes, inner);
        EXPECT_EQ(c->stats[0].rx_packets, ++n);
      } else {
        EXPECT_EQ(seen()[0].node_index, node_index("error-drop"));
        EXPECT_EQ(seen()[0].error, reason(V2UZUR_DECAP_ERROR_BAD_GRE_CHECKSUM));
      }
    }
  // One count per split, five in all: the corrupted twins must leave the counter alone.
  EXPECT_EQ(c->stats[0].rx_packets, splits.size());
}

TEST_F(v2uzur_decap, vlan_keying_and_steering_metadata) {
  // The same MAC on VLAN 100 and untagged makes two separate clients with separate counters. B
  // exists on VLAN 100 alone.
  const char *A = "02:00:00:00:00:0a", *B = "02:00:00:00:00:0b";
  client_info *a100 = client(A, 100, p1);
  client_info *b100 = client(B, 100, p2);
  client_info *a0 = client(A, 0, p1);

  // Priority bits are not part of the VLAN id.
  seen_t out = run1(outer(P1, inner_frame(B, A, 100, 1)));
  // The count on a100 without an event shows that the tag was reduced to its 12-bit id. A key with
  // the priority left in would have looked like a new client.
  EXPECT_EQ(a100->stats[0].rx_packets, 1u);
  EXPECT_TRUE(take_events().empty());
  // East-west: the destination is a client on the same VLAN.
  EXPECT_EQ(out.node_index, node_index("v2uzur-encap"));
  EXPECT_TRUE(out.flags & V2UZUR_BUFFER_F_EASTWEST);
  // The pool index found by the receive node's lookup travels with the buffer, and the flag marks
  // it as an east-west packet.
  EXPECT_EQ(out.meta.eastwest_client_index, (u32)b100->pool_idx);
  // The receive interface stays that of the outer packet here. It becomes the tunnel just for
  // frames bound for ethernet-input.
  EXPECT_EQ(out.rx, ARRIVAL);

  // The same destination MAC untagged is not that client.
  out = run1(outer(P1, inner_frame(B, A)));
  EXPECT_EQ(a0->stats[0].rx_packets, 1u);
  EXPECT_EQ(out.node_index, node_index("ethernet-input"));
  EXPECT_FALSE(out.flags & V2UZUR_BUFFER_F_EASTWEST);

  // An 802.1ad tag is not a VLAN: keyed untagged.
  bytes_t qinq = packet_builder()
                     .eth(DST, A, 0x88a8)
                     .vlan(100, 0x0800)
                     .ip4("1.1.1.1", "2.2.2.2", 17)
                     .udp(1, 2)
                     .build();
  run1(outer(P1, qinq));
  // The untagged record goes from 1 to 2 and the VLAN 100 record stays at 1, although the tag
  // carries the number 100.
  EXPECT_EQ(a0->stats[0].rx_packets, 2u);
  EXPECT_EQ(a100->stats[0].rx_packets, 1u);

  // Broadcast and multicast: the sending peer is the one the packet came from.
  struct row {
    const char *name;
    const char *src;
    const char *from;
    // The index follows the outer source address, not the client's record: a client recorded on P1
    // but sending from P2 gives P2. ~0 stands for a peer that has no record yet.
    u32 src_peer;
  } rows[] = {
      {"client on its peer", A, P1, (u32)p1->pool_idx},
      {"client moving to P2", A, P2, (u32)p2->pool_idx},
      {"new client on P1", "02:00:00:00:00:0c", P1, (u32)p1->pool_idx},
      {"new client on a new peer", "02:00:00:00:00:0d", NEW_PEER, ~0u},
  };
  for (const row &r : rows)
    for (const char *dst : {"ff:ff:ff:ff:ff:ff", "01:00:5e:00:00:01"}) {
      SCOPED_TRACE(std::string(r.name) + " to " + dst);
      out = run1(outer(r.from, inner_frame(dst, r.src)));
      // Discarding the events keeps the move and the new records from being made, so the second
      // destination meets the same state as the first.
      take_events();
      EXPECT_EQ(out.node_index, node_index("v2uzur_broadcast-handler"));
      EXPECT_EQ(out.meta.broadcast_origin, V2UZUR_BROADCAST_FROM_GRE);
      EXPECT_EQ(out.meta.broadcast_src_peer_index, r.src_peer);
      EXPECT_EQ(out.rx, ARRIVAL);
    }
}

// A client that roams raises an event with every packet until the main
// thread has moved it: the move is made and logged once, and each packet is
// counted once, by the receive node.
TEST_F(v2uzur_decap, a_roaming_client_is_moved_once_and_counted_once) {
  struct row {
    const char *name;
    const char *to;
    const char *mac;
    const char *line;
  } rows[] = {
      {"to a known peer", P2, "02:00:00:00:00:0a",
       "notice Client MAC 02:00:00:00:00:0a, vlan tag 10 changed from peer 10.0.0.1 to "
       "10.0.0.2"},
      {"to a new peer", NEW_PEER, "02:00:00:00:00:0b",
       "notice Client MAC 02:00:00:00:00:0b, vlan tag 10 changed from peer 10.0.0.1 to new peer "
       "10.0.0.3"},
  };
  // The moves are read back from the log, so logging has to be on before they happen.
  test_cli_ok("v2uzur logging enable");
  vlib_main_t *vm = vlib_get_main();
  client("02:00:00:00:00:0c", 10, p1);  // keeps P1
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    client_info *c = client(r.mac, 10, p1);
    bytes_t p = outer(r.to, inner_frame(DST, r.mac, 10));
    // Five packets go through before anything is drained, so each still finds the client on P1 and
    // queues its own event.
    for (int k = 0; k < 5; k++) run({p});
    vlib_log_clear();
    // Draining repeats until a call reports nothing more, because one call need not empty the
    // queue.
    while (v2uzur_drain_worker_events(vm)) {
    }
    std::vector<std::string> moves;
    for (const vlib_log_entry_t &e : vlib_log_get_entries())
      if (e.string.find("changed from") != std::string::npos)
        moves.push_back(std::string(vlib_log_level_name(e.level)) + " " + e.string);
    // Comparing the whole list, level name included, fails both on a missing line and on a
    // repeated one.
    EXPECT_EQ(moves, std::vector<std::string>{r.line});
    peer_info_ip4 *to = c->peer4;
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->peer_ip.as_u32, packet_builder::ip4_addr(r.to));
    // Exactly 5: neither the repeated events nor the move may add the packets a second time. The
    // 24 taken off each packet's size is the outer IPv4 and GRE header.
    EXPECT_EQ(c->stats[0].rx_packets, 5u);
    EXPECT_EQ(c->stats[0].rx_bytes, 5 * (p.size() - 24));
  }
}

// One frame mixing destinations: a destination repeated from the packet
// before, repeated across a group address or a dropped packet, the same MAC
// on another VLAN, and unknown ones, past the first pass's batches of four.
// Each packet is told apart by its UDP source port.
TEST_F(v2uzur_decap, destinations_within_one_frame) {
  const char *A = "02:00:00:00:00:0a", *B = "02:00:00:00:00:0b", *BCAST = "ff:ff:ff:ff:ff:ff";
  client(A, 0, p1);
  client(A, 100, p1);
  client_info *b0 = client(B, 0, p2);
  client_info *b100 = client(B, 100, p2);
  // ETH, EW and FLOOD also index the next[] array further down, so their values must match its
  // order. DROP has no entry there.
  const u32 ETH = 0, EW = 1, FLOOD = 2, DROP = 3;
  struct row {
    const char *dst;
    u32 vlan;  // ~0: untagged
    u32 expect;
    client_info *to;  // east-west
  } rows[] = {
      {B, ~0u, EW, b0},     {B, ~0u, EW, b0},     {BCAST, ~0u, FLOOD, nullptr},
      {B, ~0u, EW, b0},     {DST, ~0u, ETH, nullptr}, {DST, ~0u, ETH, nullptr},
      {B, ~0u, EW, b0},     {B, ~0u, DROP, nullptr},  {B, ~0u, EW, b0},
      {B, 100, EW, b100},   {B, ~0u, EW, b0},     {DST, 100, ETH, nullptr},
      {B, 100, EW, b100},   {B, 100, EW, b100},   {BCAST, 100, FLOOD, nullptr},
      {B, 100, EW, b100},   {DST, ~0u, ETH, nullptr}, {B, ~0u, EW, b0},
  };
  std::vector<bytes_t> frame;
  // The 18 rows make four batches of four and two left over. Row 3 repeats B across the broadcast
  // in row 2, row 8 repeats it across the drop in row 7, and row 9 has the same MAC on VLAN 100
  // and must not reuse the answer for row 8.
  for (u16 i = 0; i < std::size(rows); i++) {
    const row &r = rows[i];
    packet_builder p;
    const char *src = r.expect == DROP ? "03:00:00:00:00:0a" : A;  // a group source
    if (r.vlan == ~0u)
      p.eth(r.dst, src, 0x0800);
    else
      p.eth(r.dst, src, 0x8100).vlan((u16)r.vlan, 0x0800);
    frame.push_back(outer(P1, p.ip4("172.16.0.1", "172.16.0.2", 17).udp(i, 2000).build()));
  }
  std::vector<seen_t> out = run(frame);
  ASSERT_EQ(out.size(), std::size(rows));
  std::vector<int> found(std::size(rows));
  for (const seen_t &s : out) {
    // The dropped packet is recognised by its reason instead of its port, and row 7 is the one row
    // that expects a drop.
    if (s.node_index == node_index("error-drop")) {
      EXPECT_EQ(s.error, reason(V2UZUR_DECAP_ERROR_BAD_SOURCE_MAC));
      found[7]++;
      continue;
    }
    // Byte 12 opens the EtherType, and 0x81 means a tag, which moves the IPv4 header from 14 to
    // 18. The UDP source port follows 20 bytes later, high byte first, and holds the row number.
    size_t l3 = s.bytes[12] == 0x81 ? 18 : 14;
    u16 i = (u16)(s.bytes[l3 + 20] << 8 | s.bytes[l3 + 21]);
    ASSERT_LT(i, std::size(rows));
    found[i]++;
    const row &r = rows[i];
    SCOPED_TRACE(i);
    const u32 next[] = {node_index("ethernet-input"), node_index("v2uzur-encap"),
                        node_index("v2uzur_broadcast-handler")};
    // Guards the next[] lookup below, which has no slot for a drop.
    ASSERT_NE(r.expect, DROP);
    EXPECT_EQ(s.node_index, next[r.expect]);
    EXPECT_EQ(bool(s.flags & V2UZUR_BUFFER_F_EASTWEST), r.expect == EW);
    if (r.expect == EW) {
      EXPECT_EQ(s.meta.eastwest_client_index, (u32)r.to->pool_idx);
    }
  }
  // Each row must be seen exactly once, which catches a packet delivered twice as well as one
  // lost.
  for (size_t i = 0; i < found.size(); i++) EXPECT_EQ(found[i], 1) << i;
  EXPECT_TRUE(take_events().empty());
}

// n MACs whose untagged client keys share one bucket of the client table:
// past the bucket's own two pairs, the others sit in its overflow block.
std::vector<std::string> macs_in_one_bucket(size_t n) {
  // Tries MACs in sequence and sorts them by bucket until some bucket holds n. Searching like
  // this, rather than listing fixed addresses, keeps the test valid if the hash or the table size
  // changes.
  std::map<u64, std::vector<std::string>> by_bucket;
  for (u32 i = 1;; i++) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
             i & 0xff);
    clib_bihash_kv_16_8_t kv = client_key(mac, 0);
    // The mask keeps the low bits of the hash as the bucket number, taken from the live table, so
    // the client table must exist before this is called.
    auto &macs = by_bucket[db_client_key_hash(&kv) & db_client_table()->bucket_mask];
    macs.push_back(mac);
    if (macs.size() == n) return macs;
  }
}

// Clients in a bucket's overflow block are found as sources (counted, no
// learning) and as destinations (east-west), in one frame with the others.
TEST_F(v2uzur_decap, clients_past_their_buckets_two_pairs) {
  std::vector<std::string> macs = macs_in_one_bucket(5);
  std::vector<client_info *> clients;
  for (const std::string &m : macs) clients.push_back(client(m.c_str(), 0, p1));
  std::vector<bytes_t> frame;
  // The clients form a ring, each sending to the next and the last to the first, so each MAC is
  // looked up once as a source and once as a destination.
  for (size_t i = 0; i < macs.size(); i++)
    frame.push_back(outer(P1, inner_frame(macs[(i + 1) % macs.size()].c_str(), macs[i].c_str())));
  std::vector<seen_t> out = run(frame);
  ASSERT_EQ(out.size(), macs.size());
  // All packets go to the same next node, so here output i can be matched to input i by position.
  for (size_t i = 0; i < out.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].node_index, node_index("v2uzur-encap"));
    EXPECT_TRUE(out[i].flags & V2UZUR_BUFFER_F_EASTWEST);
    EXPECT_EQ(out[i].meta.eastwest_client_index, (u32)clients[(i + 1) % macs.size()]->pool_idx);
    EXPECT_EQ(clients[i]->stats[0].rx_packets, 1u);
  }
  EXPECT_EQ(p1->stats[0].rx_packets, macs.size());
  EXPECT_TRUE(take_events().empty());
}

// Ones'-complement sum check of a TCP segment inside an IPv4 packet.
bool tcp_checksum_ok(const bytes_t &frame, size_t ip_at) {
  // The TCP length is derived from the IPv4 total length, so bytes after the packet do not count.
  // The sum starts with the pseudo-header: the two addresses in bytes 12 to 19, protocol 6 and
  // that length. With the checksum field included, an intact segment comes to 0.
  const u8 *ip = frame.data() + ip_at;
  u32 ihl = (ip[0] & 15) * 4;
  u32 len = (u32)(ip[2] << 8 | ip[3]) - ihl;
  u32 sum = 0;
  for (int i = 12; i < 20; i += 2) sum += (u32)(ip[i] << 8 | ip[i + 1]);
  sum += 6 + len;
  return packet_builder::checksum(sum, ip + ihl, len) == 0;
}

TEST_F(v2uzur_decap, mss_of_syn_segments_is_clamped_from_the_peer) {
  const char *A = "02:00:00:00:00:0a";
  client(A, 0, p1);
  // Flags 0x02, 0x12 and 0x10 are SYN, SYN+ACK and ACK. A fragment value of 0x2000 sets the
  // more-fragments bit.
  auto syn = [&](u8 flags, u16 mss, u16 fragment = 0) {
    return packet_builder()
        .eth(DST, A, 0x0800)
        .ip4("1.1.1.1", "2.2.2.2", 6, 64, 0, fragment)
        .tcp(1000, 80, flags, 1, 0, mss)
        .build();
  };
  // The options begin 20 bytes into the TCP header, and the MSS value follows its kind and length
  // bytes, so it sits at 14 + 20 + 22 = 56.
  auto mss_of = [](const bytes_t &f) { return (u16)(f[14 + 20 + 22] << 8 | f[14 + 20 + 23]); };
  vlib_trace_add(decap, 100);
  struct row {
    const char *name;
    u16 clamp;
    bytes_t frame;
    u16 mss_after;
    // Null means that no MSS line may appear at all, as for the fragment and the plain ACK. With
    // the clamp off the SYN is still reported, but without a value.
    const char *line;
  } rows[] = {
      {"SYN clamped", 1400, syn(0x02, 1460), 1400, "\n    MSS on TCP SYN, MSS 1460 => 1400"},
      {"SYN+ACK below the clamp", 1400, syn(0x12, 1300), 1300,
       "\n    MSS on TCP SYN+ACK, MSS 1300\n"},
      {"clamp off", 0, syn(0x02, 1460), 1460, "\n    MSS on TCP SYN\n"},
      {"fragment", 1400, syn(0x02, 1460, 0x2000), 1460, nullptr},
      {"plain ACK", 1400, syn(0x10, 1460), 1460, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    db_set_mss_from_peer(r.clamp);
    // Clearing and arming for one packet makes the trace text belong to this row alone, so a line
    // from an earlier row cannot satisfy it.
    vlib_trace_clear();
    vlib_trace_add(decap, 1);
    seen_t out = run1(outer(P1, r.frame));
    EXPECT_EQ(mss_of(out.bytes), r.mss_after);
    // Lowering the MSS changes bytes under the TCP checksum, so the clamp has to correct the
    // checksum too. On the untouched rows this shows that it was left valid.
    EXPECT_TRUE(tcp_checksum_ok(out.bytes, 14));
    std::string trace = vlib_trace_format_all(10);
    if (r.line)
      EXPECT_NE(trace.find(r.line), std::string::npos) << trace;
    else
      EXPECT_EQ(trace.find("MSS on"), std::string::npos) << trace;
  }
}

TEST_F(v2uzur_decap, last_seen_is_written_at_most_every_tenth_of_a_second) {
  const char *A = "02:00:00:00:00:0a";
  client_info *c = client(A, 0, p1);
  bytes_t p = outer(P1, inner_frame(DST, A));
  vlib_time_advance(1.0);
  f64 t0 = vlib_time_now(vlib_get_main());
  run({p});
  // Exact equality works because the test clock does not move during the run.
  EXPECT_EQ(c->stats[0].last_seen, t0);
  // At 0.05 s after t0 the stamp must stay. The next step brings it to 0.11 s, past the limit, so
  // it is measured from the last write and not from the last packet.
  vlib_time_advance(0.05);
  run({p});
  EXPECT_EQ(c->stats[0].last_seen, t0);
  vlib_time_advance(0.06);
  run({p});
  EXPECT_EQ(c->stats[0].last_seen, vlib_time_now(vlib_get_main()));
  // The time limit applies to last_seen alone: all three packets are counted.
  EXPECT_EQ(c->stats[0].rx_packets, 3u);
  EXPECT_EQ(c->stats[0].rx_bytes, 3 * (p.size() - 24));
}

// Counter 3 counts every packet of a frame, dropped ones included, once the
// tables exist; one frame of 10 with drops interleaved among forwarded ones
// also exercises the four-at-a-time loop and its tail.
TEST_F(v2uzur_decap, frame_counter_counts_every_packet_of_the_frame) {
  const char *A = "02:00:00:00:00:0a";
  client_info *c = client(A, 0, p1);
  std::vector<bytes_t> frame;
  for (int i = 0; i < 10; i++)
    frame.push_back(i % 3 ? outer(P1, inner_frame(DST, A))
                          : outer(REFUSED, inner_frame(DST, "02:00:00:00:00:0b")));
  std::vector<seen_t> out = run(frame);
  ASSERT_EQ(out.size(), 10u);
  // i % 3 is zero for 0, 3, 6 and 9, so four packets come from REFUSED and six from P1.
  u32 dropped = 0;
  for (const seen_t &s : out)
    dropped += s.node_index == node_index("error-drop") &&
               s.error == reason(V2UZUR_DECAP_ERROR_NOT_ADMITTED);
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(c->stats[0].rx_packets, 6u);
  // 10 is the sum of both kinds, while the client and the tunnel interface see the 6 that were let
  // in.
  EXPECT_EQ(counter(GRE_ERROR_PKTS_DECAP), 10u);
  // The tunnel interface received what was decapsulated, not the drops.
  vnet_counter_t rx =
      vnet_interface_counter_get_combined(vnet_get_main(), VNET_INTERFACE_COUNTER_RX, tunnel);
  EXPECT_EQ(rx.packets, 6u);
  // The interface counts inner frame bytes, 6 * 68 = 408, without the outer headers.
  EXPECT_EQ(rx.bytes, 6 * inner_frame(DST, A).size());
  std::string show = test_cli_ok("show interface v2uzur0");
  char line[64];
  snprintf(line, sizeof line, "%-16s%16u\n", "rx packets", 6u);
  EXPECT_NE(show.find(line), std::string::npos) << show;
}

// Steered to each of the three places, and all received on the tunnel.
TEST_F(v2uzur_decap, tunnel_interface_counts_what_it_received) {
  const char *A = "02:00:00:00:00:0a", *B = "02:00:00:00:00:0b";
  client(A, 0, p1);
  client(B, 0, p2);
  // One frame each for ethernet-input, east-west and broadcast, plus one from an unknown client on
  // an unknown peer, which has no records to count in but still counts on the interface.
  std::vector<bytes_t> frame = {outer(P1, inner_frame(DST, A)), outer(P1, inner_frame(B, A)),
                                outer(P1, inner_frame("ff:ff:ff:ff:ff:ff", A)),
                                outer(NEW_PEER, inner_frame(DST, "02:00:00:00:00:0c"))};
  run(frame);
  vnet_counter_t rx =
      vnet_interface_counter_get_combined(vnet_get_main(), VNET_INTERFACE_COUNTER_RX, tunnel);
  EXPECT_EQ(rx.packets, 4u);
  // All four inner frames are 68 bytes long whatever their addresses, so one size can be
  // multiplied.
  EXPECT_EQ(rx.bytes, 4 * inner_frame(DST, A).size());
}

TEST_F(v2uzur_decap, without_a_tunnel_gre_is_dropped_and_counted) {
  client(("02:00:00:00:00:0a"), 0, p1);
  // The client and peer are created first and stay known, so the missing tunnel is the one reason
  // left for a drop.
  test_cli_ok("create v2uzur tunnel del");
  std::vector<seen_t> out = run({outer(P1, inner_frame(DST, "02:00:00:00:00:0a")),
                                 outer(P1, inner_frame(DST, "02:00:00:00:00:0a"))});
  ASSERT_EQ(out.size(), 2u);
  for (const seen_t &s : out) {
    EXPECT_EQ(s.node_index, node_index("error-drop"));
    EXPECT_EQ(s.error, reason(GRE_ERROR_NO_SUCH_TUNNEL));
  }
  EXPECT_EQ(counter(GRE_ERROR_PKTS_DECAP), 2u);  // the tables exist
  EXPECT_TRUE(take_events().empty());
}

// Uses a plain TEST because the fixture's SetUp would create the tables. It therefore starts and
// finishes the host itself and replaces error-drop alone.
TEST(v2uzur_decap_no_tables, frame_before_the_tables_is_dropped_whole_uncounted) {
  test_host_start();
  vlib_main_t *vm = vlib_get_main();
  u32 decap = node_index("v2uzur4-input");
  vlib_node_get_runtime(vm, node_index("error-drop"))->function = recorder_fn;
  seen().clear();
  bytes_t p = outer(P1, inner_frame(DST, "02:00:00:00:00:0a"));
  vnet_test_inject(decap, ARRIVAL, {p, p, p});
  ASSERT_EQ(seen().size(), 3u);
  for (const seen_t &s : seen()) EXPECT_EQ(s.bytes, p);  // not even stripped
  // Covers the shared GRE counters as well as the node's own, as both share one numbering up to
  // V2UZUR_DECAP_N_ERROR.
  for (u32 i = 0; i < V2UZUR_DECAP_N_ERROR; i++) EXPECT_EQ(vlib_node_get_counter(decap, i), 0u);
  test_host_finish();
}

// The trace record as the node writes it and as `show trace` renders it.
TEST_F(v2uzur_decap, trace_records_line_by_line) {
  const char *A = "02:00:00:00:00:0a";
  client(A, 7, p1);
  vlib_trace_add(decap, 10);
  // The refused frame is untagged, so its record must lack the vlan_tag line that the forwarded
  // one on VLAN 7 has.
  run({outer(P1, inner_frame(DST, A, 7)), outer(REFUSED, inner_frame("ff:ff:ff:ff:ff:ff", A))});
  std::string t = vlib_trace_format_all(10);
  char expect_forwarded[512], expect_refused[512];
  // The length is that of the inner frame, 72 bytes with its tag. The receive interface already
  // reads as the tunnel, so both interface lines show the same index.
  snprintf(expect_forwarded, sizeof expect_forwarded,
           "V2uZUR decap: len %zu peer 10.0.0.1 dst 10.0.0.254\n"
           "    client_mac 02:00:00:00:00:0a\n"
           "    dest_mac 02:00:00:00:99:99\n"
           "    sw_if_index_rx %u\n"
           "    vnet_hw_interface_sw_if_index: %u\n"
           "    vlan_tag 7\n"
           "    Forwarding to v2uzur0 vnet\n",
           inner_frame(DST, A, 7).size(), tunnel, tunnel);
  // Here sw_if_index_rx is still ARRIVAL, since a refused frame is never moved to the tunnel. The
  // record ends with the refusal, with no forwarding line despite the broadcast destination.
  snprintf(expect_refused, sizeof expect_refused,
           "V2uZUR decap: len %zu peer 192.168.1.1 dst 10.0.0.254\n"
           "    client_mac 02:00:00:00:00:0a\n"
           "    dest_mac ff:ff:ff:ff:ff:ff\n"
           "    sw_if_index_rx %u\n"
           "    vnet_hw_interface_sw_if_index: %u\n"
           "    Unauthorized. No match to whitelist.\n",
           inner_frame(DST, A).size(), ARRIVAL, tunnel);
  EXPECT_NE(t.find(expect_forwarded), std::string::npos) << t;
  EXPECT_NE(t.find(expect_refused), std::string::npos) << t;
}

// Calls the formatter directly on a zeroed record, which allows a node type that the enum does not
// define.
TEST_F(v2uzur_decap, trace_formatter_next_node_lines) {
  v2uzur_decap_trace_t r = {};
  r.authorized = true;
  vlib_main_t *vm = vlib_get_main();
  vlib_node_t *n = vlib_get_node(vm, decap);
  struct row {
    u8 type;
    const char *last;
  } rows[] = {
      {TRACE_NEXT_NODE_TYPE_ETHERNET, "\n    Forwarding to v2uzur0 vnet"},
      {TRACE_NEXT_NODE_TYPE_BROADCAST, "\n    Forwarding to v2uzur broadcast handler"},
      {TRACE_NEXT_NODE_TYPE_EASTWEST, "\n    East-West traffic, forwarding to gre-encap"},
      {3, "\n    vnet_hw_interface_sw_if_index: "},
  };
  for (const row &x : rows) {
    r.next_node_type = x.type;
    std::string s = format(std::string("> "), "%U", format_v2uzur_rx_trace, vm, n, &r);
    // Type 3 matches no forwarding text, so the output must end with the interface line, whose
    // index is filled in here. Comparing the end of the string also shows that no newline trails
    // it.
    std::string tail = x.type == 3 ? x.last + std::to_string(tunnel) : x.last;
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << s;
    // Searching backwards from position 0 is a starts-with test: the formatter must append to the
    // text it is given, here "> ", and not replace it.
    EXPECT_EQ(s.rfind("> V2uZUR decap: len 0 peer 0.0.0.0 dst 0.0.0.0", 0), 0u) << s;
  }
}

}  // namespace
