#!/usr/bin/env python3
"""End-to-end reliability tests of orderloader and orderloader-basic.

The real programs run on a generated stream of order files while the test kills them with
SIGKILL, stops and pauses their MariaDB server, breaks their mail server, or keeps writing to a
file in their inbox. At the end everything is checked against what was generated: each accepted
order stored exactly once with all its lines linked to its own header, no note number twice,
every file in the inbox or the archive, every rejected order in some rejection log, and no
rejection log removed unless the mail server accepted it. A further case checks that the
database and SMTP passwords never reach the programs' output, also when logging in fails.

The kill cases aim each kill at a moment of a run (while reading, during the insert, right after
the commit, during the archive moves, between save attempts), in a seeded shuffled order, and
tell afterwards from the killed program's log, the inbox and the database where it landed; they
fail unless every one of those moments was hit and enough kills fitted in the time. To hit the
insert, the commit and the moves on time, the programs reach MariaDB through a relay of the
test that sees each statement and the answer to each COMMIT.

One case per run:  reliability.py CASE --source-dir DIR --orderloader BIN --basic BIN
                   --work-dir DIR
Cases: kill_service, kill_basic, db_outage, mail_outage, growing_file, secrets, inbox_events,
clock_step.

The inbox_events case makes the everyday events of a real inbox, each against the real programs:
a second process on the inbox, a delivery renamed over a file the run has read, an archive that
cannot take a file (missing, a name too long for it, a file system without the no-replace
rename), a file of a batch still being written, and a named pipe, a link or a full disk where
the rejection log goes. The clock_step case steps the service's wall clock back and forth (a
preloaded shim, --clock-shift) and sees its schedule follow.

The shared test server of scripts/test is found through OL_TEST_MYSQL_PORT and
OL_TEST_MYSQL_SOCKET (each case makes a database of its own); the outage case starts a private
server with scripts/lib/mariadb.sh. Exit status 77 means skipped (no test server). Randomness
comes from OL_RELIABILITY_SEED (printed, so a failure can be replayed); OL_RELIABILITY_SECONDS
bounds the fault loops (default 100).
"""

import argparse
import base64
import ctypes
import email
import email.policy
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

SKIP = 77

STORES = ["ST-01", "ST-02", "ST-03", "ST-04", "ST-05"]
PRODUCTS = ["SKU-01", "SKU-02", "SKU-03", "SKU-04", "SKU-05", "SKU-06"]
COURIERS = ["TA01", "TA02", "TA03"]
DELIVERIES = ["14-10-2023", "15-10-2023", "16-10-2023"]
HEADER = ("Order_Id,TA_Code,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,"
          "Total_Price,SKU_Id,Qty,Unit_Price")
ARCHIVED = re.compile(r"^\d{4}-\d\d-\d\d_\d{6}_(?:\d+_)?(.+)$")


class Failure(Exception):
    pass


def log(*parts):
    print("reliability:", *parts, flush=True)


# --- MariaDB ---------------------------------------------------------------------------------

