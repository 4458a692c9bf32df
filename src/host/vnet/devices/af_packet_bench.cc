// Packets per second from one veth pair to another: through the host
// (af-packet-input -> l2 xconnect -> af-packet-tx on one worker), beside
// the same traffic through a Linux bridge between the same veths, in one
// run. A sender in one namespace fills an AF_PACKET transmit ring; a
// counter in the other reads an AF_PACKET receive ring.
//
//   ns A: bAp --veth-- bA  [Linux bridge | host xconnect]  bB --veth-- bBp :ns B
//
// Needs root and network namespaces; says so and exits 0 elsewhere.
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vnet/devices/netns_util.h"

namespace {

// Marks the sender's frames, so that count_frames can pass over other traffic on the veths.
constexpr u16 kEtherType = 0x88b5;
constexpr u32 kFrameBytes = 64;
constexpr u64 kFramesPerIteration = 200000;
// Bounds the wait for stragglers, and is also the time charged to an iteration in which nothing
// arrives.
constexpr double kIterationDeadlineSeconds = 10;

using clock_type = std::chrono::steady_clock;

// A TPACKET_V2 socket with one ring, opened inside a namespace: a socket
// stays in the namespace it was made in, whichever thread then uses it.
struct ring_socket {
  int fd = -1;
  u8 *ring = nullptr;
  size_t ring_bytes = 0;
  u32 frame_size = 0, n_frames = 0, next = 0;

  // setns changes the namespace of the calling thread only, so a short-lived thread does it and
  // the caller stays where it was. The join makes the result and the fields visible before they
  // are used.
  bool open_in(const netns::peer &ns, const char *ifname, bool tx) {
    bool ok = false;
    std::thread([&] {
      if (setns(ns.fd(), CLONE_NEWNET) != 0) return;
      ok = open_here(ifname, tx);
    }).join();
    return ok;
  }
  // Must run inside the target namespace, because both the socket and the interface name lookup
  // belong to it. A failure part way leaves fd and ring for the destructor.
  bool open_here(const char *ifname, bool tx) {
    fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return false;
    int v = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &v, sizeof v) < 0) return false;
    v = 1;
    if (tx) setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &v, sizeof v);
    tpacket_req req = {};
    // Each 65536-byte block holds 256 frames of 256 bytes, so 64 blocks give 16384 frames in 4
    // MiB. The frame size divides the block exactly, which lets frame() index the ring as one flat
    // array.
    frame_size = 256;
    req.tp_block_size = 1 << 16;
    req.tp_block_nr = 64;
    req.tp_frame_size = frame_size;
    req.tp_frame_nr = req.tp_block_nr * (req.tp_block_size / frame_size);
    n_frames = req.tp_frame_nr;
    if (setsockopt(fd, SOL_PACKET, tx ? PACKET_TX_RING : PACKET_RX_RING, &req, sizeof req) < 0)
      return false;
    ring_bytes = (size_t)req.tp_block_size * req.tp_block_nr;
    void *m = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (m == MAP_FAILED) return false;
    ring = (u8 *)m;
    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    // Protocol 0 keeps the sending socket from receiving anything.
    sll.sll_protocol = tx ? 0 : __builtin_bswap16(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    // An unknown name yields index 0, which bind would take as every interface, so it is refused
    // first.
    return sll.sll_ifindex > 0 && bind(fd, (sockaddr *)&sll, sizeof sll) == 0;
  }
  tpacket2_hdr *frame(u32 i) { return (tpacket2_hdr *)(ring + (size_t)i * frame_size); }
  ~ring_socket() {
    if (ring) munmap(ring, ring_bytes);
    if (fd >= 0) close(fd);
  }
};

// Shared by the main thread and the counter thread. The main thread sets up the counter socket
// before the thread starts, and from then on only the thread uses it; stop, received and
// last_rx_ns are atomic because both sides touch them.
struct bench_env_t {
  std::string why;  // non-empty: cannot run
  std::unique_ptr<netns::peer> a, b;
  ring_socket sender, counter;
  std::thread counter_thread;
  std::atomic<bool> stop{false};
  std::atomic<u64> received{0};
  std::atomic<i64> last_rx_ns{0};
  bool bridge = false, host = false;
};
bench_env_t env;

// Polls without sleeping, so that arrival times are not delayed by a wake-up. The acquire load
// makes the frame's contents visible once the kernel has set TP_STATUS_USER.
void count_frames() {
  ring_socket &r = env.counter;
  while (!env.stop.load(std::memory_order_relaxed)) {
    tpacket2_hdr *h = r.frame(r.next);
    if (!(__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      __builtin_ia32_pause();
      continue;
    }
    const u8 *d = (const u8 *)h + h->tp_mac;
    if (h->tp_snaplen >= 14 && d[12] == (kEtherType >> 8) && d[13] == (kEtherType & 0xff)) {
      env.received.fetch_add(1, std::memory_order_relaxed);
      // Kept for each counted frame, so run_iterations can end its timing at the last arrival
      // instead of after its wait.
      env.last_rx_ns.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Gives the frame back to the kernel, which may overwrite it at once, so it has to follow the
    // last read of the data.
    __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.next = r.next + 1 == r.n_frames ? 0 : r.next + 1;
  }
}

// Returns an empty string on success and otherwise the reason to skip. The counter thread starts
// last, once its ring exists.
std::string setup() {
  if (std::string e = netns::make_two_peer_veths(&env.a, &env.b); !e.empty()) return e;
  if (!env.sender.open_in(*env.a, "bAp", true))
    return "sender socket: " + std::string(strerror(errno));
  if (!env.counter.open_in(*env.b, "bBp", false))
    return "counter socket: " + std::string(strerror(errno));
  env.counter_thread = std::thread(count_frames);
  return "";
}

// The flag makes repeated calls harmless, as the library may call a benchmark function more than
// once.
void use_linux_bridge() {
  if (env.bridge) return;
  for (auto &cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "v2br", "type", "bridge", "stp_state", "0"},
           {"ip", "link", "set", "bA", "master", "v2br"},
           {"ip", "link", "set", "bB", "master", "v2br"},
           {"ip", "link", "set", "v2br", "up"}})
    if (std::string e = netns::run_or_error(cmd); !e.empty()) fprintf(stderr, "%s\n", e.c_str());
  env.bridge = true;
}

