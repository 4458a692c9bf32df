// Fuzzes the finishing of received frames: the first 10 bytes are the
// virtio-net header the kernel would put in front, the rest the frame.
#include <cstring>
#include <vector>

#include "host/vnet/devices/af_packet_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < sizeof(virtio_net_hdr) || size > sizeof(virtio_net_hdr) + AF_PACKET_OFFLOAD_MAX_FRAME)
    return 0;
  virtio_net_hdr h;
  memcpy(&h, data, sizeof h);
  std::vector<u8> frame(data + sizeof h, data + size);
  static std::vector<u8> scratch(AF_PACKET_OFFLOAD_MAX_FRAME);
  size_t total = 0;
  af_packet_offload_frame(
      frame.data(), (u32)frame.size(), h, scratch.data(),
      [](void *ctx, const u8 *p, u32 n) {
        // Every segment is read whole, as the input node copies it.
        volatile u8 x = 0;
        for (u32 i = 0; i < n; i++) x = (u8)(x ^ p[i]);
        *(size_t *)ctx += n;
      },
      &total);
  return 0;
}
