// The stats sections registry, their Prometheus and JSON forms, and the
// vlib sections: node errors, node runtime, buffers and barrier holds.
#include "host/vlib/stats.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "host/infra/format.h"
#include "host/vlib/buffer.h"
#include "host/vlib/main.h"
#include "host/vlib/main_priv.h"

namespace {

// Sections are registered by load-time constructors (plug-ins included),
// before any static of this file is guaranteed to exist.
struct stats_registry_t {
  // Held only while the list is copied or changed, not while a section's collect function runs.
  std::mutex lock;
  // In registration order, which is also the output order when no names are given. Names are
  // unique here.
  std::vector<vlib_stats_section_t> sections;
};
// Built on the first call, so a constructor that runs before this file's statics finds it ready.
// The object is never deleted, so a call during exit still finds a live lock and list.
stats_registry_t &registry() {
  static stats_registry_t *r = new stats_registry_t;
  return *r;
}

// Escapes the three characters that would end or break a quoted Prometheus label: `a"b` becomes
// `a\"b`, and a newline becomes the two characters `\n`. Other bytes go through unchanged.
void append_escaped_label(std::string &s, const std::string &v) {
  for (char c : v) {
    if (c == '\\')
      s += "\\\\";
    else if (c == '"')
      s += "\\\"";
    else if (c == '\n')
      s += "\\n";
    else
      s += c;
  }
}

void append_json_string(std::string &s, const std::string &v) {
  s += '"';
  // The loop variable is unsigned because bytes from 0x80 up could be negative as plain char and
  // would then pass the `< 0x20` test. This way UTF-8 text is copied byte for byte.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += (char)c;
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      s += b;
    } else {
      s += (char)c;
    }
  }
  s += '"';
}

// `real` selects which member of the value counts. Integers never pass through a double, so a
// 64-bit counter keeps all its digits.
void append_value(std::string &s, const vlib_stats_value_t &v, bool json) {
  char b[40];
  if (!v.real) {
    snprintf(b, sizeof b, "%llu", (unsigned long long)v.u);
  } else if (std::isfinite(v.f)) {
    // Fifteen digits hide binary rounding noise: 0.1 prints as 0.1, where 17 digits would give
    // 0.10000000000000001.
    snprintf(b, sizeof b, "%.15g", v.f);
  } else if (json) {
    // JSON has no number for NaN or infinity, while the Prometheus text format has a word for
    // each.
    snprintf(b, sizeof b, "null");
  } else {
    snprintf(b, sizeof b, "%s", std::isnan(v.f) ? "NaN" : v.f > 0 ? "+Inf" : "-Inf");
  }
  s += b;
}

// Prefix `vlib_error` and counter column `packets` give `vlib_error_packets_total`; a gauge gets
// no suffix. The JSON form does not use this and writes the bare column name.
std::string metric_name(const vlib_stats_table_t &t, const vlib_stats_column_t &c) {
  std::string n = t.prefix + "_" + c.name;
  if (c.kind == VLIB_STATS_COUNTER) n += "_total";
  return n;
}

}  // namespace

vlib_stats_row_t &vlib_stats_table_t::row(std::vector<std::string> labels) {
  // The row starts without values. The caller appends them in the order of `columns`, since the
  // formatters pair value and column by position alone, and `columns` should be set first for the
  // reserve to have effect.
  rows.push_back(vlib_stats_row_t{std::move(labels), {}});
  rows.back().values.reserve(columns.size());
  return rows.back();
}

void vlib_stats_register_section(const vlib_stats_section_t &s) {
  stats_registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // A name already present is overwritten in place, so registering again keeps the section's
  // position and does not output it twice.
  for (vlib_stats_section_t &e : r.sections)
    if (std::string(e.name) == s.name) {
      e = s;
      return;
    }
  r.sections.push_back(s);
}

void vlib_stats_unregister_section(const char *name) {
  stats_registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  std::erase_if(r.sections, [&](const vlib_stats_section_t &e) { return std::string(e.name) == name; });
}

// Returns a copy so that callers can walk it and run collectors without the lock. A section
// unregistered meanwhile is still in the copy.
std::vector<vlib_stats_section_t> vlib_stats_sections(void) {
  stats_registry_t &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  return r.sections;
}

