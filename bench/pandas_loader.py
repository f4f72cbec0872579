#!/usr/bin/python3
"""What a user would write instead of orderloader: a pandas script that loads the order files
of an inbox into the same two tables, with the same checks, in one transaction.

read_csv, validate by set membership (registered store, registered products, order id not
loaded before), number the notes per delivery date, to_sql the headers, read their ids back,
to_sql the lines, commit, archive the files. Prints "seconds=<s> rss_kb=<kb>" for the part from
reading the files to the archive, the same span the orderloader driver times.

Run with /usr/bin/python3 and Debian's python3-pandas, python3-sqlalchemy, python3-pymysql.
"""

import argparse
import datetime
import os
import resource
import time

import pandas as pd
import sqlalchemy as sa

TEXT_COLUMNS = ["TA_Code", "Kecamatan", "Store_Code", "Store_Name", "Inserted_Date",
                "Delivery_Date", "SKU_Id"]
ZERO_DATE = "0000-00-00"


def latest_counter(conn, key):
    row = conn.execute(
        sa.text("SELECT nomor_nota FROM extractor_vexo WHERE nomor_nota LIKE :p "
                "ORDER BY CHAR_LENGTH(nomor_nota) DESC, nomor_nota DESC LIMIT 1"),
        {"p": "VEXO/%s/%%" % key}).fetchone()
    if row is None:
        return 0
    piece = row[0].split("/")[2] if row[0].count("/") >= 2 else ""
    return int(piece) if piece.lstrip("+-").isdigit() else 0


def load(engine, inbox, archive, pattern, method, chunksize, stores, products):
    names = sorted(n for n in os.listdir(inbox)
                   if pattern in n and os.path.isfile(os.path.join(inbox, n)))
    frames = []
    for name in names:
        df = pd.read_csv(os.path.join(inbox, name), dtype={c: str for c in TEXT_COLUMNS},
                         keep_default_na=False)
        df["File_name"] = name
        frames.append(df)
    if not frames:
        return 0, 0
    df = pd.concat(frames, ignore_index=True)

    with engine.begin() as conn:
        week_ago = datetime.datetime.now() - datetime.timedelta(days=7)
        processed = set(pd.read_sql(
            sa.text("SELECT order_vexo_id FROM extractor_vexo WHERE created_at >= :t"),
            conn, params={"t": week_ago})["order_vexo_id"])

        first = df.drop_duplicates("Order_Id")  # an order's first row carries its header
        bad_store = first.loc[~first["Store_Code"].isin(stores), "Order_Id"]
        bad_product = df.loc[~df["SKU_Id"].isin(products), "Order_Id"]
        seen = first.loc[first["Order_Id"].isin(processed), "Order_Id"]
        rejected = set(bad_store) | set(bad_product) | set(seen)
        if rejected:
            stamp = datetime.datetime.now().strftime("%Y-%m-%d_%H%M%S")
            with open(os.path.join(inbox, "RejectedPandas_%s.log" % stamp), "a") as log:
                for oid in sorted(rejected):
                    log.write("rejected order %d\n" % oid)

        accepted = df[~df["Order_Id"].isin(rejected)]
        totals = accepted.groupby("Order_Id", sort=False)["Total_Price"].sum()
        h = accepted.drop_duplicates("Order_Id")
        delivery = pd.to_datetime(h["Delivery_Date"], format="%d-%m-%Y")
        key = delivery.dt.strftime("%Y%m%d")
        start = {k: latest_counter(conn, k) + 1 for k in key.unique()}
        counter = h.groupby(key, sort=False).cumcount() + key.map(start)
        now = datetime.datetime.now()
        headers = pd.DataFrame({
            "file_name": h["File_name"],
            "order_vexo_id": h["Order_Id"],
            "motorist_code": h["TA_Code"],
            "courier_code": h["TA_Code"],
            "kecamatan": h["Kecamatan"],
            "customer_code": h["Store_Code"],
            "customer_name": h["Store_Name"],
            "distributor_code": "",
            "order_date": pd.to_datetime(h["Inserted_Date"], format="%d-%m-%Y %H:%M:%S"),
            "delivery_date": delivery,
            "nomor_nota": "VEXO/" + key + "/" + counter.astype(str),
            "total_order": h["Order_Id"].map(totals),
            "status_cancel": "no",
            "is_processed": "no",
            "created_at": now,
            "start_executed": ZERO_DATE,
            "end_executed": ZERO_DATE,
            "reason_cancel": "",
            "updated_at": ZERO_DATE,
            "updated_by": "",
        })
        headers.to_sql("extractor_vexo", conn, if_exists="append", index=False, method=method,
                       chunksize=chunksize)

        query = sa.text("SELECT id, order_vexo_id FROM extractor_vexo WHERE file_name IN :names")
        query = query.bindparams(sa.bindparam("names", expanding=True))
        ids = pd.read_sql(query, conn, params={"names": names})
        fk = dict(zip(ids["order_vexo_id"], ids["id"]))

        lines = pd.DataFrame({
            "extractor_id": accepted["Order_Id"].map(fk),
            "product_code": accepted["SKU_Id"],
            "qty": accepted["Qty"],
            "price": accepted["Unit_Price"],
            "price_total": accepted["Total_Price"],
            "is_processed": "no",
            "created_at": now,
            "processed_at": ZERO_DATE,
        })
        lines.to_sql("extractor_data_vexo", conn, if_exists="append", index=False,
                     method=method, chunksize=chunksize)

    stamp = datetime.datetime.now().strftime("%Y-%m-%d_%H%M%S")
    for name in names:
        os.rename(os.path.join(inbox, name), os.path.join(archive, "%s_%s" % (stamp, name)))
    return len(headers), len(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", required=True, help="SQLAlchemy URL, e.g. mysql+pymysql://...")
    p.add_argument("--inbox", required=True)
    p.add_argument("--archive", required=True)
    p.add_argument("--pattern", default=".csv", help="substring a file name must contain")
    p.add_argument("--method", choices=["multi", "executemany"], default="multi")
    p.add_argument("--chunksize", type=int, default=1000)
    args = p.parse_args()
    method = "multi" if args.method == "multi" else None
    chunksize = args.chunksize if args.method == "multi" else None

    engine = sa.create_engine(args.url)
    # Reference data, like the service's cache, is read before the clock starts.
    with engine.connect() as conn:
        stores = set(pd.read_sql(sa.text("SELECT customer_code FROM store"), conn)["customer_code"])
        products = set(pd.read_sql(sa.text("SELECT product_code FROM product"),
                                   conn)["product_code"])
    start = time.monotonic()
    nh, nl = load(engine, args.inbox, args.archive, args.pattern, method, chunksize, stores,
                  products)
    seconds = time.monotonic() - start
    rss_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("seconds=%.3f rss_kb=%d headers=%d lines=%d" % (seconds, rss_kb, nh, nl))


if __name__ == "__main__":
    main()
