#!/usr/bin/env python3
"""What the real programs report about what happened, against the private MariaDB of the test
command: the exit status and summary line of --once when the database is down (a port nobody
listens on), refuses the account (a wrong password) or works, and the metrics of such runs; the
service with a wrong password (an error line at every try, the STATUS line, the metrics); the stop
and reload signals; the journal priority of each kind of line.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test  # noqa: E402,F401  (puts tests/support on the path)
from checks import expect, load_sample_database, summary, test_server  # noqa: E402
from cli_test import config, mariadb, parse_prometheus, run  # noqa: E402

SUMMARY = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Once: (\d+) files, (\d+) orders stored, "
                     r"(\d+) orders rejected, (\d+) files refused(?:, (\d+) mails sent)?; "
                     r"exit status (\d+)( \(.*\))?")


def stopped_port():
    """A loopback port nobody listens on: bound once, then let go."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def settled_copy(src, inbox, name):
    dest = os.path.join(inbox, name)
    with open(os.path.join(src, "samples/orders", name)) as f, open(dest, "w") as g:
        g.write(f.read())
    past = time.time() - 60
    os.utime(dest, (past, past))  # settled: not a file still being copied


def once_outcomes(bins, tmp, dsns, src):
    """--once of both programs: status, summary line and metrics for each way the database
    answers, with an empty inbox and with a file waiting."""
    ol, basic = bins
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    metrics = os.path.join(tmp, "once.prom")
    extra = f"metrics:\n  textfile: {metrics}\n"
    table = [
        # name, dsn, file waiting, status, files stored
        ("down, empty inbox", dsns["down"], False, 75, 0),
        ("wrong password, empty inbox", dsns["wrong"], False, 77, 0),
        ("works, empty inbox", dsns["good"], False, 0, 0),
        ("down, a file waiting", dsns["down"], True, 75, 0),
        ("wrong password, a file waiting", dsns["wrong"], True, 77, 0),
        ("works, a file waiting", dsns["good"], True, 0, 1),
    ]
    for prog, mailer in ((ol, True), (basic, False)):
        name = os.path.basename(prog)
        for case, dsn, waiting, status, stored in table:
            what = f"{name} --once, database {case}"
            for n in os.listdir(inbox):
                if not n.startswith("."):
                    os.remove(os.path.join(inbox, n))
            if waiting:
                # A file of its own per program, so the second one's is not "loaded before".
                settled_copy(src, inbox, "orders_20231014_morning.csv" if mailer
                             else "orders_20231014_noon.csv")
            path = os.path.join(tmp, "once.yml")
            with open(path, "w") as f:
                f.write(config(dsn, inbox, archive, extra=extra, mailer=mailer))
            if os.path.exists(metrics):
                os.remove(metrics)  # else the counters carry on from the last run's file
            code, _, err = run([prog, "--once", "-c", path], tmp)
            expect(code == status, f"{what}: status {code}, want {status}\n{err}")
            last = err.rstrip("\n").split("\n")[-1]
            m = SUMMARY.fullmatch(last)
            expect(m is not None, f"{what}: last line is no summary: {last!r}")
            if m:
                expect(int(m.group(1)) == stored, f"{what}: files in {last!r}")
                expect(int(m.group(6)) == status, f"{what}: status in {last!r}")
                expect((m.group(5) is not None) == mailer, f"{what}: mails in {last!r}")
                expect((m.group(7) is None) == (status == 0), f"{what}: meaning in {last!r}")
            with open(metrics) as f:
                samples = parse_prometheus(f.read())
            failed = 0 if status == 0 else 1
            expect(samples.get("orderloader_runs_total") == 1, f"{what}: {samples}")
            expect(samples.get("orderloader_runs_failed_total") == failed, f"{what}: {samples}")
            expect((samples.get("orderloader_last_success_timestamp_seconds", -1) == 0)
                   == (status != 0), f"{what}: last success {samples}")
            if waiting and status != 0:
                expect(any(n.endswith(".csv") for n in os.listdir(inbox)),
                       f"{what}: the file left the inbox")

    # The mail server down (nobody on smtp.port) after a good ingestion: try again later.
    path = os.path.join(tmp, "once.yml")
    with open(path, "w") as f:
        f.write(config(dsns["good"], inbox, archive, extra=extra))
    with open(os.path.join(inbox, "RejectedData_2024-03-07_101500.log"), "w") as f:
        f.write("order 1: store X is not registered\n")
    code, _, err = run([ol, "--once", "--mail", "-c", path], tmp)
    expect(code == 75, f"--once --mail, mail server down: status {code}\n{err}")
    expect(re.search(r"0 mails sent; exit status 75 \(", err) is not None, err)