// All names are resolved before the first collector runs, so an unknown name returns false with
// *out untouched. On success tables are appended, and what *out already held stays.
bool vlib_stats_collect(const std::vector<std::string> &names, const vlib_stats_request_t &req,
                        std::vector<vlib_stats_table_t> *out, std::string *error) {
  std::vector<vlib_stats_section_t> all = vlib_stats_sections();
  std::vector<vlib_stats_section_t> chosen;
  if (names.empty()) {
    for (const vlib_stats_section_t &s : all)
      if (s.on_scrape) chosen.push_back(s);
  } else {
    // Named sections come out in the order asked for, whether or not they are marked on_scrape.
    for (const std::string &n : names) {
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const vlib_stats_section_t &s) { return n == s.name; });
      if (it == all.end()) {
        *error = "unknown stats section `" + n + "'";
        return false;
      }
      chosen.push_back(*it);
    }
  }
  // Collectors get a copy with count forced into 1..VLIB_STATS_MAX_PAGE: a request for 0 becomes
  // 1, and a huge one is cut to the maximum.
  vlib_stats_request_t r = req;
  r.count = std::min(std::max(r.count, 1u), VLIB_STATS_MAX_PAGE);
  for (const vlib_stats_section_t &s : chosen) s.collect(r, out);
  return true;
}

std::string vlib_stats_format_prometheus(std::string s,
                                         const std::vector<vlib_stats_table_t> &tables) {
  for (const vlib_stats_table_t &t : tables) {
    // Goes column by column, not row by row, because the text format wants all samples of a metric
    // together under one HELP and TYPE. Two columns and three rows give two groups of three
    // samples.
    for (size_t ci = 0; ci < t.columns.size(); ci++) {
      const vlib_stats_column_t &c = t.columns[ci];
      std::string name = metric_name(t, c);
      s += "# HELP " + name + " " + c.help + "\n";
      s += "# TYPE " + name + (c.kind == VLIB_STATS_COUNTER ? " counter\n" : " gauge\n");
      for (const vlib_stats_row_t &r : t.rows) {
        // A row may hold fewer values than there are columns; the missing samples are left out.
        if (ci >= r.values.size()) continue;
        s += name;
        // A table without labels has bare samples such as `vlib_buffers_free 90`, with no braces.
        if (!t.label_names.empty()) {
          s += '{';
          for (size_t li = 0; li < t.label_names.size() && li < r.labels.size(); li++) {
            if (li) s += ',';
            s += t.label_names[li];
            s += "=\"";
            append_escaped_label(s, r.labels[li]);
            s += '"';
          }
          s += '}';
        }
        s += ' ';
        append_value(s, r.values[ci], false);
        s += '\n';
      }
    }
    // A page that stopped short says where the next one starts.
    if (t.next_start != ~0ull) {
      // ~0 in next_start means there is no further page, so this metric's absence tells the reader
      // to stop.
      std::string name = t.prefix + "_page_next_start";
      s += "# HELP " + name + " Start of the next page of this table (absent on the last).\n";
      s += "# TYPE " + name + " gauge\n";
      char b[48];
      snprintf(b, sizeof b, " %llu\n", (unsigned long long)t.next_start);
      s += name + b;
    }
  }
  return s;
}

// One object keyed by table prefix, e.g.
// {"vlib_buffers":{"rows":[{"total":100,"free":90,"used":10}]}}. Labels and values share one flat
// object per row, so a table's label names and column names must differ.
std::string vlib_stats_format_json(std::string s, const std::vector<vlib_stats_table_t> &tables) {
  s += '{';
  for (size_t ti = 0; ti < tables.size(); ti++) {
    const vlib_stats_table_t &t = tables[ti];
    if (ti) s += ',';
    append_json_string(s, t.prefix);
    s += ":{\"rows\":[";
    for (size_t ri = 0; ri < t.rows.size(); ri++) {
      const vlib_stats_row_t &r = t.rows[ri];
      if (ri) s += ',';
      s += '{';
      // Shared by both loops below: without labels, the first value must not be preceded by a
      // comma.
      bool first = true;
      for (size_t li = 0; li < t.label_names.size() && li < r.labels.size(); li++) {
        if (!first) s += ',';
        first = false;
        append_json_string(s, t.label_names[li]);
        s += ':';
        append_json_string(s, r.labels[li]);
      }
      for (size_t ci = 0; ci < t.columns.size() && ci < r.values.size(); ci++) {
        if (!first) s += ',';
        first = false;
        append_json_string(s, t.columns[ci].name);
        s += ':';
        append_value(s, r.values[ci], true);
      }
      s += '}';
    }
    s += ']';
    if (t.next_start != ~0ull) {
      char b[48];
      snprintf(b, sizeof b, ",\"next_start\":%llu", (unsigned long long)t.next_start);
      s += b;
    }
    s += '}';
  }
  s += "}\n";
  return s;
}

