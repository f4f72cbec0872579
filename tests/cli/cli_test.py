#!/usr/bin/env python3
"""The programs' command line as an operator uses it, through the real binaries.

Offline part (always): usage and exit statuses, --help and --version, a --check table of
broken configurations with the key each names, and -c naming what is no configuration file (an
endless device, a named pipe, a directory, a socket, a file over 1 MiB). Live part (--live,
with the private MariaDB of the test command): --check of a good configuration and of an account without INSERT, --once
storing a file, the metrics file read by a strict text-format parser, and the notify messages
received on a socket this test owns; the metrics file's mode, what a restart carries over, and
the README's alert rules evaluated against the file after a restart, for a standby and before a
late first run.
"""
import argparse
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import expect, load_sample_database, summary, test_server  # noqa: E402,F401


def clean_env(env=None):
    full = dict(os.environ)
    full.pop("NOTIFY_SOCKET", None)
    full.pop("JOURNAL_STREAM", None)
    full.update(env or {})
    return full


def run(args, cwd, env=None, timeout=60, umask=None, preexec_fn=None):
    if umask is not None:
        preexec_fn = lambda: os.umask(umask)  # noqa: E731
    p = subprocess.run(args, cwd=cwd, env=clean_env(env), capture_output=True, text=True,
                       timeout=timeout, preexec_fn=preexec_fn)
    return p.returncode, p.stdout, p.stderr


def bounded_memory():
    # A program that reads an endless device dies of this bound instead of eating the machine.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def config_not_a_file(bins, tmp):
    """-c naming what is no configuration file: refused at once with 78, naming the path and
    what it is, by both programs and in every mode."""
    fifo = os.path.join(tmp, "fifo.yml")
    os.mkfifo(fifo)
    big = os.path.join(tmp, "big.yml")
    with open(big, "w") as f:
        f.write("# " + "x" * (1 << 20) + "\n")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock = os.path.join(tmp, "app.sock")
    listener.bind(sock)
    cases = [
        ("/dev/zero", "open /dev/zero: a character device, not a regular file"),
        (fifo, f"open {fifo}: a named pipe, not a regular file"),
        (tmp, f"open {tmp}: a directory, not a regular file"),
        (sock, f"open {sock}: a socket, not a regular file"),
        (big, f"open {big}: {(1 << 20) + 3} bytes, over the limit of 1048576"),
    ]
    for binary in bins:
        with open(binary, "rb") as f:
            image = f.read()
        # A sanitizer's shadow memory does not fit under the bound: such a build goes without.
        bound = None if b"__asan_init" in image or b"__tsan_init" in image else bounded_memory
        for mode in ([], ["--check"], ["--once"]):
            for path, want in cases:
                what = f"{os.path.basename(binary)} {' '.join(mode)} -c {path}"
                try:
                    code, out, err = run([binary, *mode, "-c", path], tmp, timeout=10,
                                         preexec_fn=bound)
                except subprocess.TimeoutExpired:
                    expect(False, f"{what}: still running after 10 s")
                    continue
                expect(code == 78, f"{what}: status {code}, want 78\n{err[-300:]}")
                expect(f"Error opening config file: {want}\n" in err, f"{what}: stderr {err!r}")
    listener.close()


def config(dsn, inbox, archive, extra="", mailer=True):
    text = (f'database:\n  Dsn: "{dsn}"\n'
            'scheduler:\n  cronExpr: "0 0 1 1 *"\n')
    if mailer:
        text += '  cronExprMailer: "0 0 1 1 *"\n'
    text += (f"fileparams:\n  path: {inbox}\n  archive: {archive}\n"
             '  fileExp: "\\\\.csv$"\n')
    if mailer:
        text += ('  fileLogExp: "^RejectedData_.*\\\\.log$"\n'
                 "smtp:\n  username: ol@localhost\n  host: 127.0.0.1\n  port: \"1\"\n"
                 "emailAddress:\n  to: [ops@localhost]\n")
    return text + extra


USAGE_HEAD = "Usage: orderloader [OPTION]...\n"


