// Counters for programs: every module that shows counters on the CLI also
// offers them as tables of rows here, by section name ("interfaces",
// "errors", "peers", ...). A collection runs on the main thread without the
// worker barrier: only the main thread changes the records a section walks,
// and the workers only add to counters, which are read as they stand.
//
// The same tables are rendered as Prometheus text (one metric family per
// value column, labels from the label columns) and as JSON (one object per
// row). Sections that can hold very many rows (one per client) are paged:
// a collection takes at most `count` rows from `start` on and says where the
// next page starts.
#pragma once

#include <string>
#include <vector>

#include "host/infra/types.h"

enum vlib_stats_kind_t : u8 {
  VLIB_STATS_COUNTER,  // only grows; the metric name gains "_total"
  VLIB_STATS_GAUGE,
};

struct vlib_stats_column_t {
  const char *name;  // lower_case, the metric's suffix and the JSON key
  vlib_stats_kind_t kind;
  const char *help;
};

struct vlib_stats_value_t {
  u64 u = 0;
  f64 f = 0;
  bool real = false;  // f is the value
};

struct vlib_stats_row_t {
  std::vector<std::string> labels;  // one per label column
  std::vector<vlib_stats_value_t> values;  // one per value column
};

struct vlib_stats_table_t {
  std::string prefix;  // metric name prefix, e.g. "v2uzur_peer"
  std::vector<const char *> label_names;
  std::vector<vlib_stats_column_t> columns;
  std::vector<vlib_stats_row_t> rows;
  // Paged sections: where the next page starts, ~0 when this was the last.
  u64 next_start = ~0ull;

  // Appends a row; the caller adds its values with add().
  vlib_stats_row_t &row(std::vector<std::string> labels);
};

always_inline void vlib_stats_add(vlib_stats_row_t &r, u64 v) {
  r.values.push_back({v, 0, false});
}
always_inline void vlib_stats_add_real(vlib_stats_row_t &r, f64 v) {
  r.values.push_back({0, v, true});
}

struct vlib_stats_request_t {
  u64 start = 0;
  u32 count = 1000;  // rows of a paged section, at most VLIB_STATS_MAX_PAGE
};
#define VLIB_STATS_MAX_PAGE 100000u

// Fills tables (appending to *out). Main thread, barrier not held.
typedef void(vlib_stats_collect_fn_t)(const vlib_stats_request_t &req,
                                      std::vector<vlib_stats_table_t> *out);

struct vlib_stats_section_t {
  const char *name;
  const char *help;  // one line, for `show stats` without arguments
  vlib_stats_collect_fn_t *collect;
  bool paged;      // rows bounded by the request's start and count
  bool on_scrape;  // part of a scrape that names no section
};

// Registers a section (load-time constructors or init functions); a second
// registration under a name replaces the first. Unregistering removes it.
void vlib_stats_register_section(const vlib_stats_section_t &s);
void vlib_stats_unregister_section(const char *name);
std::vector<vlib_stats_section_t> vlib_stats_sections(void);

// Collects the named sections (empty: those marked on_scrape, in
// registration order). False with *error when a name is unknown.
bool vlib_stats_collect(const std::vector<std::string> &sections, const vlib_stats_request_t &req,
                        std::vector<vlib_stats_table_t> *out, std::string *error);

// Appends the tables as Prometheus text exposition format 0.0.4.
std::string vlib_stats_format_prometheus(std::string s,
                                         const std::vector<vlib_stats_table_t> &tables);
// Appends one JSON object: {"<prefix>": {"rows": [{label..., value...}],
// "next_start": N}} per table (next_start only for paged tables with more).
std::string vlib_stats_format_json(std::string s, const std::vector<vlib_stats_table_t> &tables);

// Seconds since the Unix epoch of a vlib_time_now reading of the main thread.
f64 vlib_stats_unix_time(f64 vlib_time);

// Registers a section from a load-time constructor.
#define VLIB_STATS_SECTION(id, ...)                                                          \
  static void __vlib_stats_register_##id(void) __attribute__((__constructor__));             \
  static void __vlib_stats_register_##id(void) {                                             \
    vlib_stats_register_section(vlib_stats_section_t{__VA_ARGS__});                          \
  }                                                                                          \
  static void __vlib_stats_unregister_##id(void) __attribute__((__destructor__));            \
  static void __vlib_stats_unregister_##id(void) {                                           \
    vlib_stats_unregister_section(vlib_stats_section_t{__VA_ARGS__}.name);                   \
  }
