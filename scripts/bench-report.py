#!/usr/bin/env python3
"""Runs the benchmarks and writes a report: Markdown tables plus PNG plots.

    scripts/bench-report.py [--build build/release] [--out bench-report] [--quick]

Every *_bench binary of the build runs once with JSON output. Each benchmark
family (the name before the first '/') becomes a table of its runs with
their counters (clocks per packet, packets per second, ...); a family whose
runs differ by one numeric argument (workers, entries, peers) is also
plotted, one line per counter, against that argument. Baselines are
benchmarks of the same binary and run, so they sit in the same table.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SKIP_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
             "repetitions", "repetition_index", "threads", "iterations", "time_unit",
             "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}


def run_bench(binary, min_time):
    r = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time],
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        return None, r.stderr[-2000:]
    # Some benchmarks print lines of their own around the JSON document.
    start = r.stdout.find("{")
    try:
        data, end = json.JSONDecoder().raw_decode(r.stdout[start:] if start >= 0 else "")
    except json.JSONDecodeError as e:
        return None, "bad JSON: %s" % e
    extra = (r.stdout[:max(start, 0)] + r.stdout[start + end:]).strip()
    if extra:
        data["printed"] = extra
    return data, None


def family_of(name):
    return name.split("/")[0]


def numeric_arg(name):
    """The last purely numeric (or key:number) argument of a run name."""
    parts = name.split("/")[1:]
    for p in reversed(parts):
        m = re.fullmatch(r"(?:([A-Za-z_]+):)?(\d+)", p)
        if m:
            return (m.group(1) or "arg"), int(m.group(2))
    return None, None


def counters(b):
    out = {}
    for k, v in b.items():
        if k in SKIP_KEYS or not isinstance(v, (int, float)):
            continue
        out[k] = v
    return out


def fmt(v):
    if isinstance(v, float):
        if v == 0:
            return "0"
        if abs(v) >= 1e6:
            return "%.4g M" % (v / 1e6)
        if abs(v) >= 1e3:
            return "%.4g k" % (v / 1e3)
        return "%.3g" % v
    return str(v)


def plot_family(fam, runs, outdir, binary):
    key = None
    points = []
    for b in runs:
        k, x = numeric_arg(b["name"])
        if x is None:
            return None
        key = k
        points.append((x, b))
    if len({x for x, _ in points}) < 2:
        return None
    names = sorted({c for _, b in points for c in counters(b)
                    if c not in ("real_time", "cpu_time")})
    if not names:
        names = ["real_time"]
    fig, ax = plt.subplots(figsize=(6, 3.5))
    for c in names:
        xs = [x for x, b in sorted(points, key=lambda p: p[0]) if c in b]
        ys = [b[c] for x, b in sorted(points, key=lambda p: p[0]) if c in b]
        ax.plot(xs, ys, marker="o", label=c)
    ax.set_xlabel(key)
    ax.set_title("%s: %s" % (binary, fam))
    if max(x for x, _ in points) / max(1, min(x for x, _ in points)) > 50:
        ax.set_xscale("log")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    png = "%s-%s.png" % (binary, re.sub(r"[^A-Za-z0-9_]+", "_", fam))
    fig.savefig(os.path.join(outdir, png), dpi=110)
    plt.close(fig)
    return png


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--out", default="bench-report")
    ap.add_argument("--quick", action="store_true", help="short runs (the suite's check)")
    ap.add_argument("--filter", default="", help="only binaries whose name contains this")
    ap.add_argument("--print", action="store_true", help="also print the report")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    binaries = sorted(glob.glob(os.path.join(a.build, "bin", "*_bench")))
    binaries = [b for b in binaries if a.filter in os.path.basename(b)]
    if not binaries:
        print("no benchmarks in %s/bin" % a.build, file=sys.stderr)
        return 1
    md = ["# v2uzur benchmark report", "",
          "Generated %s on %s (%d cores). Each table is one binary's run; baselines are"
          " measured in the same run beside what they anchor." %
          (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.uname().nodename,
           os.cpu_count()), ""]
    failures = 0
    for binary in binaries:
        name = os.path.basename(binary)
        print("-- %s" % name, flush=True)
        data, err = run_bench(binary, 0.05 if a.quick else 0.5)
        md += ["## %s" % name, ""]
        if data is None:
            failures += 1
            md += ["Failed:", "", "```", err or "", "```", ""]
            continue
        if data.get("printed"):
            md += ["```", data["printed"][-3000:], "```", ""]
        fams = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            fams.setdefault(family_of(b["name"]), []).append(b)
        for fam, runs in fams.items():
            cols = sorted({c for b in runs for c in counters(b)} - {"cpu_time"})
            md += ["### %s" % fam, "", "| run | " + " | ".join(cols) + " |",
                   "|---|" + "---|" * len(cols)]
            for b in runs:
                cs = counters(b)
                md.append("| %s | %s |" % (b["name"], " | ".join(fmt(cs.get(c, "")) for c in cols)))
            md.append("")
            png = plot_family(fam, runs, a.out, name)
            if png:
                md += ["![%s](%s)" % (fam, png), ""]
    with open(os.path.join(a.out, "README.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    if a.print:
        print("\n".join(md))
    print("report: %s/README.md" % a.out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