def offline(bins, tmp):
    ol, basic = bins
    # The command line: nothing starts on a wrong one.
    cases = [
        ([ol, "--bogus"], 64, "orderloader: unknown option --bogus\n" + USAGE_HEAD),
        ([ol, "extra"], 64, "orderloader: unexpected argument extra\n"),
        ([ol, "-c"], 64, "orderloader: option -c needs a file name\n"),
        ([ol, "--mail"], 64, "orderloader: option --mail needs --once\n"),
        ([basic, "--mail", "--once"], 64, "orderloader-basic: unknown option --mail\n"),
        ([ol, "--check", "--once"], 64, "orderloader: options --check and --once exclude"),
    ]
    for args, status, err_start in cases:
        code, out, err = run(args, tmp)
        expect(code == status, f"{args}: status {code}, want {status}")
        expect(err.startswith(err_start), f"{args}: stderr {err!r}")
        expect(out == "", f"{args}: nothing on stdout, got {out!r}")
        expect("good night" not in out + err, f"{args}: started anyway")
    code, out, err = run([ol, "--help"], tmp)
    expect(code == 0 and out.startswith(USAGE_HEAD) and "--once" in out and "--mail" in out
           and "78 the configuration cannot work" in out, f"--help: {code} {out!r}")
    code, out, _ = run([basic, "-h"], tmp)
    expect(code == 0 and out.startswith("Usage: orderloader-basic [OPTION]...\n")
           and "--mail" not in out, f"basic -h: {out!r}")
    code, out, _ = run([ol, "--version"], tmp)
    expect(code == 0 and re.fullmatch(r"orderloader \d+\.\d+\.\d+( \(commit [0-9a-f]+\))?\n", out),
           f"--version: {out!r}")

    # --check of broken files: each problem names its key; 78 whatever else is wrong, 75 when
    # only the servers did not answer.
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    os.makedirs(inbox, exist_ok=True)
    os.makedirs(archive, exist_ok=True)
    os.makedirs(os.path.join(inbox, "archived"), exist_ok=True)
    down = "u:p@tcp(127.0.0.1:1)/x?parseTime=true&timeout=1s"
    good = config(down, inbox, archive)
    table = [
        ("unknown key", good.replace("cronExpr:", "cronExp:", 1), 78,
         ["warning: scheduler.cronExp: unknown key (line 4) is ignored; the nearest known key is "
          "scheduler.cronExpr", "error: scheduler.cronExpr: missing"]),
        ("unknown section", good + "schedular:\n  x: 1\n", 75,
         ["warning: schedular: unknown section", "the nearest known section is scheduler"]),
        ("bad schedule", good.replace('cronExpr: "0 0 1 1 *"', 'cronExpr: "0 0 *"', 1), 78,
         ["error: scheduler.cronExpr: Expected 5 to 6 fields, found 3: 0 0 *"]),
        ("bad pattern", good.replace('fileExp: "\\\\.csv$"', 'fileExp: "(["', 1), 78,
         ['error: fileparams.fileExp: error parsing regexp "([": missing ]: [']),
        ("missing inbox", good.replace(inbox, inbox + "-gone"), 78,
         [f"error: fileparams.path: stat {inbox}-gone: No such file or directory"]),
        ("no fileparams", re.sub(r"fileparams:\n(  .*\n)+", "", good), 78,
         ["error: fileparams.path: missing", "error: fileparams.archive: missing",
          "error: fileparams.fileExp: missing", "error: fileparams.fileLogExp: missing"]),
        ("no parseTime", good.replace("?parseTime=true&", "?"), 78,
         ["error: database.Dsn: parseTime=true is missing"]),
        ("malformed DSN", good.replace(down, "nonsense"), 78, ["error: database.Dsn: invalid DSN"]),
        ("archive is the inbox", good.replace(f"archive: {archive}", f"archive: {inbox}"), 78,
         [f"error: fileparams.archive: {inbox} is {inbox} (fileparams.path) or lies inside it"]),
        ("archive inside the inbox",
         good.replace(f"archive: {archive}", f"archive: {inbox}/archived"), 78,
         [f"error: fileparams.archive: {inbox}/archived is {inbox} (fileparams.path) or lies "
          "inside it"]),
        ("ha life no duration", good + "ha:\n  lease: inbox\n  life: 15x\n", 78,
         ['error: ha.life: "15x" is no duration']),
        ("ha life infinite", good + "ha:\n  lease: inbox\n  life: inf\n", 78,
         ['error: ha.life: "inf" is no duration']),
        ("ha renewal after the deadline", good + "ha:\n  lease: inbox\n  renew: 12s\n", 78,
         ["error: ha: the renewal interval (12s) must be shorter than the deadline (10s)"]),
        ("ha nanosecond deadline", good + "ha:\n  lease: inbox\n  deadline: 1ns\n", 78,
         ["error: ha: the renewal interval (5s) must be shorter than the deadline (1ns)"]),
        ("ha nanoseconds throughout",
         good + "ha:\n  lease: inbox\n  life: 3ns\n  renew: 1ns\n  deadline: 2ns\n", 78,
         ["error: ha: the deadline (2ns) must come at least 1s after the renewal (1ns)"]),
        ("services down", good, 75,
         ["error: database.Dsn: Error 2002 (HY000): Can't connect to server on '127.0.0.1'",
          "error: smtp.host: 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused",
          "2 problems, 0 warnings"]),
    ]
    for name, yaml, status, wants in table:
        path = os.path.join(tmp, "check.yml")
        with open(path, "w") as f:
            f.write(yaml)
        code, out, err = run([ol, "--check", "-c", path], tmp)
        expect(code == status, f"check {name}: status {code}, want {status}\n{out}{err}")
        for want in wants:
            expect(want.lower() in out.lower(), f"check {name}: {want!r} not in\n{out}")
        expect("good night" not in out, f"check {name}: banner printed")
    # orderloader-basic needs no mailer keys, and the orderloader file serves it.
    with open(os.path.join(tmp, "check.yml"), "w") as f:
        f.write(config(down, inbox, archive, mailer=False))
    code, out, _ = run([basic, "--check", "-c", "check.yml"], tmp)
    expect(code == 75 and "smtp" not in out and "fileLogExp" not in out, f"basic check: {out}")

    # Start-up refuses what --check calls wrong, with 78, before any run.
    with open(os.path.join(tmp, "app.yml"), "w") as f:
        f.write(good.replace(inbox, inbox + "-gone"))
    code, out, err = run([ol], tmp)
    expect(code == 78, f"start-up with a missing inbox: {code}")
    expect(f"Error in configuration: fileparams.path: stat {inbox}-gone" in err, err)
    expect(err.rstrip("\n").endswith("checks it)"), err)
    # An archive inside the inbox too, by both programs, --once included.
    for prog, mailer in ((ol, True), (basic, False)):
        with open(os.path.join(tmp, "app.yml"), "w") as f:
            f.write(config(down, inbox, os.path.join(inbox, "archived"), mailer=mailer))
        for args in ([prog], [prog, "--once"]):
            code, out, err = run(args, tmp)
            expect(code == 78, f"{args} with the archive inside the inbox: {code}")
            expect(f"Error in configuration: fileparams.archive: {inbox}/archived is {inbox}"
                   in err, err)
    os.rmdir(os.path.join(inbox, "archived"))


