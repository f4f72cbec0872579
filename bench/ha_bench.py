#!/usr/bin/env python3
"""Several instances on one inbox: the real service programs, one active and two standing by,
against one instance with and without the lease, on the same order files.

Each timed run starts the configuration's instances afresh (the first takes the lease, the others
log that they stand by), truncates the order tables, delivers the file into the inbox by a
rename (its mtime ten seconds back, so it counts as settled) and measures until the file is in
the archive; the stored rows are then counted and must be the expected ones. The instances run
their ingestion every second; the delivery is made at the same point of the wall-clock second
in every run, so the wait for the next firing is the same for every configuration. The rounds
interleave the configurations, so a slow minute of a shared machine hits all of them alike.

Then the lease's cost on an idle database: three instances steady, the general log on for a
while, the statements the instances sent counted by kind, with the server's own counters
(Questions, Com_update, Com_select) beside.

Writes the results as JSON and prints the report as Markdown.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

import pymysql

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "reliability"))
import reliability  # noqa: E402

LEASE = "bench-inbox"
CONFIGS = [
    ("one", "one instance, no lease", 1, False),
    ("one_lease", "one instance, ha.lease", 1, True),
    ("three", "three instances, ha.lease (one active)", 3, True),
]
# Where in the wall-clock second the file is delivered: the firing at the next whole second
# takes it, about 0.75 s later, in every run alike.
DELIVERY_PHASE = 0.25


def expected(dirname, key):
    with open(os.path.join(dirname, "expected.txt")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            if k == key:
                return v
    raise KeyError(key)


class Db:
    def __init__(self, port):
        self.conn = pymysql.connect(host="127.0.0.1", port=port, user="root", database="bench",
                                    autocommit=True)

    def rows(self, sql):
        with self.conn.cursor() as c:
            c.execute(sql)
            return c.fetchall()

    def one(self, sql):
        return self.rows(sql)[0][0]

    def status(self, names):
        got = dict(self.rows("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" %
                             ",".join("'%s'" % n for n in names)))
        return {n: int(got[n]) for n in names}


def write_config(workdir, dsn, inbox, archive, lease):
    # The reliability tests' app.yml (every run each second, a mailer that never fires), with
    # the lease's name where the configuration takes it.
    reliability.write_config(workdir, dsn, inbox, archive)
    if lease:
        with open(os.path.join(workdir, "app.yml"), "a") as f:
            f.write(f"ha:\n  lease: {LEASE}\n")


class Instance:
    def __init__(self, binary, workdir, tag):
        self.stderr_path = os.path.join(workdir, f"{tag}.stderr")
        self.out = open(os.path.join(workdir, f"{tag}.stdout"), "wb")
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary], cwd=workdir, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)

    def wait_line(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.stderr_path, "rb") as f:
                if text.encode() in f.read():
                    return True
            if self.proc.poll() is not None:
                raise RuntimeError(f"instance ended ({self.proc.returncode}); see "
                                   f"{self.stderr_path}")
            time.sleep(0.05)
        raise RuntimeError(f"no line {text!r} in {timeout} s; see {self.stderr_path}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()


class Bench:
    def __init__(self, args):
        self.args = args
        self.db = Db(args.port)
        self.work = args.work
        self.inbox = os.path.join(self.work, "inbox")
        self.archive = os.path.join(self.work, "archive")
        self.staging = os.path.join(self.work, "staging")  # on the inbox's file system
        self.dirs = []
        for k in range(3):
            d = os.path.join(self.work, f"instance{k}")
            os.makedirs(d, exist_ok=True)
            self.dirs.append(d)
        self.runs = 0

    def clean_dirs(self):
        for d in (self.inbox, self.archive, self.staging):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)

    def start(self, count, lease):
        """Starts the instances and returns them once the first works and the others stand
        by."""
        self.runs += 1
        started = []
        try:
            for k in range(count):
                write_config(self.dirs[k], self.args.dsn, self.inbox, self.archive, lease)
                inst = Instance(self.args.binary, self.dirs[k], f"run{self.runs}")
                started.append(inst)
                if not lease:
                    inst.wait_line("Done refreshing data cache", 60)
                elif k == 0:
                    inst.wait_line("Taking over: lease", 60)
                    inst.wait_line("Done refreshing data cache", 60)
                else:
                    inst.wait_line("Standing by: lease", 60)
        except BaseException:
            for inst in started:
                inst.stop()
            raise
        return started

    def quiesce(self):
        """Writes out the pages the last run left dirty, so that no run pays for the flushing
        of the one before it."""
        self.db.rows("SET GLOBAL innodb_max_dirty_pages_pct = 0")
        for _ in range(300):
            if self.db.status(["Innodb_buffer_pool_pages_dirty"])[
                    "Innodb_buffer_pool_pages_dirty"] <= 8:
                break
            time.sleep(0.1)
        self.db.rows("SET GLOBAL innodb_max_dirty_pages_pct = 90")

    def archived(self, files):
        """Whether every file has left the inbox for the archive (as <stamp>_<name>)."""
        there = os.listdir(self.archive)
        return all(not os.path.exists(os.path.join(self.inbox, f)) and
                   any(a.endswith("_" + f) for a in there) for f in files)

    def timed(self, dirname, count, lease):
        files = expected(dirname, "files").split()
        want = (int(expected(dirname, "accepted_headers")),
                int(expected(dirname, "accepted_lines")))
        self.db.rows("TRUNCATE TABLE extractor_data_vexo")
        self.db.rows("TRUNCATE TABLE extractor_vexo")
        self.quiesce()
        self.clean_dirs()
        for f in files:
            shutil.copyfile(os.path.join(dirname, f), os.path.join(self.staging, f))
            past = time.time() - 10
            os.utime(os.path.join(self.staging, f), (past, past))
        instances = self.start(count, lease)
        try:
            # Deliver at the same point of a wall-clock second in every run.
            now = time.time()
            wait = (DELIVERY_PHASE - (now % 1.0)) % 1.0
            time.sleep(wait if wait > 0.05 else wait + 1.0)
            t0 = time.monotonic()
            for f in files:
                os.rename(os.path.join(self.staging, f), os.path.join(self.inbox, f))
            deadline = t0 + self.args.timeout
            while not self.archived(files):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"files not archived in {self.args.timeout} s; see "
                                       f"{self.dirs[0]}")
                for inst in instances:
                    if inst.proc.poll() is not None:
                        raise RuntimeError(f"an instance ended; see {inst.stderr_path}")
                time.sleep(0.01)
            t1 = time.monotonic()
            got = (self.db.one("SELECT COUNT(*) FROM extractor_vexo"),
                   self.db.one("SELECT COUNT(*) FROM extractor_data_vexo"))
            if got != want:
                raise RuntimeError(f"stored {got} (headers, lines), expected {want}")
            # Which instance worked: with three, only one may have saved anything.
            savers = sum(1 for inst in instances
                         if b"Attempt to save data no:" in open(inst.stderr_path, "rb").read())
            if savers != 1:
                raise RuntimeError(f"{savers} instances saved; expected one")
        finally:
            for inst in instances:
                inst.stop()
        return t1 - t0

    def idle(self, seconds):
        """The statements three idle instances send, from the general log, and the server's
        counters over the same time."""
        self.clean_dirs()
        instances = self.start(3, True)
        try:
            me = self.db.one("SELECT CONNECTION_ID()")
            self.db.rows("SET GLOBAL log_output = 'TABLE'")
            self.db.rows("TRUNCATE TABLE mysql.general_log")
            counters = ["Questions", "Com_update", "Com_select", "Connections"]
            s0 = self.db.status(counters)
            self.db.rows("SET GLOBAL general_log = 1")
            time.sleep(seconds)
            self.db.rows("SET GLOBAL general_log = 0")
            s1 = self.db.status(counters)
            kinds = self.db.rows(
                "SELECT command_type, "
                "  CASE WHEN argument LIKE '%%orderloader_lease%%' THEN "
                "    CONCAT('lease ', LOWER(SUBSTRING_INDEX(TRIM(argument), ' ', 1))) "
                "  ELSE LEFT(TRIM(argument), 40) END AS what, COUNT(*) "
                f"FROM mysql.general_log WHERE thread_id <> {me} "
                "GROUP BY command_type, what ORDER BY 3 DESC")
        finally:
            for inst in instances:
                inst.stop()
        kinds = [[str(k if not isinstance(k, bytes) else k.decode()), str(w), int(n)]
                 for k, w, n in kinds]
        # The SHOW STATUS and the SET of this script fall between the two reads.
        delta = {k: s1[k] - s0[k] for k in counters}
        return {"seconds": seconds, "statements": kinds, "status_delta": delta}


def med(xs):
    return statistics.median(xs)


def report(results):
    out = []
    out.append("| lines | configuration | median | min | max | x one instance | "
               "same round, median (min-max) |")
    out.append("|---:|---|---:|---:|---:|---:|---:|")
    for size in results["sizes"]:
        runs = results["runs"][size]
        base = med(runs["one"])
        for key, label, _, _ in CONFIGS:
            xs = runs[key]
            # Each round's time over the single instance's of the same round: the rounds are
            # interleaved, so this leaves out most of what a busy minute adds to both.
            paired = [x / o for x, o in zip(xs, runs["one"])]
            out.append(f"| {results['lines'][size]:,} | {label} | {med(xs):.2f} s | "
                       f"{min(xs):.2f} s | {max(xs):.2f} s | {med(xs) / base:.3f} | "
                       f"{med(paired):.3f} ({min(paired):.2f}-{max(paired):.2f}) |")
    out.append("")
    out.append("| target | measured | |")
    out.append("|---|---:|---|")
    for size in results["sizes"]:
        runs = results["runs"][size]
        r = med(runs["three"]) / med(runs["one"])
        out.append(f"| {results['lines'][size]:,} lines, three instances within 10 % of one | "
                   f"{(r - 1) * 100:+.1f} % | {'met' if r <= 1.10 else 'MISSED'} |")
    idle = results.get("idle")
    if idle:
        secs = idle["seconds"]
        lease = sum(n for k, w, n in idle["statements"] if k == "Query" and w.startswith("lease"))
        out.append(f"| lease statements of three idle instances, at most 1 per second | "
                   f"{lease / secs:.2f}/s | {'met' if lease / secs <= 1.0 else 'MISSED'} |")
        out.append("")
        out.append(f"Three idle instances (one active, two standing by), {secs} s of the "
                   "general log, what they sent:")
        out.append("")
        out.append("| command | statement | count | per second |")
        out.append("|---|---|---:|---:|")
        for k, w, n in idle["statements"]:
            out.append(f"| {k} | `{w}` | {n} | {n / secs:.2f} |")
        d = idle["status_delta"]
        out.append("")
        out.append("Server counters over the same time (this script's own few statements "
                   "included): " + ", ".join(f"{k} +{v}" for k, v in d.items()) + ".")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--binary", required=True)
    p.add_argument("--dsn", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--data", action="append", default=[], metavar="SIZE=DIR")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--idle-seconds", type=int, default=60)
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--results", required=True)
    p.add_argument("--report-only", action="store_true",
                   help="print the report of the results file, run nothing")
    args = p.parse_args()
    if args.report_only:
        with open(args.results) as f:
            print(report(json.load(f)))
        return
    # A stopped benchmark stops its instances too (the finally clauses).
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(SystemExit(143)))

    bench = Bench(args)
    results = {"sizes": [], "lines": {}, "runs": {}}
    for item in args.data:
        size, _, dirname = item.partition("=")
        results["sizes"].append(size)
        results["lines"][size] = int(expected(dirname, "lines"))
        results["runs"][size] = {key: [] for key, _, _, _ in CONFIGS}
        print(f"== several instances, {size} lines: {args.rounds} rounds, interleaved",
              flush=True)
        for i in range(args.rounds):
            # Each round starts with another configuration, so none always follows the same.
            for key, label, count, lease in CONFIGS[i % 3:] + CONFIGS[:i % 3]:
                s = bench.timed(dirname, count, lease)
                results["runs"][size][key].append(s)
                print(f"   {key:10s} {size:5s} {s:.3f}", flush=True)
    if args.idle_seconds > 0:
        print(f"== several instances, idle: {args.idle_seconds} s of the general log",
              flush=True)
        results["idle"] = bench.idle(args.idle_seconds)
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)
    print()
    print(report(results))


if __name__ == "__main__":
    main()