class Server:
    """A MariaDB server: the shared test server, or a private one of this test."""

    def __init__(self, port, sock, source_dir=None, directory=None, extra_args=()):
        self.port = port
        self.sock = sock
        self.source_dir = source_dir
        self.directory = directory
        self.extra_args = list(extra_args)  # further server options of a private server
        self.paused = False

    @staticmethod
    def shared():
        port = os.environ.get("OL_TEST_MYSQL_PORT", "")
        sock = os.environ.get("OL_TEST_MYSQL_SOCKET", "")
        if not port:
            return None
        return Server(int(port), sock)

    @staticmethod
    def private(source_dir, directory, extra_args=()):
        s = Server(0, os.path.join(directory, "mysqld.sock"), source_dir, directory, extra_args)
        s.start()
        return s

    def _script(self, body):
        lib = os.path.join(self.source_dir, "scripts", "lib", "mariadb.sh")
        subprocess.run(["bash", "-c", f'source "{lib}" && {body}'], check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        # The first start picks the port; later starts keep it, so the DSN stays valid.
        extra = ([f"--port={self.port}"] if self.port else []) + self.extra_args
        pin = f"MARIADB_EXTRA_ARGS=({' '.join(shlex.quote(a) for a in extra)}); " if extra else ""
        self._script(f'{pin}mariadb_start "{self.directory}"')
        if not self.port:
            with open(os.path.join(self.directory, "port")) as f:
                self.port = int(f.read().strip())

    def pid(self):
        try:
            with open(os.path.join(self.directory, "server.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        self.resume()
        self._script(f'mariadb_stop "{self.directory}"')

    def crash(self):
        pid = self.pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
            wait_gone(pid)
        self.stop()  # tidies the pid file

    def pause(self):
        pid = self.pid()
        if pid:
            os.kill(pid, signal.SIGSTOP)
            self.paused = True

    def resume(self):
        pid = self.pid()
        if self.paused and pid:
            os.kill(pid, signal.SIGCONT)
        self.paused = False


def wait_gone(pid, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


class Database:
    """One database of this test on a server, with the system's tables and reference data."""

    def __init__(self, server, name, source_dir):
        self.server = server
        self.name = name
        self.sql(f"DROP DATABASE IF EXISTS `{name}`; CREATE DATABASE `{name}`", use=False)
        with open(os.path.join(source_dir, "db", "schema.sql")) as f:
            self.sql(f.read())
        self.sql("INSERT INTO motorist (motorist_code) VALUES " +
                 ",".join(f"('{c}')" for c in COURIERS))
        self.sql("INSERT INTO store (customer_code) VALUES " +
                 ",".join(f"('{c}')" for c in STORES))
        self.sql("INSERT INTO product (id_product, product_code) VALUES " +
                 ",".join(f"({i + 1}, '{c}')" for i, c in enumerate(PRODUCTS)))

    def dsn(self, user="root", password="", options="parseTime=true&loc=Local", port=None):
        cred = user + (":" + password if password else "")
        return f"{cred}@tcp(127.0.0.1:{port or self.server.port})/{self.name}?{options}"

    def sql(self, statements, use=True):
        cmd = ["mariadb", "--no-defaults", "-uroot", f"--socket={self.server.sock}", "--batch",
               "--skip-column-names", "--raw"]
        if use:
            cmd.append(f"--database={self.name}")
        out = subprocess.run(cmd + ["-e", statements], check=True, capture_output=True, text=True)
        return [line.split("\t") for line in out.stdout.splitlines()]

    def drop(self):
        try:
            self.sql(f"DROP DATABASE IF EXISTS `{self.name}`", use=False)
        except subprocess.CalledProcessError:
            pass


# --- Generated order files -------------------------------------------------------------------

class Order:
    def __init__(self, order_id, rejected):
        self.id = order_id
        self.rejected = rejected
        self.lines = []   # (sku, qty, unit, total)
        self.files = []   # names of the files its rows stand in, in order
        self.row = None   # the header fields of its first row


class Generator:
    """Writes batches of order files into the inbox and remembers what they hold."""

    def __init__(self, rng, inbox, staging, first_id, reject_rate=0.25):
        self.rng = rng
        self.inbox = inbox
        self.staging = staging
        self.next_id = first_id
        self.reject_rate = reject_rate
        self.orders = {}
        self.files = {}  # name -> content
        self.batches = 0
        os.makedirs(staging, exist_ok=True)

    def _order(self):
        rng = self.rng
        rejected = rng.random() < self.reject_rate
        o = Order(self.next_id, rejected)
        self.next_id += rng.randint(1, 3)
        bad_store = rejected and rng.random() < 0.5
        store = "ST-99" if bad_store else rng.choice(STORES)
        o.row = [str(o.id), rng.choice(COURIERS), "Menteng", store, f"Toko {o.id}",
                 f"14-10-2023 0{rng.randint(0, 9)}:{rng.randint(10, 59)}:00",
                 rng.choice(DELIVERIES)]
        count = rng.choice([1, 1, 2, 3, 5, 12, 40])
        bad_line = rng.randrange(count) if rejected and not bad_store else -1
        for i in range(count):
            sku = "SKU-99" if i == bad_line else rng.choice(PRODUCTS)
            qty = rng.randint(1, 50)
            unit = rng.choice([500, 2500, 12000, 65000])
            o.lines.append((sku, qty, unit, qty * unit))
        self.orders[o.id] = o
        return o

    def _csv_rows(self, o, lines):
        return [",".join(o.row[:7] + [str(t), sku, str(q), str(u)]) for sku, q, u, t in lines]

    def batch(self, files=None, orders_per_file=(1, 5), settled=False):
        """A batch of several files, renamed into the inbox together; sometimes one order's rows
        are spread over two files of the batch. A settled batch is dated 10 s back, so the next
        run takes it instead of leaving it as still being written."""
        rng = self.rng
        self.batches += 1
        count = files or rng.randint(2, 4)
        names = [f"orders_{self.batches:04d}_{k:02d}.csv" for k in range(count)]
        rows = {n: [] for n in names}
        for n in names:
            for _ in range(rng.randint(*orders_per_file)):
                o = self._order()
                o.files.append(n)
                rows[n] += self._csv_rows(o, o.lines)
        if count >= 2 and rng.random() < 0.5:
            k = rng.randrange(count - 1)
            o = self._order()
            while len(o.lines) < 2:
                o.lines.append(o.lines[0])
            cut = rng.randint(1, len(o.lines) - 1)
            o.files = [names[k], names[k + 1]]
            rows[names[k]] += self._csv_rows(o, o.lines[:cut])
            rows[names[k + 1]] = self._csv_rows(o, o.lines[cut:]) + rows[names[k + 1]]
        now = time.time() - (10 if settled else 0)
        for n in names:
            end = "\r\n" if rng.random() < 0.2 else "\n"
            content = HEADER + end + "".join(r + end for r in rows[n])
            path = os.path.join(self.staging, n)
            with open(path, "w", newline="") as f:
                f.write(content)
            os.utime(path, (now, now))  # one mtime for the batch: it settles as a whole
            self.files[n] = content
        for n in names:
            os.rename(os.path.join(self.staging, n), os.path.join(self.inbox, n))
        return names


# --- The programs ----------------------------------------------------------------------------

def write_config(workdir, dsn, inbox, archive, cron="* * * * * *", mailer="0 0 0 1 1 *",
                 smtp_port="1", smtp_password="unused", to=("ops@example.com",)):
    text = (
        "database:\n"
        f"  Dsn: '{dsn}'\n"
        "scheduler:\n"
        f"  cronExpr: '{cron}'\n"
        f"  cronExprMailer: '{mailer}'\n"
        "fileparams:\n"
        f"  path: '{inbox}'\n"
        f"  archive: '{archive}'\n"
        "  fileExp: '\\.csv$'\n"
        "  fileLogExp: '^RejectedData_.*\\.log$'\n"
        "smtp:\n"
        "  username: loader@example.com\n"
        f"  password: '{smtp_password}'\n"
        "  host: 127.0.0.1\n"
        f"  port: '{smtp_port}'\n"
        "emailAddress:\n"
        "  to:\n" + "".join(f"    - {a}\n" for a in to))
    with open(os.path.join(workdir, "app.yml"), "w") as f:
        f.write(text)


SKIPPED_FIRING = re.compile(r"^The task .* is still running, so skip the current invocation$")


class Program:
    """One run of a program in its working directory. Standard error is read line by line, so
    the test can act the moment a given line appears; both streams are kept in files."""

    def __init__(self, binary, workdir, tag, wrapper=(), preexec=None):
        self.lines = []
        self.stamps = []
        self.killed = False  # whether the test sent SIGKILL
        self.cond = threading.Condition()
        self.stdout_path = os.path.join(workdir, f"{tag}.stdout")
        self.stderr_path = os.path.join(workdir, f"{tag}.stderr")
        self.out = open(self.stdout_path, "ab")
        self.proc = subprocess.Popen(list(wrapper) + [binary], cwd=workdir, stdout=self.out,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=preexec)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.stderr_path, "ab") as err:
            for raw in self.proc.stderr:
                err.write(raw)
                err.flush()
                # The time stamp "yyyy/mm/dd HH:MM:SS " is kept apart.
                text = raw.decode("utf-8", "replace").rstrip("\n")
                stamped = re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", text)
                with self.cond:
                    self.lines.append(text[20:] if stamped else text)
                    self.stamps.append(text[:19] if stamped else "")
                    self.cond.notify_all()

    def log(self):
        """The lines so far with their time stamps, less those of firings that found a run
        still at work (they do nothing else)."""
        with self.cond:
            return [(s, l) for s, l in zip(self.stamps, self.lines)
                    if not SKIPPED_FIRING.match(l)]

    def wait_line(self, prefix, after, timeout):
        """Waits for a line that starts with prefix among those after index `after`; returns
        its index or None."""
        end = time.time() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if self.lines[i].startswith(prefix):
                        return i
                left = end - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.2))

    def sigkill(self):
        """Sends SIGKILL (from any thread) unless the process has ended."""
        if self.proc.poll() is None:
            self.killed = True
            self.proc.send_signal(signal.SIGKILL)

    def kill(self):
        self.sigkill()
        self.proc.wait()
        self.reader.join(5)
        self.out.close()

    def alive(self):
        return self.proc.poll() is None

    def exited(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


class Stage:
    """The working directory of one case: app.yml, inbox, archive and the programs' output."""

    def __init__(self, workdir):
        shutil.rmtree(workdir, ignore_errors=True)
        self.dir = workdir
        self.inbox = os.path.join(workdir, "inbox")
        self.archive = os.path.join(workdir, "archive")
        for d in (self.inbox, self.archive):
            os.makedirs(d)

    def order_files_in_inbox(self):
        return sorted(n for n in os.listdir(self.inbox) if n.endswith(".csv"))

    def outputs(self):
        text = ""
        for n in sorted(os.listdir(self.dir)):
            if n.endswith(".stdout") or n.endswith(".stderr"):
                with open(os.path.join(self.dir, n), "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text


def drain(stage, program, seconds=60):
    """Lets a running program work until the inbox holds no order file."""
    end = time.time() + seconds
    while time.time() < end:
        if not stage.order_files_in_inbox():
            return True
        if not program.alive():
            return False
        time.sleep(0.2)
    return False


# --- The invariants --------------------------------------------------------------------------

def check_store(db, gen, stage):
    problems = []
    headers = db.sql("SELECT id, order_vexo_id, nomor_nota, total_order, file_name, "
                     "DATE_FORMAT(delivery_date, '%Y%m%d') FROM extractor_vexo")
    lines = db.sql("SELECT extractor_id, product_code, qty, price, price_total "
                   "FROM extractor_data_vexo")
    by_order = {}
    for h in headers:
        by_order.setdefault(int(h[1]), []).append(h)
    lines_of = {}
    for ln in lines:
        lines_of.setdefault(int(ln[0]), []).append((ln[1], int(ln[2]), int(ln[3]), int(ln[4])))
    header_ids = {int(h[0]) for h in headers}

    for o in gen.orders.values():
        stored = by_order.get(o.id, [])
        if o.rejected:
            if stored:
                problems.append(f"rejected order {o.id} stored {len(stored)} times")
            continue
        if len(stored) != 1:
            problems.append(f"accepted order {o.id} stored {len(stored)} times")
            continue
        h = stored[0]
        got = sorted(lines_of.get(int(h[0]), []))
        want = sorted(o.lines)
        if got != want:
            problems.append(f"order {o.id}: {len(got)} lines linked to its header, "
                            f"{len(want)} generated" + ("" if len(got) != len(want)
                                                         else " (values differ)"))
        if int(h[3]) != sum(t for _, _, _, t in o.lines):
            problems.append(f"order {o.id}: total {h[3]}, lines sum to "
                            f"{sum(t for _, _, _, t in o.lines)}")
        if h[4] != o.files[0]:
            problems.append(f"order {o.id}: file_name {h[4]}, first seen in {o.files[0]}")
    for order_id in by_order:
        if order_id not in gen.orders:
            problems.append(f"unknown order {order_id} stored")
    orphans = [e for e in lines_of if e not in header_ids]
    if orphans:
        problems.append(f"{sum(len(lines_of[e]) for e in orphans)} lines linked to no header "
                        f"(extractor_id {sorted(orphans)[:5]})")

    notes = {}
    for h in headers:
        notes.setdefault(h[2], []).append(h[1])
    twice = {n: ids for n, ids in notes.items() if len(ids) > 1}
    if twice:
        problems.append(f"note numbers given twice: {sorted(twice.items())[:5]}")
    per_date = {}
    for h in headers:
        m = re.match(r"^VEXO/(\d{8})/(\d+)$", h[2])
        if not m or m.group(1) != h[5]:
            problems.append(f"note {h[2]} of order {h[1]} does not match delivery {h[5]}")
            continue
        per_date.setdefault(m.group(1), []).append(int(m.group(2)))
    for date, counters in per_date.items():
        if sorted(counters) != list(range(1, len(counters) + 1)):
            problems.append(f"notes of {date} are not 1..{len(counters)}: "
                            f"{sorted(counters)[:10]}...")
    return problems, len(headers), len(lines)


def check_files(gen, stage, all_archived=True):
    problems = []
    archived = {}
    for n in os.listdir(stage.archive):
        m = ARCHIVED.match(n)
        if not m:
            problems.append(f"unexpected archive entry {n}")
            continue
        archived.setdefault(m.group(1), []).append(n)
    inbox = set(os.listdir(stage.inbox))
    for name, content in gen.files.items():
        places = [os.path.join(stage.archive, a) for a in archived.get(name, [])]
        if name in inbox:
            places.append(os.path.join(stage.inbox, name))
        if len(places) != 1:
            problems.append(f"{name} is in {len(places)} places: {places}")
            continue
        with open(places[0], newline="") as f:
            if f.read() != content:
                problems.append(f"{places[0]} differs from what was written")
        if all_archived and name in inbox:
            problems.append(f"{name} is still in the inbox")
    for name in archived:
        if name not in gen.files:
            problems.append(f"archive holds {archived[name]}, never generated")
    return problems


def check_rejections(gen, stage):
    text = ""
    for n in os.listdir(stage.inbox):
        if n.startswith("RejectedData_") and n.endswith(".log"):
            with open(os.path.join(stage.inbox, n)) as f:
                text += f.read()
    logged = set(int(x) for x in re.findall(r"Error when processing transaction VEXO : (-?\d+)\n",
                                            text))
    return [f"rejected order {o.id} is in no rejection log" for o in gen.orders.values()
            if o.rejected and o.id not in logged]


def verdict(name, problems, summary):
    if problems:
        for p in problems[:40]:
            log("FAIL:", p)
        raise Failure(f"{name}: {len(problems)} problems")
    log(f"{name}: ok;", summary)


# --- Cases -----------------------------------------------------------------------------------

COM_QUERY, COM_STMT_PREPARE = 0x03, 0x16


def is_commit(packet):
    return packet[:1] == bytes([COM_QUERY]) and packet[1:].strip().upper() == b"COMMIT"


def is_insert(packet):
    return (packet[:1] == bytes([COM_STMT_PREPARE]) and
            packet[1:].lstrip().upper().startswith(b"INSERT"))


class DbProxy:
    """A loopback relay between a program and its MariaDB server through which the test can
    step in at a chosen statement. While armed, `hook(kind, packet, forward)` is called for each
    request of the program ("request", the packet's payload) and for the server's answer to a
    COMMIT ("commit answer"); `forward` passes the packet on. It returns True once it has acted
    (the hook is then disarmed, and the packet passed on only if it did so), False to let the
    packet go on as usual. So the test can kill a program in the middle of its transaction, the
    moment the server committed it but before the program learns so, or while the program
    moves its files away after the commit."""

    def __init__(self, port):
        self.upstream = port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.hook = None
        # While held, nothing passes either way and no connection is closed: a silent cut, as
        # when the network drops every packet. The server keeps the program's sessions.
        self.held = False
        self.local = threading.local()  # the connection whose request a hook is offered
        threading.Thread(target=self._serve, daemon=True).start()

    def arm(self, hook):
        with self.lock:
            self.hook = hook

    def _offer(self, kind, packet, forward):
        with self.lock:
            hook = self.hook
            if hook is None:
                return False
            self.hook = None  # one call at a time
        acted = hook(kind, packet, forward)
        with self.lock:
            if not acted and self.hook is None:
                self.hook = hook
        return acted

    def refuse(self, code, state, message):
        """From a hook: answers the request offered with the server's error packet instead of
        passing it on, as the server would refuse it."""
        payload = (b"\xff" + code.to_bytes(2, "little") + b"#" + state.encode() +
                   message.encode())
        self.local.client.sendall(len(payload).to_bytes(3, "little") +
                                  bytes([(self.local.seq + 1) % 256]) + payload)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _serve(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def _end(*conns):
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.close()
            return
        state = {"commit": False}
        threading.Thread(target=self._answers, args=(server, client, state), daemon=True).start()
        try:
            # Client packets: 3 bytes of length, a sequence byte, the payload (its first byte
            # the command). The program waits for each answer before its next request.
            while True:
                head = self._read(client, 4)
                body = head and self._read(client, int.from_bytes(head[:3], "little"))
                if body is None:
                    break
                if self.held:
                    continue  # the request goes nowhere
                state["commit"] = is_commit(body)
                packet = head + body
                # A hook may answer the request itself, on this connection (refuse()).
                self.local.client, self.local.seq = client, head[3]
                if not self._offer("request", body, lambda: server.sendall(packet)):
                    server.sendall(packet)
        except OSError:
            pass
        finally:
            self._end(server, client)

    def _answers(self, server, client, state):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    while self.held:  # the server's hang-up does not come through either
                        time.sleep(0.1)
                    break
                if self.held:
                    continue
                if state["commit"]:
                    state["commit"] = False
                    if self._offer("commit answer", data, lambda: client.sendall(data)):
                        continue
                client.sendall(data)
        except OSError:
            pass
        finally:
            self._end(server, client)


PROCESSING = "Processing file : "
SKIPPING = "Skipping file still being written : "
ATTEMPT = "Attempt to save data no: "
ROWS = "Rows affected:"
LINE_INSERT_FAILED = "Error batch saving ExtractorDataVexo: "
REFRESHING = "Begin refreshing data cache"

# Where a kill can land, as told afterwards from the killed program's whole log and from what
# the inbox and the database hold; the first five are the moments a kill must have hit.
PHASES = {
    "reading": "while reading (files picked and read, nothing saved yet)",
    "insert": "during the insert (transaction open, not committed)",
    "between": "between save attempts (an attempt failed, the next not begun)",
    "commit": "right after the commit (orders stored, no file of the run moved)",
    "moves": "during the archive moves (orders stored, some files of the run moved)",
    "fatal": "at orderloader-basic's stop on a failed insert",
    "refresh": "during the cache refresh",
    "idle": "between runs",
}
REQUIRED = {False: ["reading", "insert", "between", "commit", "moves"],
            True: ["reading", "insert", "commit", "moves", "fatal"]}
# Kills a run of the kill case must reach within OL_RELIABILITY_SECONDS (scaled to a shorter
# budget). Most of a kill's time is the programs' own waiting (firings on whole seconds, the
# 2 s settling, the locked table): on 4 CPUs shared with a -j6 build and the other reliability
# tests, 57 to 65 kills fit in 100 s. The case stops at --kills (30) once every phase is hit.
MIN_KILLS_PER_100S = 20
# The line table is locked for this long while a run saves; with lock_wait_timeout=1 in the
# connection string its line insert then fails, and the attempt is retried 5 s later.
LOCK_SECONDS = 4


def last_run(log):
    """The files that the last run to read any began to read, and the lines it logged after
    them. Reading is one block of "Processing file" lines, each file read perhaps followed by
    its "Skipping" line; runs fire a second or more apart, so where the time stamp changes
    within a block, or a file comes again, a newer run began."""
    starts = [i for i, (_, l) in enumerate(log) if l.startswith(PROCESSING)]
    if not starts:
        return [], [l for _, l in log]
    end = starts[-1] + 1
    while end < len(log) and log[end][1].startswith(SKIPPING):
        end += 1
    stamp = log[starts[-1]][0]
    begin = starts[-1]
    while (begin > 0 and log[begin - 1][0] == stamp and
           log[begin - 1][1].startswith((PROCESSING, SKIPPING))):
        begin -= 1
    files = []  # [name, skipped]
    for _, l in log[begin:end]:
        if l.startswith(PROCESSING):
            files.append([l[len(PROCESSING):], False])
        elif files and l == SKIPPING + files[-1][0]:
            files[-1][1] = True
    seen = set()
    for k in range(len(files) - 1, -1, -1):
        if files[k][0] in seen:
            files = files[k + 1:]
            break
        seen.add(files[k][0])
    return [n for n, skipped in files if not skipped], [l for _, l in log[end:]]


def stored_orders(db):
    return {int(r[0]) for r in db.sql("SELECT order_vexo_id FROM extractor_vexo")}


def sessions_gone(db, seconds=10):
    """Waits until the server holds no session of this database but the asking one: what a
    killed program had sent is then committed or rolled back."""
    end = time.time() + seconds
    last = "still open"
    while time.time() < end:
        try:
            left = db.sql("SELECT COUNT(*) FROM information_schema.processlist "
                          "WHERE db = DATABASE() AND id <> CONNECTION_ID()")
            if left[0][0] == "0":
                return
        except subprocess.CalledProcessError as e:  # asked again: the list is in flux
            last = e.stderr.strip()
            log("asking for the sessions of the killed program:", last)
        time.sleep(0.02)
    raise Failure(f"sessions of the killed program after {seconds} s: {last}")


def landing(p, gen, stage, stored_before, stored_now):
    """The phase that the killed run of `p` was in (see PHASES)."""
    if not p.killed:
        return "fatal"  # told apart from other ends by the caller
    log = p.log()
    read, after = last_run(log)
    inbox = set(stage.order_files_in_inbox())
    waiting = [f for f in read if f in inbox]
    # Orders of the run that this process stored: there was a commit.
    new = [o for o in gen.orders.values() if not o.rejected and o.id in stored_now and
           o.id not in stored_before and set(o.files) & set(read)]
    if new:
        if len(waiting) == len(read):
            return "commit"
        if waiting:
            return "moves"
    elif read and len(waiting) == len(read):
        attempts = [i for i, l in enumerate(after) if l.startswith(ATTEMPT)]
        if not attempts and all(l == "No records found." for l in after):
            return "reading"
        tail = after[attempts[-1] + 1:] if attempts else None
        if tail is not None and all(l.startswith(ROWS) for l in tail):
            return "insert"
        if tail and all(l.startswith((ROWS, "Error batch saving ", "Error committing "))
                        for l in tail):
            return "between"
    if log and log[-1][1] == REFRESHING:
        return "refresh"
    return "idle"


class KillRound:
    """One start of a program and the kill that one aim asks for."""

    def __init__(self, case, aim):
        self.case = case
        self.aim = aim
        c = case
        self.before = stored_orders(c.db)
        if aim == "moves":  # many files: the moves of one run take a while
            c.gen.batch(files=c.rng.randint(12, 20), orders_per_file=(1, 2), settled=True)
        elif aim in ("reading", "insert", "commit", "between", "fatal"):
            c.gen.batch(settled=True)  # taken by the first run, on time for the lock and hooks
        elif c.kills == 0 or c.rng.random() < 0.8:
            c.gen.batch()
        self.blocker = None
        if aim in ("between", "fatal"):
            self.blocker = threading.Thread(target=c.db.sql, args=(
                f"LOCK TABLES extractor_data_vexo WRITE; DO SLEEP({LOCK_SECONDS}); "
                "UNLOCK TABLES",))
            self.blocker.start()
            time.sleep(0.2)  # the lock is taken before the first firing can save
        self.p = Program(c.binary, c.stage.dir, f"run{c.kills:03d}")
        self.done = threading.Event()  # set by the commit hooks once they killed
        self.cut = case.rng.random()  # where in the insert or the moves the kill falls
        self.inserts = 0
        self.hooking = threading.Lock()  # held while a commit hook runs

    def run(self):
        c, p, rng = self.case, self.p, self.case.rng
        # Each wait is bounded: an aim whose moment does not come ends in a kill that lands
        # elsewhere, and so counts for where it landed.
        failed_insert = False
        if self.aim == "reading":
            p.wait_line(PROCESSING, 0, 8)
        elif self.aim in ("insert", "commit", "moves"):
            c.proxy.arm({"insert": self._insert_hook, "commit": self._commit_hook,
                         "moves": self._moves_hook}[self.aim])
            self.done.wait(10)
            c.proxy.arm(None)
            with self.hooking:  # one that began just now ends first
                pass
        elif self.aim == "between":
            p.wait_line(LINE_INSERT_FAILED, 0, 8)
            time.sleep(rng.uniform(0.05, 4))  # inside the 5 s wait before the next attempt
        elif self.aim == "fatal":
            # orderloader-basic has no second attempt: a failed insert ends the process, which
            # must lose nothing either.
            failed_insert = p.wait_line(LINE_INSERT_FAILED, 0, 8) is not None
            status = p.exited(5) if failed_insert else None
            if failed_insert and status != 1:
                raise Failure(f"orderloader-basic went on after a failed insert (status "
                              f"{status}); see {p.stderr_path}")
        elif self.aim == "refresh":
            p.wait_line(REFRESHING, 0, 5)
        elif self.aim == "random":
            time.sleep(rng.uniform(0.1, 3.5))
        else:  # "firing": on whole seconds; a few milliseconds after one, a run is at work
            time.sleep(1 + rng.uniform(0, 1.5))
            time.sleep(1 - (time.time() % 1) + rng.uniform(0, 0.03))
        ended = not p.alive() and not p.killed
        if ended and not failed_insert:
            raise Failure(f"{os.path.basename(c.binary)} ended by itself (status "
                          f"{p.proc.returncode}); see {p.stderr_path}")
        p.kill()
        if self.blocker is not None:
            self.blocker.join()
        sessions_gone(c.db)
        return landing(p, c.gen, c.stage, self.before, stored_orders(c.db))

    def _insert_hook(self, kind, packet, forward):
        # Before the header insert, before the line insert, or with the lines inserted but the
        # COMMIT not yet sent: the transaction is open.
        if kind != "request":
            return False
        if self.cut < 2 / 3:
            if not is_insert(packet):
                return False
            self.inserts += 1
            if self.inserts < (1 if self.cut < 1 / 3 else 2):
                return False
        elif not is_commit(packet):
            return False
        return self._kill_now()

    def _commit_hook(self, kind, packet, forward):
        if kind != "commit answer":
            return False
        # The server has committed; its answer never reaches the program.
        return self._kill_now()

    def _kill_now(self):
        with self.hooking:
            self.p.sigkill()
            self.done.set()
        return True

    def _moves_hook(self, kind, packet, forward):
        if kind != "commit answer":
            return False
        with self.hooking:
            return self._moves(forward)

    def _moves(self, forward):
        read, _ = last_run(self.p.log())
        if len(read) < 4:
            return False  # a small run: wait for the one with the many files
        paths = [os.path.join(self.case.stage.inbox, n) for n in read]
        self.p.killed = True
        kill_after_moves(self.p.proc.pid, paths, 1 + int(self.cut * (len(paths) - 1)), forward)
        self.done.set()
        return True


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long] * 4
PTRACE_SYSCALL, PTRACE_SEIZE, PTRACE_INTERRUPT = 24, 0x4206, 0x4207
PTRACE_O_TRACESYSGOOD, PTRACE_EVENT_STOP = 1, 128
WALL = 0x40000000  # __WALL: wait for threads too


def kill_after_moves(pid, paths, count, forward, seconds=5):
    """Passes the COMMIT's answer on to the program and kills it as soon as `count` of `paths`
    have left the inbox. Its threads (but the first, which only sleeps) are traced and stopped
    at every system call until then, so the kill falls just after that rename, however loaded
    the machine. Where tracing is not allowed, the inbox is watched instead, which catches the
    moves less often."""
    def moved():
        return sum(not os.path.exists(x) for x in paths) >= count

    try:
        tids = [int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid]
    except OSError:
        tids = []
    traced = [t for t in tids if LIBC.ptrace(PTRACE_SEIZE, t, 0, PTRACE_O_TRACESYSGOOD) == 0]
    try:
        for t in traced:
            LIBC.ptrace(PTRACE_INTERRUPT, t, 0, 0)
        for t in traced:
            os.waitpid(t, WALL)
            LIBC.ptrace(PTRACE_SYSCALL, t, 0, 0)
        forward()
        end = time.time() + seconds
        live = list(traced)
        while time.time() < end and not moved():
            for t in list(live):
                try:
                    got, status = os.waitpid(t, os.WNOHANG | WALL)
                except ChildProcessError:
                    got, status = t, 0
                if got and not os.WIFSTOPPED(status):
                    live.remove(t)  # a thread that ended
                if got == 0 or t not in live:
                    continue
                if moved():
                    break  # stopped right after the rename that made it `count`
                # Resume: a system call or an interrupt stopped it, or a signal to pass on.
                sig = os.WSTOPSIG(status)
                if sig == signal.SIGTRAP | 0x80 or status >> 16 == PTRACE_EVENT_STOP:
                    sig = 0
                LIBC.ptrace(PTRACE_SYSCALL, t, 0, sig)
    except OSError:
        pass  # the program ended
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        for t in traced:  # a traced thread is gone only once its tracer has seen it end
            try:
                while not os.WIFEXITED(st := os.waitpid(t, WALL)[1]) and \
                        not os.WIFSIGNALED(st):
                    pass
            except ChildProcessError:
                pass


class KillCase:
    def __init__(self, args, rng, basic, db, stage, gen, proxy):
        self.rng, self.db, self.stage, self.gen, self.proxy = rng, db, stage, gen, proxy
        self.binary = args.basic if basic else args.orderloader
        self.kills = 0


def kill_case(args, rng, basic):
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    db = Database(server, f"rel_kill_{'basic' if basic else 'service'}_{os.getpid()}",
                  args.source_dir)
    proxy = DbProxy(server.port)
    write_config(stage.dir, db.dsn(options="parseTime=true&loc=Local&lock_wait_timeout=1",
                                   port=proxy.port),
                 stage.inbox, stage.archive)
    gen = Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 100000)
    case = KillCase(args, rng, basic, db, stage, gen, proxy)
    required = REQUIRED[basic]
    aims = required + ["refresh", "random", "firing"]
    minimum = min(args.kills, max(len(required), round(MIN_KILLS_PER_100S * args.seconds / 100)))
    hits = {}
    aimed = {}
    on_target = {}
    queue = []
    budget = time.time() + args.seconds
    try:
        # The aims come round in a seeded shuffled order; an aim at a phase not hit yet that
        # misses comes again soon after, so every phase is hit well within the budget.
        while time.time() < budget and (case.kills < args.kills or
                                        any(ph not in hits for ph in required)):
            if not queue:
                queue = aims[:]
                rng.shuffle(queue)
            aim = queue.pop(0)
            kill = KillRound(case, aim)
            phase = kill.run()
            log(f"kill {case.kills}: aimed at {aim}, landed {phase}")
            case.kills += 1
            hits[phase] = hits.get(phase, 0) + 1
            aimed[aim] = aimed.get(aim, 0) + 1
            if phase == aim:
                on_target[aim] = on_target.get(aim, 0) + 1
            elif aim in required and aim not in hits:
                queue.insert(min(1, len(queue)), aim)
        p = Program(case.binary, stage.dir, "final")
        drained = drain(stage, p)
        time.sleep(1.5)  # one more firing: nothing may change once the inbox is empty
        p.kill()
        problems, nh, nl = check_store(db, gen, stage)
        problems += check_files(gen, stage)
        problems += check_rejections(gen, stage)
        if not drained:
            problems.append("the inbox was not emptied within 60 s of the last restart")
        landed = ", ".join(f"{ph}: {hits[ph]}" for ph in PHASES if ph in hits)
        for ph in required:
            if ph not in hits:
                problems.append(f"no kill landed {PHASES[ph]}: aimed at it {aimed.get(ph, 0)} "
                                f"times (kills landed: {landed})")
        if case.kills < minimum:
            problems.append(f"only {case.kills} kills in {args.seconds:.0f} s, at least "
                            f"{minimum} wanted")
        verdict("kill " + os.path.basename(case.binary), problems,
                f"{case.kills} kills landed {landed}; on target: " +
                ", ".join(f"{a} {on_target.get(a, 0)}/{aimed[a]}" for a in aims
                          if a in aimed and a in PHASES) +
                f"; {len(gen.files)} files, {len(gen.orders)} orders, {nh} headers, "
                f"{nl} lines stored")
    finally:
        proxy.close()
        db.drop()
    return 0


SAVE_POINTS = [("Attempt to save data no: ", 1), ("Rows affected:", 1), ("Rows affected:", 2)]


def db_outage_case(args, rng):
    if Server.shared() is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    server = Server.private(args.source_dir, os.path.join(stage.dir, "mariadb"))
    program = None
    try:
        db = Database(server, "rel_outage", args.source_dir)
        # Statements stuck on a paused server give up after 5 s instead of holding the run.
        write_config(stage.dir, db.dsn(options="parseTime=true&loc=Local&timeout=5s&"
                                       "readTimeout=5s&writeTimeout=5s"),
                     stage.inbox, stage.archive)
        gen = Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 500000)
        program = Program(args.orderloader, stage.dir, "service")
        budget = time.time() + args.seconds
        faults = {"stop": 0, "crash": 0, "pause": 0}
        paused_once = False
        while time.time() < budget:
            gen.batch()
            time.sleep(rng.uniform(0.5, 3))
            if not program.alive():
                raise Failure("the service ended during the outages; see " + program.stderr_path)
            kind = rng.choice(["stop", "stop", "crash", "crash", "pause", "none"])
            if not paused_once and time.time() > budget - args.seconds / 2:
                kind = "pause"
            if kind == "none":
                continue
            # Most faults land while a run is saving, which is where losing or doubling happens:
            # as it begins, after its header insert, or after its line insert, as it commits.
            if rng.random() < 0.8:
                prefix, nth = rng.choice(SAVE_POINTS)
                at = len(program.lines)
                for _ in range(nth):
                    i = program.wait_line(prefix, at, 4)
                    if i is None:
                        break
                    at = i + 1
                time.sleep(rng.choice([0, rng.uniform(0, 0.004)]))
            faults[kind] += 1
            if kind == "pause":
                paused_once = True
                server.pause()
                gen.batch()
                time.sleep(rng.uniform(6, 12))
                server.resume()
            else:
                if kind == "crash":
                    server.crash()
                else:
                    server.stop()
                gen.batch()
                time.sleep(rng.uniform(0.5, 6))
                server.start()
        if not paused_once:
            faults["pause"] += 1
            server.pause()
            time.sleep(8)
            server.resume()
        drained = drain(stage, program, 90)
        time.sleep(1.5)
        alive = program.alive()
        program.kill()
        problems, nh, nl = check_store(db, gen, stage)
        problems += check_files(gen, stage)
        problems += check_rejections(gen, stage)
        if not alive:
            problems.append("the service did not survive the outages")
        if not drained:
            problems.append("the inbox was not emptied within 90 s of the last outage")
        verdict("database outage", problems,
                f"{faults['stop']} stops, {faults['crash']} crashes, {faults['pause']} pauses; "
                f"{len(gen.files)} files, {len(gen.orders)} orders, {nh} headers, {nl} lines")
    finally:
        if program is not None and program.alive():
            program.kill()
        server.stop()
    return 0


class SmtpServer:
    """A scripted SMTP server on loopback. `mode` decides how it answers the next sessions:
    accept, refuse (554 greeting), login (535 to AUTH), drop (closes the connection in the middle
    of DATA), reject (554 after the data), stall (never answers the data's end), quitdrop
    (accepts the message, then closes before answering QUIT: the mail is sent all the same)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.mode = "accept"
        self.accepted = []   # messages answered with 250
        self.auth = []       # AUTH lines received
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.stop_event.set()
        self.sock.close()

    def _serve(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        mode = self.mode
        f = conn.makefile("rb")

        def send(line):
            conn.sendall(line.encode() + b"\r\n")

        try:
            if mode == "refuse":
                send("554 5.3.2 no service for you")
                f.readline()
                return
            send("220 127.0.0.1 ESMTP scripted")
            while True:
                line = f.readline()
                if not line:
                    return
                cmd = line.decode("utf-8", "replace").rstrip("\r\n")
                verb = cmd.split(" ")[0].upper()
                if verb == "EHLO":
                    send("250-127.0.0.1")
                    send("250-8BITMIME")
                    send("250 AUTH PLAIN")
                elif verb == "AUTH":
                    with self.lock:
                        self.auth.append(cmd)
                    send("535 5.7.8 Authentication credentials invalid" if mode == "login"
                         else "235 2.7.0 ok")
                elif verb in ("MAIL", "RCPT"):
                    send("250 ok")
                elif verb == "DATA":
                    send("354 go ahead")
                    data = b""
                    while not data.endswith(b"\r\n.\r\n"):
                        chunk = f.readline()
                        if not chunk:
                            return
                        data += chunk
                        if mode == "drop" and len(data) > 600:
                            conn.shutdown(socket.SHUT_RDWR)
                            return
                    if mode == "stall":
                        self.stop_event.wait(120)
                        return
                    if mode == "reject":
                        send("554 5.6.0 message refused")
                        continue
                    with self.lock:
                        self.accepted.append(data)
                    send("250 2.0.0 queued")
                elif verb == "QUIT":
                    if mode == "quitdrop":
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    send("221 bye")
                    return
                else:
                    send("502 not implemented")
        except OSError:
            pass
        finally:
            conn.close()


def unstuff(data):
    body = data[:-len(b"\r\n.\r\n")]
    return b"\r\n".join(l[1:] if l.startswith(b"..") else l for l in body.split(b"\r\n"))


def attachments(message_bytes):
    msg = email.message_from_bytes(message_bytes, policy=email.policy.default)
    return {part.get_filename(): part.get_payload(decode=True)
            for part in msg.walk() if part.get_filename()}


def make_logs(stage, rng):
    logs = {}
    for k in range(3):
        name = f"RejectedData_2023-10-14_0{k}0000.log"
        entries = "".join(f"Error when processing transaction VEXO : {9000 + i}\n"
                          f"File name : orders_{k}.csv\nReason    : unregistered customer code: "
                          f"ST-99\n           \n\n" for i in range(rng.randint(5, 60)))
        with open(os.path.join(stage.inbox, name), "w") as f:
            f.write(entries)
        logs[name] = entries.encode()
    return logs


def mail_outage_case(args, rng):
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    db = Database(server, f"rel_mail_{os.getpid()}", args.source_dir)
    smtp = SmtpServer()
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()  # nobody listens here: connections are refused
    problems = []
    cases = [("connection refused", None, 10), ("554 greeting", "refuse", 10),
             ("535 to AUTH", "login", 10), ("dropped in the middle of DATA", "drop", 10),
             ("554 after the data", "reject", 10), ("accepted, dropped before QUIT", "quitdrop", 10),
             ("stalled at the end of the data", "stall", 90)]
    try:
        for what, mode, limit in cases:
            logs = make_logs(stage, rng)
            smtp.mode = mode or "accept"
            before = len(smtp.accepted)
            write_config(stage.dir, db.dsn(), stage.inbox, stage.archive, cron="0 0 0 1 1 *",
                         mailer="* * * * * *",
                         smtp_port=str(closed_port if mode is None else smtp.port))
            p = Program(args.orderloader, stage.dir, f"mail_{mode or 'closed'}")
            if mode == "quitdrop":
                # The server took the mail: it is sent, its logs go, and the service goes on.
                warned = p.wait_line("Warning: the mail was accepted, but QUIT failed: ", 0, limit)
                time.sleep(1)
                alive = p.alive()
                p.kill()
                if warned is None or not alive:
                    problems.append(f"{what}: no warning for the QUIT, or the service ended "
                                    f"({p.lines[-2:]})")
                if len(smtp.accepted) != before + 1:
                    problems.append(f"{what}: {len(smtp.accepted) - before} mails accepted, "
                                    f"not 1")
                for name in logs:
                    if os.path.exists(os.path.join(stage.inbox, name)):
                        problems.append(f"{what}: {name} kept, to be mailed again")
                said = p.lines[warned] if warned is not None else "no warning"
                log(f"mail outage: {what}: {said}")
                continue
            status = p.exited(limit)
            p.kill()
            fatal = [l for l in p.lines if l.startswith("Error: ")]
            if status != 1 or not fatal:
                problems.append(f"{what}: the service did not end with \"Error: ...\" "
                                f"(status {status})")
            for name, content in logs.items():
                path = os.path.join(stage.inbox, name)
                if not os.path.exists(path):
                    problems.append(f"{what}: {name} removed although no mail was accepted"
                                    if len(smtp.accepted) == before else f"{what}: {name} removed")
                else:
                    with open(path, "rb") as f:
                        if f.read() != content:
                            problems.append(f"{what}: {name} changed")
            log(f"mail outage: {what}: {fatal[0] if fatal else 'no fatal line'}")

        # The server accepts again: the logs go, and only after it took them.
        smtp.mode = "accept"
        before = len(smtp.accepted)
        write_config(stage.dir, db.dsn(), stage.inbox, stage.archive, cron="0 0 0 1 1 *",
                     mailer="* * * * * *", smtp_port=str(smtp.port))
        logs = {n: open(os.path.join(stage.inbox, n), "rb").read()
                for n in os.listdir(stage.inbox) if n.startswith("RejectedData_")}
        p = Program(args.orderloader, stage.dir, "mail_accept")
        p.wait_line("Success sending email logs!", 0, 10)
        end = time.time() + 5
        while time.time() < end and any(os.path.exists(os.path.join(stage.inbox, n))
                                        for n in logs):
            time.sleep(0.1)
        alive = p.alive()
        p.kill()
        if not alive:
            problems.append("after a successful mail the service ended")
        if len(smtp.accepted) != before + 1:
            problems.append(f"{len(smtp.accepted) - before} messages accepted, 1 expected")
        else:
            got = attachments(unstuff(smtp.accepted[-1]))
            for name, content in logs.items():
                if os.path.exists(os.path.join(stage.inbox, name)):
                    problems.append(f"{name} not removed after the mail was accepted")
                if got.get(name) != content:
                    problems.append(f"{name} missing or changed in the accepted mail")
        verdict("mail outage", problems,
                f"{len(cases) - 1} failing servers, every log kept; a mail accepted before a "
                f"failed QUIT sent once; {len(logs)} logs mailed once accepted")
    finally:
        smtp.close()
        db.drop()
    return 0


def growing_file_case(args, rng):
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    db = Database(server, f"rel_grow_{os.getpid()}", args.source_dir)
    try:
        write_config(stage.dir, db.dsn(), stage.inbox, stage.archive)
        gen = Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 700000,
                        reject_rate=0)
        p = Program(args.orderloader, stage.dir, "service")
        problems = []
        # Writers that append as an upload does, some cutting lines in the middle, while the
        # service fires every second and other files come and go.
        for w in range(3):
            name = f"upload_{w}.csv"
            orders = [gen._order() for _ in range(rng.randint(2, 4))]
            rows = []
            for o in orders:
                o.files = [name]
                rows += gen._csv_rows(o, o.lines)
            content = HEADER + "\n" + "".join(r + "\n" for r in rows)
            gen.files[name] = content
            path = os.path.join(stage.inbox, name)
            pos = 0
            while pos < len(content):
                step = rng.randint(20, 200)
                if rng.random() < 0.5:  # end the piece on a line end: it would parse cleanly
                    nl = content.find("\n", pos + step)
                    step = (nl + 1 - pos) if nl >= 0 else len(content) - pos
                with open(path, "a", newline="") as f:
                    f.write(content[pos:pos + step])
                pos += step
                if rng.random() < 0.2:
                    gen.batch(files=1)
                time.sleep(rng.uniform(0.1, 0.9))
        drained = drain(stage, p, 30)
        time.sleep(1.5)
        p.kill()
        skipped = [l for l in p.lines if l.startswith("Skipping file still being written : ")]
        if not any("upload_" in l for l in skipped):
            problems.append("no upload was ever seen still being written")
        errors = [l for l in p.lines if l.startswith("Error")]
        if errors:
            problems.append(f"errors logged: {errors[:3]}")
        if not drained:
            problems.append("the inbox was not emptied within 30 s of the last write")
        store_problems, nh, nl = check_store(db, gen, stage)
        problems += store_problems + check_files(gen, stage)
        verdict("files still being written", problems,
                f"{len(skipped)} skips while writing; {nh} headers, {nl} lines stored whole")
    finally:
        db.drop()
    return 0


def clock_step_case(args, rng):
    """The service's wall clock stepped while it runs, as by an administrator or a time service:
    a preloaded shim (--clock-shift) shifts the time the program reads, the machine's clock stays.
    Two hours back, right again, an hour forward: after each step the ingestion job (every
    second) must go on taking new files within seconds, and its log must follow the new time."""
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    db = Database(server, f"rel_clock_{os.getpid()}", args.source_dir)
    shift_file = os.path.join(stage.dir, "clock-shift")
    with open(shift_file, "w") as f:
        f.write("0\n")
    p = None
    try:
        write_config(stage.dir, db.dsn(), stage.inbox, stage.archive)
        gen = Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 800000)
        p = Program(args.orderloader, stage.dir, "service",
                    wrapper=("env", f"LD_PRELOAD={args.clock_shift}",
                             f"OL_CLOCK_SHIFT_FILE={shift_file}"))
        problems, taken = [], []
        for shift in (0, -7200, 0, 3600):
            with open(shift_file + ".new", "w") as f:
                f.write(f"{shift}\n")
            os.rename(shift_file + ".new", shift_file)
            # The shim reads it again within 100 ms; the clock library of the program
            # samples the system's time only every second or two.
            time.sleep(3)
            before = len(p.lines)
            start = time.time()
            names = gen.batch(settled=True)
            inbox = lambda: set(os.listdir(stage.inbox))  # noqa: E731
            while time.time() - start < 20 and inbox() & set(names):
                time.sleep(0.2)
            if inbox() & set(names):
                problems.append(f"with the clock shifted by {shift:+d} s no run took the new "
                                "files within 20 s")
                continue
            taken.append(f"{shift:+d} s: {time.time() - start:.1f} s")
            # The program's own time stamps show the shift took (else this proves nothing).
            i = p.wait_line(PROCESSING, before, 5)
            if i is not None:
                stamp = time.mktime(time.strptime(p.stamps[i], "%Y/%m/%d %H:%M:%S"))
                if abs(stamp - (time.time() + shift)) > 30:
                    problems.append(f"the log's time {p.stamps[i]} is not shifted by {shift} s")
        steps = [l for l in p.lines if l.startswith("cron: the wall clock was stepped by")]
        if len(steps) != 3:
            problems.append(f"{len(steps)} steps of the wall clock logged, not 3: {steps}")
        drain(stage, p, 30)
        p.kill()
        store_problems, nh, nl = check_store(db, gen, stage)
        problems += store_problems + check_files(gen, stage)
        verdict("wall clock steps", problems,
                f"new files taken after each step in {', '.join(taken)}; {nh} headers stored")
    finally:
        if p:
            p.kill()
        db.drop()
    return 0


def secrets_case(args, rng):
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    stage = Stage(args.work_dir)
    db = Database(server, f"rel_secret_{os.getpid()}", args.source_dir)
    db_password = "Db-S3cr3t@Pw:9xq"
    smtp_password = "Smtp-S3cr3t-Qy42w"
    smtp = SmtpServer()
    smtp.mode = "login"
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    forms = set()
    for secret in (db_password, smtp_password):
        forms |= {secret, urllib.parse.quote(secret), urllib.parse.quote(secret, safe=""),
                  base64.b64encode(secret.encode()).decode()}
    forms.add(base64.b64encode(b"\0loader@example.com\0" + smtp_password.encode()).decode())
    cases = [
        ("orderloader, database unreachable", args.orderloader,
         f"loader:{db_password}@tcp(127.0.0.1:{closed_port})/{db.name}?parseTime=true"),
        ("orderloader, database login refused", args.orderloader,
         db.dsn(user="root", password=db_password)),
        ("orderloader-basic, database unreachable", args.basic,
         f"loader:{db_password}@tcp(127.0.0.1:{closed_port})/{db.name}?parseTime=true"),
        ("orderloader-basic, database login refused", args.basic,
         db.dsn(user="root", password=db_password)),
    ]
    problems = []
    try:
        with open(os.path.join(stage.inbox, "RejectedData_2023-10-14_000000.log"), "w") as f:
            f.write("Error when processing transaction VEXO : 1\n")
        gen = Generator(rng, stage.inbox, os.path.join(stage.dir, "staging"), 1)
        for name in gen.batch(files=1):  # settled: every run reads it and fails on
            os.utime(os.path.join(stage.inbox, name), (time.time() - 60,) * 2)
        for k, (what, binary, dsn) in enumerate(cases):
            # Ingestion on even seconds, the mailer on odd ones: both fail their logins.
            write_config(stage.dir, dsn, stage.inbox, stage.archive, cron="0/2 * * * * *",
                         mailer="1/2 * * * * *", smtp_port=str(smtp.port),
                         smtp_password=smtp_password)
            logins = len(smtp.auth)
            p = Program(binary, stage.dir, f"secret{k}")
            # orderloader ends at the refused mail login; basic keeps failing its runs.
            p.exited(8)
            p.kill()
            if binary == args.orderloader and len(smtp.auth) == logins:
                problems.append(f"{what}: no SMTP login was tried")
            text = open(p.stdout_path, errors="replace").read() + \
                open(p.stderr_path, errors="replace").read()
            if "Error" not in text:
                problems.append(f"{what}: no failure was reported at all")
            for form in forms:
                if form in text:
                    problems.append(f"{what}: output shows {form!r}")
        if not smtp.auth:
            problems.append("the SMTP server never saw a login: the mail case proved nothing")
        elif not any(smtp_password in base64.b64decode(a.split(" ")[-1]).decode("utf-8", "replace")
                     for a in smtp.auth):
            problems.append("the SMTP login did not carry the password")
        verdict("secrets", problems,
                f"{len(cases)} runs with failing logins; neither password in any output")
    finally:
        smtp.close()
        db.drop()
    return 0


# --- The everyday events of a real inbox ------------------------------------------------------

LOCKED = "Inbox locked by another process: "
CHANGED = "File changed since it was read, left in the inbox : "


def wait_until(what, predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(f"{what}: not within {seconds} s")


def archived_contents(stage):
    out = {}
    for n in os.listdir(stage.archive):
        with open(os.path.join(stage.archive, n), newline="") as f:
            out[n] = f.read()
    return out


class Events:
    """One event of inbox_events on a database and a stage of its own."""

    def __init__(self, args, server, rng, tag, reject_rate=0.25, dsn_port=None):
        self.args = args
        self.stage = Stage(os.path.join(args.work_dir, tag))
        self.db = Database(server, f"rel_ev_{tag}_{os.getpid()}", args.source_dir)
        write_config(self.stage.dir, self.db.dsn(port=dsn_port), self.stage.inbox,
                     self.stage.archive)
        self.gen = Generator(rng, self.stage.inbox, os.path.join(self.stage.dir, "staging"),
                             1000, reject_rate=reject_rate)
        self.programs = []

    def start(self, binary, tag, **kw):
        p = Program(binary, self.stage.dir, tag, **kw)
        self.programs.append(p)
        return p

    def finish(self, name, problems, summary, all_archived=True):
        for p in self.programs:
            if p.alive():
                p.kill()
        store, nh, nl = check_store(self.db, self.gen, self.stage)
        problems = problems + store + check_files(self.gen, self.stage, all_archived) + \
            check_rejections(self.gen, self.stage)
        self.db.drop()
        verdict(name, problems, f"{summary}; {nh} headers, {nl} lines")


def event_second_process(args, server, rng):
    """Item: one process per inbox. A second orderloader and an orderloader-basic on the inbox
    of a running orderloader end at once with status 75, naming the inbox; the unique key on
    nomor_nota refuses a note stored twice."""
    ev = Events(args, server, rng, "second_process")
    problems = []
    first = ev.start(args.orderloader, "first")
    wait_until("the first process holds the lock",
               lambda: os.path.exists(os.path.join(ev.stage.inbox, ".orderloader.lock")), 10)
    time.sleep(0.5)
    for binary, tag in ((args.orderloader, "second"), (args.basic, "basic")):
        p = ev.start(binary, tag)
        status = p.exited(10)
        p.kill()
        if status != 75:
            problems.append(f"{tag}: exit status {status}, not 75")
        if LOCKED + ev.stage.inbox not in p.lines:
            problems.append(f"{tag}: no line {LOCKED + ev.stage.inbox!r}: {p.lines[-3:]}")
    ev.gen.batch(settled=True)
    ev.gen.batch(settled=True)
    if not drain(ev.stage, first, 30):
        problems.append("the first process did not empty the inbox")
    time.sleep(1)
    note = ev.db.sql("SELECT nomor_nota FROM extractor_vexo LIMIT 1")[0][0]
    try:
        ev.db.sql("INSERT INTO extractor_vexo SELECT * FROM extractor_vexo WHERE nomor_nota = "
                  f"'{note}' LIMIT 1")
        problems.append(f"a second row with note {note} was stored")
    except subprocess.CalledProcessError as e:
        if "Duplicate entry" not in e.stderr:
            problems.append(f"copying a header failed otherwise: {e.stderr.strip()}")
    ev.finish("second process on the inbox", problems, "2 refused with status 75")


def event_replaced_file(args, server, rng):
    """Item: move exactly the file that was read. A delivery renamed over a file while the run
    commits (after it was read) stays in the inbox, with one line, and the next run stores it:
    the orders of both versions are stored once, and the archive holds only the new version (the
    rename took the old one's name, and with it the only copy of the read bytes)."""
    proxy = DbProxy(server.port)
    ev = Events(args, server, rng, "replaced_file", reject_rate=0, dsn_port=proxy.port)
    problems = []
    name = ev.gen.batch(files=1, settled=True)[0]
    orders = [ev.gen._order() for _ in range(3)]
    rows = []
    for o in orders:
        o.files = [name]
        rows += ev.gen._csv_rows(o, o.lines)
    replacement = HEADER + "\n" + "".join(r + "\n" for r in rows)
    staged = os.path.join(ev.stage.dir, "staging", "replacement")
    with open(staged, "w", newline="") as f:
        f.write(replacement)
    old = time.time() - 10
    os.utime(staged, (old, old))
    renamed = threading.Event()

    def hook(kind, packet, forward):
        if kind != "commit answer":
            return False
        os.rename(staged, os.path.join(ev.stage.inbox, name))
        renamed.set()
        forward()
        return True

    proxy.arm(hook)
    p = ev.start(args.orderloader, "service")
    wait_until("the delivery renamed over the read file", renamed.is_set, 30)
    wait_until("the replacement archived", lambda: len(os.listdir(ev.stage.archive)) == 1, 30)
    time.sleep(1)
    if p.lines.count(CHANGED + name) != 1:
        problems.append(f"{CHANGED + name!r} logged {p.lines.count(CHANGED + name)} times")
    if p.lines.count(PROCESSING + name) != 2:
        problems.append(f"{name} read {p.lines.count(PROCESSING + name)} times, not twice")
    if list(archived_contents(ev.stage).values()) != [replacement]:
        problems.append("the archive holds other bytes than the new version's")
    proxy.close()
    ev.gen.files = {name: replacement}  # the name's last version is what the archive holds
    ev.finish("a delivery renamed over a read file", problems, "both versions stored and archived")


def event_unarchivable(args, server, rng):
    """Item: a file that cannot be archived is never read as new again. With every move into the
    archive refused (EXDEV, as for an archive on another file system; a missing archive is
    refused at start-up instead), orderloader stores a batch, keeps it in the inbox and never reads it again (no rejection log
    calls its orders processed before); orderloader-basic stops at the move, and after its
    restart goes on with a new batch. Once the archive is back everything moves. A name too long
    for the archive with the stamp gets a shortened name; a file system that refuses the
    no-replace rename gets link-then-unlink moves."""
    ev = Events(args, server, rng, "unarchivable")
    problems = []
    refused_moves = [args.without_noreplace_rename, "--exdev"]
    held = ev.gen.batch(settled=True)
    p = ev.start(args.orderloader, "service", wrapper=refused_moves)
    wait_until("the batch stored", lambda: any(l.startswith("Error moving file: ") for l in p.lines),
               30)
    time.sleep(3.5)  # three runs or more
    reads = [l for l in p.lines if l.startswith(PROCESSING)]
    if len(reads) != len(held):
        problems.append(f"the held files were read {len(reads)} times for {len(held)} files")
    if any(n.startswith("RejectedData_") for n in os.listdir(ev.stage.inbox)) and \
            "processed before" in "".join(open(os.path.join(ev.stage.inbox, n)).read()
                                          for n in os.listdir(ev.stage.inbox)
                                          if n.startswith("RejectedData_")):
        problems.append("a rejection log calls stored orders processed before")
    p.kill()

    # orderloader-basic retries the held moves without stopping, stores a new batch and stops
    # at its move; after the restart it goes on with the next new batch.
    stopped = ev.gen.batch(settled=True)
    b = ev.start(args.basic, "basic1", wrapper=refused_moves)
    if b.exited(20) != 1:
        problems.append("orderloader-basic did not stop at the failed move")
    b.kill()
    if not all(f"{PROCESSING}{n}" in b.lines for n in stopped):
        problems.append("orderloader-basic did not read the new batch")
    fresh = ev.gen.batch(settled=True)
    b = ev.start(args.basic, "basic2", wrapper=refused_moves)
    b.exited(20)
    b.kill()
    if not all(f"{PROCESSING}{n}" in b.lines for n in fresh):
        problems.append(f"orderloader-basic did not go on with new files after its restart")
    if any(f"{PROCESSING}{n}" in b.lines for n in held + stopped):
        problems.append("orderloader-basic read a held file again")

    longname = "o" * 245 + ".csv"
    o = ev.gen._order()
    o.files = [longname]
    content = HEADER + "\n" + "".join(r + "\n" for r in ev.gen._csv_rows(o, o.lines))
    path = os.path.join(ev.stage.inbox, longname)
    with open(path, "w", newline="") as f:
        f.write(content)
    os.utime(path, (time.time() - 10,) * 2)
    ev.gen.files[longname] = content
    ev.gen.batch(settled=True)
    p = ev.start(args.orderloader, "service_nfs", wrapper=[args.without_noreplace_rename])
    if not drain(ev.stage, p, 30):
        problems.append("the inbox was not emptied once the archive was back")
    time.sleep(1)
    if os.path.exists(os.path.join(ev.stage.inbox, ".orderloader-moving")):
        problems.append("the moving list stayed after every file moved")
    short = [n for n in os.listdir(ev.stage.archive) if n.endswith(".csv") and len(n) == 255]
    if len(short) != 1:
        problems.append(f"no shortened archive name for the long one: {short}")
    else:
        ev.gen.files.pop(longname)
        with open(os.path.join(ev.stage.archive, short[0]), newline="") as f:
            if f.read() != content:
                problems.append("the shortened archive copy differs")
        os.rename(os.path.join(ev.stage.archive, short[0]), os.path.join(ev.stage.dir, "long"))
    ev.finish("a file that cannot be archived", problems,
              "held files never re-read; moved by link-then-unlink once the archive was back")


def event_fresh_file(args, server, rng):
    """Item: a run reads a consistent set. While one file of a batch is still being written the
    run reads none of them; once it settles they are read together, and an order spread over the
    two is stored whole."""
    ev = Events(args, server, rng, "fresh_file", reject_rate=0)
    problems = []
    names = None
    while names is None or not any(len(o.files) == 2 for o in ev.gen.orders.values()):
        ev.gen.orders.clear()
        ev.gen.files.clear()
        for n in os.listdir(ev.stage.inbox):
            os.remove(os.path.join(ev.stage.inbox, n))
        names = ev.gen.batch(files=2, settled=True)
    p = ev.start(args.orderloader, "service")
    end = time.time() + 4
    while time.time() < end:  # the writer of the second file goes on for 4 s
        os.utime(os.path.join(ev.stage.inbox, names[1]))
        time.sleep(0.3)
    if any(l.startswith(PROCESSING) for l in p.lines):
        problems.append("a file was read while another of the run was being written")
    if SKIPPING + names[1] not in p.lines:
        problems.append(f"no line {SKIPPING + names[1]!r}")
    if not drain(ev.stage, p, 20):
        problems.append("the batch was not taken once it settled")
    time.sleep(1)
    ev.finish("a file still being written holds its run", problems, "the spread order whole")


def event_rejection_log(args, server, rng):
    """Item: the rejection log is a regular file in the inbox and its reasons are never lost. A
    named pipe or a link at its (predictable) names holds no run and writes nowhere else: the log
    takes the next free name; a full disk (a file-size limit) stores nothing and leaves no empty
    log; then everything is stored once, with every rejected order in a log."""
    ev = Events(args, server, rng, "rejection_log", reject_rate=0.9)
    problems = []
    victim = os.path.join(ev.stage.dir, "outside.txt")
    planted = []
    now = time.time()
    for k in range(8):
        stamp = time.strftime("%Y-%m-%d_%H%M%S", time.localtime(now + k))
        path = os.path.join(ev.stage.inbox, f"RejectedData_{stamp}.log")
        if k % 2:
            os.symlink(victim, path)
        else:
            os.mkfifo(path)
        planted.append(path)
    ev.gen.batch(settled=True, orders_per_file=(10, 20))
    p = ev.start(args.orderloader, "service")
    if not drain(ev.stage, p, max(1, int(now) + 7.5 - time.time())):  # while the names are taken
        problems.append("the service hung at a named pipe, or never stored the batch")
    if not any(l.startswith("Rejection log name taken, writing ") for l in p.lines):
        problems.append("no line says the log's name was taken")
    for path in planted:
        os.remove(path)
    if os.path.exists(victim):
        problems.append("the service wrote through a link in the inbox")
    p.kill()

    def full_disk():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1500, 1500))

    ev.gen.batch(settled=True, orders_per_file=(20, 30))
    p = ev.start(args.orderloader, "full", preexec=full_disk)
    time.sleep(4)
    p.kill()
    if not any(l.startswith("Error when Invoking IngestVexoOrder the rejection log could not be")
               for l in p.lines):
        problems.append("no line says that the run stored nothing for want of its log")
    if ev.stage.order_files_in_inbox() == []:
        problems.append("files left the inbox while their reasons could not be written")
    for n in os.listdir(ev.stage.inbox):
        if n.startswith("RejectedData_") and os.path.getsize(os.path.join(ev.stage.inbox, n)) == 0:
            problems.append(f"an empty rejection log {n} was left")
    p = ev.start(args.orderloader, "service2")
    if not drain(ev.stage, p, 20):
        problems.append("the batch was not stored once the disk had room")
    time.sleep(1)
    ev.finish("the rejection log", problems, "pipes, links and a full disk passed")