// Takes the age of the host time stamp off the current wall clock: at wall time 1000 and host time
// 50, a stamp of 20 is 30 s old and gives 970. A step of the wall clock between two calls shifts
// the result for the same stamp.
f64 vlib_stats_unix_time(f64 vlib_time) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  f64 wall = (f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9;
  return wall - (vlib_time_now(vlib_get_main()) - vlib_time);
}

// ---------------------------------------------------------------------------
// vlib's own sections

namespace {

void collect_errors(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vlib_host_t &h = vlib_host();
  vlib_stats_table_t t;
  t.prefix = "vlib_error";
  t.label_names = {"node", "reason"};
  // Cleared by `clear errors`: a counter that resets, as rate() expects.
  t.columns = {{"packets", VLIB_STATS_COUNTER, "Packets counted under a node's error reason."}};
  // Every reason, counted or not: a series that appears only once it is
  // non-zero hides its first increase from rate().
  for (u32 i = 1; i < h.error_owner.size(); i++) {
    // The index i finds both the owning (node, code) pair and the counter itself. Entry 0 is left
    // out by the loop's start.
    auto [node, code] = h.error_owner[i];
    vlib_node_t *n = h.nodes[node];
    // Skips an index whose node slot is null or whose code has no reason string, as there would be
    // no label to give it.
    if (!n || code >= n->error_strings.size()) continue;
    vlib_stats_add(t.row({n->name, n->error_strings[code]}), vlib_error_get(i));
  }
  out->push_back(std::move(t));
}

void collect_runtime(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vlib_host_t &h = vlib_host();
  vlib_stats_table_t t;
  t.prefix = "vlib_node";
  t.label_names = {"thread", "node"};
  t.columns = {{"calls", VLIB_STATS_COUNTER, "Calls of the node on the thread."},
               {"vectors", VLIB_STATS_COUNTER, "Packets (vectors) the node handled."},
               {"suspends", VLIB_STATS_COUNTER, "Suspensions of a process node."},
               {"clocks", VLIB_STATS_COUNTER, "CPU clocks spent in the node."}};
  for (vlib_main_t *m : vlib_mains) {
    vlib_main_internal_t *im = m->internal;
    std::string thread = std::to_string(m->thread_index);
    // Bounded by both arrays, since i indexes the thread's runtimes and the host's nodes alike.
    for (u32 i = 0; i < im->runtimes.size() && i < h.nodes.size(); i++) {
      vlib_node_runtime_priv_t *p = im->runtimes[i];
      // A node gets a row only on threads that have called it, which is unlike the error table
      // with its zero rows.
      if (!p || p->calls.get() == 0) continue;
      vlib_stats_row_t &r = t.row({thread, h.nodes[i]->name});
      // These four must follow the order of t.columns. They are read one after another, so on a
      // running thread they can belong to slightly different moments.
      vlib_stats_add(r, p->calls.get());
      vlib_stats_add(r, p->vectors.get());
      // Grows in process_resume each time a process gives control back without having ended.
      vlib_stats_add(r, p->suspends.get());
      vlib_stats_add(r, p->clocks.get());
    }
  }
  out->push_back(std::move(t));
}

void collect_buffers(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t t;
  t.prefix = "vlib_buffers";
  t.columns = {{"total", VLIB_STATS_GAUGE, "Buffers in the pool."},
               {"free", VLIB_STATS_GAUGE, "Free buffers, in the pool and the threads' caches."},
               {"used", VLIB_STATS_GAUGE, "Buffers in use."}};
  // The two counts come from separate calls, so free is capped at total to keep the unsigned
  // subtraction below from wrapping: total 100 and free 103 give used 0, not 4294967293.
  u32 total = vlib_buffer_n_total(), free = std::min(vlib_buffer_n_free(), total);
  vlib_stats_row_t &r = t.row({});
  vlib_stats_add(r, total);
  vlib_stats_add(r, free);
  vlib_stats_add(r, total - free);
  out->push_back(std::move(t));
}

void collect_barrier(const vlib_stats_request_t &, std::vector<vlib_stats_table_t> *out) {
  vlib_stats_table_t all;
  all.prefix = "vlib_barrier";
  all.columns = {
      {"syncs", VLIB_STATS_COUNTER, "Times the workers were stopped at the barrier."},
      {"held_seconds", VLIB_STATS_COUNTER, "Seconds the workers spent stopped at the barrier."}};
  vlib_stats_row_t &r = all.row({});
  vlib_stats_add(r, vlib_worker_thread_barrier_n_syncs());
  vlib_stats_add_real(r, vlib_worker_thread_barrier_held_seconds());
  out->push_back(std::move(all));

  // A second table, because these rows carry a caller label and the totals above have none. Its
  // values are gauges as they start over at a reset.
  vlib_stats_table_t by;
  by.prefix = "vlib_barrier_holder";
  by.label_names = {"caller"};
  by.columns = {{"syncs", VLIB_STATS_GAUGE, "Barrier syncs by the caller since the last reset."},
                {"longest_seconds", VLIB_STATS_GAUGE,
                 "The caller's longest barrier hold since the last reset."}};
  // The size must match the limit passed in the next call.
  vlib_barrier_holds_t holds[16];
  u32 n = vlib_worker_thread_barrier_holds(holds, 16);
  for (u32 i = 0; i < n; i++) {
    // A std::string cannot be built from a null pointer, so a hold without a caller is shown as
    // "?".
    vlib_stats_row_t &h = by.row({holds[i].caller ? holds[i].caller : "?"});
    vlib_stats_add(h, holds[i].n_syncs);
    vlib_stats_add_real(h, holds[i].longest_seconds);
  }
  out->push_back(std::move(by));
}

}  // namespace