std::string use_host() {
  if (env.host) return "";
  // The bridge has to go before the host takes over, or it would go on forwarding between the same
  // veths and its frames would be counted too.
  if (env.bridge && netns::run({"ip", "link", "del", "v2br"}) != 0) return "cannot remove bridge";
  env.bridge = false;
  vlib_host_config_t cfg;
  cfg.n_workers = 1;
  cfg.buffers_per_numa = 32768;
  if (clib_error_t *e = vlib_host_start(cfg)) return e->what;
  vlib_main_t *vm = vlib_get_main();
  for (const char *line :
       {"create host-interface name bA", "create host-interface name bB",
        "set interface l2 xconnect host-bA host-bB", "set interface l2 xconnect host-bB host-bA",
        "set interface state host-bA up", "set interface state host-bB up",
        "set interface rx-placement host-bA worker 0",
        "set interface rx-placement host-bB worker 0"}) {
    // Stops at the first failing command and reports it with its error. The flag is set only when
    // every command has worked.
    vlib_cli_result_t r = vlib_cli_run(vm, line);
    if (!r.ok()) return std::string(line) + ": " + r.error;
  }
  env.host = true;
  return "";
}

// Sends the frames as fast as the ring takes them; returns the start time.
clock_type::time_point send_frames(u64 n) {
  ring_socket &s = env.sender;
  // Destination address, source address and type fill the first 14 bytes; the remaining 50 are
  // zero.
  u8 frame[kFrameBytes] = {
      0x02, 0, 0, 0, 0xbb, 0x01, 0x02, 0, 0, 0, 0xaa, 0x01, kEtherType >> 8, kEtherType & 0xff};
  auto t0 = clock_type::now();
  u32 pending = 0;
  for (u64 i = 0; i < n;) {
    tpacket2_hdr *h = s.frame(s.next);
    // A full ring neither drops nor advances i: the loop kicks the kernel and tries the same frame
    // again, so exactly n frames are queued.
    if (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
      sendto(s.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
      pending = 0;
      continue;
    }
    // The kernel looks for the packet directly behind the aligned header.
    memcpy((u8 *)h + TPACKET_ALIGN(sizeof(tpacket2_hdr)), frame, sizeof frame);
    h->tp_len = sizeof frame;
    __atomic_store_n(&h->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
    s.next = s.next + 1 == s.n_frames ? 0 : s.next + 1;
    i++;
    // One system call serves 64 frames, so its cost is spread thinly: 200000 frames need 3125 of
    // these kicks if the ring never fills.
    if (++pending == 64) {
      sendto(s.fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
      pending = 0;
    }
  }
  // Without MSG_DONTWAIT this last call may wait for frames still in the ring.
  sendto(s.fd, nullptr, 0, 0, nullptr, 0);
  return t0;
}

// Time is measured by hand, from just before the first frame to the last arrival, so the settling
// wait is left out. Rates come from totals over the iterations, not from an average of rates.
void run_iterations(benchmark::State &state) {
  u64 total_sent = 0, total_received = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    env.received.store(0);
    auto t0 = send_frames(kFramesPerIteration);
    // Until nothing more arrives for 100 ms.
    u64 last = ~0ull;
    auto deadline = t0 + std::chrono::duration<double>(kIterationDeadlineSeconds);
    while (clock_type::now() < deadline) {
      u64 now = env.received.load();
      // Two equal readings 100 ms apart end the wait. last starts at a value no count reaches, so
      // the first pass always sleeps, even with nothing received.
      if (now == last) break;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    u64 got = env.received.load();
    double secs = got ? (double)(env.last_rx_ns.load() - t0.time_since_epoch().count()) * 1e-9
                      : kIterationDeadlineSeconds;
    state.SetIterationTime(secs);
    total_sent += kFramesPerIteration;
    total_received += got;
    total_seconds += secs;
  }
  state.counters["pps"] = benchmark::Counter((double)total_received / total_seconds);
  // For example, 600000 frames sent and 594000 received give 1.0.
  state.counters["loss_pct"] =
      benchmark::Counter(100.0 * (double)(total_sent - total_received) / (double)total_sent);
  state.SetItemsProcessed((int64_t)total_received);
}

void BM_LinuxBridge(benchmark::State &state) {
  // use_host has removed the bridge and attached the veths to the host, so the baseline can no
  // longer be measured.
  if (env.host) {
    state.SkipWithError("the host owns the veths now");
    return;
  }
  use_linux_bridge();
  run_iterations(state);
}

void BM_HostAfPacketXconnect(benchmark::State &state) {
  if (std::string e = use_host(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  run_iterations(state);
}

// The baseline first: the host keeps the veths once it has them.
BENCHMARK(BM_LinuxBridge)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostAfPacketXconnect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // If setup fails, the counter thread was never started, so returning here leaves nothing to
  // join.
  if (std::string why = setup(); !why.empty()) {
    printf("af_packet_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The thread must be joined before env is destroyed, since destroying a joinable std::thread
  // ends the program.
  env.stop = true;
  env.counter_thread.join();
  if (env.host) vlib_host_stop();
  return 0;
}
