#!/usr/bin/env python3
"""Runs the benchmarks and writes a report: Markdown tables plus PNG plots.

    scripts/bench-report.py [--build build/release] [--out bench-report]
                            [--quick | --full] [--repetitions N] [--filter TEXT]

Every *_bench binary of the build runs N times (3 by default, 5 with --full,
1 with --quick), the binaries taking turns, so that a drift of the machine's
load touches every figure alike. Each run's JSON documents are collected
(a binary whose configurations run in child processes prints one document
per child). A benchmark family is the run name without its varying numeric
arguments (clients, peers, workers, entries, ...): it becomes a table with,
per configuration, the min / median / max over the repetitions of its
headline counters, the median of the others, and the goal where the project
has one. A family whose runs differ by one numeric argument is plotted
against it, one plot per headline counter, the median with a min-max band.
Baselines are benchmarks of the same binary and run, so they sit beside
what they anchor.
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SKIP_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
             "repetitions", "repetition_index", "threads", "iterations", "time_unit",
             "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}
# Name parts that say how a run was made, not what it measured.
NOT_ARGS = {"iterations", "repeats", "min_time", "threads", "real_time", "manual_time",
            "process_time"}
# Counters shown with their spread and plotted, when a run has them.
HEADLINE = ["clocks/pkt", "clocks/copy", "pps/worker", "pps", "Mpps/worker", "Mpps total",
            "scaling / W", "learned per packet", "clk path", "clk path/pkt",
            "items_per_second"]

# The project's goals: (binary, family, {argument: value} or None, counter, goal text,
# test). The test takes the median and says whether the goal is met.
GOALS = [
    ("v2uzur_decap_bench", "BM_decap_known_clients", {"clients": 8192}, "clocks/pkt", "<= 20",
     lambda v: v <= 20),
    ("v2uzur_decap_bench", "BM_decap_known_clients", {"clients": 1048576}, "clocks/pkt", "<= 35",
     lambda v: v <= 35),
    ("v2uzur_decap_bench", "BM_handoff", None, "clocks/pkt", "<= 12", lambda v: v <= 12),
    ("v2uzur_decap_bench", "BM_pipeline_gre_to_bridge", {"workers": 1}, "pps/worker", ">= 15 M",
     lambda v: v >= 15e6),
    ("v2uzur_tx_bench", "BM_encap", {"peers": 256}, "clocks/pkt", "<= 20", lambda v: v <= 20),
    ("l2_scaling_bench", "BM_bridge_known_sources_path", {"workers": 2}, "scaling / W", ">= 0.9",
     lambda v: v >= 0.9),
    ("l2_scaling_bench", "BM_bridge_known_sources_path", {"workers": 4}, "scaling / W", ">= 0.9",
     lambda v: v >= 0.9),
    ("l2_scaling_bench", "BM_bridge_known_sources_path", {"workers": 8}, "scaling / W", ">= 0.8",
     lambda v: v >= 0.8),
]


def json_documents(text):
    """Every JSON object printed at the top level of text, in order, and the rest."""
    docs, rest, i = [], [], 0
    dec = json.JSONDecoder()
    while i < len(text):
        j = text.find("{", i)
        if j < 0:
            rest.append(text[i:])
            break
        rest.append(text[i:j])
        try:
            doc, end = dec.raw_decode(text[j:])
        except json.JSONDecodeError:
            rest.append(text[j])
            i = j + 1
            continue
        if isinstance(doc, dict) and "benchmarks" in doc:
            docs.append(doc)
        i = j + end
    return docs, "".join(rest).strip()


def run_bench(binary, min_time):
    try:
        r = subprocess.run([binary, "--benchmark_format=json",
                            "--benchmark_min_time=%g" % min_time],
                           capture_output=True, text=True, timeout=3600)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    docs, extra = json_documents(r.stdout)
    # A benchmark of its own making prints its figures as lines of text.
    if r.returncode == 0 and not docs and extra:
        return {"benchmarks": [], "printed": extra}, None
    if r.returncode != 0 or not docs:
        return None, (r.stderr[-2000:] or "exit status %d" % r.returncode)
    runs = [b for d in docs for b in d.get("benchmarks", []) if b.get("run_type") != "aggregate"]
    return {"benchmarks": runs, "printed": extra}, None


def parse_name(name):
    """(family base, {argument: number}) of a run name."""
    parts = name.split("/")
    args, pos = {}, 0
    for p in parts[1:]:
        m = re.fullmatch(r"(?:([A-Za-z_]+):)?(\d+)", p)
        if not m:
            continue
        key = m.group(1)
        if key in NOT_ARGS:
            continue
        if key is None:
            key, pos = "arg%d" % pos, pos + 1
        args[key] = int(m.group(2))
    return parts[0], args


def counters(b):
    return {k: v for k, v in b.items()
            if k not in SKIP_KEYS and isinstance(v, (int, float)) and k != "cpu_time"}


def fmt(v):
    if v is None or v == "":
        return ""
    if isinstance(v, float):
        if v == 0:
            return "0"
        if abs(v) >= 1e6:
            return "%.4g M" % (v / 1e6)
        if abs(v) >= 1e3:
            return "%.4g k" % (v / 1e3)
        return "%.3g" % v
    return str(v)


def spread(vals):
    return min(vals), statistics.median(vals), max(vals)


def goal_of(binary, base, args, counter):
    for g_bin, g_fam, g_args, g_counter, text, test in GOALS:
        if g_bin == binary and g_fam == base and g_counter == counter and \
                all(args.get(k) == v for k, v in (g_args or {}).items()):
            return text, test
    return None


def configs_of(runs):
    """Runs grouped by configuration (their arguments), in first-seen order."""
    out = {}
    for b in runs:
        base, args = parse_name(b["name"])
        if b.get("error_occurred"):
            continue
        key = tuple(sorted(args.items()))
        out.setdefault(key, []).append(b)
    return out


def plot_family(binary, base, configs, outdir):
    """One plot per headline counter against the one varying argument."""
    keys = [dict(k) for k in configs]
    names = set(k for d in keys for k in d)
    varying = [n for n in names if len({d.get(n) for d in keys}) > 1]
    if len(varying) != 1:
        return []
    x_name = varying[0]
    pngs = []
    present = [c for c in HEADLINE if any(c in counters(b) for rs in configs.values() for b in rs)]
    for c in present[:3]:
        pts = []
        for k, rs in configs.items():
            vals = [counters(b)[c] for b in rs if c in counters(b)]
            if vals and x_name in dict(k):
                pts.append((dict(k)[x_name],) + spread(vals))
        if len(pts) < 2:
            continue
        pts.sort()
        xs = [p[0] for p in pts]
        fig, ax = plt.subplots(figsize=(6, 3.5))
        ax.plot(xs, [p[2] for p in pts], marker="o", label="%s (median)" % c)
        ax.fill_between(xs, [p[1] for p in pts], [p[3] for p in pts], alpha=0.25, label="min-max")
        ax.set_xlabel(x_name)
        ax.set_ylabel(c)
        ax.set_title("%s: %s" % (binary, base))
        if max(xs) / max(1, min(xs)) > 50:
            ax.set_xscale("log")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        png = "%s-%s-%s.png" % (binary, base, re.sub(r"[^A-Za-z0-9_]+", "_", c))
        fig.savefig(os.path.join(outdir, png), dpi=110)
        plt.close(fig)
        pngs.append(png)
    return pngs


def family_table(binary, base, configs):
    every = sorted({c for rs in configs.values() for b in rs for c in counters(b)})
    heads = [c for c in HEADLINE if c in every]
    others = [c for c in every if c not in heads]
    n_reps = max(len(rs) for rs in configs.values())
    md = ["### %s" % base, "",
          "min / median / max over %d repetition%s; other counters: median." %
          (n_reps, "" if n_reps == 1 else "s"), "",
          "| configuration | " + " | ".join(heads) + " | goal | " + " | ".join(others) + " |",
          "|---|" + "---|" * (len(heads) + 1 + len(others))]
    for key, rs in configs.items():
        args = dict(key)
        cells, goals = [], []
        for c in heads:
            vals = [counters(b)[c] for b in rs if c in counters(b)]
            if not vals:
                cells.append("")
                continue
            lo, med, hi = spread(vals)
            cells.append("%s / **%s** / %s" % (fmt(lo), fmt(med), fmt(hi)))
            g = goal_of(binary, base, args, c)
            if g:
                goals.append("%s %s: %s" % (c, g[0], "met" if g[1](med) else "not met"))
        rest = []
        for c in others:
            vals = [counters(b)[c] for b in rs if c in counters(b)]
            rest.append(fmt(statistics.median(vals)) if vals else "")
        label = ", ".join("%s %s" % (k, v) for k, v in key) or "-"
        md.append("| %s | %s | %s | %s |" % (label, " | ".join(cells), "; ".join(goals),
                                          " | ".join(rest)))
    md.append("")
    return md


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--out", default="bench-report")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="one short run each (the suite's check)")
    mode.add_argument("--full", action="store_true", help="five longer runs each")
    ap.add_argument("--repetitions", type=int, default=0, help="runs of each binary")
    ap.add_argument("--filter", default="", help="only binaries whose name contains this")
    ap.add_argument("--print", action="store_true", help="also print the report")
    a = ap.parse_args()
    reps = a.repetitions or (1 if a.quick else 5 if a.full else 3)
    min_time = 0.05 if a.quick else 1.0 if a.full else 0.3
    os.makedirs(a.out, exist_ok=True)
    binaries = sorted(glob.glob(os.path.join(a.build, "bin", "*_bench")))
    binaries = [b for b in binaries if a.filter in os.path.basename(b)]
    if not binaries:
        print("no benchmarks in %s/bin" % a.build, file=sys.stderr)
        return 1
    started = time.time()
    results = {os.path.basename(b): [] for b in binaries}
    errors = {}
    for rep in range(reps):
        for binary in binaries:
            name = os.path.basename(binary)
            print("-- %s (run %d of %d)" % (name, rep + 1, reps), flush=True)
            data, err = run_bench(binary, min_time)
            if data is None:
                errors[name] = err
                continue
            results[name].append(data)
    elapsed = time.time() - started
    md = ["# v2uzur benchmark report", "",
          "Generated %s on %s (%d cores, load average %.1f at the end), %d repetition%s of"
          " each binary in turns, %.0f s in all. Baselines are measured in the same run"
          " beside what they anchor." %
          (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.uname().nodename,
           os.cpu_count(), os.getloadavg()[0], reps, "" if reps == 1 else "s", elapsed), ""]
    for name, datas in results.items():
        md += ["## %s" % name, ""]
        if name in errors:
            md += ["Failed (%d of %d runs ok):" % (len(datas), reps), "", "```",
                   errors[name] or "", "```", ""]
        if not datas:
            continue
        if datas[-1].get("printed"):
            md += ["```", datas[-1]["printed"][-3000:], "```", ""]
        fams = {}
        for d in datas:
            for b in d["benchmarks"]:
                fams.setdefault(parse_name(b["name"])[0], []).append(b)
        for base, runs in fams.items():
            configs = configs_of(runs)
            if not configs:
                md += ["### %s" % base, "", "Every run failed: %s" %
                       runs[0].get("error_message", ""), ""]
                continue
            md += family_table(name, base, configs)
            for png in plot_family(name, base, configs, a.out):
                md += ["![%s](%s)" % (base, png), ""]
    with open(os.path.join(a.out, "README.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    if a.print:
        print("\n".join(md))
    print("report: %s/README.md (%.0f s)" % (a.out, elapsed))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
