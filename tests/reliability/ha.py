#!/usr/bin/env python3
"""Three orderloader instances on one inbox under faults: one works, two stand by.

The instances share one inbox and archive and reach the database each through a loopback relay
of its own (so the test can cut one instance off while its file system stays). A seeded loop,
bounded by OL_RELIABILITY_SECONDS, drops batches of order files into the inbox and strikes the
instance that holds the lease: SIGKILL, SIGSTOP past the lease's life then SIGCONT, SIGTERM
(its release refused once by the relay, half the time, as Galera's certification may),
its relay cut, its relay silent from its next COMMIT on (a cut between its lease check and its
COMMIT, the server keeping its session), its wall clock stepped two hours back or an hour
forward (a preloaded shim, --clock-shift), or the database restarted. At the end every accepted
order must be stored exactly once with all its lines, note numbers unique and 1..n per date,
every file in the inbox or the archive with its bytes, and no commit made under a stale epoch.
Takeover times after each fault that ends a leadership, and the time until the leader takes new
files after a clock step, are reported as median and maximum.

Cases:  ha.py plain  -- one private MariaDB server
        ha.py galera -- a three-node Galera cluster; instance k goes through node k

"No commit under a stale epoch" is checked in the database: triggers note, per server port and
connection, every header insert and every change of the lease row (with whether it ran inside
a transaction). Their notes commit or roll back with the transaction they stand in, so each
committed run of header inserts must be followed on its connection by the lease check inside
that transaction; a commit without it is one the fence did not guard.

Skipped (exit status 77) for the galera case where the Galera provider is missing. OL_RELIABILITY_SEED replays a run.
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability as rel  # noqa: E402
from galera import GaleraCluster  # noqa: E402
from galera import Failure as GaleraFailure  # noqa: E402

SKIP = 77
LEASE = "inbox"
LIFE = 15      # the lease's default life, s
RENEW = 5      # its default renewal and poll interval, s
INSTANCES = 3
# The lease's release as the relay sees it (COM_QUERY and the statement's start).
RELEASE = b"\x03UPDATE orderloader_lease SET holder = ''"
FAULTS = ["kill", "stop", "term", "cut", "hold", "step", "db_restart"]

AUDIT_SQL = """
CREATE TABLE IF NOT EXISTS ha_audit (
  seq   BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind  VARCHAR(8) NOT NULL,
  port  INT NOT NULL,
  conn  BIGINT UNSIGNED NOT NULL,
  in_tx INT NOT NULL,
  epoch BIGINT UNSIGNED NULL
) ENGINE=InnoDB;
CREATE TRIGGER ha_audit_header AFTER INSERT ON extractor_vexo FOR EACH ROW
  INSERT INTO ha_audit (kind, port, conn, in_tx, epoch)
  VALUES ('header', @@port, CONNECTION_ID(), @@in_transaction, NULL);
CREATE TRIGGER ha_audit_lease AFTER UPDATE ON orderloader_lease FOR EACH ROW
  INSERT INTO ha_audit (kind, port, conn, in_tx, epoch)
  VALUES ('lease', @@port, CONNECTION_ID(), @@in_transaction, NEW.epoch);
"""


def log(*parts):
    print("ha:", *parts, flush=True)


class Relay(rel.DbProxy):
    """The reliability relay, which can also be cut: while cut, every connection through it is
    closed and new ones are refused, as when the network between a host and the database
    fails. The upstream port can change (Galera: another node)."""

    def __init__(self, port):
        self.cut_off = False
        self.conns = []
        self.conns_lock = threading.Lock()
        self.unanswered = []  # connections made while held: never passed on, never closed
        self.held_commit = None
        self.held_at = None
        super().__init__(port)

    def _relay(self, client):
        if self.cut_off:
            self._end(client)
            return
        if self.held:
            with self.conns_lock:
                self.unanswered.append(client)
            return
        with self.conns_lock:
            self.conns.append(client)
        super()._relay(client)

    def cut(self):
        self.cut_off = True
        with self.conns_lock:
            conns, self.conns = self.conns, []
        self._end(*conns)

    def restore(self):
        self.cut_off = False

    def hold_at_commit(self):
        """From the next COMMIT on (the instance's lease check has just run in that
        transaction) nothing passes either way and nothing is closed: the server keeps the
        session with its open transaction, which holds the lease row's lock."""
        self.held_commit, self.held_at = None, None

        def hook(kind, packet, forward):
            if kind != "request" or not rel.is_commit(packet):
                return False
            self.held_commit, self.held_at = forward, time.time()
            self.held = True
            return True
        self.arm(hook)

    def release_hold(self):
        """The network is back: the held COMMIT goes on (to a session the server may have
        ended meanwhile), and the connections made while held are closed."""
        self.arm(None)
        with self.conns_lock:
            unanswered, self.unanswered = self.unanswered, []
        self.held = False
        if self.held_commit:
            try:
                self.held_commit()
            except OSError:
                pass
        self._end(*unanswered)


