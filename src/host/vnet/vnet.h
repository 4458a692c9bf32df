// Everything a node, command or plug-in needs from vnet.
#pragma once

#include "host/vlib/vlib.h"
#include "host/vnet/adj/adj.h"
#include "host/vnet/api_errno.h"
#include "host/vnet/buffer.h"
#include "host/vnet/ethernet/ethernet.h"
#include "host/vnet/fib/fib.h"
#include "host/vnet/interface/interface.h"
#include "host/vnet/ip4/ip4.h"
#include "host/vnet/ip4/ip4_packet.h"
#include "host/vnet/l2/l2.h"
#include "host/vnet/pg/pcap.h"
#include "host/vnet/pg/pg.h"
#include "host/vnet/tunnel/tunnel.h"
