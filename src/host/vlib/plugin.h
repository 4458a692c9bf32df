// Plug-ins: shared objects loaded with dlopen from the plug-in directory.
// Each exports one record, `vlib_plugin_registration`, placed in its own
// section so the loader can read it from the file before loading it: a
// plug-in built for another host version, or disabled, never runs any code.
#pragma once

#include <string>
#include <vector>

#include "host/infra/error.h"
#include "host/infra/types.h"

struct vlib_plugin_registration_t {
  u8 default_disabled;
  u8 deep_bind;
  const char version[64];
  const char version_required[64];
  const char overrides[256];
  const char *early_init;
  const char *description;
};

#define VLIB_PLUGIN_REGISTER()                                                        \
  extern "C" __attribute__((__visibility__("default"))) vlib_plugin_registration_t     \
      vlib_plugin_registration;                                                        \
  __attribute__((__used__, __section__(".vlib_plugin_registration")))                  \
  constinit vlib_plugin_registration_t vlib_plugin_registration

struct vlib_plugin_info_t {
  std::string name;  // file name, e.g. "v2uzur_plugin.so"
  std::string path;
  std::string version;
  std::string description;
  void *handle;
};

// Loads every *.so of `dir` in name order. overrides: (file name, 1 enable /
// 0 disable). A plug-in whose version differs from the host's is refused with
// a warning; a load failure is reported and the others still load.
clib_error_t *vlib_plugins_load(const std::string &dir,
                                const std::vector<std::pair<std::string, int>> &overrides);
// Loaded plug-ins in load order (handles stay open until the process exits).
const std::vector<vlib_plugin_info_t> &vlib_plugins_loaded(void);
// The directory of the last vlib_plugins_load (empty before).
const std::string &vlib_plugins_dir(void);
const char *vlib_host_version(void);