class Instance:
    def __init__(self, k, binary, stage, dsn, clock_shift=""):
        self.k = k
        self.binary = binary
        self.dir = os.path.join(stage.dir, f"instance{k}")
        os.makedirs(self.dir, exist_ok=True)
        # With the shim preloaded, the instance's wall clock is shifted by what this file says.
        self.shift_file = os.path.join(self.dir, "clock-shift")
        self.wrapper = ()
        if clock_shift:
            self.wrapper = ("env", f"LD_PRELOAD={clock_shift}",
                            f"OL_CLOCK_SHIFT_FILE={self.shift_file}")
            self.shift_clock(0)
        rel.write_config(self.dir, dsn, stage.inbox, stage.archive)
        with open(os.path.join(self.dir, "app.yml"), "a") as f:
            f.write(f"ha:\n  lease: {LEASE}\n")
        self.runs = 0
        self.program = None
        self.stopped = False

    def start(self):
        self.runs += 1
        self.program = rel.Program(self.binary, self.dir, f"run{self.runs}",
                                   wrapper=self.wrapper)
        self.stopped = False

    def shift_clock(self, seconds):
        with open(self.shift_file + ".new", "w") as f:
            f.write(f"{seconds}\n")
        os.rename(self.shift_file + ".new", self.shift_file)

    def pid(self):
        return self.program.proc.pid if self.program else None

    def alive(self):
        return self.program is not None and self.program.alive()


class Cluster:
    """The database side: one private server, or three Galera nodes."""

    def __init__(self, kind, args):
        self.kind = kind
        self.args = args
        self.galera = None
        self.server = None
        if kind == "plain":
            self.server = rel.Server.private(args.source_dir, os.path.join(args.work_dir, "db"))
            self.ports = [self.server.port] * INSTANCES
        else:
            self.galera = GaleraCluster(args.source_dir, os.path.join(args.work_dir, "galera"))
            self.galera.start()
            self.server = rel.Server(self.galera.ports[0], self.galera.sockets[0])
            self.ports = list(self.galera.ports)

    def restart(self, rng):
        """The plain server crashes and comes back on its port; on Galera one node does."""
        if self.galera:
            k = rng.randint(1, 3)
            self.galera.node_crash(k)
            self.galera.wait_synced(2)
            time.sleep(rng.uniform(1, 5))
            self.galera.node_start(k)
            return f"node {k}"
        self.server.crash()
        time.sleep(rng.uniform(1, 5))
        self.server.start()
        return "server"

    def stop(self):
        if self.galera:
            self.galera.stop()
        elif self.server:
            self.server.stop()


def holder(db):
    """(holder, epoch) of the lease row, or None when the database cannot tell."""
    try:
        rows = db.sql(f"SELECT holder, epoch FROM orderloader_lease WHERE name = '{LEASE}'")
    except subprocess.CalledProcessError:
        return None
    return (rows[0][0], int(rows[0][1])) if rows else ("", 0)


def leader(db, instances):
    h = holder(db)
    if not h or not h[0]:
        return None
    pid = h[0].rsplit(":", 1)[-1]
    for inst in instances:
        if inst.alive() and str(inst.pid()) == pid:
            return inst
    return None


