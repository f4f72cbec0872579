#!/usr/bin/env python3
"""Files of the inbox through the real programs and the private MariaDB of the test command,
by orderloader --once and by orderloader-basic --once alike: a file that cannot be read is
refused alone (left in the inbox, its refusal in the rejection log, reported once while it is
unchanged) and the other files are stored; and rejected orders handed back (fileparams.
rejectedOrders) are stored once their codes are registered and the file is delivered again.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import expect, load_sample_database, summary, test_server  # noqa: E402,F401

HEADER = ("Order_Id,TA_Code,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,SKU_Id,"
          "Qty,Unit_Price,Total_Price\n")


def run(args, cwd, timeout=120):
    env = dict(os.environ)
    env.pop("NOTIFY_SOCKET", None)
    env.pop("JOURNAL_STREAM", None)
    p = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def mariadb(sock, sql, db=None):
    args = ["mariadb", "--no-defaults", f"--socket={sock}", "-uroot", "-N", "-B"]
    if db:
        args.append(db)
    return subprocess.run(args, input=sql, text=True, check=True, capture_output=True).stdout


def row(order, store="ST-1001", sku="SKU-APPLE"):
    return f"{order},TA01,Menteng,{store},Toko,14-10-2023 07:15:00,15-10-2023,{sku},1,100,100\n"


def put(inbox, name, text):
    path = os.path.join(inbox, name)
    with open(path, "w") as f:
        f.write(text)
    settled = time.time() - 60  # not a file still being written
    os.utime(path, (settled, settled))


def setup(tmp, sock, port, name, mailer, extra=""):
    db = f"ol_files_{name}_{os.getpid()}"
    load_sample_database(mariadb, sock, db)
    work = os.path.join(tmp, name)
    inbox, archive = os.path.join(work, "inbox"), os.path.join(work, "archive")
    os.makedirs(inbox)
    os.makedirs(archive)
    text = (f'database:\n  Dsn: "root@tcp(127.0.0.1:{port})/{db}?parseTime=true"\n'
            'scheduler:\n  cronExpr: "0 0 1 1 *"\n')
    if mailer:
        text += '  cronExprMailer: "0 0 1 1 *"\n'
    text += f'fileparams:\n  path: {inbox}\n  archive: {archive}\n  fileExp: "\\\\.csv$"\n'
    text += extra
    if mailer:
        text += ('  fileLogExp: "^RejectedData_.*\\\\.log$"\n'
                 "smtp:\n  username: ol@localhost\n  host: 127.0.0.1\n  port: \"1\"\n"
                 "emailAddress:\n  to: [ops@localhost]\n")
    with open(os.path.join(work, "app.yml"), "w") as f:
        f.write(text)
    return db, work, inbox, archive


def stored(sock, db):
    out = mariadb(sock, "SELECT order_vexo_id FROM extractor_vexo ORDER BY order_vexo_id;", db)
    return [int(x) for x in out.split()]


def logs(inbox):
    return sorted(n for n in os.listdir(inbox) if n.startswith("RejectedData_"))


def refused_file_alone(prog, name, tmp, sock, port, mailer):
    db, work, inbox, archive = setup(tmp, sock, port, name, mailer)
    broken = HEADER + "1,TA01\n"
    put(inbox, "a.csv", HEADER + row(61001))
    put(inbox, "b.csv", broken)
    put(inbox, "c.csv", HEADER + row(61003))
    code, _, err = run([prog, "--once"], work)
    expect(code == 65, f"{name}: a refused file ends --once with 65, got {code}\n{err}")
    expect("Error reading CSV: record on line 2: wrong number of fields" in err, f"{name}: {err}")
    expect("File refused, left in the inbox : b.csv" in err, f"{name}: names the file: {err}")
    expect(stored(sock, db) == [61001, 61003], f"{name}: the other files stored: "
                                               f"{stored(sock, db)}")
    expect(sorted(os.listdir(archive))[-1].endswith("c.csv") and len(os.listdir(archive)) == 2,
           f"{name}: a.csv and c.csv archived: {os.listdir(archive)}")
    with open(os.path.join(inbox, "b.csv")) as f:
        expect(f.read() == broken, f"{name}: b.csv untouched")
    first = logs(inbox)
    expect(len(first) == 1, f"{name}: one rejection log: {first}")
    if first:
        with open(os.path.join(inbox, first[0])) as f:
            expect(f.read() == "Error when reading file : b.csv\nReason    : Error reading CSV: "
                   "record on line 2: wrong number of fields\n           \n",
                   f"{name}: the refusal in the log")

    # Unchanged, it is not reported again: the next run has nothing to do.
    time.sleep(1.1)  # a new second, so that a new log would have a new name
    code, _, err = run([prog, "--once"], work)
    expect(code == 0, f"{name}: second run {code}\n{err}")
    expect("b.csv" not in err, f"{name}: reported once: {err}")
    expect(logs(inbox) == first, f"{name}: no second log: {logs(inbox)}")

    # Mended by its sender, it is read afresh and stored.
    put(inbox, "b.csv", HEADER + row(61002))
    code, _, err = run([prog, "--once"], work)
    expect(code == 0, f"{name}: mended file {code}\n{err}")
    expect(stored(sock, db) == [61001, 61002, 61003], f"{name}: {stored(sock, db)}")
    left = sorted(n for n in os.listdir(inbox) if not n.startswith("."))
    expect(left == first, f"{name}: inbox {left}")
    mariadb(sock, f"DROP DATABASE {db};")


def handed_back_round_trip(prog, name, tmp, sock, port, mailer):
    back = os.path.join(tmp, name, "rejected")
    db, work, inbox, archive = setup(tmp, sock, port, name, mailer,
                                     extra=f"  rejectedOrders: {back}\n")
    os.makedirs(back)
    rejected = (row(62002, store="ST-NEW") + row(62003, sku="SKU-NEW")
                + row(62002, store="ST-NEW", sku="SKU-MILK"))
    put(inbox, "a.csv", HEADER + row(62001) + rejected + row(62004, sku="SKU-BREAD"))
    code, _, err = run([prog, "--once"], work)
    expect(code == 0, f"{name}: rejections are no failure: {code}\n{err}")
    expect(stored(sock, db) == [62001, 62004], f"{name}: accepted ones stored: {stored(sock, db)}")
    files = os.listdir(back)
    expect(len(files) == 1 and files[0].startswith("RejectedOrders_") and files[0].endswith(".csv"),
           f"{name}: one file handed back: {files}")
    if len(files) != 1:
        return
    with open(os.path.join(back, files[0])) as f:
        expect(f.read() == HEADER + rejected, f"{name}: the rows as they came")
    expect(f"Rejected orders to deliver again : {os.path.join(back, files[0])}" in err,
           f"{name}: the run's log names it: {err}")
    log = logs(inbox)
    with open(os.path.join(inbox, log[0])) as f:
        expect(f"Rejected orders to deliver again : {files[0]}\n" in f.read(),
               f"{name}: the rejection log names it")

    # The clerk registers the store and the product, then delivers the file again.
    mariadb(sock, "INSERT INTO store (customer_code) VALUES ('ST-NEW');"
                  "INSERT INTO product (id_product, product_code) VALUES (60, 'SKU-NEW');", db)
    os.rename(os.path.join(back, files[0]), os.path.join(inbox, files[0]))
    settled = time.time() - 60
    os.utime(os.path.join(inbox, files[0]), (settled, settled))
    time.sleep(1.1)
    code, _, err = run([prog, "--once"], work)
    expect(code == 0, f"{name}: delivered again: {code}\n{err}")
    expect(stored(sock, db) == [62001, 62002, 62003, 62004], f"{name}: {stored(sock, db)}")
    notes = mariadb(sock, "SELECT order_vexo_id, nomor_nota, (SELECT COUNT(*) FROM "
                          "extractor_data_vexo d WHERE d.extractor_id = h.id) FROM extractor_vexo h "
                          "ORDER BY order_vexo_id;", db).split("\n")
    expect(notes[:4] == ["62001\tVEXO/20231015/1\t1", "62002\tVEXO/20231015/3\t2",
                         "62003\tVEXO/20231015/4\t1", "62004\tVEXO/20231015/2\t1"],
           f"{name}: once each, with their lines and the next note numbers: {notes}")
    expect(os.listdir(back) == [], f"{name}: nothing handed back again: {os.listdir(back)}")
    expect([n for n in os.listdir(inbox) if n.endswith(".csv")] == [], f"{name}: archived")

    # The folder must not be the inbox: refused at start and by --check.
    with open(os.path.join(work, "app.yml")) as f:
        text = f.read().replace(f"rejectedOrders: {back}", f"rejectedOrders: {inbox}/")
    with open(os.path.join(work, "same.yml"), "w") as f:
        f.write(text)
    for args in (["--check"], ["--once"]):
        code, out, err = run([prog, *args, "-c", "same.yml"], work)
        expect(code == 78 and "fileparams.rejectedOrders" in out + err,
               f"{name} {args}: the inbox as the folder: {code} {out} {err}")
    mariadb(sock, f"DROP DATABASE {db};")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orderloader")
    ap.add_argument("basic")
    a = ap.parse_args()
    server = test_server("these tests")
    if not server:
        return 1
    port, sock = server
    with tempfile.TemporaryDirectory(prefix="ol-files-") as tmp:
        refused_file_alone(a.orderloader, "service", tmp, sock, port, mailer=True)
        refused_file_alone(a.basic, "basic", tmp, sock, port, mailer=False)
        handed_back_round_trip(a.orderloader, "serviceback", tmp, sock, port, mailer=True)
        handed_back_round_trip(a.basic, "basicback", tmp, sock, port, mailer=False)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
