#!/usr/bin/python3
"""Seeded generator of benchmark data: order files, the reference data they are checked
against, and the rows the service would store for them, ready for LOAD DATA (the floor).

Run with /usr/bin/python3 (no third-party modules). The same arguments always give the same
bytes, so every path of one benchmark run loads exactly the same orders.

Writes into --out:
  <prefix>_NN.csv       order files, N orders x M lines, split into --files files
  reference.sql         motorist, store and product rows (INSERTs)
  floor_headers.tsv     the accepted headers as the service stores them, with their ids
  floor_lines.tsv       the accepted lines, each linked to its header's id
  expected.txt          key=value counts (orders, lines, accepted, rejected, bytes)

About --reject of the orders are rejected: half for an unregistered store, half for one line
with an unregistered product. With more than one file, --spread of the orders move their last
line into the next file, so those orders continue in a second file.
"""

import argparse
import datetime
import os
import random
import sys

KECAMATAN = [
    "Menteng", "Gambir", "Tanah Abang", "Senen", "Cempaka Putih", "Kemayoran", "Sawah Besar",
    "Johar Baru", "Kebayoran Baru", "Kebayoran Lama", "Pesanggrahan", "Cilandak", "Pasar Minggu",
    "Jagakarsa", "Mampang Prapatan", "Pancoran", "Tebet", "Setiabudi", "Matraman", "Pulo Gadung",
    "Jatinegara", "Duren Sawit", "Kramat Jati", "Makasar", "Ciracas", "Cipayung", "Cakung",
    "Pasar Rebo", "Kalideres", "Cengkareng", "Grogol Petamburan", "Taman Sari", "Tambora",
    "Kebon Jeruk", "Kembangan", "Palmerah", "Penjaringan", "Pademangan", "Tanjung Priok", "Koja",
]
WORDS = [
    "Sinar", "Maju", "Jaya", "Sumber", "Rejeki", "Makmur", "Lestari", "Abadi", "Sentosa",
    "Berkah", "Mandiri", "Sejahtera", "Harapan", "Baru", "Indah", "Murni", "Barokah", "Setia",
]

HEADER = ("Order_Id,TA_Code,Kecamatan,Store_Code,Store_Name,Inserted_Date,Delivery_Date,"
          "SKU_Id,Qty,Unit_Price,Total_Price\n")

# Columns of the floor's two files, in the order LOAD DATA names them.
HEADER_COLUMNS = [
    "id", "file_name", "order_vexo_id", "motorist_code", "courier_code", "kecamatan",
    "customer_code", "customer_name", "distributor_code", "order_date", "delivery_date",
    "nomor_nota", "total_order", "status_cancel", "is_processed", "created_at",
    "start_executed", "end_executed", "reason_cancel", "updated_at", "updated_by",
]
LINE_COLUMNS = [
    "extractor_id", "product_code", "qty", "price", "price_total", "is_processed",
    "created_at", "processed_at",
]
ZERO_DATE = "0000-00-00"


def csv_field(s):
    if any(c in s for c in ',"\r\n'):
        return '"' + s.replace('"', '""') + '"'
    return s


def tsv_field(s):
    # LOAD DATA's default escapes: backslash, tab and line feed.
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def sql_text(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "''") + "'"


class Order:
    __slots__ = ("oid", "ta", "kec", "store", "store_name", "inserted", "delivery", "lines",
                 "reason")

    def __init__(self):
        self.lines = []  # (sku, qty, unit_price, total)
        self.reason = None


def widen(text, seed, width):
    words = []
    n = seed
    while len(text) + sum(len(w) + 1 for w in words) < width:
        words.append(WORDS[n % len(WORDS)])
        n = n * 31 + 17
    return (text + " " + " ".join(words))[:width]