def mariadb(sock, sql, db=None):
    args = ["mariadb", "--no-defaults", f"--socket={sock}", "-uroot"]
    if db:
        args.append(db)
    subprocess.run(args, input=sql, text=True, check=True)


LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*"'


def parse_prometheus(text, labelled=None):
    """A strict parser of the text format: HELP and TYPE before each metric's one sample, every
    sample labelled with its program. Returns name -> value; with labelled (a dict) also fills
    name -> labels."""
    samples, types = {}, {}
    lines = text.split("\n")
    expect(lines[-1] == "", "metrics file ends with a line break")
    for line in lines[:-1]:
        m = re.fullmatch(r"# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)", line)
        if m:
            continue
        m = re.fullmatch(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)", line)
        if m:
            expect(m.group(1) not in types, f"TYPE twice for {m.group(1)}")
            types[m.group(1)] = m.group(2)
            continue
        m = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\{(" + LABEL + r"(?:," + LABEL +
                         r")*)\} (-?[0-9]+(\.[0-9]+)?)", line)
        expect(m is not None, f"not a sample line: {line!r}")
        if m:
            name = m.group(1)
            expect(name in types, f"sample before its TYPE: {line}")
            expect(name not in samples, f"two samples of {name}")
            if types.get(name) == "counter":
                expect(name.endswith("_total"), f"counter without _total: {line}")
            labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(2)))
            expect("program" in labels, f"sample without its program: {line}")
            samples[name] = float(m.group(3))
            if labelled is not None:
                labelled[name] = labels
    return samples


def official_parse(text):
    """The samples of the metrics file as the text format's own parser (Debian's
    python3-prometheus-client, under the system's Python) reads them: name -> value, or None
    where that parser is not installed."""
    code = ("import json, sys\n"
            "from prometheus_client.parser import text_string_to_metric_families as parse\n"
            "print(json.dumps({s.name: s.value for f in parse(sys.stdin.read()) for s in f.samples}))")
    try:
        p = subprocess.run(["/usr/bin/python3", "-c", code], input=text, capture_output=True,
                           text=True, timeout=30)
    except FileNotFoundError:
        return None
    if "No module named 'prometheus_client'" in p.stderr:
        return None
    expect(p.returncode == 0, f"the text format's parser refuses the metrics file: {p.stderr}")
    import json
    return json.loads(p.stdout) if p.returncode == 0 else {}


