# Private MariaDB servers for the tests, the demo and the benchmarks: a data directory of our own,
# loopback TCP on a free port, a socket of our own. Never touches a system server.
# Usage (sourced): mariadb_start DIR; then MARIADB_PORT, MARIADB_SOCKET are set; mariadb_stop DIR.

mariadb_bin() {
  for c in mariadbd /usr/sbin/mariadbd mysqld /usr/sbin/mysqld; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return; fi
  done
  echo "mariadb server not found; run scripts/install-deps" >&2
  return 1
}

# A loopback port free now, below the kernel's ephemeral range: a port the kernel hands out
# itself can be taken by any outgoing connection (another node's, another test's) between the
# pick and the server's bind, and a cluster node given such a port fails to join.
free_port() {
  /usr/bin/python3 - <<'PY'
import random, socket
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
low = max(low, 12000)
for _ in range(200):
    port = random.randrange(10000, low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
    s.close()
PY
}

# mariadb_wait_answering SOCKET PIDFILE TENTHS: waits until the server answers on SOCKET.
# Returns 0 once it does, 1 when its process (PIDFILE) has ended, 2 after TENTHS tenths of a second.
mariadb_wait_answering() {
  local socket="$1" pidfile="$2" tenths="$3" i
  for i in $(seq 1 "$tenths"); do
    if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 2
}

mariadb_start() {
  local dir="$1"
  dir="$(mkdir -p "$dir" && cd "$dir" && pwd)"
  local bin; bin="$(mariadb_bin)" || return 1
  local user_args=()
  if [ "$(id -u)" -eq 0 ]; then user_args=(--user=root); fi
  # Temporary tables of our own: servers set up side by side in one shared /tmp can clash there.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mkdir -p "$dir/data"
    mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
      --skip-test-db --tmpdir="$dir/tmp" "${user_args[@]}" >"$dir/install.log" 2>&1 || {
      # A half-made data directory would be taken as installed by the next start.
      rm -rf "$dir/data"; cat "$dir/install.log" >&2; return 1; }
  fi
  local pinned=0 a
  for a in "${MARIADB_EXTRA_ARGS[@]}"; do
    if [[ "$a" == --port=* ]]; then pinned=1; fi
  done
  MARIADB_SOCKET="$dir/mysqld.sock"
  # A port free when picked can be taken by another test's server before ours binds it: then
  # the start is made again on another port (never for a port the caller pinned).
  local attempt
  for attempt in 1 2 3; do
    MARIADB_PORT="$(free_port)"
    rm -f "$MARIADB_SOCKET"
    local logged=0
    [ -f "$dir/error.log" ] && logged="$(wc -l <"$dir/error.log")"
    "$bin" --no-defaults --datadir="$dir/data" --socket="$MARIADB_SOCKET" --port="$MARIADB_PORT" \
      --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
      --tmpdir="$dir/tmp" \
      --innodb-buffer-pool-size=256M --max-connections=500 --skip-name-resolve \
      --general-log=0 --general-log-file="$dir/general.log" \
      "${user_args[@]}" "${MARIADB_EXTRA_ARGS[@]}" >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    local waited=0
    mariadb_wait_answering "$MARIADB_SOCKET" "$dir/server.pid" 300 || waited=$?
    if [ "$waited" = 0 ]; then
      echo "$MARIADB_PORT" >"$dir/port"
      export MARIADB_PORT MARIADB_SOCKET
      return 0
    fi
    if [ "$waited" = 2 ]; then
      echo "mariadb did not answer in 30 s" >&2
      return 1
    fi
    if [ "$pinned" = 0 ] && [ "$attempt" -lt 3 ] &&
       tail -n +"$((logged + 1))" "$dir/error.log" | grep -q 'Address already in use'; then
      echo "mariadb: port $MARIADB_PORT taken meanwhile, starting on another one" >&2
      continue
    fi
    echo "mariadb failed to start:" >&2; tail -n 20 "$dir/error.log" >&2; return 1
  done
}

mariadb_stop() {
  local dir="$1"
  [ -f "$dir/server.pid" ] || return 0
  local pid; pid="$(cat "$dir/server.pid")"
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/server.pid"
}

# Runs SQL as root over the private socket.
mariadb_sql() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot "$@"
}
