#!/usr/bin/env python3
"""Senders share the inbox: nothing they put there steers the real programs.

A file in the inbox is the service's own only when it is a regular file of the service's user
that nobody else may write; everything else there is sender input. Each event below plants
what a sender could (files of another user, links, named pipes, directories at the service's
own names) and runs the real programs against it, the service as a user of its own, as a
package installs it:

  forged_list    a forged moving list naming another sender's file, a directory at the list's
                 name, a forged held-back list calling the file refused: the file is read and
                 stored, never archived unread or held back, and the list keeps working
  planted_lock   a lock file of a sender's that the service cannot open, one the sender holds
                 locked, a directory at its name: each is replaced, and the lock keeps a second
                 process out
  mailer         a sender's readable and unreadable files under rejection-log names, and a log
                 of the service's own that cannot be read: only the service's readable logs are
                 mailed and removed, each other file is logged once, the service goes on
  log_names      links and named pipes at the rejection log's coming names: the run writes its
                 reasons under the next free name the default fileLogExp matches, and stores
  metrics_link   a link at the metrics file's old temporary name: nothing is written through it
  notify         a notify socket that nobody reads: runs go on, and SIGTERM ends the service
  lock_modes     instances with ha.lease and a process without on one inbox: each refuses to
                 start beside the other (status 75, the line says which mode holds the inbox),
                 and --once on a standby says it stands by and succeeds

One case:  inbox_trust.py --source-dir DIR --orderloader BIN --basic BIN --work-dir DIR
Runs as root (it makes a throw-away system user for the service and gives the planted files to
`nobody`); otherwise, or without the test MariaDB of scripts/test, exit status 77 (skipped).
OL_RELIABILITY_SEED replays a run.
"""

import argparse
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability as rel  # noqa: E402

SKIP = 77
SENDER = pwd.getpwnam("nobody").pw_uid
NOT_OWN = "not the service's own file"


def log(*parts):
    print("inbox_trust:", *parts, flush=True)