def promql(expr, samples, now):
    """Evaluates the part of PromQL the README's alert rules use against one metrics file, as the
    server would at time now: numbers, time(), metric names, * / + -, the filtering comparisons,
    and, unless and or. A vector is {labels: value}; all samples of one file share their labels,
    as a collector's instance and job do. Returns the alerting vector: empty means no alert."""
    tokens = re.findall(r"\d+(?:\.\d+)?|time\(\)|[a-zA-Z_:][a-zA-Z0-9_:]*|==|!=|>=|<=|[-+*/()<>]",
                        expr)
    pos = [0]
    one = ("file",)

    def peek():
        return tokens[pos[0]] if pos[0] < len(tokens) else None

    def take():
        pos[0] += 1
        return tokens[pos[0] - 1]

    def binary(op, a, b):
        fn = {"+": lambda x, y: x + y, "-": lambda x, y: x - y, "*": lambda x, y: x * y,
              "/": lambda x, y: x / y, ">": lambda x, y: x > y, "<": lambda x, y: x < y,
              ">=": lambda x, y: x >= y, "<=": lambda x, y: x <= y, "==": lambda x, y: x == y,
              "!=": lambda x, y: x != y}[op]
        cmp = op in (">", "<", ">=", "<=", "==", "!=")
        if not isinstance(a, dict) and not isinstance(b, dict):
            return float(fn(a, b))
        av = a if isinstance(a, dict) else {k: a for k in (b or {one: 0})}
        bv = b if isinstance(b, dict) else {k: b for k in (a or {one: 0})}
        out = {}
        for k in av:
            if k in bv:
                if cmp:  # a comparison filters, keeping the left side's value
                    if fn(av[k], bv[k]):
                        out[k] = av[k]
                else:
                    out[k] = fn(av[k], bv[k])
        return out

    def primary():
        tok = take()
        if tok == "(":
            v = level(0)
            expect(take() == ")", f"promql: ) missing in {expr}")
            return v
        if tok == "time()":
            return float(now)
        if re.fullmatch(r"\d+(?:\.\d+)?", tok):
            return float(tok)
        return {one: samples[tok]} if tok in samples else {}

    levels = [("or",), ("and", "unless"), ("==", "!=", ">", "<", ">=", "<="), ("+", "-"),
              ("*", "/")]

    def level(n):
        if n == len(levels):
            return primary()
        v = level(n + 1)
        while peek() in levels[n]:
            op = take()
            w = level(n + 1)
            if op == "and":
                v = {k: x for k, x in v.items() if k in w}
            elif op == "unless":
                v = {k: x for k, x in v.items() if k not in w}
            elif op == "or":
                v = dict(v, **{k: x for k, x in w.items() if k not in v})
            else:
                v = binary(op, v, w)
        return v

    result = level(0)
    expect(pos[0] == len(tokens), f"promql: {expr} not read to its end")
    return result


def readme_alerts():
    """The alert rules of the README's metrics section: name -> expression."""
    with open(os.path.join(os.environ["OL_SOURCE_DIR"], "README.md")) as f:
        text = f.read()
    rules = {}
    for m in re.finditer(r"- alert: (\w+)\n\s+expr: (>-\n(?:\s{10,}.*\n)+|.*\n)", text):
        body = m.group(2)
        rules[m.group(1)] = " ".join(body[2:].split()) if body.startswith(">-") else body.strip()
    expect({"OrderloaderNoSuccessfulRun", "OrderloaderDatabaseDown"} <= set(rules), rules)
    return rules


