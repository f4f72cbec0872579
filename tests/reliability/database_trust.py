#!/usr/bin/env python3
"""What answers on the database connection cannot steer the programs.

Each case runs the real programs against MariaDB.

local_files -- A loopback relay between the program and its server answers one statement of
    the program with a request for a local file (as any server, or anyone on an unencrypted
    path, can: the answer LOAD DATA LOCAL INFILE gets). It asks for a file the program can read
    (app.yml, which holds the database password) in every mode: orderloader --once, with
    database.bulk (a statement of its own and its load asking for another name), --check,
    orderloader-basic --once, and the lease's connection (ha.lease). The relay must receive no
    byte of the file, and the program must report the refused request as the failure of what
    it was doing; the orders are stored by the next attempt where the program retries.

strict -- An order with a store name longer than its column and one with an inserted date in
    the year 10000 (in the connection's zone), beside a good one, go to both programs whose
    connection string sets an sql_mode that is not strict (also TRADITIONAL, whose NO_ZERO_DATE
    would refuse the zero dates of times never set), and to a private server whose default is
    not strict, with and without database.bulk. The good order must be stored and the two others
    refused by the server and rejected with its message, nothing stored cut short or changed;
    --check must report a connection string or a server that is not strict, naming the key.

One case per run:  database_trust.py CASE --source-dir DIR --orderloader BIN --basic BIN
                   --work-dir DIR
The shared test server of scripts/test is found through OL_TEST_MYSQL_PORT and
OL_TEST_MYSQL_SOCKET. Exit status 77 means skipped (no test server).
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability as rel  # noqa: E402

SKIP = 77
COM_QUERY = 0x03
LOCAL_INFILE_REQUEST = 0xFB
# An OK packet: no rows, no insert id, autocommit on, no warnings.
OK_PACKET = bytes([0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00])


class FileRequestRelay:
    """A loopback relay between a program and its MariaDB server. Once armed with a pattern,
    the first statement (COM_QUERY) of the program that matches it is not passed on: the relay
    answers it with a request for the local file `name`, keeps whatever the program sends back
    as that file's contents, and ends the exchange with an OK, as a server would after a load.
    The server never sees that statement."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.trigger = None
        self.requests = []  # (statement, name, bytes received as the file)
        threading.Thread(target=self._serve, daemon=True).start()

    def arm(self, pattern, name):
        with self.lock:
            self.trigger = (re.compile(pattern.encode()), name)

    def fired(self):
        with self.lock:
            return list(self.requests)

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
    def _packet(conn):
        head = rel.DbProxy._read(conn, 4)
        body = head and rel.DbProxy._read(conn, int.from_bytes(head[:3], "little"))
        if body is None:
            return None, None, None
        return head, head[3], body

    def _take(self, seq, body):
        """The trigger's file name when this packet is the statement to answer."""
        if seq != 0 or body[:1] != bytes([COM_QUERY]):
            return None
        with self.lock:
            if self.trigger is None or not self.trigger[0].search(body[1:]):
                return None
            name = self.trigger[1]
            self.trigger = None
            return name

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.close()
            return
        threading.Thread(target=self._answers, args=(server, client), daemon=True).start()
        try:
            while True:
                head, seq, body = self._packet(client)
                if body is None:
                    break
                name = self._take(seq, body)
                if name is None:
                    server.sendall(head + body)
                    continue
                request = bytes([LOCAL_INFILE_REQUEST]) + name.encode()
                client.sendall(len(request).to_bytes(3, "little") + bytes([1]) + request)
                received = b""
                last = 1
                while True:  # the file's packets, then an empty one
                    head, last, chunk = self._packet(client)
                    if chunk is None or not chunk:
                        break
                    received += chunk
                with self.lock:
                    self.requests.append((body[1:].decode("utf-8", "replace"), name, received))
                if chunk is None:
                    break
                client.sendall(len(OK_PACKET).to_bytes(3, "little") + bytes([last + 1]) +
                               OK_PACKET)
        except OSError:
            pass
        finally:
            rel.DbProxy._end(server, client)

    @staticmethod
    def _answers(server, client):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        finally:
            rel.DbProxy._end(server, client)


def order_rows(order_id, store_name=None, inserted="14-10-2023 07:15:00"):
    name = store_name or f"Toko {order_id}"
    return (f"{order_id},TA01,Menteng,ST-01,{name},{inserted},15-10-2023,25000,SKU-01,10,2500\n"
            f"{order_id},TA01,Menteng,ST-01,{name},{inserted},15-10-2023,48000,SKU-02,4,12000\n")