def inbox_events_case(args, rng):
    server = Server.shared()
    if server is None:
        log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    os.makedirs(args.work_dir, exist_ok=True)
    for event in (event_second_process, event_replaced_file, event_unarchivable,
                  event_fresh_file, event_rejection_log):
        log(f"{event.__name__}: {event.__doc__.splitlines()[0]}")
        event(args, server, rng)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", choices=["kill_service", "kill_basic", "db_outage", "mail_outage",
                                     "growing_file", "secrets", "inbox_events", "clock_step"])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--orderloader", required=True)
    ap.add_argument("--basic", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--without-noreplace-rename", default="")
    ap.add_argument("--clock-shift", default="")
    ap.add_argument("--kills", type=int, default=30)
    args = ap.parse_args()
    args.seconds = float(os.environ.get("OL_RELIABILITY_SECONDS", "100"))
    seed = int(os.environ.get("OL_RELIABILITY_SEED", str(int(time.time() * 1000) % 1000000)))
    log(f"{args.case}: seed {seed} (OL_RELIABILITY_SEED={seed} replays it)")
    rng = random.Random(seed)
    try:
        if args.case == "kill_service":
            return kill_case(args, rng, basic=False)
        if args.case == "kill_basic":
            return kill_case(args, rng, basic=True)
        if args.case == "db_outage":
            return db_outage_case(args, rng)
        if args.case == "mail_outage":
            return mail_outage_case(args, rng)
        if args.case == "growing_file":
            return growing_file_case(args, rng)
        if args.case == "inbox_events":
            return inbox_events_case(args, rng)
        if args.case == "clock_step":
            return clock_step_case(args, rng)
        return secrets_case(args, rng)
    except Failure as e:
        log("FAILED:", e, f"(seed {seed}; work dir {args.work_dir})")
        return 1


if __name__ == "__main__":
    sys.exit(main())
