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

tls -- A private MariaDB with a certificate of a throw-away authority (for the name localhost
    only) and accounts that require TLS or a client certificate. Both programs store an order
    over tls=true (with tlsCa, against the system's roots as SSL_CERT_FILE sets them, with a
    client certificate), with database.bulk and with the lease's connection, over skip-verify
    (logged at start) and preferred; orderloader-basic --check must refuse no TLS for such an
    account, a certificate of another authority, the system's roots without the test authority,
    a name the certificate does not carry, a missing client certificate, a server without TLS
    for true and skip-verify, and accept that server for preferred.

One case per run:  database_trust.py CASE --source-dir DIR --orderloader BIN --basic BIN
                   --work-dir DIR
The shared test server of scripts/test is found through OL_TEST_MYSQL_PORT and
OL_TEST_MYSQL_SOCKET. Exit status 77 means skipped (no test server).
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reliability as rel  # noqa: E402

SKIP = 77
COM_QUERY = 0x03
LOCAL_INFILE_REQUEST = 0xFB
# An OK packet: no rows, no insert id, autocommit on, no warnings.
OK_PACKET = bytes([0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00])


class FileRequestRelay(rel.DbProxy):
    """A loopback relay between a program and its MariaDB server. Once armed with a pattern,
    the first statement (COM_QUERY) of the program that matches it is not passed on: the relay
    answers it with a request for the local file `name`, keeps whatever the program sends back
    as that file's contents, and ends the exchange with an OK, as a server would after a load.
    The server never sees that statement."""

    def __init__(self, upstream):
        self.trigger = None
        self.requests = []  # (statement, name, bytes received as the file)
        super().__init__(upstream)

    def arm(self, pattern, name):
        with self.lock:
            self.trigger = (re.compile(pattern.encode()), name)

    def fired(self):
        with self.lock:
            return list(self.requests)

    @staticmethod
    def _packet(conn):
        head = FileRequestRelay._read(conn, 4)
        body = head and FileRequestRelay._read(conn, int.from_bytes(head[:3], "little"))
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
            FileRequestRelay._end(server, client)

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
            FileRequestRelay._end(server, client)


def order_rows(order_id, store_name=None, inserted="14-10-2023 07:15:00"):
    name = store_name or f"Toko {order_id}"
    return (f"{order_id},TA01,Menteng,ST-01,{name},{inserted},15-10-2023,25000,SKU-01,10,2500\n"
            f"{order_id},TA01,Menteng,ST-01,{name},{inserted},15-10-2023,48000,SKU-02,4,12000\n")


