// The registration record the host's loader reads from the shared object.
#include "host/vlib/plugin.h"

VLIB_PLUGIN_REGISTER() = {
    .default_disabled = 0,
    .deep_bind = 0,
    .version = V2UZUR_HOST_VERSION,
    .version_required = "",
    .overrides = "",
    .early_init = nullptr,
    .description = "L2 over Generic Routing Encapsulation (V2uZUR) plugin",
};