def live(bins, tmp, port, sock):
    ol, basic = bins
    db = "ol_cli_" + str(os.getpid())
    load_sample_database(mariadb, sock, db)
    src = os.environ["OL_SOURCE_DIR"]
    user = db[:24]
    mariadb(sock, f"DROP USER IF EXISTS '{user}'@'%'; CREATE USER '{user}'@'%' IDENTIFIED BY 'pw';"
                  f"GRANT SELECT ON {db}.* TO '{user}'@'%';")
    inbox = os.path.join(tmp, "inbox")
    archive = os.path.join(tmp, "archive")
    os.makedirs(inbox, exist_ok=True)
    os.makedirs(archive, exist_ok=True)
    dsn = f"root@tcp(127.0.0.1:{port})/{db}?parseTime=true"
    metrics = os.path.join(tmp, "orderloader.prom")
    with open(os.path.join(tmp, "app.yml"), "w") as f:
        f.write(config(dsn, inbox, archive, extra=f"metrics:\n  textfile: {metrics}\n",
                       mailer=False))
    code, out, _ = run([basic, "--check"], tmp)
    expect(code == 0 and out.endswith("app.yml: the configuration is ok\n"), f"good check: {out}")

    # An account that may only read: every order table named.
    with open(os.path.join(tmp, "ro.yml"), "w") as f:
        f.write(config(f"{user}:pw@tcp(127.0.0.1:{port})/{db}?parseTime=true", inbox, archive,
                       mailer=False))
    code, out, _ = run([basic, "--check", "-c", "ro.yml"], tmp)
    expect(code == 78, f"read-only account: {code}")
    for table in ("extractor_vexo", "extractor_data_vexo"):
        expect(f"error: database.Dsn: table {table}: the account may not INSERT" in out, out)
    # With ha.lease: the lease table's rights (UPDATE) and the inbox's row (or INSERT to add it).
    with open(os.path.join(tmp, "ha.yml"), "w") as f:
        f.write(config(f"{user}:pw@tcp(127.0.0.1:{port})/{db}?parseTime=true", inbox, archive,
                       extra="ha:\n  lease: inbox-1\n"))
    code, out, _ = run([ol, "--check", "-c", "ha.yml"], tmp)
    expect(code == 78, f"lease without rights: {code}")
    for want in ("error: ha.lease: table orderloader_lease: the account may not UPDATE",
                 "error: ha.lease: table orderloader_lease: no row for lease \"inbox-1\" and the "
                 "account may not INSERT it (INSERT INTO orderloader_lease (name) VALUES "
                 "('inbox-1'))"):
        expect(want in out, f"{want!r} not in\n{out}")
    with open(os.path.join(tmp, "ha.yml"), "w") as f:
        f.write(config(dsn, inbox, archive, extra="ha:\n  lease: inbox-1\n"))
    code, out, _ = run([ol, "--check", "-c", "ha.yml"], tmp)
    expect("orderloader_lease" not in out, f"lease with every right: {out}")

    # A table without the note numbers' unique key: two writers could store one note twice.
    nokey = db + "_nokey"
    mariadb(sock, f"DROP DATABASE IF EXISTS {nokey}; CREATE DATABASE {nokey};")
    with open(os.path.join(src, "db/schema.sql")) as f:
        mariadb(sock, f.read() + "\nALTER TABLE extractor_vexo DROP INDEX extractor_vexo_nomor_nota;",
                nokey)
    with open(os.path.join(tmp, "nokey.yml"), "w") as f:
        f.write(config(f"root@tcp(127.0.0.1:{port})/{nokey}?parseTime=true", inbox, archive,
                       mailer=False))
    code, out, _ = run([basic, "--check", "-c", "nokey.yml"], tmp)
    mariadb(sock, f"DROP DATABASE {nokey};")
    expect(code == 78 and "error: database.Dsn: table extractor_vexo: no unique key on nomor_nota "
           "alone" in out, f"no unique note key: {code}\n{out}")

    # A wrong password from the credentials directory: the account is refused.
    creds = os.path.join(tmp, "creds")
    os.makedirs(creds, exist_ok=True)
    with open(os.path.join(creds, "db-password"), "w") as f:
        f.write("wrong\n")
    code, out, _ = run([basic, "--check", "-c", "ro.yml"], tmp, {"CREDENTIALS_DIRECTORY": creds})
    expect(code == 77 and "Error 1045" in out, f"credential password: {code} {out}")

    # --once stores a file and exits 0; the notify socket hears its status.
    sample = os.path.join(src, "samples/orders/orders_20231014_morning.csv")
    dest = os.path.join(inbox, "orders_20231014_morning.csv")
    with open(sample) as f, open(dest, "w") as g:
        g.write(f.read())
    past = time.time() - 60
    os.utime(dest, (past, past))  # settled: not a file still being copied
    ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ns_path = os.path.join(tmp, "notify.sock")
    ns.bind(ns_path)
    ns.settimeout(20)
    code, out, err = run([basic, "--once"], tmp, {"NOTIFY_SOCKET": ns_path})
    expect(code == 0, f"--once: {code}\n{err}")
    # What is left: rejection logs, and the program's own dot files (its inbox lock).
    left = [n for n in os.listdir(inbox) if not n.startswith(".")]
    expect(all(n.startswith("RejectedData_") for n in left), f"inbox after --once: {left}")
    expect(any(n.endswith("_orders_20231014_morning.csv") for n in os.listdir(archive)),
           f"archive: {os.listdir(archive)}")
    status = ns.recv(4096).decode()
    expect(re.fullmatch(r"STATUS=Last run \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: 1 files, \d+ orders "
                        r"stored, \d+ rejected", status) is not None, f"status: {status!r}")
    with open(metrics) as f:
        samples = parse_prometheus(f.read())
    expect(samples.get("orderloader_runs_total") == 1, samples)
    expect(samples.get("orderloader_files_stored_total") == 1, samples)
    expect(samples.get("orderloader_orders_stored_total", 0) >= 1, samples)
    expect(samples.get("orderloader_last_success_timestamp_seconds", 0) > past, samples)
    expect("orderloader_mails_sent_total" in samples, samples)
    rows = subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "-uroot", "-N", db, "-e",
                           "SELECT COUNT(*) FROM extractor_vexo"], capture_output=True, text=True)
    expect(rows.stdout.strip() == str(int(samples.get("orderloader_orders_stored_total", -1))),
           f"stored rows {rows.stdout!r}")

    metrics_over_restarts((ol, basic), tmp, dsn, port, sock, db, inbox, archive, sample)
    migrations(basic, tmp, port, sock, src, inbox, archive)

    # A run that fails exits 1: the inbox is gone under it.
    os.rename(inbox, inbox + "-moved")
    code, _, err = run([basic, "--once", "--config", "app.yml"], tmp)
    expect(code == 78, f"--once with the inbox gone is refused at start: {code}")
    os.rename(inbox + "-moved", inbox)

    # The service: READY=1 after start-up, then a STATUS line after a run; output for the
    # journal carries priorities and no colour.
    with open(os.path.join(tmp, "app.yml"), "w") as f:
        f.write(config(dsn, inbox, archive, mailer=False).replace('"0 0 1 1 *"', '"@every 1s"'))
    st = os.stat(tmp)  # any file: JOURNAL_STREAM must name stderr's own to count
    env = dict(os.environ, NOTIFY_SOCKET=ns_path)
    err_path = os.path.join(tmp, "service.err")
    with open(err_path, "w") as errf:
        es = os.fstat(errf.fileno())
        env["JOURNAL_STREAM"] = f"{es.st_dev}:{es.st_ino}"
        p = subprocess.Popen([basic], cwd=tmp, env=env, stdout=subprocess.DEVNULL, stderr=errf)
        try:
            got = []
            deadline = time.time() + 30
            while time.time() < deadline and not any(m.startswith("STATUS=Last run") for m in got):
                got.append(ns.recv(4096).decode())
            expect(got and got[0].startswith("READY=1\n"), f"notify: {got}")
            expect(any(m.startswith("STATUS=Last run") for m in got), f"notify: {got}")
        finally:
            p.terminate()
            p.wait(timeout=10)
    with open(err_path) as f:
        lines = f.read().splitlines()
    expect(lines and all(re.match(r"<[346]>\d{4}/", l) for l in lines), f"journal lines: {lines}")
    expect(any(l.startswith("<6>") and "Begin refreshing data cache" in l for l in lines), lines)
    del st
    ns.close()
    mariadb(sock, f"DROP DATABASE {db}; DROP USER '{user}'@'%';")


