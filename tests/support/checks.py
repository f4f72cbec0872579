"""What the Python tests of the real programs share: checks that count and go on after a failure,
the closing summary, and the private MariaDB of scripts/test."""
import os
import sys

FAILURES = []
CHECKS = [0]


def expect(cond, what):
    CHECKS[0] += 1
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def summary():
    """Prints the count of checks passed and failed; returns the exit status."""
    print(f"{CHECKS[0] - len(FAILURES)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


def test_server(who):
    """The port and socket of the private MariaDB of scripts/test, or None (said on stderr)."""
    port = os.environ.get("OL_TEST_MYSQL_PORT")
    sock = os.environ.get("OL_TEST_MYSQL_SOCKET")
    if not port or not sock:
        print(f"{who} need the private MariaDB of scripts/test", file=sys.stderr)
        return None
    return port, sock


def load_sample_database(mariadb, sock, db):
    """Makes database db afresh with the schema and the sample reference data, through the
    caller's mariadb(sock, sql, db) client helper."""
    mariadb(sock, f"DROP DATABASE IF EXISTS {db}; CREATE DATABASE {db} CHARACTER SET utf8mb4;")
    src = os.environ["OL_SOURCE_DIR"]
    for name in ("db/schema.sql", "db/sample-data.sql"):
        with open(os.path.join(src, name)) as f:
            mariadb(sock, f.read(), db)
