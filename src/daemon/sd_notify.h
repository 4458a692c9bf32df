// Service manager readiness: a datagram to $NOTIFY_SOCKET ("READY=1",
// "STOPPING=1", ...), as systemd's Type=notify services send it. Does
// nothing when the variable is unset.
#pragma once

#include <string>

// 0 when sent or when there is no service manager to tell, else -errno.
int daemon_sd_notify(const std::string &state);