def serve_until(args, tmp, path, want):
    """Starts the service, waits until the metrics file at path satisfies want, stops it."""
    p = subprocess.Popen(args, cwd=tmp, env=clean_env(), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.umask(0o027))
    got = {}
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
                got = parse_prometheus(text) if text.endswith("\n") else {}
                if want(got):
                    break
            time.sleep(0.1)
    finally:
        p.terminate()
        _, err = p.communicate(timeout=20)
    expect(want(got), f"{args}: the metrics file never showed what was waited for: {got}\n{err}")
    return got


def metrics_over_restarts(bins, tmp, dsn, port, sock, db, inbox, archive, sample):
    """The metrics file across a first start, a run, a restart and a failed run of
    orderloader-basic, and for a standby of orderloader, with the README's alert rules."""
    ol, basic = bins
    rules = readme_alerts()
    no_success = rules.get("OrderloaderNoSuccessfulRun", "")
    db_down = rules.get("OrderloaderDatabaseDown", "")
    folder = os.path.join(tmp, "metrics")
    os.makedirs(folder, exist_ok=True)
    prom = os.path.join(folder, "orderloader.prom")
    yml = os.path.join(tmp, "metrics.yml")

    def configure(d=dsn, extra="", mailer=False):
        with open(yml, "w") as f:
            f.write(config(d, inbox, archive, extra=f"metrics:\n  textfile: {prom}\n" + extra,
                           mailer=mailer))

    def read(labelled=None):
        with open(prom) as f:
            text = f.read()
        ours = parse_prometheus(text, labelled)
        theirs = official_parse(text)
        if theirs is None:
            print("note: no python3-prometheus-client; the metrics file is read by this test's "
                  "parser alone", file=sys.stderr)
        else:
            expect(theirs == ours, f"the text format's parser reads {theirs}, this test {ours}")
        return ours

    # A first start whose first run is hours away: counting starts, no success yet; the rule
    # stays quiet until 2 hours after the start, then speaks.
    configure()
    before = time.time()
    first = serve_until([basic, "-c", yml], tmp, prom,
                        lambda s: "orderloader_counters_start_timestamp_seconds" in s)
    start = first.get("orderloader_counters_start_timestamp_seconds", 0)
    expect(before - 1 <= start <= time.time() + 1, f"counters' start {start}, started {before}")
    expect(first.get("orderloader_last_success_timestamp_seconds") == 0, first)
    expect(first.get("orderloader_inbox_files") == 0, first)
    expect(os.stat(prom).st_mode & 0o777 == 0o644, f"metrics file mode {os.stat(prom).st_mode:o}")
    for after, alerts in ((11 * 60, False), (119 * 60, False), (121 * 60, True)):
        got = promql(no_success, first, start + after)
        expect(bool(got) == alerts, f"first start, {after} s later: alert {got}, want {alerts}")

    # A run from the timer (a process of its own) under the unit's umask: the file stays 0644,
    # the counters go on from the file.
    dest = os.path.join(inbox, "metrics_" + os.path.basename(sample))
    with open(sample) as f, open(dest, "w") as g:
        g.write(f.read())
    past = time.time() - 60
    os.utime(dest, (past, past))
    code, out, err = run([basic, "--once", "-c", yml], tmp, umask=0o027)
    expect(code == 0, f"--once for the metrics: {code}\n{err}")
    labels = {}
    ran = read(labels)
    success = ran.get("orderloader_last_success_timestamp_seconds", 0)
    expect(os.stat(prom).st_mode & 0o777 == 0o644, f"metrics file mode {os.stat(prom).st_mode:o}")
    expect(ran.get("orderloader_runs_total") == first.get("orderloader_runs_total", -1) + 1, ran)
    expect(ran.get("orderloader_counters_start_timestamp_seconds") == start, ran)
    expect(success > past, ran)
    expect(ran.get("orderloader_database_up") == 1, ran)
    expect(ran.get("orderloader_inbox_files") == 0, ran)
    expect("orderloader_lease_held" not in ran, "lease_held outside several-instances mode")
    code, version, _ = run([basic, "--version"], tmp)
    build = labels.get("orderloader_build_info", {})
    expect(ran.get("orderloader_build_info") == 1 and
           version.startswith(f"orderloader-basic {build.get('version')}") and
           build.get("commit", "x") in version, f"build info {build} against {version!r}")

    # A restart: the last success and the counters stay; the rule neither fires because of the
    # restart nor forgets the time of the last success.
    again = serve_until([basic, "-c", yml], tmp, prom,
                        lambda s: "orderloader_inbox_files" in s)
    for name in ("orderloader_last_success_timestamp_seconds", "orderloader_runs_total",
                 "orderloader_orders_stored_total", "orderloader_counters_start_timestamp_seconds"):
        expect(again.get(name) == ran.get(name), f"restart: {name} {again.get(name)}, was {ran.get(name)}")
    for after, alerts in ((60 * 60, False), (121 * 60, True)):
        got = promql(no_success, again, success + after)
        expect(bool(got) == alerts, f"after a restart, {after} s after the success: alert {got}")
    expect(not promql(db_down, again, success), "database alert after a good run")

    # The database gone: the run fails, the database is down, the last success stays.
    configure(f"root@tcp(127.0.0.1:1)/{db}?parseTime=true&timeout=1s")
    code, _, err = run([basic, "--once", "-c", yml], tmp, umask=0o027)
    expect(code != 0, f"--once without a database exited {code}")
    down = read()
    expect(down.get("orderloader_database_up") == 0, down)
    expect(down.get("orderloader_last_success_timestamp_seconds") == success, down)
    expect(bool(promql(db_down, down, time.time())), f"no database alert: {down}")

    # A standby of orderloader: the lease is another's; it reports so, and the rule leaves it
    # alone however long it waits.
    mariadb(sock, "INSERT INTO orderloader_lease (name, holder, epoch, expiry) VALUES "
                  "('cli-standby', 'elsewhere:1', 1, UTC_TIMESTAMP(6) + INTERVAL 1 HOUR)", db)
    os.remove(prom)
    configure(extra="ha:\n  lease: cli-standby\n", mailer=True)
    standby = serve_until([ol, "-c", yml], tmp, prom, lambda s: "orderloader_lease_held" in s)
    expect(standby.get("orderloader_lease_held") == 0, standby)
    expect(not promql(no_success, standby, time.time() + 24 * 3600),
           f"the alert fires for a standby: {standby}")
    # The same file with the lease held would alert: the rule's exclusion is what keeps it quiet.
    held = dict(standby, orderloader_lease_held=1.0)
    expect(bool(promql(no_success, held, time.time() + 24 * 3600)), "no alert for a holder")