def run(binary, args, cwd, timeout=90, env=None):
    full = dict(os.environ)
    # The system's trusted roots are the machine's unless a case names its own.
    for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "CREDENTIALS_DIRECTORY", "SSL_CERT_FILE",
                 "SSL_CERT_DIR"):
        full.pop(name, None)
    full.update(env or {})
    p = subprocess.run([binary] + args, cwd=cwd, env=full, capture_output=True, text=True,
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
    shutil.rmtree(args.work_dir, ignore_errors=True)  # a server of an earlier run included
    os.makedirs(args.work_dir)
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


# --- TLS ---------------------------------------------------------------------------------------

PKI_CONFIG = """[req]
distinguished_name = dn
prompt = no
[dn]
CN = orderloader test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost
[client_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
"""
CLIENT_SUBJECT = "/CN=orderloader-client"


def make_pki(directory):
    """A throw-away certificate authority, one that nobody trusts, a server certificate for the
    name localhost (not for 127.0.0.1) and a client certificate, made with the openssl tool."""
    os.makedirs(directory, exist_ok=True)
    cnf = os.path.join(directory, "pki.cnf")
    with open(cnf, "w") as f:
        f.write(PKI_CONFIG)

    def openssl(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True)

    def path(name):
        return os.path.join(directory, name)

    for ca in ("ca", "stranger-ca"):
        openssl("req", "-x509", "-new", "-config", cnf, "-extensions", "ca_ext", "-subj",
                f"/CN={ca}", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-keyout", path(f"{ca}.key"), "-out", path(f"{ca}.pem"))
    for serial, (name, subject, ext) in enumerate([("server", "/CN=localhost", "server_ext"),
                                                   ("client", CLIENT_SUBJECT, "client_ext")], 2):
        openssl("req", "-new", "-config", cnf, "-subj", subject, "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(f"{name}.key"),
                "-out", path(f"{name}.csr"))
        openssl("x509", "-req", "-in", path(f"{name}.csr"), "-CA", path("ca.pem"), "-CAkey",
                path("ca.key"), "-set_serial", str(serial), "-days", "2", "-extfile", cnf,
                "-extensions", ext, "-out", path(f"{name}.pem"))
    return path


def tls_case(args):
    plain = rel.Server.shared()
    if plain is None:
        rel.log("skipped: no test MariaDB server (OL_TEST_MYSQL_PORT is not set)")
        return SKIP
    ol, basic = args.orderloader, args.basic
    shutil.rmtree(args.work_dir, ignore_errors=True)  # a server of an earlier run included
    os.makedirs(args.work_dir)
    pki = make_pki(os.path.join(args.work_dir, "pki"))
    server = rel.Server.private(args.source_dir, os.path.join(args.work_dir, "tls-server"),
                                [f"--ssl-ca={pki('ca.pem')}", f"--ssl-cert={pki('server.pem')}",
                                 f"--ssl-key={pki('server.key')}"])
    db_name, plain_name = f"trust_tls_{os.getpid()}", f"trust_tlsp_{os.getpid()}"
    quote = urllib.parse.quote
    ca, stranger = quote(pki("ca.pem"), safe=""), quote(pki("stranger-ca.pem"), safe="")
    cert = f"&tlsCert={quote(pki('client.pem'), safe='')}&tlsKey={quote(pki('client.key'), safe='')}"

    def dsn(user, options, host="localhost", on=server, name=None):
        return (f"{user}@tcp({host}:{on.port})/{name or db_name}?parseTime=true&loc=Local"
                f"&{options}")

    system_roots = {"SSL_CERT_FILE": pki("ca.pem")}  # the system's roots, as this test sets them
    bulk, ha = "  bulk: true\n", "ha:\n  lease: inbox\n"
    skip_warning = "Warning in configuration: database.Dsn: tls=skip-verify: connections to the "
    # (what, program, connection string, database keys, sections, environment, a line the log
    # must hold)
    runs = [
        ("orderloader --once, bulk and the lease, tls=true with tlsCa", ol,
         dsn("ol_tls:pw", f"tls=true&tlsCa={ca}"), bulk, ha, {}, None),
        ("orderloader-basic --once, tls=true against the system's roots", basic,
         dsn("ol_tls:pw", "tls=true"), "", "", system_roots, None),
        ("orderloader --once, tls=true with a client certificate", ol,
         dsn("ol_x509:pw", f"tls=true&tlsCa={ca}{cert}"), "", "", {}, None),
        ("orderloader --once, the lease, tls=skip-verify", ol,
         dsn("ol_tls:pw", "tls=skip-verify", host="127.0.0.1"), "", ha, {}, skip_warning),
        ("orderloader-basic --once, bulk, tls=preferred", basic,
         dsn("ol_tls:pw", "tls=preferred", host="127.0.0.1"), bulk, "", {}, None),
    ]
    down = "Error 2026 (HY000): TLS/SSL error: "
    # (what, connection string, environment, the report's database.Dsn error or None for none)
    checks = [
        ("no tls (the default), an account that needs TLS", dsn("ol_tls:pw", "tls=false"), {},
         "Error 1045 (28000): Access denied for user 'ol_tls'"),
        ("tls=true, the server's certificate from another authority",
         dsn("ol_tls:pw", f"tls=true&tlsCa={stranger}"), {},
         down + "self-signed certificate in certificate chain"),
        ("tls=true, the system's roots without the server's authority",
         dsn("ol_tls:pw", "tls=true"), {}, down + "self-signed certificate in certificate chain"),
        ("tls=true, a name the certificate does not carry",
         dsn("ol_tls:pw", f"tls=true&tlsCa={ca}", host="127.0.0.1"), {},
         down + "Validation of SSL server certificate failed"),
        ("tls=true, without the client certificate the account needs",
         dsn("ol_x509:pw", f"tls=true&tlsCa={ca}"), {},
         "Error 1045 (28000): Access denied for user 'ol_x509'"),
        ("tls=true, a server without TLS",
         dsn("root", f"tls=true&tlsCa={ca}", on=plain, name=plain_name), {},
         down + "SSL is required, but the server does not support it"),
        ("tls=skip-verify, a server without TLS",
         dsn("root", "tls=skip-verify", host="127.0.0.1", on=plain, name=plain_name), {},
         "the server offers no TLS, which the connection string asks for (tls=skip-verify)"),
        ("tls=preferred, a server without TLS",
         dsn("root", "tls=preferred", host="127.0.0.1", on=plain, name=plain_name), {}, None),
        ("tls=true, a server with TLS", dsn("ol_tls:pw", f"tls=true&tlsCa={ca}"), {}, None),
    ]
    problems = []
    db = plain_db = None
    try:
        db = rel.Database(server, db_name, args.source_dir)
        plain_db = rel.Database(plain, plain_name, args.source_dir)
        # Accounts the server lets in only over TLS, and only with the client certificate.
        db.sql(f"CREATE USER 'ol_tls'@'%' IDENTIFIED BY 'pw' REQUIRE SSL; "
               f"GRANT ALL ON `{db.name}`.* TO 'ol_tls'@'%'; "
               f"CREATE USER 'ol_x509'@'%' IDENTIFIED BY 'pw' REQUIRE SUBJECT '{CLIENT_SUBJECT}'; "
               f"GRANT ALL ON `{db.name}`.* TO 'ol_x509'@'%'; "
               "INSERT INTO orderloader_lease (name) VALUES ('inbox')")
        for k, (what, binary, conn, dbkeys, sections, env, want) in enumerate(runs):
            stage = rel.Stage(os.path.join(args.work_dir, f"run{k}"))
            db.sql("DELETE FROM extractor_data_vexo; DELETE FROM extractor_vexo")
            configure(stage, conn, dbkeys, sections)
            settled_order(stage)
            code, out = run(binary, ["--once"], stage.dir, env=env)
            with open(os.path.join(stage.dir, "run.out"), "w") as f:
                f.write(out)
            rows = db.sql("SELECT COUNT(*) FROM extractor_vexo")
            if code != 0 or rows != [["1"]]:
                problems.append(f"{what}: exit {code}, {rows} orders stored, want 1:\n{out}")
            if want is not None and want not in out:
                problems.append(f"{what}: the log lacks {want!r}")
            rel.log(f"{what}: exit {code}")
        for k, (what, conn, env, want) in enumerate(checks):
            stage = rel.Stage(os.path.join(args.work_dir, f"check{k}"))
            configure(stage, conn)
            code, out = run(basic, ["--check"], stage.dir, env=env)
            errors = [line.split(": ", 3)[3] for line in out.splitlines()
                      if line.startswith("app.yml: error: database.Dsn: ")]
            if want is None and (errors or code != 0):
                problems.append(f"{what}: exit {code}, want 0: {errors}")
            if want is not None and not any(e.startswith(want) for e in errors):
                problems.append(f"{what}: {want!r} not reported: {errors}\n{out}")
            rel.log(f"orderloader-basic --check, {what}: exit {code}; {errors}")
    finally:
        for d in (db, plain_db):
            if d is not None:
                d.drop()
        server.stop()
    rel.verdict("tls", problems, f"{len(runs)} runs over TLS stored their order; "
                f"{len(checks)} checks refused what they must")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("case", choices=["local_files", "strict", "tls"])
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--orderloader", required=True)
    ap.add_argument("--basic", required=True)
    ap.add_argument("--work-dir", required=True)
    args = ap.parse_args()
    try:
        if args.case == "tls":
            return tls_case(args)
        if args.case == "strict":
            return strict_case(args)
        return local_files_case(args)
    except rel.Failure as e:
        rel.log("FAILED:", e, f"(work dir {args.work_dir})")
        return 1


if __name__ == "__main__":
    sys.exit(main())