def build(args):
    rng = random.Random(args.seed)
    motorists = ["TA%04d" % i for i in range(1, args.motorists + 1)]
    stores = []
    for i in range(1, args.stores + 1):
        name = "Toko %s %s %d" % (rng.choice(WORDS), rng.choice(WORDS), i)
        if i % 50 == 0:  # some names need quoting: a comma and doubled quotes
            name = 'Warung "%s", %s %d' % (rng.choice(WORDS), rng.choice(WORDS), i)
        stores.append(("ST-%06d" % i, name))
    products = ["SKU-%07d" % i for i in range(1, args.products + 1)]
    first_delivery = datetime.date(2024, 3, 4)

    orders = []
    for n in range(args.orders):
        o = Order()
        o.oid = args.first_id + n
        o.ta = rng.choice(motorists)
        o.kec = rng.choice(KECAMATAN)
        o.store, o.store_name = stores[rng.randrange(len(stores))]
        if args.wide > 0:
            # Long texts in every row (the district and the store name repeat on each line of
            # an order): the file shape that shows what the service holds per byte read.
            o.kec = widen(o.kec, o.oid, args.wide)
            o.store_name = widen(o.store_name, o.oid + 7, args.wide)
        o.delivery = first_delivery + datetime.timedelta(days=rng.randrange(args.days))
        day_before = o.delivery - datetime.timedelta(days=1)
        o.inserted = datetime.datetime(day_before.year, day_before.month, day_before.day,
                                       rng.randrange(24), rng.randrange(60), rng.randrange(60))
        for _ in range(args.lines):
            qty = rng.randint(1, 48)
            price = rng.randint(5, 2000) * 100
            o.lines.append([rng.choice(products), qty, price, qty * price])
        orders.append(o)

    # Rejections: the same orders for the same seed, whatever is written afterwards.
    rejected = rng.sample(range(args.orders), int(round(args.orders * args.reject)))
    for k, n in enumerate(rejected):
        o = orders[n]
        if k % 2 == 0:
            o.store = "ST-9%05d" % (k % 100000)
            o.reason = "store"
        else:
            line = o.lines[rng.randrange(len(o.lines))]
            line[0] = "SKU-X%06d" % (k % 1000000)
            o.reason = "product"
    return motorists, stores, products, orders


