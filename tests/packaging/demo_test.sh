#!/usr/bin/env bash
# Runs scripts/demo as a newcomer would, in a session of its own, on the given build tree: the
# sample files must go through on the first run (none "still being written"), and a repeated
# Ctrl-C (SIGINT to the whole process group, as a terminal sends it), again while the demo is
# cleaning up, must leave no process of the demo behind: not the service, not the mail sink, not
# the private MariaDB.
#
# usage: demo_test.sh BUILD_DIR
# Exit 77 (skipped) when the MariaDB server or the mail sink's aiosmtpd is not installed.
set -uo pipefail

build=${1:?usage: demo_test.sh BUILD_DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v mariadbd >/dev/null && [ ! -x /usr/sbin/mariadbd ]; then
  echo "SKIP: no MariaDB server"
  exit 77
fi
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  echo "SKIP: no python3-aiosmtpd"
  exit 77
fi

work=$(mktemp -d)
sid=
cleanup() {
  # Should the demo have left anything, it goes now, so one failure does not haunt later runs.
  if [ -n "$sid" ]; then
    local pid
    for pid in $(ps -o pid= -s "$sid" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The demo's own shell leads the session, so its pid is the session and the process group.
# A command started with & from a script ignores SIGINT, and a shell cannot trap a signal it was
# started ignoring: env gives the demo the default, as a terminal would.
BUILD_DIR=$build OL_DEMO_DIR=$work/demo setsid env --default-signal=INT bash -c 'echo $$ >"$1"; exec "$2"' _ \
  "$work/demo.pid" "$src/scripts/demo" </dev/null >"$work/demo.log" 2>&1 &
runner=$!
for ((i = 0; i < 1800; i++)); do
  grep -q '^== the service keeps running' "$work/demo.log" && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
sid=$(cat "$work/demo.pid" 2>/dev/null)
if ! grep -q '^== the service keeps running' "$work/demo.log"; then
  echo "FAIL: the demo did not get through its sample files in 3 minutes:" >&2
  tail -40 "$work/demo.log" >&2
  exit 1
fi

# The first run takes both samples: the newcomer sees them stored and archived at once.
if grep -F 'Skipping file still being written' "$work/demo.log" >&2; then
  fail "the demo's sample files were not delivered settled"
fi
# A run skips a file changed in the last 2 seconds; whether the first one does depends on when
# it fires, so the delivery itself is checked too (a move keeps the modification time).
started=$(stat -c %Y "$work/demo.pid")
while read -r mtime name; do
  [ "$mtime" -lt $((started - 2)) ] || fail "$name was delivered $((mtime - started)) s after the start"
done < <(find "$work/demo/work/archive" -maxdepth 1 -name '*.csv' -printf '%T@ %f\n' |
         sed 's/\.[0-9]* / /')
samples=$(cd "$src/samples/orders" && ls -- *.csv | wc -l)
archived=$(find "$work/demo/work/archive" -maxdepth 1 -name '*.csv' | wc -l)
[ "$archived" -eq "$samples" ] || fail "the archive holds $archived files, want $samples"

before=$(ps -o pid=,args= -s "$sid")
for want in mariadbd smtp_sink.py "$build/orderloader"; do
  grep -qF -- "$want" <<<"$before" || fail "no $want running in the demo's session: $before"
done

# Ctrl-C pressed again and again: the second right away, as the clean-up begins (the old demo
# died there, leaving its MariaDB and mail sink), a third while it stops the service.
kill -INT -- "-$sid"
sleep 0.01
kill -INT -- "-$sid" 2>/dev/null
sleep 0.3
kill -INT -- "-$sid" 2>/dev/null
for ((i = 0; i < 300; i++)); do
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$runner" 2>/dev/null; then
  fail "the demo did not end within 30 s of the SIGINTs"
fi
# The clean-up waits for what it stops, so nothing may be left once the demo has ended.
left=$(ps -o pid=,args= -s "$sid")
[ -z "$left" ] || fail "after the SIGINTs the demo left running:
$left"
if [ -e "$work/demo/mariadb/server.pid" ]; then
  fail "the demo did not stop its MariaDB (server.pid is still there)"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- demo output" >&2
  tail -40 "$work/demo.log" >&2
  exit 1
fi
echo "ok: the demo took its samples at once and a repeated SIGINT left nothing running"
