#!/usr/bin/python3
"""Turns the results of bench/run into the Markdown report: each path's median, min and max,
the ratios the targets are stated in, orderloader's phases and peak memory, the
micro-benchmarks, and whether every target was met."""

import argparse
import json
import os
import statistics

PATHS = [
    ("floor", "floor: LOAD DATA LOCAL INFILE, one transaction"),
    ("orderloader", "orderloader end to end (IngestVexoOrder)"),
    ("orderloader_bulk", "orderloader, database.bulk: true"),
    ("pandas_executemany", "pandas to_sql, plain executemany"),
    ("pandas_multi", 'pandas to_sql(method="multi", chunksize=1000)'),
]
SIZES = [("100k", "100,000"), ("1m", "1,000,000")]
MODES = [("orderloader", "default"), ("orderloader_bulk", "bulk")]
PHASES = [("read_validate", "read + validate"), ("number", "numbering"),
          ("save_headers", "header insert"), ("save_lines", "line insert"),
          ("commit", "commit + archive")]


def parse(path):
    runs = []
    if not os.path.exists(path):
        return runs
    with open(path) as f:
        for line in f:
            kv = dict(item.split("=", 1) for item in line.split() if "=" in item)
            if kv:
                runs.append({k: float(v) for k, v in kv.items()})
    return runs