def wait_takeover(db, instances, old, seconds=60, since=None):
    """Seconds (from `since`, else now) until an instance other than `old` holds the lease, or
    None."""
    start = time.time()
    since = since or start
    while time.time() - start < seconds:
        new = leader(db, instances)
        if new is not None and new is not old:
            return time.time() - since
        time.sleep(0.1)
    return None


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def check_fences(db):
    """Every committed run of header inserts on a connection is followed by the lease check
    inside the same transaction."""
    rows = db.sql("SELECT port, conn, kind, in_tx FROM ha_audit ORDER BY port, conn, seq")
    problems = []
    pending = 0
    key = None
    for port, conn, kind, in_tx in rows + [("", "", "end", "0")]:
        if (port, conn) != key:
            if pending:
                problems.append(f"{pending} headers committed on connection {key} without a "
                                "lease check in their transaction")
            key, pending = (port, conn), 0
        if kind == "header":
            pending += 1
        elif kind == "lease" and in_tx == "1":
            pending = 0
        elif pending:
            problems.append(f"{pending} headers committed on connection {key} without a "
                            "lease check in their transaction")
            pending = 0
    return problems


def run_case(kind, args, rng):
    cluster = Cluster(kind, args)
    relays, instances, db = [], [], None
    try:
        stage = rel.Stage(os.path.join(args.work_dir, "stage"))
        db = rel.Database(cluster.server, "ha_test", args.source_dir)
        db.sql(f"INSERT IGNORE INTO orderloader_lease (name) VALUES ('{LEASE}')")
        db.sql(AUDIT_SQL)
        gen = rel.Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 1)
        for k in range(INSTANCES):
            relay = Relay(cluster.ports[k])
            relays.append(relay)
            inst = Instance(k + 1, args.orderloader, stage, db.dsn(port=relay.port),
                            args.clock_shift)
            inst.start()
            instances.append(inst)

        takeovers = {"kill": [], "stop": [], "term": [], "cut": [], "hold": []}
        resumed = []  # after a step of the leader's wall clock: until it took new files
        counts = {f: 0 for f in args.faults}
        release_failures = []
        refused_releases = []  # releases the relay refused as certification would
        end = time.time() + args.seconds
        while time.time() < end:
            gen.batch(settled=True)
            time.sleep(rng.uniform(0.5, 3))
            lead = leader(db, instances)
            if lead is None:
                time.sleep(1)
                continue
            fault = rng.choice(args.faults)
            counts[fault] += 1
            log(f"{fault} of instance {lead.k} (pid {lead.pid()})")
            if fault == "kill":
                lead.program.kill()
                t = wait_takeover(db, instances, lead)
                takeovers["kill"].append(t)
                lead.start()
            elif fault == "stop":
                os.kill(lead.pid(), signal.SIGSTOP)
                t = wait_takeover(db, instances, lead)
                takeovers["stop"].append(t)
                time.sleep(rng.uniform(0, RENEW))
                os.kill(lead.pid(), signal.SIGCONT)
            elif fault == "term":
                relay = relays[lead.k - 1]
                if rng.random() < 0.5:
                    # Refused once by certification, as a Galera cluster does now and then:
                    # the release must be sent again, or the standbys wait out the lease.
                    def refuse_release(kind, packet, forward, relay=relay, k=lead.k):
                        if kind != "request" or not packet.startswith(RELEASE):
                            return False
                        relay.refuse(1213, "40001", "Deadlock found when trying to get lock; "
                                     "try restarting transaction")
                        refused_releases.append(k)
                        return True
                    relay.arm(refuse_release)
                lead.program.proc.send_signal(signal.SIGTERM)
                t = wait_takeover(db, instances, lead)
                takeovers["term"].append(t)
                if lead.program.exited(30) is None:
                    raise rel.Failure(f"instance {lead.k} did not stop within 30 s of SIGTERM")
                relay.arm(None)
                lead.program.reader.join(5)
                # A stop gives the lease up, or the standbys wait out its life.
                refused = [l for _, l in lead.program.log()
                           if l.startswith("Error releasing lease")]
                if refused:
                    release_failures.append(f"instance {lead.k}: {refused[-1]}")
                lead.start()
            elif fault == "cut":
                relays[lead.k - 1].cut()
                takeovers["cut"].append(wait_takeover(db, instances, lead))
                time.sleep(rng.uniform(0, RENEW))
                relays[lead.k - 1].restore()
            elif fault == "hold":
                relay = relays[lead.k - 1]
                relay.hold_at_commit()
                gen.batch(settled=True)  # a save to hold
                if not wait_for(lambda: relay.held, 30):
                    relay.release_hold()
                    log("no commit came to hold")
                    continue
                t = wait_takeover(db, instances, lead, since=relay.held_at)
                takeovers["hold"].append(t)
                time.sleep(rng.uniform(0, RENEW))
                relay.release_hold()
            elif fault == "step":
                by = rng.choice([-7200, 3600])
                lead.shift_clock(by)
                # The clock library samples the system's time only every second or two.
                time.sleep(3)
                names = set(gen.batch(settled=True))
                start = time.time()
                if wait_for(lambda: not names & set(os.listdir(stage.inbox)), 30):
                    resumed.append(time.time() - start)
                else:
                    resumed.append(None)
                    log(f"no run took the new files within 30 s of a clock step by {by:+d} s")
                lead.shift_clock(0)
                time.sleep(3)
            else:
                log("restarted", cluster.restart(rng))

        # Quiet: the last leader drains the inbox; then everyone stops cleanly.
        if not wait_drained(stage, db, instances, 120):
            raise rel.Failure(f"inbox still holds {stage.order_files_in_inbox()[:5]} after 120 s")
        for inst in instances:
            if inst.alive():
                inst.program.proc.send_signal(signal.SIGTERM)
        for inst in instances:
            if inst.program and inst.program.exited(30) is None:
                inst.program.kill()

        problems, headers, lines = rel.check_store(db, gen, stage)
        problems += rel.check_files(gen, stage)
        problems += rel.check_rejections(gen, stage)
        problems += check_fences(db)
        problems += [f"the lease was not released at a SIGTERM: {f}" for f in release_failures]
        if args.faults == ["hold"] and not takeovers["hold"]:
            problems.append("no commit came to be held")
        if None in resumed:
            problems.append("after a step of the leader's wall clock no run took new files "
                            "within 30 s")
        missing = [f for f, ts in takeovers.items() if any(t is None for t in ts)]
        for f in missing:
            problems.append(f"after a {f} no other instance took the lease within 60 s")
        summary = f"{headers} headers, {lines} lines; faults {counts}; " + "; ".join(
            f"takeover after {f}: median {statistics.median(ts):.1f} s, max {max(ts):.1f} s"
            for f, ts in takeovers.items() if ts and None not in ts)
        if refused_releases:
            summary += f"; releases refused once by a conflict: {len(refused_releases)}"
        if resumed and None not in resumed:
            summary += (f"; new files taken after a clock step: median "
                        f"{statistics.median(resumed):.1f} s, max {max(resumed):.1f} s")
        rel.verdict(f"ha_{kind}", problems, summary)
        return 0
    finally:
        for inst in instances:
            if inst.program:
                if inst.alive():
                    try:
                        os.kill(inst.pid(), signal.SIGCONT)
                    except ProcessLookupError:
                        pass
                inst.program.kill()
        for r in relays:
            r.close()
        if db:
            db.drop()
        cluster.stop()


