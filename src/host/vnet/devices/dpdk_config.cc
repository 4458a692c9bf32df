// Parser of the `dpdk { ... }` startup section.
#include "host/vnet/devices/dpdk_config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/infra/format.h"

namespace {

// Turns the words of the section into a dpdk_config_t with one forward-moving cursor and no
// backtracking. run() picks a branch for each top-level word, device() takes one dev or vdev with
// its optional block, and value() and number() read a parameter's argument. A helper that fails
// has filled in the line and message through fail(), and its callers return false at once, so the
// first error ends the parse. Settings are stored as they are read, so after an error the config
// keeps what came before it.
struct dpdk_config_parser_t {
  const std::vector<dpdk_config_word_t> &w;
  size_t pos = 0;
  dpdk_config_t *cfg;
  u32 *err_line;
  std::string *err;

  bool fail(u32 line, std::string msg) {
    *err_line = line;
    *err = "dpdk: " + msg;
    return false;
  }
  bool at_end() const { return pos >= w.size(); }
  // Line to blame when the words run out and no word is left to point at; an empty section gives
  // 1.
  u32 last_line() const { return w.empty() ? 1 : w.back().line; }

  // A brace does not count as a value and is left unconsumed. When the words have run out, the
  // error names the parameter's own line.
  bool value(const std::string &what, const dpdk_config_word_t &param, std::string *v) {
    if (at_end() || w[pos].kind != dpdk_config_word_t::WORD)
      return fail(at_end() ? param.line : w[pos].line, what + param.text + ": expected a value");
    *v = w[pos++].text;
    return true;
  }

  bool number(const std::string &what, const dpdk_config_word_t &param, u32 min, u32 max,
              u32 *out) {
    std::string v;
    if (!value(what, param, &v)) return false;
    // At most nine digits, so 999999999 is the largest value and strtoul cannot overflow.
    // Requiring digits throughout also refuses the signs, spaces and prefixes strtoul would
    // accept.
    bool digits = !v.empty() && v.size() <= 9;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    // value() has moved the cursor past the number, so its word is at pos - 1.
    u32 line = w[pos - 1].line;
    if (!digits) return fail(line, what + param.text + ": expected a number, got `" + v + "'");
    unsigned long n = strtoul(v.c_str(), nullptr, 10);
    if (n < min || n > max)
      return fail(line, format(std::string(), "%s%s: %lu is out of range %u..%u", what.c_str(),
                               param.text.c_str(), n, min, max));
    *out = (u32)n;
    return true;
  }

  // { name N  num-rx-queues N  num-tx-queues N  num-rx-desc N  num-tx-desc N }
  bool device_block(const std::string &what, dpdk_device_config_t *d, bool allow_name) {
    // The caller must have checked that the word at pos is the opening brace; it is consumed here
    // unseen, and its line is kept for the error about a missing one.
    u32 open_line = w[pos].line;
    pos++;
    for (;;) {
      if (at_end())
        return fail(last_line(), format(std::string(), "%smissing `}' (opened at line %u)",
                                        what.c_str(), open_line));
      const dpdk_config_word_t &t = w[pos];
      if (t.kind == dpdk_config_word_t::CLOSE) {
        pos++;
        return true;
      }
      if (t.kind == dpdk_config_word_t::OPEN) return fail(t.line, what + "unexpected `{'");
      pos++;
      // In a `dev default` block allow_name is false, so `name` falls through to the unknown
      // parameter error.
      if (t.text == "name" && allow_name) {
        if (!value(what, t, &d->name)) return false;
        bool ok = !d->name.empty() && d->name.size() <= 63;
        for (char c : d->name) ok = ok && (isalnum((unsigned char)c) || strchr("-_./:", c));
        if (!ok)
          return fail(t.line,
                      what + "name: `" + d->name + "' must be 1 to 63 letters, digits or -_./:");
      } else if (t.text == "num-rx-queues") {
        if (!number(what, t, 1, 64, &d->num_rx_queues)) return false;
      } else if (t.text == "num-tx-queues") {
        if (!number(what, t, 1, 256, &d->num_tx_queues)) return false;
      } else if (t.text == "num-rx-desc") {
        if (!number(what, t, 64, 32768, &d->num_rx_desc)) return false;
      } else if (t.text == "num-tx-desc") {
        if (!number(what, t, 64, 32768, &d->num_tx_desc)) return false;
      } else {
        return fail(t.line, what + "unknown parameter `" + t.text + "'");
      }
    }
  }