def run(binary, args, cwd, timeout=90):
    env = dict(os.environ)
    for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "CREDENTIALS_DIRECTORY"):
        env.pop(name, None)
    p = subprocess.run([binary] + args, cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def settled_order(stage, rows=None, name="orders_7001.csv"):
    path = os.path.join(stage.inbox, name)
    with open(path, "w") as f:
        f.write(rel.HEADER + "\n" + (rows or order_rows(7001)))
    past = time.time() - 60
    os.utime(path, (past, past))


def configure(stage, dsn, database_keys="", sections=""):
    """app.yml of the stage: the reliability tests' file, with further keys of database and
    further sections."""
    rel.write_config(stage.dir, dsn, stage.inbox, stage.archive)
    path = os.path.join(stage.dir, "app.yml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("database:\n", "database:\n" + database_keys, 1) + sections)


FORBIDDEN = "Error 2000 (HY000): Load data local infile forbidden"


def local_files_case(args):
    server = rel.Server.shared()
    if server is None:
        rel.log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    ol, basic = args.orderloader, args.basic
    bulk = "  bulk: true\n"
    ha = "ha:\n  lease: inbox\n"
    # (what, program, arguments, database keys, further sections, statement answered, whether
    # the program stores the order in the end: orderloader tries its save again, and the relay
    # answers one statement only; orderloader-basic stops at a failed save, and --once does no
    # work without the lease)
    modes = [
        ("orderloader --once", ol, ["--once"], "", "", r"^START TRANSACTION", True),
        ("orderloader --once, bulk: a statement of its own", ol, ["--once"], bulk, "",
         r"^START TRANSACTION", True),
        ("orderloader --once, bulk: its load answered with another name", ol, ["--once"], bulk,
         "", r"^LOAD DATA LOCAL INFILE", True),
        ("orderloader --check", ol, ["--check"], "", "", r"^SELECT VERSION", False),
        ("orderloader --check, bulk", ol, ["--check"], bulk, "", r"^SELECT", False),
        ("orderloader-basic --once", basic, ["--once"], "", "", r"^START TRANSACTION", False),
        ("orderloader-basic --once, bulk: its load answered with another name", basic,
         ["--once"], bulk, "", r"^LOAD DATA LOCAL INFILE", False),
        ("orderloader --once, the lease's connection", ol, ["--once"], "", ha,
         r"orderloader_lease", False),
    ]
    problems = []
    relay = FileRequestRelay(server.port)
    try:
        for k, (what, binary, argv, dbkeys, extra, pattern, stores) in enumerate(modes):
            stage = rel.Stage(os.path.join(args.work_dir, f"mode{k}"))
            db = rel.Database(server, f"trust_lf{k}_{os.getpid()}", args.source_dir)
            try:
                if extra.startswith("ha:"):
                    db.sql("INSERT INTO orderloader_lease (name) VALUES ('inbox')")
                configure(stage, db.dsn(port=relay.port), dbkeys, extra)
                secret = os.path.join(stage.dir, "app.yml")
                settled_order(stage)
                before = len(relay.fired())
                relay.arm(pattern, secret)
                code, out = run(binary, argv, stage.dir)
                with open(os.path.join(stage.dir, "run.out"), "w") as f:
                    f.write(out)
                fired = relay.fired()[before:]
                if not fired:
                    problems.append(f"{what}: the relay never asked (no statement matched "
                                    f"{pattern}); exit {code}")
                    continue
                statement, name, received = fired[0]
                if received:
                    problems.append(f"{what}: the program sent {len(received)} bytes of {name} "
                                    f"when {statement[:40]!r} was answered with a file request")
                # Refused by the client library where local files are off, by the layer's own
                # handler where the bulk mode has them on.
                refusals = [FORBIDDEN, f'refused the server\'s request for the local file "{name}"']
                if not any(r in out for r in refusals):
                    problems.append(f"{what}: the refused request is not reported:\n{out}")
                if stores:
                    rows = db.sql("SELECT COUNT(*) FROM extractor_vexo")
                    if rows != [["1"]]:
                        problems.append(f"{what}: {rows} orders stored, want 1 (exit {code})")
                rel.log(f"{what}: asked for {name} at {statement[:30]!r}, got {len(received)} "
                        f"bytes; exit {code}")
            finally:
                db.drop()
    finally:
        relay.close()
    rel.verdict("local_files", problems,
                f"{len(modes)} modes asked for a local file; no byte of it left the program")
    return 0

# A store name longer than its column, and an inserted date that is in the year 10000 in the
# connection's zone (Asia/Jakarta is 7 hours ahead): a session that is not strict stores the
# first cut to 255 characters and the second as the zero date, each with a mere warning.
LONG_NAME = "n" * 300
PAST_9999 = "31-12-9999 20:00:00"
STRICT_OPTIONS = "parseTime=true&loc=Asia%2FJakarta"


def check_strict_run(what, db, stage, code, out):
    problems = []
    rows = db.sql("SELECT order_vexo_id, CHAR_LENGTH(customer_name), order_date "
                  "FROM extractor_vexo ORDER BY order_vexo_id")
    if rows != [["7001", "9", "2023-10-14 14:15:00.000000"]]:
        problems.append(f"{what}: stored {rows}, want order 7001 alone (exit {code})")
    lines = db.sql("SELECT COUNT(*) FROM extractor_data_vexo")
    if lines != [["2"]]:
        problems.append(f"{what}: {lines} lines stored, want the 2 of order 7001")
    wants = [("7002", "Error 1406 (22001): Data too long for column 'customer_name'"),
             ("7003", "Error 1292 (22007): Incorrect datetime value: '10000-01-01 03:00:00'")]
    logs = ""
    for n in sorted(os.listdir(stage.inbox)):
        if n.startswith("RejectedData_"):
            with open(os.path.join(stage.inbox, n)) as f:
                logs += f.read()
    for order, error in wants:
        if f"Order refused by the database: {order} in orders_7001.csv: {error}" not in out:
            problems.append(f"{what}: order {order} not logged as refused with {error!r}")
        if (f"Error when processing transaction VEXO : {order}\nFile name : orders_7001.csv\n"
                f"Reason    : refused by the database: {error}") not in logs:
            problems.append(f"{what}: order {order} is not in the rejection log with {error!r}")
    return problems


def strict_case(args):
    shared = rel.Server.shared()
    if shared is None:
        rel.log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    ol, basic = args.orderloader, args.basic
    os.makedirs(args.work_dir, exist_ok=True)
    lax = rel.Server.private(args.source_dir, os.path.join(args.work_dir, "lax-server"),
                             ["--sql-mode=NO_ENGINE_SUBSTITUTION"])
    bulk = "  bulk: true\n"
    rows = order_rows(7001) + order_rows(7002, store_name=LONG_NAME) + \
        order_rows(7003, inserted=PAST_9999)
    # (what, program, server, options of the connection string, database keys)
    runs = [
        ("orderloader --once, sql_mode='' in the connection string", ol, shared,
         "&sql_mode=%27%27", ""),
        ("orderloader --once, bulk, sql_mode=ALLOW_INVALID_DATES in the connection string", ol,
         shared, "&sql_mode=ALLOW_INVALID_DATES", bulk),
        ("orderloader-basic --once, sql_mode='' in the connection string", basic, shared,
         "&sql_mode=%27%27", ""),
        # Strict already, with NO_ZERO_DATE: the zero dates of times never set still go in.
        ("orderloader --once, sql_mode=TRADITIONAL in the connection string", ol, shared,
         "&sql_mode=TRADITIONAL", ""),
        ("orderloader --once, a server whose default is not strict", ol, lax, "", ""),
        ("orderloader-basic --once, bulk, a server whose default is not strict", basic, lax, "",
         bulk),
    ]
    # (what, program, server, options, the report's line or None for none about sql_mode)
    checks = [
        ("orderloader --check, sql_mode='' in the connection string", ol, shared,
         "&sql_mode=%27%27",
         "warning: database.Dsn: sql_mode='' in the connection string is not strict"),
        ("orderloader-basic --check, a server whose default is not strict", basic, lax, "",
         "warning: database.Dsn: the server's default sql_mode NO_ENGINE_SUBSTITUTION is not "
         "strict"),
        ("orderloader --check, strict server and connection string", ol, shared,
         "&sql_mode=STRICT_ALL_TABLES", None),
    ]
    problems = []
    try:
        for k, (what, binary, server, options, dbkeys) in enumerate(runs):
            stage = rel.Stage(os.path.join(args.work_dir, f"run{k}"))
            db = rel.Database(server, f"trust_st{k}_{os.getpid()}", args.source_dir)
            try:
                configure(stage, db.dsn(options=STRICT_OPTIONS + options), dbkeys)
                settled_order(stage, rows)
                code, out = run(binary, ["--once"], stage.dir)
                with open(os.path.join(stage.dir, "run.out"), "w") as f:
                    f.write(out)
                problems += check_strict_run(what, db, stage, code, out)
                rel.log(f"{what}: exit {code}")
            finally:
                db.drop()
        for k, (what, binary, server, options, want) in enumerate(checks):
            stage = rel.Stage(os.path.join(args.work_dir, f"check{k}"))
            db = rel.Database(server, f"trust_sc{k}_{os.getpid()}", args.source_dir)
            try:
                configure(stage, db.dsn(options=STRICT_OPTIONS + options))
                code, out = run(binary, ["--check"], stage.dir)
                report = [line.split(": ", 1)[1] for line in out.splitlines()
                          if line.startswith("app.yml: ") and "sql_mode" in line]
                if want is None and report:
                    problems.append(f"{what}: reported {report}")
                if want is not None and not any(line.startswith(want) for line in report):
                    problems.append(f"{what}: {want!r} not reported:\n{out}")
                rel.log(f"{what}: exit {code}; {report}")
            finally:
                db.drop()
    finally:
        lax.stop()
    rel.verdict("strict", problems, f"{len(runs)} runs stored nothing cut short or changed; "
                f"{len(checks)} checks")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", choices=["local_files", "strict"])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--orderloader", required=True)
    ap.add_argument("--basic", required=True)
    ap.add_argument("--work-dir", required=True)
    args = ap.parse_args()
    try:
        if args.case == "strict":
            return strict_case(args)
        return local_files_case(args)
    except rel.Failure as e:
        rel.log("FAILED:", e, f"(work dir {args.work_dir})")
        return 1


if __name__ == "__main__":
    sys.exit(main())