def migrations(basic, tmp, port, sock, src, inbox, archive):
    """db/migrations: applied in order to an empty database, and to one an earlier version made,
    they give the tables db/schema.sql makes; one out of order stops; --check names what a
    database lacks."""
    folder = os.path.join(src, "db/migrations")
    files = sorted(f for f in os.listdir(folder) if f.endswith(".sql"))
    expect(len(files) >= 3 and all(re.fullmatch(r"\d{4}-[a-z-]+\.sql", f) for f in files), files)
    base = "ol_mig_" + str(os.getpid())

    def fresh(name):
        mariadb(sock, f"DROP DATABASE IF EXISTS {name}; CREATE DATABASE {name} CHARACTER SET utf8mb4;")
        return name

    def apply(name, file):
        with open(os.path.join(folder, file)) as f:
            p = subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "-uroot", name],
                               stdin=f, capture_output=True, text=True)
        return p.returncode, p.stderr

    def query(name, sql):
        p = subprocess.run(["mariadb", "--no-defaults", f"--socket={sock}", "-uroot", "-N", "-B",
                            name, "-e", sql], capture_output=True, text=True)
        return p.stdout.strip()

    def tables(name):
        out = {}
        for table in query(name, "SHOW TABLES").split("\n"):
            create = query(name, f"SHOW CREATE TABLE `{table}`")
            out[table] = re.sub(r" AUTO_INCREMENT=\d+", "", create)
        out["version"] = query(name, "SELECT version FROM orderloader_schema")
        return out

    made = fresh(base + "_schema")
    with open(os.path.join(src, "db/schema.sql")) as f:
        mariadb(sock, f.read(), made)
    want = tables(made)
    expect(want["version"] == str(len(files)), f"schema.sql's version {want['version']}")

    stepped = fresh(base + "_steps")
    for file in files:
        code, err = apply(stepped, file)
        expect(code == 0, f"{file} on its predecessors: {err}")
    expect(tables(stepped) == want, f"migrations in order:\n{tables(stepped)}\nschema.sql:\n{want}")

    # An earlier version's tables: no version, a plain key on the note number, no lease table.
    earlier = fresh(base + "_earlier")
    apply(earlier, files[0])
    mariadb(sock, "DROP TABLE orderloader_schema", earlier)
    mariadb(sock, "INSERT INTO extractor_vexo (nomor_nota, file_name, order_vexo_id, motorist_code,"
                  " courier_code, kecamatan, customer_code, customer_name, distributor_code,"
                  " order_date, delivery_date, total_order, status_cancel, is_processed,"
                  " created_at, start_executed, end_executed, reason_cancel, updated_at,"
                  " updated_by) VALUES ('VEXO/20240101/1', 'a.csv', 1, '', '', '', '', '', '',"
                  " NOW(), NOW(), 1, '', '', NOW(), NOW(), NOW(), '', NOW(), '')", earlier)
    yml = os.path.join(tmp, "migrations.yml")

    def check(name):
        with open(yml, "w") as f:
            f.write(config(f"root@tcp(127.0.0.1:{port})/{name}?parseTime=true", inbox, archive,
                           mailer=False))
        code, out, _ = run([basic, "--check", "-c", yml], tmp)
        return code, out

    code, out = check(earlier)
    expect(code == 78 and "the tables have no schema version" in out and
           "lacks migrations " + ", ".join(files) + " (apply in this order" in out,
           f"--check of an earlier version's database: {code}\n{out}")
    code, err = apply(earlier, files[-1])
    expect(code != 0 and "apply the migrations in order" in err, f"{files[-1]} first: {code} {err}")
    for file in files:
        code, err = apply(earlier, file)
        expect(code == 0, f"{file} on an earlier version's database: {err}")
    expect(query(earlier, "SELECT COUNT(*) FROM extractor_vexo") == "1", "the stored order kept")
    mariadb(sock, "DELETE FROM extractor_vexo", earlier)
    expect(tables(earlier) == want, f"an earlier database migrated:\n{tables(earlier)}")
    code, out = check(earlier)
    expect(code == 0, f"--check after the migrations: {code}\n{out}")

    # One step behind: the one migration named.
    mariadb(sock, f"UPDATE orderloader_schema SET version = {len(files) - 1}", earlier)
    code, out = check(earlier)
    expect(code == 78 and f"schema version {len(files) - 1}" in out and
           f"lacks migration {files[-1]} (apply" in out, f"--check one behind: {code}\n{out}")
    for name in (made, stepped, earlier):
        mariadb(sock, f"DROP DATABASE {name}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orderloader")
    ap.add_argument("basic")
    ap.add_argument("--live", action="store_true")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ol-cli-") as tmp:
        if a.live:
            server = test_server("cli live tests")
            if not server:
                return 1
            live((a.orderloader, a.basic), tmp, *server)
        else:
            offline((a.orderloader, a.basic), tmp)
            config_not_a_file((a.orderloader, a.basic), tmp)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
