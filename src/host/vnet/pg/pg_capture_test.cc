// Captures of frames that workers transmit (staged per worker, written by the
// main thread), and the bound on a replayed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/vlib/test_host.h"
#include "host/vnet/packet_builder.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"

namespace {

// The process id keeps test processes that run at the same time from sharing a file, and `what`
// separates the files of one process.
std::string temp_path(const char *what) {
  return format(std::string(), "/tmp/v2uzur_pg_capture_test_%d_%s.pcap", (int)getpid(), what);
}

// Two workers generate 200 frames each into pg0, and the cross-connect sends all 400 out of pg1,
// where the capture sits. Each case replaces streams w0 and w1 under the same names, so their
// limits start afresh.
TEST(PgCaptureTest, WorkersFramesAllReachTheFileAndTheCountHolds) {
  test_host_start({.workers = 2});
  pg_interface_add_or_get(&pg_main, 0);
  u32 pg1 = pg_interface_add_or_get(&pg_main, 1);
  for (const char *c : {"set interface state pg0 up", "set interface state pg1 up",
                        "set interface l2 xconnect pg0 pg1"})
    ASSERT_TRUE(test_cli(c).ok()) << c;
  // With 400 frames sent, a count of 250 is reached in the middle of the run, while workers may
  // still be staging frames, and the file must stop at exactly 250. A count of 0 leaves the option
  // off the command.
  struct {
    u32 count;  // 0: the whole run
    size_t expected;
  } cases[] = {{0, 400}, {250, 250}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    std::string path = temp_path("workers");
    std::string cmd = "packet-generator capture pg1 pcap " + path;
    if (c.count) cmd += " count " + std::to_string(c.count);
    ASSERT_TRUE(test_cli(cmd).ok());
    for (int w = 0; w < 2; w++)
      ASSERT_TRUE(test_cli(format(std::string(),
                                  "packet-generator new { name w%d limit 200 worker %d interface "
                                  "pg0 data { IP4: 02:00:00:00:00:0a -> 02:00:00:00:00:0b "
                                  "UDP: 10.0.0.1 -> 10.0.0.9 UDP: 4000 -> 53 incrementing 20 } }",
                                  w, w))
                      .ok());
    // The counter runs from the creation of the interface, not per capture, so the first case
    // waits for 400 and the second for 800.
    u64 target = pg_interface_tx_frames(&pg_main, pg1) + 400;
    ASSERT_TRUE(test_cli("packet-generator enable-stream").ok());
    // The workers' streams run on their own; the main loop writes what they stage.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a lost frame into a failure instead of an endless loop. The main loop has
    // to be turned here, because nothing else writes out the stages.
    while (pg_interface_tx_frames(&pg_main, pg1) < target &&
           std::chrono::steady_clock::now() < deadline) {
      vlib_host_run_once();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(pg_interface_tx_frames(&pg_main, pg1), target);
    // Stopping the capture writes out what the workers still hold.
    ASSERT_TRUE(test_cli("packet-generator capture pg1 disable").ok());
    // Read only after the disable, when the file is complete. In the 250 case the disable must
    // also succeed, though the count may already have closed the file.
    std::vector<vnet_pcap_packet_t> got;
    ASSERT_EQ(vnet_pcap_read(path, &got), nullptr);
    EXPECT_EQ(got.size(), c.expected);
    for (const auto &p : got) EXPECT_EQ(p.data.size(), p.original_length);
    unlink(path.c_str());
  }
  test_host_finish();
}

// The same file is tried under a small bound and then under a large one, so that the bound alone
// explains the refusal.
TEST(PgCaptureTest, ReplayedFileLargerThanTheBoundIsRefused) {
  test_host_start();
  pg_interface_add_or_get(&pg_main, 0);
  std::string path = temp_path("big");
  vnet_pcap_writer_t w;
  ASSERT_EQ(vnet_pcap_writer_open(&w, path), nullptr);
  // Ten frames with a 200-byte payload come to more than 2000 bytes, well above the 1000 set
  // below.
  std::vector<u8> f = packet_builder()
                          .eth("02:00:00:00:00:0b", "02:00:00:00:00:0a", 0x88b5)
                          .payload(200, 1)
                          .build();
  for (int i = 0; i < 10; i++) {
    const u8 *seg = f.data();
    u32 len = (u32)f.size();
    vnet_pcap_write(&w, 1.0, &seg, &len, 1);
  }
  vnet_pcap_writer_close(&w);
  // The bound is not tied to one file or stream, so it is put back to 256 MiB further down, before
  // the second attempt and any later read.
  vnet_pcap_set_max_read_bytes(1000);
  vlib_cli_result_t r =
      test_cli("packet-generator new { name big limit 1 interface pg0 pcap " + path + " }");
  EXPECT_NE(r.error.find("more than the limit of 1000"), std::string::npos) << r.error;
  // A refused file must leave no half-made stream behind under the name.
  EXPECT_EQ(pg_stream_find(&pg_main, "big"), nullptr);
  vnet_pcap_set_max_read_bytes(256ull << 20);
  EXPECT_TRUE(
      test_cli("packet-generator new { name big limit 1 interface pg0 pcap " + path + " }").ok());
  unlink(path.c_str());
  test_host_finish();
}

}  // namespace
