// The whole GRE path through DPDK ports: net_null0 (one receive queue per
// worker) -> ethernet-input -> ip4 -> v2uzur4-input-handoff -> v2uzur4-input
// -> bridge -> net_null1, on 1, 2 and 4 workers, beside the plain bridge of
// the inner frames from net_null0 to net_null1 on the same workers. Each
// figure is packets per second per worker leaving net_null1 (its own
// counters), with each node's clocks per packet; one child process per case
// (the host and DPDK's environment start once per process), plain and GRE
// children alternating, `--rounds N` times (3 by default).
//
// net_null hands out buffers as the pool left them and writes nothing into
// them, and nothing on the path rewrites a packet's bytes: so every buffer
// of the pool is written once, before the start, with one of 4096 packets
// of random clients of the table (each from its client's peer), and the
// receive queues then deliver those packets at no cost per byte.
#include <rte_ethdev.h>  // DPDK headers first: the host's always_inline

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "host/vlib/bench_host.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/threads.h"
#include "host/vlib/vlib.h"
#include "host/vnet/devices/dpdk.h"
#include "host/vnet/packet_builder.h"
#include "plugins/v2uzur/v2uzur.h"
#include "plugins/v2uzur/v2uzur_db.h"
#include "plugins/v2uzur/v2uzur_handoff_priv.h"

