// The plug-in loader. Each candidate's registration record is read from its
// ELF section in the file first; only a plug-in built for this host version
// and enabled by its record or the configuration is opened, so a refused
// plug-in never runs a constructor.
#include "host/vlib/plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>

#include "host/vlib/main.h"

namespace {

// Must match the section name in VLIB_PLUGIN_REGISTER and the record's variable name there; a
// mismatch in either makes the loader refuse the plug-in.
const char *const registration_section = ".vlib_plugin_registration";
const char *const registration_symbol = "vlib_plugin_registration";

// What the loader learns from the file before opening it. The record's
// pointer members are relocated at load time and cannot be read here.
struct file_record_t {
  u8 default_disabled = 0;
  u8 deep_bind = 0;
  std::string version;
  // Empty means the plug-in states no further requirement, and the loader skips that check.
  std::string version_required;
  std::string overrides;
};

struct plugin_main_t {
  std::vector<vlib_plugin_info_t> loaded;
  std::string dir;
};

// Allocated once and never deleted, so the references handed out by vlib_plugins_loaded and
// vlib_plugins_dir stay valid until the process exits, even during static destruction.
plugin_main_t &pm() {
  static plugin_main_t *m = new plugin_main_t;
  return *m;
}

// A field filled to its last byte has no terminator; strnlen stops at max, so 64 non-zero bytes in
// a 64-byte field give a 64-character string.
std::string bounded_string(const char *s, size_t max) {
  return std::string(s, strnlen(s, max));
}

// Closes the descriptor on each return path of read_file_record. A copy would close it twice.
struct fd_t {
  int fd;
  ~fd_t() {
    if (fd >= 0) close(fd);
  }
};

bool read_at(int fd, u64 file_size, u64 offset, void *dst, u64 n) {
  // Subtracting avoids the wrap that offset + n could suffer with large header values. With
  // file_size 100, offset 90 and n 20, only 10 bytes remain, so the read is refused.
  if (offset > file_size || n > file_size - offset) return false;
  u8 *p = (u8 *)dst;
  while (n) {
    ssize_t r = pread(fd, p, n, (off_t)offset);
    // pread may deliver fewer bytes than asked, hence the loop. Zero means the file ended early,
    // for example because it shrank after fstat, and counts as failure.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    offset += (u64)r;
    n -= (u64)r;
  }
  return true;
}

// Reads the registration record out of the file; returns the reason on failure.
std::string read_file_record(const std::string &path, file_record_t *rec) {
  fd_t f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return strerror(errno);
  struct stat st;
  if (fstat(f.fd, &st) != 0) return strerror(errno);
  u64 size = (u64)st.st_size;

  Elf64_Ehdr eh;
  if (!read_at(f.fd, size, 0, &eh, sizeof(eh)) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return "not an ELF file";
  // The headers are copied straight into Elf64 structs with no byte swapping, so another class or
  // byte order would be misread.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return "not a 64-bit little-endian ELF file";
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return "no section headers";

  // Very many sections keep their count and the name table's index in section 0.
  Elf64_Shdr sh0;
  if (!read_at(f.fd, size, eh.e_shoff, &sh0, sizeof(sh0))) return "truncated section headers";
  u64 shnum = eh.e_shnum ? eh.e_shnum : sh0.sh_size;
  u64 shstrndx = eh.e_shstrndx == SHN_XINDEX ? sh0.sh_link : eh.e_shstrndx;
  // Dividing the remaining space avoids overflow in a multiplication and bounds the vector below
  // by the file size. With 128 bytes after e_shoff, at most 128 / 64 = 2 headers fit.
  if (shnum == 0 || eh.e_shoff > size || shnum > (size - eh.e_shoff) / sizeof(Elf64_Shdr))
    return "truncated section headers";
  if (shstrndx >= shnum) return "bad section name table index";

  std::vector<Elf64_Shdr> sh(shnum);
  if (!read_at(f.fd, size, eh.e_shoff, sh.data(), shnum * sizeof(Elf64_Shdr)))
    return "truncated section headers";
  const Elf64_Shdr &names_sh = sh[shstrndx];
  // A NOBITS section takes no space in the file, so its offset leads to no bytes of its own.
  if (names_sh.sh_type == SHT_NOBITS) return "bad section name table";
  std::vector<char> names(names_sh.sh_size);
  if (!read_at(f.fd, size, names_sh.sh_offset, names.data(), names.size()))
    return "truncated section name table";

  const size_t want = strlen(registration_section);
  for (const Elf64_Shdr &s : sh) {
    // The name has 25 characters, so at least 26 bytes must remain in the table. Comparing the
    // terminator too keeps a longer name with the same beginning from matching.
    if (s.sh_name >= names.size() || names.size() - s.sh_name <= want) continue;
    if (memcmp(&names[s.sh_name], registration_section, want + 1) != 0) continue;
    // A longer section is accepted; only the first record's worth of bytes is read.
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(vlib_plugin_registration_t))
      return "registration record too short";
    // Raw bytes: the record's pointers are not relocated in the file.
    alignas(vlib_plugin_registration_t) u8 raw[sizeof(vlib_plugin_registration_t)];
    if (!read_at(f.fd, size, s.sh_offset, raw, sizeof(raw))) return "truncated registration record";
    // Offsets come from the host's own struct, so changing its layout moves where fields are
    // looked for in plug-ins already built.
    rec->default_disabled = raw[offsetof(vlib_plugin_registration_t, default_disabled)];
    rec->deep_bind = raw[offsetof(vlib_plugin_registration_t, deep_bind)];
    rec->version = bounded_string((const char *)raw + offsetof(vlib_plugin_registration_t, version),
                                  sizeof(vlib_plugin_registration_t::version));
    rec->version_required =
        bounded_string((const char *)raw + offsetof(vlib_plugin_registration_t, version_required),
                       sizeof(vlib_plugin_registration_t::version_required));
    rec->overrides =
        bounded_string((const char *)raw + offsetof(vlib_plugin_registration_t, overrides),
                       sizeof(vlib_plugin_registration_t::overrides));
    // An empty string means success, and the first matching section ends the search.
    return "";
  }
  return "no registration record";
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  // The strict comparison rejects a file called just ".so".
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Configuration entries name a plug-in by its file name, with or without ".so".
bool names_plugin(const std::string &config_name, const std::string &file_name) {
  return config_name == file_name || config_name + ".so" == file_name;
}

// Plug-in names listed in a record's overrides field (comma or space separated).
std::vector<std::string> split_list(const std::string &s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') {
      // Empty pieces are dropped, so "a.so, b" yields "a.so" and "b" despite the two separators in
      // a row.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct candidate_t {
  std::string name, path;
  file_record_t rec;
};

}  // namespace

const char *vlib_host_version(void) {
  return V2UZUR_HOST_VERSION;
}

const std::vector<vlib_plugin_info_t> &vlib_plugins_loaded(void) {
  // This is the live vector: a later load may append to it and invalidate iterators and element
  // pointers.
  return pm().loaded;
}

const std::string &vlib_plugins_dir(void) {
  return pm().dir;
}

// Only an unopenable directory is returned as an error; trouble with a single plug-in becomes a
// warning and the loop moves on. Two passes are needed because a plug-in late in name order may
// override an earlier one, which must then not have been opened.
clib_error_t *vlib_plugins_load(const std::string &dir,
                                const std::vector<std::pair<std::string, int>> &overrides) {
  // No directory means no plug-ins, which is a success and leaves the recorded directory
  // unchanged.
  if (dir.empty()) return nullptr;
  DIR *d = opendir(dir.c_str());
  if (!d) return clib_error_return(0, "plugin directory `%s': %s", dir.c_str(), strerror(errno));
  pm().dir = dir;
  std::vector<std::string> names;
  while (struct dirent *de = readdir(d)) {
    std::string name = de->d_name;
    if (!ends_with(name, ".so")) continue;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file qualifies.
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  // readdir promises no order; sorting makes the load order repeatable.
  std::sort(names.begin(), names.end());

  for (const auto &o : overrides)
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string &n) { return names_plugin(o.first, n); }))
      clib_warning("plugin %s named in the configuration is not in %s", o.first.c_str(),
                   dir.c_str());

  // First pass, from the files alone: which plug-ins to open.
  std::vector<candidate_t> candidates;
  std::set<std::string> overridden;
  for (const std::string &name : names) {
    // A repeated call keeps what is loaded. The match is by file name alone, so the same name in
    // another directory is skipped too.
    bool already = std::any_of(pm().loaded.begin(), pm().loaded.end(),
                               [&](const vlib_plugin_info_t &p) { return p.name == name; });
    if (already) continue;
    candidate_t c{name, dir + "/" + name, {}};
    std::string why = read_file_record(c.path, &c.rec);
    if (!why.empty()) {
      clib_warning("plugin %s refused: %s", name.c_str(), why.c_str());
      continue;
    }
    if (c.rec.version != vlib_host_version()) {
      clib_warning("plugin %s refused: built for version `%s', host version is `%s'", name.c_str(),
                   c.rec.version.c_str(), vlib_host_version());
      continue;
    }
    if (!c.rec.version_required.empty() && c.rec.version_required != vlib_host_version()) {
      clib_warning("plugin %s refused: requires version `%s', host version is `%s'", name.c_str(),
                   c.rec.version_required.c_str(), vlib_host_version());
      continue;
    }
    bool enabled = !c.rec.default_disabled;
    // Later entries win: {"x", 0} followed by {"x.so", 1} leaves x.so enabled.
    for (const auto &[config_name, enable] : overrides)
      if (names_plugin(config_name, name)) enabled = enable != 0;
    if (!enabled) continue;
    // Reached only by plug-ins that passed the version checks and are enabled, so a refused or
    // disabled one overrides nothing.
    for (const std::string &o : split_list(c.rec.overrides)) overridden.insert(o);
    candidates.push_back(std::move(c));
  }

  for (candidate_t &c : candidates) {
    if (std::any_of(overridden.begin(), overridden.end(),
                    [&](const std::string &o) { return names_plugin(o, c.name); }))
      continue;
    // Bind every symbol now: a plug-in that needs a missing host symbol is
    // refused here rather than failing at its first call.
    int flags = RTLD_NOW | RTLD_LOCAL | (c.rec.deep_bind ? RTLD_DEEPBIND : 0);
    // The plug-in's constructors run inside this call. RTLD_LOCAL keeps its symbols from resolving
    // those of later plug-ins, while RTLD_DEEPBIND makes it prefer its own definitions over the
    // global ones.
    void *handle = dlopen(c.path.c_str(), flags);
    if (!handle) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char *e = dlerror();
      clib_warning("plugin %s: load failed: %s", c.name.c_str(), e ? e : "unknown error");
      continue;
    }
    // The object is now relocated, so the record's pointer members can be followed, unlike in the
    // copy read from the file.
    auto *reg = (vlib_plugin_registration_t *)dlsym(handle, registration_symbol);
    if (!reg) {
      clib_warning("plugin %s: `%s' is not exported", c.name.c_str(), registration_symbol);
      dlclose(handle);
      continue;
    }
    if (reg->early_init) {
      auto *early = (clib_error_t * (*)(vlib_main_t *)) dlsym(handle, reg->early_init);
      // A named but missing function becomes an error too, so both failures share the clean-up
      // below.
      clib_error_t *err =
          early ? early(vlib_get_main())
                : clib_error_return(0, "early init function `%s' not found", reg->early_init);
      if (err) {
        clib_warning("plugin %s: %s", c.name.c_str(), err->what.c_str());
        clib_error_free(err);
        dlclose(handle);
        continue;
      }
    }
    // Added only after early init succeeds, so that function does not yet find its own plug-in in
    // the list. The open handle keeps the plug-in's code mapped.
    pm().loaded.push_back(
        {c.name, c.path, c.rec.version, reg->description ? reg->description : "", handle});
  }
  return nullptr;
}
