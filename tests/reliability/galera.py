#!/usr/bin/env python3
"""A three-node MariaDB Galera cluster on loopback, and the proof that it behaves as the loader
will rely on.

GaleraCluster starts and stops the cluster of scripts/lib/galera.sh (used by ha.py too). Run as
a program, it starts one in --work-dir and checks: a row written on node 1 is read on node 3;
two transactions that change the same row on two nodes both succeed up to COMMIT, and then one
of them fails at COMMIT with error 1213 (the certification conflict the loader must retry like
a failed attempt); a node killed with SIGKILL rejoins and catches up; auto_increment_increment
is the cluster size, so keys of one multi-row INSERT are not consecutive.

Exit status 77 (skipped) where the Galera provider is not installed (scripts/install-deps
installs it).
"""

import argparse
import os
import signal
import subprocess
import sys
import threading

SKIP = 77


class Failure(Exception):
    pass


def log(*parts):
    print("galera:", *parts, flush=True)


class GaleraCluster:
    """Three nodes in `directory`; node k (1..3) listens on ports[k-1] and sockets[k-1]."""

    def __init__(self, source_dir, directory):
        self.lib = os.path.join(source_dir, "scripts", "lib", "galera.sh")
        self.dir = directory
        self.ports = []
        self.sockets = []

    @staticmethod
    def available(source_dir):
        lib = os.path.join(source_dir, "scripts", "lib", "galera.sh")
        r = subprocess.run(["bash", "-c", f'source "{lib}" && galera_provider'],
                           capture_output=True)
        return r.returncode == 0

    def _script(self, body):
        r = subprocess.run(["bash", "-c", f'source "{self.lib}" && {body}'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise Failure(f"{body}: {r.stderr.strip()[-2000:]}")

    def start(self):
        self._script(f'galera_start "{self.dir}"')
        with open(os.path.join(self.dir, "ports")) as f:
            pairs = [line.split() for line in f if line.strip()]
        self.ports = [int(p) for p, _ in pairs]
        self.sockets = [s for _, s in pairs]

    def stop(self):
        self._script(f'galera_stop "{self.dir}"')

    def node_pid(self, k):
        try:
            with open(os.path.join(self.dir, f"node{k}", "server.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def node_crash(self, k):
        pid = self.node_pid(k)
        if pid:
            os.kill(pid, signal.SIGKILL)
        self._script(f'galera_node_stop "{self.dir}" {k}')

    def node_stop(self, k):
        self._script(f'galera_node_stop "{self.dir}" {k}')

    def node_start(self, k, want=3):
        """Starts node k again and waits until `want` nodes are synced."""
        self._script(f'galera_node_start "{self.dir}" {k} && galera_wait_synced "{self.dir}" {want}')

    def wait_synced(self, want=3):
        self._script(f'galera_wait_synced "{self.dir}" {want}')

    def sql(self, k, statements, database=None):
        cmd = ["mariadb", "--no-defaults", "-uroot", f"--socket={self.sockets[k - 1]}", "--batch",
               "--skip-column-names", "--raw"]
        if database:
            cmd.append(f"--database={database}")
        out = subprocess.run(cmd + ["-e", statements], capture_output=True, text=True)
        if out.returncode != 0:
            raise Failure(f"node {k}: {statements[:80]}: {out.stderr.strip()}")
        return [line.split("\t") for line in out.stdout.splitlines()]


class Session:
    """One open client session on a node, fed statement by statement, so two sessions can hold
    transactions open at once. Each step waits for a marker row, so it has run when it
    returns; a failing statement ends the session and its error is kept."""

    def __init__(self, socket_path, database):
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "-uroot", f"--socket={socket_path}",
             f"--database={database}", "--batch", "--skip-column-names", "--unbuffered"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.steps = 0
        self.error = ""
        self.errors = threading.Thread(target=self._read_errors, daemon=True)
        self.errors.start()

    def _read_errors(self):
        self.error = self.proc.stderr.read()

    def run(self, statement):
        """Runs one statement; returns False once the session has failed."""
        self.steps += 1
        marker = f"step-{self.steps}-done"
        try:
            self.proc.stdin.write(f"{statement};\nSELECT '{marker}';\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            return False
        for line in self.proc.stdout:
            if line.strip() == marker:
                return True
        return False  # the client ended at a failed statement

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(30)
        self.errors.join(5)


def smoke(cluster):
    problems = []
    db = "galera_smoke"
    cluster.sql(1, f"DROP DATABASE IF EXISTS {db}; CREATE DATABASE {db}; "
                f"CREATE TABLE {db}.t (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                f"v VARCHAR(32) NOT NULL) ENGINE=InnoDB")

    # Written on node 1, read on node 3: wsrep_sync_wait makes the read wait for what the
    # cluster has committed before it.
    cluster.sql(1, "INSERT INTO t (v) VALUES ('a'), ('b'), ('c')", db)
    got = cluster.sql(3, "SET SESSION wsrep_sync_wait=1; SELECT id, v FROM t ORDER BY id", db)
    if [v for _, v in got] != ["a", "b", "c"]:
        problems.append(f"node 3 reads {got} after node 1 wrote a, b, c")
    step = int(cluster.sql(1, "SELECT @@auto_increment_increment")[0][0])
    ids = [int(i) for i, _ in got]
    if step != 3 or any(b - a != step for a, b in zip(ids, ids[1:])):
        problems.append(f"keys {ids} with auto_increment_increment {step}: expected steps of 3")

    # The same row changed on two nodes: each transaction runs on its own node without waiting
    # for the other, and the one that commits second loses certification at COMMIT.
    first = Session(cluster.sockets[0], db)
    second = Session(cluster.sockets[1], db)
    try:
        ok = (first.run("BEGIN") and second.run("BEGIN") and
              first.run(f"UPDATE t SET v = 'node1' WHERE id = {ids[0]}") and
              second.run(f"UPDATE t SET v = 'node2' WHERE id = {ids[0]}"))
        if not ok:
            problems.append(f"a transaction failed before COMMIT: {first.error}{second.error}")
        else:
            committed = [first.run("COMMIT"), second.run("COMMIT")]
            first.close()
            second.close()
            # The client echoes the failed statement; its ERROR line is what counts.
            errors = [" ".join(l for l in s.error.splitlines() if l.startswith("ERROR"))
                      for s in (first, second)]
            if committed != [True, False]:
                problems.append(f"COMMIT results {committed} (errors {errors}): expected the "
                                "second to fail")
            elif "ERROR 1213" not in errors[1]:
                problems.append(f"the second COMMIT failed with {errors[1]!r}, not error 1213")
            else:
                log("conflicting COMMIT on node 2:", errors[1])
            kept = cluster.sql(3, "SET SESSION wsrep_sync_wait=1; "
                               f"SELECT v FROM t WHERE id = {ids[0]}", db)
            if kept != [["node1"]]:
                problems.append(f"after the conflict node 3 holds {kept}, not node1's value")
    finally:
        for s in (first, second):
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()

    # A node killed outright catches up on what it missed when it comes back.
    cluster.node_crash(3)
    cluster.wait_synced(2)
    cluster.sql(1, "INSERT INTO t (v) VALUES ('while node 3 was down')", db)
    cluster.node_start(3)
    got = cluster.sql(3, "SET SESSION wsrep_sync_wait=1; SELECT COUNT(*) FROM t", db)
    if got != [["4"]]:
        problems.append(f"node 3 holds {got} rows after rejoining, not 4")
    cluster.sql(1, f"DROP DATABASE {db}")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    args = ap.parse_args()
    if not GaleraCluster.available(args.source_dir):
        log("skipped: the Galera provider is not installed (run scripts/install-deps)")
        return SKIP
    cluster = GaleraCluster(args.source_dir, os.path.abspath(args.work_dir))
    try:
        cluster.start()
        log("three nodes synced on ports", cluster.ports)
        problems = smoke(cluster)
    except Failure as e:
        problems = [str(e)]
    finally:
        try:
            cluster.stop()
        except Failure as e:
            log("stopping:", e)
    for p in problems:
        log("FAIL:", p)
    if problems:
        return 1
    log("ok: replication, a conflict at COMMIT with error 1213, a killed node rejoining")
    return 0


if __name__ == "__main__":
    sys.exit(main())