VLIB_STATS_SECTION(errors, "errors", "node error counters by node and reason", collect_errors,
                   false, true)
VLIB_STATS_SECTION(runtime, "runtime", "node calls, vectors and clocks per thread",
                   collect_runtime, false, true)
VLIB_STATS_SECTION(buffers, "buffers", "buffer pool: total, free, used", collect_buffers, false,
                   true)
VLIB_STATS_SECTION(barrier, "barrier", "worker barrier syncs and holds", collect_barrier, false,
                   true)

// ---------------------------------------------------------------------------
// show stats [json | prometheus] [SECTION...] [start N] [count N]

#include "host/vlib/cli.h"

static clib_error_t *show_stats_fn(vlib_main_t *vm, unformat_input_t *input,
                                   vlib_cli_command_t *cmd) {
  bool json = false, prometheus = false;
  std::vector<std::string> sections;
  vlib_stats_request_t req;
  u32 start = 0, count = 0;
  std::string word;
  while (unformat_check_input(input) != UNFORMAT_END_OF_INPUT) {
    // The keywords are tried before the plain %s, which would otherwise take them as section
    // names.
    if (unformat(input, "json"))
      json = true;
    else if (unformat(input, "prometheus"))
      prometheus = true;
    else if (unformat(input, "start %u", &start))
      req.start = start;
    else if (unformat(input, "count %u", &count))
      req.count = count;
    else if (unformat(input, "%s", &word))
      sections.push_back(word);
    else
      return clib_error_return(0, "unknown input `%U'", format_unformat_error, input);
  }
  // With neither a format nor a section, the command lists the sections and collects nothing, even
  // if start or count was given.
  if (!json && !prometheus && sections.empty()) {
    for (const vlib_stats_section_t &s : vlib_stats_sections())
      vlib_cli_output(vm, "%-12s %s%s%s", s.name, s.help, s.paged ? " (paged)" : "",
                      s.on_scrape ? "" : " (only when named)");
    return 0;
  }
  std::vector<vlib_stats_table_t> tables;
  std::string error;
  // The message can contain the user's own word, so it is passed as an argument and not as the
  // format string.
  if (!vlib_stats_collect(sections, req, &tables, &error)) return clib_error_return(0, "%s", error.c_str());
  // JSON wins when both formats are given; a section name alone gives Prometheus text.
  std::string out = json ? vlib_stats_format_json(std::string(), tables)
                         : vlib_stats_format_prometheus(std::string(), tables);
  // Prometheus text can be empty, for instance when no table was collected, and back() needs at
  // least one character.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  vlib_cli_output(vm, "%s", out.c_str());
  return 0;
}

// Reads counters as they stand, without stopping the workers.
VLIB_CLI_COMMAND(vlib_show_stats_command) = {
    .path = "show stats",
    .short_help = "show stats [json|prometheus] [SECTION...] [start N] [count N]",
    .long_help = nullptr,
    .function = show_stats_fn,
    .is_mp_safe = 1,
};
