// TAP interfaces: a Linux TAP device (IFF_TAP | IFF_NO_PI, non-blocking)
// whose other end is the Ethernet interface `tapN`.
//
// Receive: `tap-input` reads the devices whose queue is placed on its thread
// (rx_queue.h) straight into buffers. Transmit: the device class's node
// `tap-tx` writes each chain with one writev, which the kernel takes whole,
// so threads need no lock.
#pragma once

#include <atomic>
#include <string>

#include "host/infra/error.h"
#include "host/infra/types.h"
#include "host/vnet/interface/interface.h"

#define foreach_tap_error                                  \
  _(RX_READ, "rx read failed")                             \
  _(RX_TRUNCATED, "rx frame larger than the read buffers") \
  _(RX_NO_BUFFER, "rx out of buffers")                     \
  _(RX_ADMIN_DOWN, "rx while administratively down")       \
  _(TX_WRITE, "tx write failed")                           \
  _(TX_SHORT_WRITE, "tx frame written short")              \
  _(TX_TOO_MANY_SEGMENTS, "tx chain of too many buffers")

enum tap_error_t {
#define _(f, s) TAP_ERROR_##f,
  foreach_tap_error
#undef _
      TAP_N_ERROR,
};

// Largest frame tap-input reads: the tap's MTU may be raised up to this.
#define TAP_MAX_FRAME_BYTES 65550

struct tap_if_t {
  u32 id;  // N of tapN
  u32 hw_if_index;
  u32 sw_if_index;
  int fd;
  std::string host_if_name;
  u8 hw_addr[6];
  // The tail of a frame that did not fit the first buffer; only the polling
  // thread touches it.
  u8 *rx_overflow;
  std::atomic<u64> errors[TAP_N_ERROR];
};

struct tap_create_if_args_t {
  u32 id = ~0u;  // ~0: the lowest free id
  std::string host_if_name;
  const u8 *hw_addr = nullptr;  // null: 02:fe plus four random bytes
  // Out.
  u32 sw_if_index = ~0u;
};

// Creates the TAP device and tapN, bringing the Linux side up. Main thread.
clib_error_t *tap_create_if(tap_create_if_args_t *args);
clib_error_t *tap_delete_if(u32 sw_if_index);
tap_if_t *tap_get_if(u32 id);
u64 tap_error_count(const tap_if_t *t, tap_error_t e);

extern vnet_device_class_t tap_device_class;
extern vlib_node_registration_t tap_input_node;

uword tap_device_input(vlib_main_t *vm, vlib_node_runtime_t *node, tap_if_t *tif);

enum {
  TAP_INPUT_NEXT_DROP,
  TAP_INPUT_NEXT_ETHERNET_INPUT,
  TAP_INPUT_N_NEXT,
};