namespace {

typedef packet_builder::bytes_t bytes_t;

const u32 N_PEERS = 64, N_CLIENTS = 4096, N_IMAGES = 4096;

ip4_address_t peer_address(u32 i) {
  ip4_address_t a = {{10, 0, (u8)(i >> 8), (u8)(1 + (i & 0xff))}};
  return a;
}
void client_mac(u32 i, u8 *mac) {
  const u8 m[6] = {2, 0, (u8)(i >> 24), (u8)(i >> 16), (u8)(i >> 8), (u8)i};
  memcpy(mac, m, 6);
}

// Client i on peer i % N_PEERS, known before the start.
void make_table() {
  vlib_worker_barrier_guard_t barrier;
  peer_info_ip4 *peers[N_PEERS];
  for (u32 i = 0; i < N_PEERS; i++) {
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_peer_key4(peer_address(i), &kv);
    peers[i] = db_create_peer4(&kv, 1);
    peers[i]->peer_ip = peer_address(i);
  }
  for (u32 n = 0; n < N_CLIENTS; n++) {
    u8 mac[6];
    client_mac(n, mac);
    clib_bihash_kv_16_8_t kv;
    v2uzur_gen_client_key(mac, 0, &kv);
    client_info *c = db_create_client(&kv);
    if (!c) abort();
    memcpy(c->client_mac, mac, 6);
    c->vlan_tag = 0;
    db_move_client_to_peer(c, peers[n % N_PEERS]);
  }
}

std::string mac_text(const u8 *m) {
  char s[32];
  snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

// The inner frame of client c towards a router behind the tunnel interface.
bytes_t inner_frame(u32 c) {
  u8 mac[6];
  client_mac(c, mac);
  return packet_builder()
      .eth("02:fe:00:00:99:99", mac_text(mac).c_str(), 0x0800)
      .ip4("172.16.0.1", "172.16.0.2", 17)
      .udp((u16)(1000 + c), 2000)
      .payload(18)
      .build();
}

// The frame on the wire of net_null0 for client c: the inner frame alone, or
// in GRE from the client's peer to the host's address.
bytes_t wire_frame(u32 c, bool plain, const u8 *port_mac) {
  if (plain) return inner_frame(c);
  ip4_address_t p = peer_address(c % N_PEERS);
  char peer[32];
  snprintf(peer, sizeof peer, "%u.%u.%u.%u", p.data[0], p.data[1], p.data[2], p.data[3]);
  return packet_builder()
      .eth(mac_text(port_mac).c_str(), "02:fe:00:00:00:01", 0x0800)
      .ip4(peer, "10.0.0.254", 47)
      .gre(0x6558)
      .raw(inner_frame(c))
      .build();
}

void die(clib_error_t *e) {
  if (!e) return;
  fprintf(stderr, "v2uzur_path_dpdk_bench: %s\n", e->what.c_str());
  _exit(1);
}

// In a child: starts the host on `workers` workers, runs the path for a
// second after a warm-up and prints "PPS node=clocks...".
int path_child(u32 workers, bool plain) {
  dpdk_config_t dc;
  dc.present = true;
  dc.no_huge = true;
  dc.socket_mem = "512";
  dc.log_level = "warning";
  die(dpdk_eal_init(dc));
  vlib_host_config_t cfg;
  cfg.n_workers = workers;
  cfg.buffers_per_numa = 32768;
  cfg.buffer_header_bytes = dpdk_buffer_header_bytes(cfg.buffer_data_size);
  cfg.worker_cpus = bench_pin_main_and_workers(workers);
  die(vlib_host_start(cfg));

  u32 frame_bytes = (u32)wire_frame(0, plain, (const u8 *)"\0\0\0\0\0\0").size();
  dpdk_device_config_t in, out;
  in.is_vdev = out.is_vdev = true;
  in.id = "net_null0";
  in.devargs = "size=" + std::to_string(frame_bytes);
  in.num_rx_queues = workers;
  out.id = "net_null1";
  out.devargs = "no-rx=1";
  for (auto *d : {&in, &out}) die(dpdk_device_create(*d, dc, nullptr));
  u16 in_port = 0, out_port = 0;
  rte_eth_dev_get_port_by_name("net_null0", &in_port);
  rte_eth_dev_get_port_by_name("net_null1", &out_port);
  rte_ether_addr in_mac;
  rte_eth_macaddr_get(in_port, &in_mac);
  for (u32 q = 0; q < workers; q++)
    bench_cli(format(std::string(), "set interface rx-placement net_null0 queue %u worker %u", q, q));
  bench_cli("set interface l2 bridge net_null1 1");
  if (plain) {
    bench_cli("set interface l2 bridge net_null0 1");
  } else {
    bench_cli("set interface ip address net_null0 10.0.0.254/16");
    bench_cli("create v2uzur tunnel instance 0 max-clients 8192");
    bench_cli("set interface state v2uzur0 up");
    bench_cli("set interface l2 bridge v2uzur0 1");
    make_table();
  }

  // Every buffer of the pool holds one of the images, where a received
  // frame starts.
  std::vector<bytes_t> images;
  std::mt19937 rng(3);
  for (u32 k = 0; k < N_IMAGES; k++)
    images.push_back(wire_frame(rng() % N_CLIENTS, plain, in_mac.addr_bytes));
  vlib_main_t *vm = vlib_get_main();
  for (u32 bi = 0; bi < vlib_buffer_n_total(); bi++)
    memcpy(vlib_get_buffer(vm, bi)->data, images[bi % N_IMAGES].data(), frame_bytes);

  bench_cli("set interface state net_null1 up");
  bench_cli("set interface state net_null0 up");
  auto run = [&](double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) vlib_host_run_once();
  };
  run(0.3);
  vlib_node_clear_stats();
  rte_eth_stats s0, s1;
  rte_eth_stats_get(out_port, &s0);
  auto t0 = std::chrono::steady_clock::now();
  run(1.0);
  rte_eth_stats_get(out_port, &s1);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench_cli("set interface state net_null0 down");
  run(0.05);

  std::string nodes;
  for (const char *name : {"dpdk-input", "ethernet-input", "ip4-input", "ip4-local",
                           "v2uzur4-input-handoff", "v2uzur4-input", "l2-input", "l2-output",
                           "interface-output", "dpdk-tx"}) {
    vlib_node_t *n = vlib_get_node_by_name(vm, name);
    vlib_node_stats_t st{};
    if (n) vlib_node_get_stats(n->index, &st);
    if (st.vectors)
      nodes += format(std::string(), " %s=%.1f", name, (double)st.clocks / (double)st.vectors);
  }
  if (!plain)
    nodes += format(std::string(), " congestion-drops=%llu",
                    (unsigned long long)vlib_node_get_counter(
                        v2uzur4_input_handoff_node.index, V2UZUR_HANDOFF_ERROR_CONGESTION_DROP));
  if (getenv("V2UZUR_BENCH_SHOW"))
    fprintf(stderr, "%s", vlib_cli_run(vm, "show errors").output.c_str());
  printf("%.0f%s\n", (double)(s1.opackets - s0.opackets) / secs, nodes.c_str());
  fflush(stdout);
  vlib_host_stop();
  dpdk_shutdown();
  return 0;
}

const char *self_path;

std::string run_child(const std::vector<std::string> &args) {
  int fds[2];
  if (pipe(fds) < 0) abort();
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    std::vector<char *> argv = {(char *)self_path};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    execv(self_path, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  self_path = argv[0];
  if (argc == 4 && !strcmp(argv[1], "--child"))
    return path_child((u32)atoi(argv[3]), !strcmp(argv[2], "plain"));
  u32 rounds = 3;
  if (argc == 3 && !strcmp(argv[1], "--rounds")) rounds = (u32)atoi(argv[2]);
  printf("%-6s %-7s %-6s %12s  %s\n", "round", "path", "workers", "Mpps/worker", "clocks per packet");
  for (u32 r = 1; r <= rounds; r++)
    for (u32 workers : {1u, 2u, 4u})
      for (const char *path : {"plain", "gre"}) {
        std::string out = run_child({"--child", path, std::to_string(workers)});
        double pps = atof(out.c_str());
        size_t sp = out.find(' ');
        std::string rest = sp == std::string::npos ? "(failed)" : out.substr(sp + 1);
        if (!rest.empty() && rest.back() == '\n') rest.pop_back();
        printf("%-6u %-7s %-6u %12.2f  %s\n", r, path, workers, pps / workers / 1e6, rest.c_str());
        fflush(stdout);
      }
  return 0;
}