  static bool pci_address(const std::string &s) {
    // dddd:bb:dd.f or bb:dd.f, hex digits.
    auto hex = [&](size_t at, size_t n) {
      if (at + n > s.size()) return false;
      for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)s[at + i])) return false;
      return true;
    };
    // o is where the bus digits start: 5 after a domain such as "0000:", 0 in the short form.
    // Fixing the length at 12 or 7 also keeps the indexing below in range.
    size_t o = s.size() == 12 ? 5 : s.size() == 7 ? 0 : std::string::npos;
    if (o == std::string::npos) return false;
    if (o == 5 && (!hex(0, 4) || s[4] != ':')) return false;
    // In 0000:03:00.0, with o = 5, the bus is at 5, the colon at 7, the device at 8, the dot at 10
    // and the function at 11.
    return hex(o, 2) && s[o + 2] == ':' && hex(o + 3, 2) && s[o + 5] == '.' && hex(o + 6, 1);
  }

  bool device(const dpdk_config_word_t &t, bool is_vdev) {
    std::string id;
    if (!value("", t, &id)) return false;
    dpdk_device_config_t d;
    d.is_vdev = is_vdev;
    d.line = t.line;
    // Only `dev default` is special; `vdev default` is handled as a device of that name.
    bool is_default = !is_vdev && id == "default";
    if (is_vdev) {
      // Only the first comma splits: net_af_xdp0,iface=veth0,queue_count=2 gives the id
      // net_af_xdp0 and the devargs iface=veth0,queue_count=2. Without a comma, substr takes the
      // whole word.
      size_t comma = id.find(',');
      d.id = id.substr(0, comma);
      d.devargs = comma == std::string::npos ? "" : id.substr(comma + 1);
      bool ok = !d.id.empty() && d.id.size() < 64;
      for (char c : d.id) ok = ok && (isalnum((unsigned char)c) || c == '_');
      if (!ok)
        return fail(t.line, "vdev: `" + id + "': expected DRIVERn[,key=value...], e.g. net_null0");
    } else if (!is_default) {
      if (!pci_address(id))
        return fail(t.line, "dev: `" + id + "' is not a PCI address (0000:03:00.0) or default");
      // The short form gets domain 0000, so 04:00.1 and 0000:04:00.1 count as the same device in
      // the duplicate check.
      d.id = id.size() == 7 ? "0000:" + id : id;
    }
    std::string what = (is_vdev ? "vdev " : "dev ") + id + ": ";
    if (!at_end() && w[pos].kind == dpdk_config_word_t::OPEN)
      if (!device_block(what, is_default ? &cfg->defaults : &d, !is_default)) return false;
    // The defaults never join the device list. A second `dev default` block writes over the same
    // fields, so its values win where both set one.
    if (is_default) return true;
    // The ids are compared without devargs, so net_null0 and net_null0,size=64 collide.
    for (const dpdk_device_config_t &o : cfg->devices)
      if (o.id == d.id)
        return fail(t.line, format(std::string(), "%s%s configured twice (first at line %u)",
                                   what.c_str(), d.id.c_str(), o.line));
    cfg->devices.push_back(std::move(d));
    return true;
  }

  bool run() {
    while (!at_end()) {
      const dpdk_config_word_t &t = w[pos++];
      // device() consumes the braces of its own block, so a brace seen here belongs to no device.
      if (t.kind != dpdk_config_word_t::WORD) return fail(t.line, "unexpected `" + t.text + "'");
      if (t.text == "dev" || t.text == "vdev") {
        if (!device(t, t.text == "vdev")) return false;
      } else if (t.text == "no-huge") {
        cfg->no_huge = true;
      } else if (t.text == "no-pci") {
        cfg->no_pci = true;
      } else if (t.text == "socket-mem") {
        if (!value("", t, &cfg->socket_mem)) return false;
        bool ok = !cfg->socket_mem.empty() && cfg->socket_mem.size() < 64;
        // Tells whether the current comma-separated field has a character yet. In 512,,1 the
        // second comma finds it false and fails; in 512, it is still false after the loop, which
        // the final test catches.
        bool digit_before = false;
        for (char c : cfg->socket_mem) {
          if (c == ',') {
            ok = ok && digit_before;
            digit_before = false;
          } else {
            ok = ok && c >= '0' && c <= '9';
            digit_before = true;
          }
        }
        if (!ok || !digit_before)
          return fail(t.line,
                      "socket-mem: expected megabytes per NUMA node (512 or 512,512), "
                      "got `" +
                          cfg->socket_mem + "'");
      } else if (t.text == "log-level") {
        if (!value("", t, &cfg->log_level)) return false;
        static const char *const levels[] = {"emergency", "alert",  "critical", "error",
                                             "warning",   "notice", "info",     "debug"};
        bool ok = false;
        for (const char *l : levels) ok = ok || cfg->log_level == l;
        if (!ok) return fail(t.line, "log-level: unknown level `" + cfg->log_level + "'");
      } else {
        return fail(t.line, "unknown parameter `" + t.text + "'");
      }
    }
    return true;
  }
};

}  // namespace

bool dpdk_config_parse(const std::vector<dpdk_config_word_t> &words, dpdk_config_t *cfg,
                       u32 *err_line, std::string *err) {
  dpdk_config_parser_t p{words, 0, cfg, err_line, err};
  // Set before parsing, so an empty section also counts as given.
  cfg->present = true;
  return p.run();
}