def wait_drained(stage, db, instances, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if not stage.order_files_in_inbox():
            return True
        time.sleep(0.5)
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", choices=["plain", "galera"])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--orderloader", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--clock-shift", default="",
                    help="the preloaded shim that shifts an instance's wall clock (step)")
    ap.add_argument("--faults", default=",".join(FAULTS),
                    help="the faults to choose from, comma-separated (default: all)")
    args = ap.parse_args()
    args.faults = args.faults.split(",")
    if not set(args.faults) <= set(FAULTS):
        ap.error(f"--faults: choose from {','.join(FAULTS)}")
    if not args.clock_shift and "step" in args.faults:
        args.faults.remove("step")
        if not args.faults:
            ap.error("--faults step needs --clock-shift")
    if args.case == "galera" and not GaleraCluster.available(args.source_dir):
        log("galera: skipped: the Galera provider is not installed (run scripts/install-deps)")
        return SKIP
    args.work_dir = os.path.abspath(args.work_dir)
    args.seconds = float(os.environ.get("OL_RELIABILITY_SECONDS", "100"))
    seed = int(os.environ.get("OL_RELIABILITY_SEED", str(int(time.time() * 1000) % 1000000)))
    log(f"{args.case}: seed {seed} (OL_RELIABILITY_SEED={seed} replays it)")
    rng = random.Random(seed)
    try:
        return run_case(args.case, args, rng)
    except (rel.Failure, GaleraFailure) as e:
        log("FAILED:", e, f"(seed {seed}; work dir {args.work_dir})")
        return 1


if __name__ == "__main__":
    sys.exit(main())