def wrong_password_service(bins, tmp, dsns):
    """The service with a wrong password: an error line at every try, STATUS and metrics."""
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    for prog, mailer in ((bins[0], True), (bins[1], False)):
        name = os.path.basename(prog)
        metrics = os.path.join(tmp, f"{name}.prom")
        if os.path.exists(metrics):
            os.remove(metrics)
        path = os.path.join(tmp, "service.yml")
        with open(path, "w") as f:
            f.write(config(dsns["wrong"], inbox, archive, mailer=mailer,
                           extra=f"metrics:\n  textfile: {metrics}\n")
                    .replace('cronExpr: "0 0 1 1 *"', 'cronExpr: "@every 1s"'))
        proc, notices, lines = start_service(prog, path, tmp)
        try:
            statuses = wait_notices(notices, lambda got: sum(
                m.startswith("STATUS=Last run") for m in got) >= 2)
        finally:
            code, lines = stop_service(proc, notices, lines)
        what = f"{name} with a wrong password"
        runs = [m for m in statuses if m.startswith("STATUS=Last run")]
        expect(len(runs) >= 2, f"{what}: runs {statuses}")
        expect(all("; last error: Error 1045 (28000)" in m for m in runs), f"{what}: {runs}")
        refused = [line for line in lines if "Error 1045" in line]
        expect(len(refused) >= 2, f"{what}: one line per try: {lines}")
        expect(all(line.startswith("<3>") for line in refused), f"{what}: priorities {refused}")
        with open(metrics) as f:
            samples = parse_prometheus(f.read())
        expect(samples.get("orderloader_runs_failed_total", 0) >= 2
               and samples.get("orderloader_runs_failed_total") == samples.get(
                   "orderloader_runs_total"), f"{what}: {samples}")
        expect(samples.get("orderloader_last_success_timestamp_seconds") == 0, samples)
        expect(code == 0, f"{what}: SIGTERM gave {code}")


def signals(bins, tmp, dsns):
    """SIGHUP is answered and the service goes on; SIGTERM and SIGINT stop it with a line
    naming the signal, STOPPING=1 and status 0."""
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    for prog, mailer, stop in ((bins[0], True, signal.SIGTERM), (bins[1], False, signal.SIGINT),
                               (bins[0], True, signal.SIGINT), (bins[1], False, signal.SIGTERM)):
        name = os.path.basename(prog)
        what = f"{name} and {stop.name}"
        path = os.path.join(tmp, "service.yml")
        with open(path, "w") as f:
            f.write(config(dsns["good"], inbox, archive, mailer=mailer)
                    .replace('cronExpr: "0 0 1 1 *"', 'cronExpr: "@every 1s"'))
        proc, notices, err_path = start_service(prog, path, tmp)
        try:
            runs = lambda got: sum(m.startswith("STATUS=Last run") for m in got)  # noqa: E731
            wait_notices(notices, lambda got: runs(got) >= 1)
            proc.send_signal(signal.SIGHUP)
            before = runs(notices.got)
            # Two more runs after the SIGHUP: it neither ended nor stopped the schedule.
            got = wait_notices(notices, lambda got: runs(got) >= before + 2)
            expect(proc.poll() is None and runs(got) >= before + 2, f"{what}: after SIGHUP {got}")
        finally:
            code, lines = stop_service(proc, notices, err_path, stop)
        expect(code == 0, f"{what}: status {code}")
        reload = [line for line in lines if "SIGHUP" in line]
        expect(len(reload) == 1 and reload[0].startswith("<6>") and re.search(
            r"Reload asked \(SIGHUP\): the configuration is read at start only; restart "
            f"{name} to apply a change$", reload[0]) is not None, f"{what}: {reload}")
        stopping = [line for line in lines if "Stopping on signal" in line]
        expect(len(stopping) == 1 and stopping[0].startswith("<6>")
               and f"Stopping on signal {stop.name}:" in stopping[0], f"{what}: {lines}")
        expect("STOPPING=1" in notices.got, f"{what}: notices {notices.got}")


def journal_run(args, tmp):
    """Runs a program with standard output and error both the journal's stream, as systemd
    gives them; returns its status and the lines."""
    path = os.path.join(tmp, "journal.txt")
    with open(path, "w") as f:
        st = os.fstat(f.fileno())
        env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        env.pop("NOTIFY_SOCKET", None)
        code = subprocess.run(args, cwd=tmp, env=env, stdout=f, stderr=f, timeout=60).returncode
    with open(path) as f:
        return code, f.read().splitlines()


