// Everything a node, command or plug-in needs from vnet.
#pragma once

#include "host/vlib/vlib.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ethernet.h"
#include "host/vnet/interface.h"
#include "host/vnet/ip4_packet.h"
#include "host/vnet/l2.h"
#include "host/vnet/pcap.h"
#include "host/vnet/pg.h"
#if __has_include("host/vnet/ip4.h")
#include "host/vnet/ip4.h"
#endif
#if __has_include("host/vnet/fib.h")
#include "host/vnet/fib.h"
#endif
#if __has_include("host/vnet/adj.h")
#include "host/vnet/adj.h"
#endif
#if __has_include("host/vnet/tunnel.h")
#include "host/vnet/tunnel.h"
#endif