def mib(n):
    return n / (1 << 20)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--results", required=True)
    p.add_argument("--server", default="")
    p.add_argument("--date", default="")
    p.add_argument("--cores", default="")
    p.add_argument("--elapsed", default="")
    args = p.parse_args()
    res = args.results

    data = {}
    for size, _ in SIZES + [("wide", ""), ("single", "")]:
        for path, _ in PATHS:
            runs = parse(os.path.join(res, "%s.%s" % (size, path)))
            if runs:
                data[(size, path)] = runs

    def med(size, path, key="seconds"):
        runs = data.get((size, path))
        if not runs or key not in runs[0]:
            return None
        return statistics.median(r[key] for r in runs)

    out = []
    nruns = max((len(r) for k, r in data.items() if k[1] in ("floor", "orderloader")), default=0)
    wide_lines = med("wide", "orderloader", "lines")
    single_lines = med("single", "orderloader", "lines")
    out.append("Results of %s: %s cores, MariaDB %s, median of %d runs per path%s." % (
        args.date, args.cores, args.server, nruns,
        " (bench/run took %s s)" % args.elapsed if args.elapsed else ""))
    out.append("")
    out.append("| path | lines | median | min | max | x floor |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for size, label in SIZES:
        floor = med(size, "floor")
        for path, name in PATHS:
            runs = data.get((size, path))
            if not runs:
                continue
            secs = [r["seconds"] for r in runs]
            m = statistics.median(secs)
            ratio = "%.2f" % (m / floor) if floor else ""
            note = "" if len(secs) > 1 else " (1 run)"
            out.append("| %s | %s | %.2f s%s | %.2f s | %.2f s | %s |" % (
                name, label, m, note, min(secs), max(secs), ratio))
    out.append("")

    # Whether every path stored the same rows as the floor (checksums of the first run).
    same = []
    for size, label in [("check", "2,000 orders in 2 files")] + SIZES:
        sums = {}
        for path, _ in PATHS:
            f = os.path.join(res, "%s.%s.checksum" % (size, path))
            if os.path.exists(f):
                sums[path] = open(f).read().strip()
        if len(sums) > 1:
            differ = [p for p, s in sums.items() if s != sums.get("floor")]
            same.append("%s: %s" % (label, "same rows from every path" if not differ
                                    else "DIFFERENT rows from " + ", ".join(differ)))
    if same:
        out.append("Stored rows compared with the floor's (ids, links, notes, amounts): " +
                   "; ".join(same) + ".")
        out.append("")

    if any(size_path[1] in dict(MODES) for size_path in data):
        out.append("orderloader, median seconds per phase, the server's CPU time during the run, "
                   "and peak resident memory (/usr/bin/time):")
        out.append("")
        out.append("| lines | mode | " + " | ".join(n for _, n in PHASES) +
                   " | client CPU | server CPU | busy | peak RSS | file |")
        out.append("|---|---|" + "---:|" * (len(PHASES) + 5))
        rows = SIZES + [("wide", "%s, wide texts" % (
            "{:,}".format(int(wide_lines)) if wide_lines else "wide")),
                        ("single", "%s, one per order" % (
            "{:,}".format(int(single_lines)) if single_lines else "single"))]
        for size, label in rows:
            for mode, mode_name in MODES:
                if (size, mode) not in data:
                    continue
                cells = []
                for key, _ in PHASES:
                    v = med(size, mode, key)
                    cells.append("%.3f" % v if v is not None else "")
                rss = med(size, mode, "time_rss_kb") or med(size, mode, "rss_kb")
                fbytes = med(size, mode, "input_bytes")
                cpu = med(size, mode, "cpu_seconds")
                scpu = med(size, mode, "server_cpu_seconds")
                secs = med(size, mode)
                # Client and server CPU over the wall time: 1.0 when they only take turns and
                # one of them always works, more where they overlap.
                busy = "%.2f" % ((cpu + scpu) / secs) if cpu is not None and scpu else ""
                out.append("| %s | %s | %s | %s | %s | %s | %.0f MiB | %.1f MiB |" % (
                    label, mode_name, " | ".join(cells),
                    "%.2f s" % cpu if cpu is not None else "",
                    "%.2f s" % scpu if scpu is not None else "", busy, rss / 1024,
                    mib(fbytes)))
        out.append("")

    targets = []

    def target(what, value, ok, shown):
        targets.append((what, shown, "met" if ok else "MISSED"))

    ol100, fl100 = med("100k", "orderloader"), med("100k", "floor")
    bk100 = med("100k", "orderloader_bulk")
    if ol100 and fl100:
        r = ol100 / fl100
        target("100k lines, default mode, at most 1.6x the floor", r, r <= 1.6, "%.2fx" % r)
    if bk100 and fl100:
        r = bk100 / fl100
        target("100k lines, bulk mode, at most 1.25x the floor", r, r <= 1.25, "%.2fx" % r)
    pm, pe = med("100k", "pandas_multi"), med("100k", "pandas_executemany")
    if ol100 and pm:
        r = pm / ol100
        target("default mode at least 10x faster than pandas multi", r, r >= 10, "%.1fx" % r)
    if ol100 and pe:
        r = pe / ol100
        target("default mode at least 3x faster than pandas executemany", r, r >= 3,
               "%.1fx" % r)
    for mode, mode_name in MODES:
        small, big = med("100k", mode), med("1m", mode)
        if small and big:
            r = big / small
            target("%s mode: 1M lines at most 10.5x the 100k time" % mode_name, r, r <= 10.5,
                   "%.2fx" % r)
    for size, label in [(s, "at %s lines" % l) for s, l in SIZES] + [
            ("wide", "on the wide-text file"), ("single", "on one line per order")]:
        for mode, mode_name in MODES:
            rss = med(size, mode, "time_rss_kb") or med(size, mode, "rss_kb")
            fbytes = med(size, mode, "input_bytes")
            if rss is None or fbytes is None:
                continue
            limit = mib(2 * fbytes + 40e6)  # twice the file plus 40 MB, shown in MiB
            target("%s mode, peak RSS %s at most 2x file + 40 MB (%.0f MiB)" % (
                mode_name, label, limit), rss, rss / 1024 <= limit, "%.0f MiB" % (rss / 1024))

    micro = []
    mf = os.path.join(res, "micro.json")
    if os.path.exists(mf):
        with open(mf) as f:
            bench = json.load(f)
        for b in bench.get("benchmarks", []):
            name = b["name"]
            unit = b.get("time_unit", "ns")
            line = [name, "%.2f %s" % (b["real_time"], unit)]
            if "bytes_per_second" in b:
                line.append("%.0f MB/s" % (b["bytes_per_second"] / 1e6))
            else:
                line.append("")
            if "items_per_second" in b:
                line.append("%.2f M/s" % (b["items_per_second"] / 1e6))
            else:
                line.append("")
            micro.append(line)
            if name.startswith("BM_CsvReadAll"):
                mbs = b["bytes_per_second"] / 1e6
                target("CSV reader at least 300 MB/s on one core", mbs, mbs >= 300,
                       "%.0f MB/s" % mbs)

    if targets:
        out.append("| target | measured | |")
        out.append("|---|---:|---|")
        for what, shown, verdict in targets:
            out.append("| %s | %s | %s |" % (what, shown, verdict))
        out.append("")
    if micro:
        out.append("Micro-benchmarks (Google Benchmark, one thread):")
        out.append("")
        out.append("| benchmark | time per iteration | bytes/s | items/s |")
        out.append("|---|---:|---:|---:|")
        for line in micro:
            out.append("| " + " | ".join(line) + " |")
        out.append("")
    missed = [t[0] for t in targets if t[2] != "met"]
    # Thirteen targets in all; a run with fewer sizes or paths cannot say that all were met.
    unmeasured = 13 - len(targets)
    if missed:
        out.append("Targets: MISSED: " + "; ".join(missed) + ".")
    elif unmeasured > 0:
        out.append("Targets: the %d measured met; %d not measured in this run." %
                   (len(targets), unmeasured))
    else:
        out.append("Targets: all met.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