class ServiceUser:
    """A throw-away system user for the programs, removed again at the end."""

    def __init__(self):
        self.name = f"oltrust{os.getpid() % 100000}"
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "--user-group", self.name], check=True,
                       stdout=subprocess.DEVNULL)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def preexec(self):
        uid, gid = self.uid, self.gid

        def drop():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        return drop

    def give(self, *paths):
        """The stage is the service's: its working directory, inbox and archive."""
        for top in paths:
            for root, dirs, files in os.walk(top):
                for n in dirs + files:
                    os.lchown(os.path.join(root, n), self.uid, self.gid)
            os.chown(top, self.uid, self.gid)

    def remove(self):
        subprocess.run(["userdel", self.name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def plant_file(path, content="", mode=0o644, uid=SENDER, gid=None):
    with open(path, "w") as f:
        f.write(content)
    os.chown(path, uid, uid if gid is None else gid)
    os.chmod(path, mode)


def moving_line(path, name):
    st = os.stat(path)
    return f"{st.st_dev} {st.st_ino} {st.st_size} {st.st_mtime_ns} {len(name.encode())}:{name}\n"


def lines_with(program, text):
    return [l for l in program.lines if text in l]


class Trust(rel.Events):
    """One event on a database and a stage of its own, the programs run as the service user."""

    def __init__(self, args, server, rng, user, tag, reject_rate=0.0, **kw):
        super().__init__(args, server, rng, tag, reject_rate=reject_rate, **kw)
        self.user = user
        os.chmod(self.stage.inbox, 0o1777)  # senders write it; only owners remove their files
        user.give(self.stage.dir)

    def run(self, binary, tag, **kw):
        return self.start(binary, tag, preexec=self.user.preexec(), **kw)


def event_forged_list(args, server, rng, user):
    """A sender's forged moving list naming another sender's file, a directory at the list's
    name, and a forged list of held-back files naming it as refused: the file is read and
    stored, the list is logged once and replaced, and the list works (no line says it cannot be
    written)."""
    problems = []
    for binary, tag in ((args.orderloader, "service"), (args.basic, "basic")):
        for kind in ("forged", "directory", "held"):
            ev = Trust(args, server, rng, user, f"forged_list_{tag}_{kind}")
            names = ev.gen.batch(files=2, settled=True)
            victim = names[0]
            listed = os.path.join(ev.stage.inbox,
                                  ".orderloader-held" if kind == "held" else ".orderloader-moving")
            if kind != "directory":
                plant_file(listed, moving_line(os.path.join(ev.stage.inbox, victim), victim))
            else:
                os.mkdir(listed)
                os.chown(listed, SENDER, SENDER)
            p = ev.run(binary, tag)
            what = f"{tag}, {kind} list"
            if not rel.drain(ev.stage, p, 30):
                problems.append(f"{what}: the inbox was not emptied")
            time.sleep(1.5)
            if rel.PROCESSING + victim not in p.lines:
                problems.append(f"{what}: {victim} was not read (archived unread?)")
            said = lines_with(p, NOT_OWN)
            if len(said) != 1 or os.path.basename(listed) not in said[0]:
                problems.append(f"{what}: the list not logged once as not the service's own: "
                                f"{said}")
            broken = lines_with(p, "Error writing the list of files")
            if broken:
                problems.append(f"{what}: the moving list did not work: {broken[:2]}")
            if os.path.lexists(listed):
                problems.append(f"{what}: the planted list is still there")
            ev.finish(f"forged moving list ({what})", problems, f"{victim} stored")
            problems = []


def hold_lock(path):
    """A sender's process that holds an exclusive lock on path until it is killed."""
    def as_sender():
        os.setgroups([])
        os.setgid(SENDER)
        os.setuid(SENDER)
    # A session of its own: flock runs the command as its child, and both must go at the end
    # (a child left behind would hold the test's output open).
    p = subprocess.Popen(["flock", "--exclusive", path, "sh", "-c", "echo held; exec sleep 600"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=as_sender,
                         start_new_session=True)
    if p.stdout.readline().strip() != b"held":
        raise rel.Failure("the sender's process could not hold its lock")
    return p


def event_planted_lock(args, server, rng, user):
    """A lock file planted by a sender: one the service may not open, one the sender holds
    locked, a directory at its name. Each is replaced (a line says what was there); the service
    stores its batch, and a second program on the inbox is refused with status 75."""
    for kind in ("unopenable", "held", "directory"):
        ev = Trust(args, server, rng, user, f"planted_lock_{kind}")
        problems = []
        lock = os.path.join(ev.stage.inbox, ".orderloader.lock")
        holder = None
        if kind == "unopenable":
            plant_file(lock, mode=0o600)
        elif kind == "held":
            plant_file(lock, mode=0o666)
            holder = hold_lock(lock)
        else:
            os.mkdir(lock)
            os.chown(lock, SENDER, SENDER)
        try:
            ev.gen.batch(settled=True)
            p = ev.run(args.orderloader, "service")
            if p.wait_line("Inbox lock replaced: ", 0, 10) is None:
                problems.append(f"{kind}: no line says the lock was replaced: {p.lines[-3:]}")
            time.sleep(1)
            if not p.alive():
                problems.append(f"{kind}: the service ended (status {p.proc.poll()})")
            second = ev.run(args.basic, "second")
            status = second.exited(10)
            second.kill()
            if status != 75 or rel.LOCKED + ev.stage.inbox not in second.lines:
                problems.append(f"{kind}: a second program beside it was not refused: status "
                                f"{status}, {second.lines[-2:]}")
            if not rel.drain(ev.stage, p, 30):
                problems.append(f"{kind}: the batch was not stored")
            st = os.lstat(lock)
            if st.st_uid != user.uid or not os.path.isfile(lock) or st.st_mode & 0o077:
                problems.append(f"{kind}: the lock is not the service's own file 0600: "
                                f"uid {st.st_uid}, mode {oct(st.st_mode)}")
        finally:
            if holder:
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
        time.sleep(1)
        ev.finish(f"planted lock ({kind})", problems, "replaced, second program refused")


def event_mailer(args, server, rng, user):
    """Files a sender put under rejection-log names (readable and not), and a log of the
    service's own that it cannot read: over several mail runs only the service's readable logs
    are mailed and removed, every other file stays as it was and is logged once, and the
    service goes on (a log written later is mailed too)."""
    ev = Trust(args, server, rng, user, "mailer")
    smtp = rel.SmtpServer()
    problems = []
    try:
        rel.write_config(ev.stage.dir, ev.db.dsn(), ev.stage.inbox, ev.stage.archive,
                         cron="0 0 0 1 1 *", mailer="* * * * * *", smtp_port=str(smtp.port))
        inbox = ev.stage.inbox
        own = "RejectedData_2023-10-14_000000.log"
        plant_file(os.path.join(inbox, own), "our reasons\n", 0o640, user.uid, user.gid)
        others = {
            "RejectedData_2023-10-14_010000.log": ("forged reasons\n", 0o644, SENDER),
            "RejectedData_2023-10-14_020000.log": ("private\n", 0o600, SENDER),
            "RejectedData_2023-10-14_030000.log": ("ours, unreadable\n", 0o000, user.uid),
        }
        for name, (content, mode, uid) in others.items():
            plant_file(os.path.join(inbox, name), content, mode, uid)
        p = ev.run(args.orderloader, "service")
        p.wait_line("Success sending email logs!", 0, 10)
        time.sleep(3)  # three mail runs or more
        later = "RejectedData_2023-10-14_040000.log"
        plant_file(os.path.join(inbox, later), "later reasons\n", 0o640, user.uid, user.gid)
        rel.wait_until("the later log mailed",
                       lambda: not os.path.exists(os.path.join(inbox, later)) or not p.alive(),
                       10)
        time.sleep(1)
        if not p.alive():
            problems.append(f"the service ended: {p.lines[-2:]}")
        if [l for l in p.lines if l.startswith("Error: ")]:
            problems.append("a mail run was fatal")
        got = [rel.attachments(rel.unstuff(m)) for m in smtp.accepted]
        if got != [{own: b"our reasons\n"}, {later: b"later reasons\n"}]:
            problems.append(f"mailed {[sorted(g) for g in got]}, not the two own logs in turn")
        for name in (own, later):
            if os.path.exists(os.path.join(inbox, name)):
                problems.append(f"{name} not removed after it was mailed")
        for name, (content, _, _) in others.items():
            path = os.path.join(inbox, name)
            with open(path) as f:
                if f.read() != content:
                    problems.append(f"{name} changed or removed")
            said = lines_with(p, name)
            if len(said) != 1:
                problems.append(f"{name} logged {len(said)} times, not once: {said}")
            os.remove(path)
    finally:
        smtp.close()
    ev.finish("planted rejection logs", problems, "only the service's own mailed")


def event_log_names(args, server, rng, user):
    """Links and named pipes (a sender's) at the rejection log's coming names and at the next
    ones (_2): the runs store their batches at once and write their reasons to a log of the
    service's own under the first free name (_3), which the default fileLogExp still matches;
    nothing is written through a link."""
    ev = Trust(args, server, rng, user, "log_names", reject_rate=0.6)
    problems = []
    victim = os.path.join(ev.stage.dir, "outside.txt")
    plant_file(victim, "precious\n", 0o666, user.uid, user.gid)
    planted = []
    now = time.time()
    for k in range(10):
        stamp = time.strftime("%Y-%m-%d_%H%M%S", time.localtime(now + k))
        for suffix in (".log", "_2.log"):
            path = os.path.join(ev.stage.inbox, f"RejectedData_{stamp}{suffix}")
            if (k + len(suffix)) % 2:
                os.symlink(victim, path)
            else:
                os.mkfifo(path)
            os.lchown(path, SENDER, SENDER)
            planted.append(path)
    ev.gen.batch(settled=True, orders_per_file=(5, 10))
    p = ev.run(args.orderloader, "service")
    if not rel.drain(ev.stage, p, 8):
        problems.append("the batch was not stored while the log's names were taken")
    ev.gen.batch(settled=True, orders_per_file=(5, 10))
    if not rel.drain(ev.stage, p, 8):
        problems.append("the second batch was not stored while the log's names were taken")
    time.sleep(1)
    taken = lines_with(p, "Rejection log name taken")
    if not taken:
        problems.append("no line says that a log's name was taken")
    with open(victim) as f:
        if f.read() != "precious\n":
            problems.append("the service wrote through a link in the inbox")
    for path in planted:
        os.remove(path)
    logs = [n for n in os.listdir(ev.stage.inbox) if n.startswith("RejectedData_")]
    pattern = rel.re.compile(r"^RejectedData_.*\.log$")
    if not logs:
        problems.append("no rejection log was written")
    for n in logs:
        st = os.lstat(os.path.join(ev.stage.inbox, n))
        if not pattern.search(n) or not n.endswith("_3.log"):
            problems.append(f"{n} is not the first free name, or the fileLogExp misses it")
        if st.st_uid != user.uid or st.st_mode & 0o022 or not os.path.isfile(
                os.path.join(ev.stage.inbox, n)):
            problems.append(f"{n} is not the service's own file")
    ev.finish("rejection log names taken in advance", problems,
              f"{len(taken)} names taken, logs {sorted(logs)[:3]}")


def event_metrics_link(args, server, rng, user):
    """A link where the metrics file's temporary file used to go (its name and ".tmp"): the
    metrics file is written, and what the link points at is not touched."""
    ev = Trust(args, server, rng, user, "metrics_link")
    problems = []
    metrics = os.path.join(ev.stage.dir, "metrics")
    os.mkdir(metrics)
    os.chmod(metrics, 0o1777)  # shared with other writers, as a collector's directory may be
    victim = os.path.join(ev.stage.dir, "victim.txt")
    plant_file(victim, "precious\n", 0o666, user.uid, user.gid)
    prom = os.path.join(metrics, "orderloader.prom")
    os.symlink(victim, prom + ".tmp")
    os.lchown(prom + ".tmp", SENDER, SENDER)
    with open(os.path.join(ev.stage.dir, "app.yml"), "a") as f:
        f.write(f"metrics:\n  textfile: '{prom}'\n")
    ev.gen.batch(settled=True)
    p = ev.run(args.orderloader, "service")
    if not rel.drain(ev.stage, p, 20):
        problems.append("the batch was not stored")
    time.sleep(1.5)
    with open(victim) as f:
        if f.read() != "precious\n":
            problems.append("the metrics were written through the link")
    if not os.path.isfile(prom) or os.path.islink(prom):
        problems.append("no metrics file")
    else:
        with open(prom) as f:
            if "orderloader_runs_total" not in f.read():
                problems.append("the metrics file holds no metrics")
    ev.finish("metrics temporary file", problems, "the link left alone")


def event_notify(args, server, rng, user):
    """A notify socket that nobody reads (its queue fills after about ten status lines): the
    runs go on storing what is delivered, one line says that a message was dropped, and SIGTERM
    still ends the service."""
    ev = Trust(args, server, rng, user, "notify")
    problems = []
    path = os.path.join(ev.stage.dir, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o777)
    try:
        p = ev.run(args.orderloader, "service", wrapper=["env", f"NOTIFY_SOCKET={path}"])
        time.sleep(14)  # a status line a second, more than the socket's queue holds
        for k in range(3):
            ev.gen.batch(settled=True)
            if not rel.drain(ev.stage, p, 10):
                problems.append(f"batch {k + 1} was not stored with the socket full")
                break
        dropped = lines_with(p, "Notify message dropped")
        if len(dropped) != 1:
            problems.append(f"{len(dropped)} lines about dropped messages, not one")
        time.sleep(1)
        p.proc.send_signal(signal.SIGTERM)
        if p.exited(10) is None:
            problems.append("SIGTERM did not end the service within 10 s")
    finally:
        sock.close()
    ev.finish("unread notify socket", problems, "runs went on, SIGTERM ended it")


def event_lock_modes(args, server, rng, user):
    """Several-instances mode and a process on its own exclude each other on one inbox: beside
    an instance with ha.lease, orderloader without it and orderloader-basic end with status 75
    saying instances hold the inbox; a second instance stands by beside the first, and its
    --once says so in one line and exits 0; beside orderloader without ha.lease an instance
    ends with status 75 saying a process without ha.lease holds it."""
    ev = Trust(args, server, rng, user, "lock_modes")
    problems = []
    inbox = ev.stage.inbox

    def instance_dir(k):
        d = os.path.join(ev.stage.dir, f"instance{k}")
        os.makedirs(d, exist_ok=True)
        rel.write_config(d, ev.db.dsn(), inbox, ev.stage.archive)
        with open(os.path.join(d, "app.yml"), "a") as f:
            f.write("ha:\n  lease: inbox\n")
        user.give(d)
        return d

    def refused(binary, d, tag, want):
        p = rel.Program(binary, d, tag, preexec=user.preexec())
        ev.programs.append(p)
        status = p.exited(15)
        p.kill()
        if status != 75 or want + inbox not in p.lines:
            problems.append(f"{tag}: status {status}, not 75 with {want + inbox!r}: "
                            f"{p.lines[-2:]}")

    first = rel.Program(args.orderloader, instance_dir(1), "instance1", preexec=user.preexec())
    ev.programs.append(first)
    if first.wait_line("Taking over: ", 0, 20) is None:
        problems.append(f"the first instance did not take the lease: {first.lines[-3:]}")
    ev.gen.batch(settled=True)
    if not rel.drain(ev.stage, first, 20):
        problems.append("the first instance did not store the batch")
    refused(args.orderloader, ev.stage.dir, "alone", "Inbox locked by instances with ha.lease: ")
    refused(args.basic, ev.stage.dir, "basic", "Inbox locked by instances with ha.lease: ")
    second = rel.Program(args.orderloader, instance_dir(2), "instance2", preexec=user.preexec())
    ev.programs.append(second)
    if second.wait_line("Standing by: ", 0, 20) is None or not second.alive():
        problems.append(f"a second instance did not stand by: {second.lines[-3:]}")
    once_dir = instance_dir(3)
    once = subprocess.run([args.orderloader, "--once"], cwd=once_dir, capture_output=True,
                          text=True, timeout=60, preexec_fn=user.preexec())
    err_lines = once.stderr.splitlines()
    if once.returncode != 0 or len(err_lines) != 1 or "Standing by: " not in err_lines[0]:
        problems.append(f"--once on a standby: status {once.returncode}, {err_lines}")
    for p in (first, second):
        p.kill()
    alone = rel.Program(args.orderloader, ev.stage.dir, "alone2", preexec=user.preexec())
    ev.programs.append(alone)
    time.sleep(2)
    if not alone.alive():
        problems.append(f"orderloader without ha.lease did not start: {alone.lines[-2:]}")
    refused(args.orderloader, instance_dir(4), "instance4",
            "Inbox locked by a process without ha.lease: ")
    ev.finish("several-instances mode and a process alone", problems, "each refused beside the "
              "other")


EVENTS = {
    "forged_list": event_forged_list,
    "planted_lock": event_planted_lock,
    "mailer": event_mailer,
    "log_names": event_log_names,
    "metrics_link": event_metrics_link,
    "notify": event_notify,
    "lock_modes": event_lock_modes,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--orderloader", required=True)
    ap.add_argument("--basic", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--only", default="", help="comma-separated events (default: all)")
    args = ap.parse_args()
    server = rel.Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    if os.geteuid() != 0:
        log("skipped: needs root to make the service's user and give files to another")
        return SKIP
    seed = int(os.environ.get("OL_RELIABILITY_SEED", str(int(time.time() * 1000) % 1000000)))
    log(f"seed {seed} (OL_RELIABILITY_SEED={seed} replays it)")
    rng = random.Random(seed)
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    os.chmod(args.work_dir, 0o755)
    user = ServiceUser()
    failed = []
    try:
        for name, event in EVENTS.items():
            if args.only and name not in args.only.split(","):
                continue
            log(f"{name}: {event.__doc__.splitlines()[0]}")
            try:
                event(args, server, rng, user)
            except rel.Failure as e:
                log("FAILED:", e)
                failed.append(name)
    finally:
        user.remove()
    if failed:
        log(f"FAILED: {', '.join(failed)} (seed {seed}; work dir {args.work_dir})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
