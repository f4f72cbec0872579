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
TREND = 0.25  # how far a round's floor per line may be from the median of its size's rounds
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

    # The rounds: each timed every path once, in rotated order; the load average at its start.
    rounds = {}
    for size, _ in SIZES:
        f = os.path.join(res, "%s.rounds" % size)
        if os.path.exists(f):
            for r in parse(f):
                rounds[(size, int(r["round"]))] = r

    def lines_of(size):
        f = os.path.join(res, "%s.lines" % size)
        return float(open(f).read().strip()) if os.path.exists(f) else None

    def by_round(size, path):
        return {int(r["round"]): r for r in data.get((size, path), []) if "round" in r}

    # The floor's trend: its time grows with the rows it stores, so its time per stored line is
    # about the same in every round of a size. A round whose floor is more than TREND away from
    # the median of its size's rounds is not a fair yardstick (a hiccup of the shared machine, or
    # a run the server got unusually cheap): it is listed, and left out of the ratios. The sizes
    # are not pooled: they run minutes apart, and the machine's load may change in between.
    per_line, trend = {}, {}
    for size, _ in SIZES:
        n = lines_of(size)
        for k, r in by_round(size, "floor").items():
            if n:
                per_line[(size, k)] = r["seconds"] / n
        of_size = [v for (sz, _), v in per_line.items() if sz == size]
        if of_size:
            trend[size] = statistics.median(of_size)
    off = {key for key, v in per_line.items() if abs(v / trend[key[0]] - 1) > TREND}

    def ratios(size, path, over="floor"):
        """Each kept round's time of PATH over the time of OVER in the same round."""
        num, den = by_round(size, path), by_round(size, over)
        return [num[k]["seconds"] / den[k]["seconds"] for k in sorted(num)
                if k in den and (size, k) not in off]

    def ratio_cell(rs):
        if not rs:
            return ""
        return "%.2f (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs))

    out = []
    nrounds = max((len(by_round(size, "floor")) for size, _ in SIZES), default=0)
    wide_lines = med("wide", "orderloader", "lines")
    single_lines = med("single", "orderloader", "lines")
    out.append("Results of %s: %s cores, MariaDB %s, %d rounds per size%s." % (
        args.date, args.cores, args.server, nrounds,
        " (bench/run took %s s)" % args.elapsed if args.elapsed else ""))
    out.append("")
    out.append("Each round runs every path once on empty tables, the first path rotating from "
               "round to round, after one untimed run of each. \"x floor\" is the median over "
               "the rounds of the path's time divided by the floor's time in the same round, "
               "with the smallest and largest of those ratios; rounds whose floor is off the "
               "trend are left out (see the rounds below).")
    out.append("")
    out.append("| path | lines | rounds used | median time | min | max | x floor, same round: "
               "median (min-max) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for size, label in SIZES:
        for path, name in PATHS:
            runs = [r for r in data.get((size, path), []) if "round" in r]
            if not runs:
                continue
            secs = [r["seconds"] for r in runs]
            rs = ratios(size, path)
            out.append("| %s | %s | %d of %d | %.2f s | %.2f s | %.2f s | %s |" % (
                name, label, len(rs), len(runs), statistics.median(secs), min(secs), max(secs),
                ratio_cell(rs)))
    out.append("")

    if rounds:
        paths = [p for p, _ in PATHS]
        short = {"floor": "floor", "orderloader": "default", "orderloader_bulk": "bulk",
                 "pandas_executemany": "executemany", "pandas_multi": "pandas multi"}
        out.append("The rounds: load average (1, 5, 15 minutes) at the round's start, each "
                   "path's time, the floor's time per 1,000 stored lines (trend: the median over "
                   "the size's rounds, %s; a round more than %d %% away from it is off the "
                   "trend):" % (", ".join("%.2f ms at %s lines" % (trend[sz] * 1e6, label)
                                          for sz, label in SIZES if sz in trend), TREND * 100))
        out.append("")
        out.append("| lines | round | load average | " +
                   " | ".join(short[p] for p in paths) + " | floor per 1,000 lines | |")
        out.append("|---:|---:|---|" + "---:|" * len(paths) + "---:|---|")
        for size, label in SIZES:
            for (sz, k), r in sorted(rounds.items()):
                if sz != size:
                    continue
                cells = []
                for p in paths:
                    run = by_round(size, p).get(k)
                    cells.append("%.2f s" % run["seconds"] if run else "")
                pl = per_line.get((size, k))
                verdict = ""
                if (size, k) in off:
                    verdict = "off the trend (%+.0f %%), not used" % (
                        (pl / trend[size] - 1) * 100)
                out.append("| %s | %d | %.2f %.2f %.2f | %s | %s | %s |" % (
                    label, k, r["load1"], r["load5"], r["load15"], " | ".join(cells),
                    "%.2f ms" % (pl * 1e6) if pl else "", verdict))
        loads = [r["load1"] for r in rounds.values()]
        out.append("")
        out.append("Load average at the rounds' start: %.2f to %.2f (median %.2f)." % (
            min(loads), max(loads), statistics.median(loads)))
        small, big = med("100k", "floor"), med("1m", "floor")
        if small and big:
            growth = big / small
            line = "The floor's median time grew %.2fx from 100,000 to 1,000,000 lines." % growth
            # Ten times the rows take about ten times as long on a steady machine.
            if not 8 <= growth <= 12:
                line += (" That is far from the tenfold rows: the machine was not as busy at one "
                         "size as at the other, so compare the ratios within a size only.")
            out.append(line)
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
                   " | to first insert | client CPU | server CPU | busy | server idle | peak RSS | file |")
        out.append("|---|---|" + "---:|" * (len(PHASES) + 7))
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
                # The share of the run in which the server did not work for it.
                idle = "%.0f %%" % (100 * (1 - scpu / secs)) if scpu else ""
                # From the run's start to its first insert: reading, validation, numbering.
                first = [r.get("read_validate", 0) + r.get("number", 0)
                         for r in data[(size, mode)]]
                out.append("| %s | %s | %s | %.3f | %s | %s | %s | %s | %.0f MiB | %.1f MiB |" % (
                    label, mode_name, " | ".join(cells), statistics.median(first),
                    "%.2f s" % cpu if cpu is not None else "",
                    "%.2f s" % scpu if scpu is not None else "", busy, idle, rss / 1024,
                    mib(fbytes)))
        out.append("")

    targets = []

    def target(what, value, ok, shown):
        targets.append((what, shown, "met" if ok else "MISSED"))

    # The speed targets, each on the same-round ratios' median.
    for size, label in SIZES:
        for mode, mode_name, limit in [("orderloader", "default", 1.25),
                                       ("orderloader_bulk", "bulk", 1.10)]:
            rs = ratios(size, mode)
            if rs:
                r = statistics.median(rs)
                target("%s lines, %s mode, at most %.2fx the floor" % (label, mode_name, limit),
                       r, r <= limit, "%.2fx" % r)
    for path, name, limit in [("pandas_multi", "pandas multi", 10),
                              ("pandas_executemany", "pandas executemany", 3)]:
        rs = ratios("100k", path, over="orderloader")
        if rs:
            r = statistics.median(rs)
            target("100,000 lines, default mode at least %dx faster than %s" % (limit, name), r,
                   r >= limit, "%.1fx" % r)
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
    # Seventeen targets in all; a run with fewer sizes or paths cannot say that all were met.
    unmeasured = 17 - len(targets)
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