def priorities(bins, tmp, dsns, sock, db):
    """The journal priority of each kind of line is the one its writer gives it: the note
    lookup's routine "record not found" is debug, a failed statement and a failed refresh are
    errors, the inbox held by another process is an error, a run's story is information."""
    ol, basic = bins
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    src = os.environ["OL_SOURCE_DIR"]
    mariadb(sock, "DELETE FROM extractor_data_vexo; DELETE FROM extractor_vexo;", db)
    for n in os.listdir(inbox):
        if not n.startswith("."):
            os.remove(os.path.join(inbox, n))
    settled_copy(src, inbox, "orders_20231014_morning.csv")
    path = os.path.join(tmp, "journal.yml")
    with open(path, "w") as f:
        f.write(config(dsns["good"], inbox, archive, mailer=False))
    code, lines = journal_run([basic, "--once", "-c", path], tmp)
    expect(code == 0, f"journal --once: {code} {lines}")
    prefixed = [line for line in lines if re.match(r"<[3467]>", line)]
    notfound = [line for line in prefixed if "record not found" in line]
    expect(notfound and all(line.startswith("<7>") for line in notfound), f"not found: {lines}")
    for text in ("Processing file : orders_20231014_morning.csv", "Once: 1 files"):
        found = [line for line in prefixed if text in line]
        expect(found and found[0].startswith("<6>"), f"{text!r}: {lines}")

    # A table missing: the failed statement (standard output) and the refresh's line (standard
    # error) are errors; the run fails for a reason of its own.
    broken = db + "_broken"
    mariadb(sock, f"DROP DATABASE IF EXISTS {broken}; CREATE DATABASE {broken};")
    with open(os.path.join(src, "db/schema.sql")) as f:
        mariadb(sock, f.read() + "\nDROP TABLE product;", broken)
    port = re.search(r"127\.0\.0\.1:(\d+)", dsns["good"]).group(1)
    with open(path, "w") as f:
        f.write(config(f"root@tcp(127.0.0.1:{port})/{broken}?parseTime=true", inbox, archive))
    code, lines = journal_run([ol, "--once", "-c", path], tmp)
    mariadb(sock, f"DROP DATABASE {broken};")
    expect(code == 1, f"missing table: status {code}")
    for text in ("Error 1146 (42S02): Table '" + broken + ".product' doesn't exist",
                 "Error caching Product:"):
        found = [line for line in lines if text in line]
        expect(found and all(line.startswith("<3>") for line in found), f"{text!r}: {lines}")

    # The inbox held by a running service: an error, and 75.
    with open(path, "w") as f:
        f.write(config(dsns["good"], inbox, archive, mailer=False))
    proc, notices, err_path = start_service(basic, path, tmp)
    try:
        wait_notices(notices, lambda got: any(m.startswith("READY=1") for m in got))
        code, lines = journal_run([ol, "--once", "-c", path], tmp)
    finally:
        stop_service(proc, notices, err_path)
    locked = [line for line in lines if "Inbox locked by another process:" in line]
    expect(code == 75 and len(locked) == 1 and locked[0].startswith("<3>"), f"locked: {lines}")


class Notices:
    """The notify socket of one service, owned by this test."""

    def __init__(self, tmp, name):
        self.path = os.path.join(tmp, name)
        if os.path.exists(self.path):
            os.remove(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.got = []

    def poll(self, timeout):
        self.sock.settimeout(timeout)
        try:
            self.got.append(self.sock.recv(4096).decode())
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
        os.remove(self.path)


def start_service(prog, path, tmp):
    """The program as systemd runs it: stderr a journal stream, a notify socket."""
    notices = Notices(tmp, "notify.sock")
    err_path = os.path.join(tmp, "service.err")
    errf = open(err_path, "w")
    es = os.fstat(errf.fileno())
    env = dict(os.environ, NOTIFY_SOCKET=notices.path, JOURNAL_STREAM=f"{es.st_dev}:{es.st_ino}")
    env.pop("NO_COLOR", None)
    proc = subprocess.Popen([prog, "-c", path], cwd=tmp, env=env,
                            stdout=subprocess.DEVNULL, stderr=errf)
    errf.close()
    return proc, notices, err_path


def wait_notices(notices, done, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline and not done(notices.got):
        notices.poll(max(0.1, deadline - time.time()))
    return list(notices.got)


def stop_service(proc, notices, err_path, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        code = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    while notices.poll(0.2):
        pass
    notices.close()
    with open(err_path) as f:
        return code, f.read().splitlines()


def live(bins, tmp, port, sock):
    src = os.environ["OL_SOURCE_DIR"]
    db = "ol_outcome_" + str(os.getpid())
    load_sample_database(mariadb, sock, db)
    user = db[:24]
    mariadb(sock, f"DROP USER IF EXISTS '{user}'@'%'; CREATE USER '{user}'@'%' IDENTIFIED BY 'pw';"
                  f"GRANT SELECT, INSERT ON {db}.* TO '{user}'@'%';")
    os.makedirs(os.path.join(tmp, "inbox"))
    os.makedirs(os.path.join(tmp, "archive"))
    dsns = {
        "good": f"{user}:pw@tcp(127.0.0.1:{port})/{db}?parseTime=true",
        "wrong": f"{user}:wrong@tcp(127.0.0.1:{port})/{db}?parseTime=true",
        "down": f"{user}:pw@tcp(127.0.0.1:{stopped_port()})/{db}?parseTime=true&timeout=2s",
    }
    try:
        once_outcomes(bins, tmp, dsns, src)
        wrong_password_service(bins, tmp, dsns)
        signals(bins, tmp, dsns)
        priorities(bins, tmp, dsns, sock, db)
    finally:
        mariadb(sock, f"DROP DATABASE {db}; DROP USER '{user}'@'%';")


def main():
    if len(sys.argv) != 3:
        print("usage: outcome_test.py ORDERLOADER ORDERLOADER-BASIC", file=sys.stderr)
        return 2
    server = test_server("outcome tests")
    if not server:
        return 1
    with tempfile.TemporaryDirectory(prefix="ol-outcome-") as tmp:
        live((sys.argv[1], sys.argv[2]), tmp, *server)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