def split_files(args, rng, orders):
    """Rows per file: (order, line index) pairs in file order."""
    files = [[] for _ in range(args.files)]
    per_file = (len(orders) + args.files - 1) // args.files
    for n, o in enumerate(orders):
        f = min(n // per_file, args.files - 1)
        for i in range(len(o.lines)):
            files[f].append((o, i))
    if args.files > 1 and args.lines > 1:
        # Move the last line of some orders into the next file, among that file's first rows.
        moved = {}
        for f in range(args.files - 1):
            members = [o for o in orders[f * per_file:(f + 1) * per_file]]
            count = int(round(len(members) * args.spread))
            for o in rng.sample(members, min(count, len(members))):
                moved[id(o)] = f + 1
        for f in range(args.files - 1):
            keep, carry = [], []
            for o, i in files[f]:
                if moved.get(id(o)) == f + 1 and i == len(o.lines) - 1:
                    carry.append((o, i))
                else:
                    keep.append((o, i))
            files[f] = keep
            nxt = files[f + 1]
            for pair in carry:
                nxt.insert(rng.randrange(min(len(nxt), 1000) + 1), pair)
    return files


def fmt_dt(t):
    return t.strftime("%d-%m-%Y %H:%M:%S")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True)
    p.add_argument("--orders", type=int, default=20000)
    p.add_argument("--lines", type=int, default=5, help="lines per order")
    p.add_argument("--files", type=int, default=1)
    p.add_argument("--prefix", default="orders")
    p.add_argument("--seed", type=int, default=20240304)
    p.add_argument("--reject", type=float, default=0.05)
    p.add_argument("--spread", type=float, default=0.02)
    p.add_argument("--first-id", type=int, default=810000000)
    p.add_argument("--stores", type=int, default=2000)
    p.add_argument("--products", type=int, default=5000)
    p.add_argument("--motorists", type=int, default=200)
    p.add_argument("--days", type=int, default=7, help="distinct delivery dates")
    p.add_argument("--wide", type=int, default=0,
                   help="pad district and store name to this many characters (at most 255)")
    p.add_argument("--created-at", default="2024-03-03 09:00:00.000000",
                   help="created_at of the floor's rows (the service stamps its own clock)")
    args = p.parse_args()
    if args.files < 1 or args.orders < 1 or args.lines < 1:
        sys.exit("gen_orders: --orders, --lines and --files must be positive")
    os.makedirs(args.out, exist_ok=True)

    motorists, stores, products, orders = build(args)
    files = split_files(args, random.Random(args.seed + 1), orders)
    names = ["%s_%02d.csv" % (args.prefix, f + 1) for f in range(args.files)]

    total_bytes = 0
    for name, rows in zip(names, files):
        chunks = [HEADER]
        for o, i in rows:
            sku, qty, price, total = o.lines[i]
            chunks.append("%d,%s,%s,%s,%s,%s,%s,%s,%d,%d,%d\n" % (
                o.oid, o.ta, csv_field(o.kec), o.store, csv_field(o.store_name),
                fmt_dt(o.inserted), o.delivery.strftime("%d-%m-%Y"), sku, qty, price, total))
        data = "".join(chunks).encode()
        total_bytes += len(data)
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)

    with open(os.path.join(args.out, "reference.sql"), "w") as f:
        f.write("-- Reference data of the benchmark (gen_orders.py --seed %d).\n" % args.seed)
        for table, column, values in (("motorist", "motorist_code", motorists),):
            for k in range(0, len(values), 1000):
                f.write("INSERT INTO %s (%s) VALUES %s;\n" % (
                    table, column, ",".join("(%s)" % sql_text(v) for v in values[k:k + 1000])))
        for k in range(0, len(stores), 1000):
            f.write("INSERT INTO store (customer_code) VALUES %s;\n" % ",".join(
                "(%s)" % sql_text(code) for code, _ in stores[k:k + 1000]))
        for k in range(0, len(products), 1000):
            f.write("INSERT INTO product (id_product, product_code) VALUES %s;\n" % ",".join(
                "(%d,%s)" % (k + j + 1, sql_text(v)) for j, v in enumerate(products[k:k + 1000])))

    # What the service stores: headers in order of first appearance over the files in name
    # order, the amount summed over all rows; rejected orders dropped; notes numbered per
    # delivery date in header order; ids 1.. in header order on empty tables; lines in reading
    # order.
    first_file = {}
    totals = {}
    header_order = []
    line_rows = []
    for name, rows in sorted(zip(names, files)):
        for o, i in rows:
            if o.oid not in first_file:
                first_file[o.oid] = name
                totals[o.oid] = 0
                header_order.append(o)
            totals[o.oid] += o.lines[i][3]
            line_rows.append((o, i))
    header_id = {}
    counters = {}
    with open(os.path.join(args.out, "floor_headers.tsv"), "w") as f:
        for o in header_order:
            if o.reason:
                continue
            header_id[o.oid] = len(header_id) + 1
            key = o.delivery.strftime("%Y%m%d")
            counters[key] = counters.get(key, 0) + 1
            values = [
                str(header_id[o.oid]), first_file[o.oid], str(o.oid), o.ta, o.ta, o.kec, o.store,
                o.store_name, "", o.inserted.strftime("%Y-%m-%d %H:%M:%S"),
                o.delivery.strftime("%Y-%m-%d"), "VEXO/%s/%d" % (key, counters[key]),
                str(totals[o.oid]), "no", "no", args.created_at, ZERO_DATE, ZERO_DATE, "",
                ZERO_DATE, "",
            ]
            f.write("\t".join(tsv_field(v) for v in values) + "\n")
    accepted_lines = 0
    with open(os.path.join(args.out, "floor_lines.tsv"), "w") as f:
        for o, i in line_rows:
            if o.reason:
                continue
            sku, qty, price, total = o.lines[i]
            values = [str(header_id[o.oid]), sku, str(qty), str(price), str(total), "no",
                      args.created_at, ZERO_DATE]
            f.write("\t".join(tsv_field(v) for v in values) + "\n")
            accepted_lines += 1

    rejected = sum(1 for o in orders if o.reason)
    with open(os.path.join(args.out, "expected.txt"), "w") as f:
        f.write("files=%s\n" % " ".join(names))
        f.write("orders=%d\nlines=%d\n" % (len(orders), sum(len(o.lines) for o in orders)))
        f.write("accepted_headers=%d\naccepted_lines=%d\n" % (len(header_id), accepted_lines))
        f.write("rejected_orders=%d\nbytes=%d\n" % (rejected, total_bytes))
        f.write("header_columns=%s\nline_columns=%s\n" % (",".join(HEADER_COLUMNS),
                                                          ",".join(LINE_COLUMNS)))


if __name__ == "__main__":
    main()
