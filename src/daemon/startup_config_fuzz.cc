// Arbitrary text as a startup configuration: parse it and format any error.
#include <string>

#include "daemon/startup_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  daemon_config_t cfg;
  startup_config_error_t err;
  if (!startup_config_parse(text, &cfg, &err)) {
    std::string msg = startup_config_format_error("fuzz", text, err, true);
    if (msg.empty()) __builtin_trap();
  }
  return 0;
}
