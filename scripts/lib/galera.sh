# A private three-node MariaDB Galera cluster on loopback for the tests of several instances: a
# data directory of its own per node, free loopback ports for SQL, group communication, IST and
# SST, a socket per node. Never touches a system server.
# Usage (sourced): galera_start DIR; then GALERA_PORT_1..3 and GALERA_SOCKET_1..3 are set (and
# written to DIR/ports); galera_stop DIR stops every node. galera_node_stop DIR N and
# galera_node_start DIR N stop and restart one node, which rejoins the others.
# The caller stops the cluster on every way out: trap 'galera_stop "$dir"' EXIT.

source "$(dirname "${BASH_SOURCE[0]}")/mariadb.sh"

galera_provider() {
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/galera-4/libgalera_smm.so \
           /usr/lib64/galera-4/libgalera_smm.so /usr/lib64/galera/libgalera_smm.so; do
    if [ -f "$p" ]; then echo "$p"; return; fi
  done
  echo "galera provider not found; run scripts/install-deps (package galera-4)" >&2
  return 1
}

galera_account() {
  if id mysql >/dev/null 2>&1; then echo mysql; else echo nobody; fi
}

# The ports of node N as "sql gcomm ist sst", picked once and kept in DIR/nodeN/ports so a
# restarted node keeps its addresses.
galera_node_ports() {
  local dir="$1" n="$2"
  local f="$dir/node$n/ports"
  if [ ! -s "$f" ]; then
    # Four ports, none of them one that another node of this cluster already has.
    local taken port picked=()
    taken=" $(cat "$dir"/node*/ports 2>/dev/null | tr '\n' ' ') "
    while [ "${#picked[@]}" -lt 4 ]; do
      port="$(free_port)"
      case "$taken" in *" $port "*) continue ;; esac
      picked+=("$port")
      taken="$taken$port "
    done
    echo "${picked[*]}" >"$f"
  fi
  cat "$f"
}

galera_sql() {
  local dir="$1" n="$2"; shift 2
  mariadb --no-defaults --socket="$dir/node$n/mysqld.sock" -uroot --batch --skip-column-names "$@"
}

galera_status() {
  local dir="$1" n="$2" var="$3"
  galera_sql "$dir" "$n" -e "SHOW GLOBAL STATUS LIKE '$var'" 2>/dev/null | cut -f2
}

# Starts node N; the first node of a new cluster gets --wsrep-new-cluster. Waits until the node
# answers on its socket (not until it is synced: see galera_wait_synced).
galera_node_start() {
  local dir="$1" n="$2" bootstrap="${3:-}"
  local node="$dir/node$n"
  local bin; bin="$(mariadb_bin)" || return 1
  local provider; provider="$(galera_provider)" || return 1
  # As root the nodes run as an unprivileged account: a joiner's rsync daemon started by root
  # writes as nobody and would be refused its own data directory.
  local user_args=() account=""
  if [ "$(id -u)" -eq 0 ]; then
    account="$(galera_account)"
    user_args=(--user="$account")
  fi
  mkdir -p "$node/tmp" "$node/data"
  if [ -n "$account" ]; then chown -R "$account" "$node"; fi
  if [ ! -d "$node/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$node/data" --auth-root-authentication-method=normal \
      --skip-test-db --tmpdir="$node/tmp" "${user_args[@]}" >"$node/install.log" 2>&1 || {
      rm -rf "$node/data"; cat "$node/install.log" >&2; return 1; }
  fi
  local members="" k
  for k in 1 2 3; do
    local p; read -r _ p _ _ < <(galera_node_ports "$dir" "$k")
    members="${members:+$members,}127.0.0.1:$p"
  done
  local sql gcomm ist sst
  read -r sql gcomm ist sst < <(galera_node_ports "$dir" "$n")
  local boot_args=()
  if [ "$bootstrap" = "bootstrap" ]; then
    boot_args=(--wsrep-new-cluster)
    # A node that was stopped last may bootstrap again only when it is marked safe to.
    if [ -f "$node/data/grastate.dat" ]; then
      sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$node/data/grastate.dat"
    fi
  fi
  if [ -n "$account" ]; then chown -R "$account" "$node"; fi
  rm -f "$node/mysqld.sock"
  # rsync state transfer needs no account and no extra tool; the joiner's rsync daemon listens
  # on the sst port of its own.
  "$bin" --no-defaults --datadir="$node/data" --socket="$node/mysqld.sock" --port="$sql" \
    --bind-address=127.0.0.1 --pid-file="$node/mysqld.pid" --log-error="$node/error.log" \
    --tmpdir="$node/tmp" --innodb-buffer-pool-size=128M --max-connections=300 \
    --skip-name-resolve \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --innodb-flush-log-at-trx-commit=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=orderloader_test \
    --wsrep-cluster-address="gcomm://$members" --wsrep-node-name="node$n" \
    --wsrep-node-address="127.0.0.1:$gcomm" --wsrep-node-incoming-address="127.0.0.1:$sql" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$sst" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=64M;evs.suspect_timeout=PT5S;evs.inactive_timeout=PT10S" \
    "${user_args[@]}" "${boot_args[@]}" "${GALERA_EXTRA_ARGS[@]}" >/dev/null 2>&1 &
  echo $! >"$node/server.pid"
  local waited=0
  mariadb_wait_answering "$node/mysqld.sock" "$node/server.pid" 600 || waited=$?
  case "$waited" in
    0) return 0 ;;
    1)
      echo "galera node $n failed to start:" >&2
      grep -E '\[(ERROR|Warning)\]' "$node/error.log" | tail -n 20 >&2
      echo "..." >&2
      tail -n 30 "$node/error.log" >&2
      ;;
    *) echo "galera node $n did not answer in 60 s" >&2 ;;
  esac
  return 1
}

# Waits until every running node sees a cluster of `want` nodes and is Synced.
galera_wait_synced() {
  local dir="$1" want="${2:-3}"
  local i k ok
  for i in $(seq 1 600); do
    ok=1
    for k in 1 2 3; do
      [ -f "$dir/node$k/server.pid" ] || continue
      if [ "$(galera_status "$dir" "$k" wsrep_cluster_size)" != "$want" ] ||
         [ "$(galera_status "$dir" "$k" wsrep_local_state_comment)" != "Synced" ]; then
        ok=0; break
      fi
    done
    [ "$ok" = 1 ] && return 0
    sleep 0.1
  done
  echo "galera cluster did not reach $want synced nodes in 60 s" >&2
  for k in 1 2 3; do
    echo "node $k: size=$(galera_status "$dir" "$k" wsrep_cluster_size)" \
      "state=$(galera_status "$dir" "$k" wsrep_local_state_comment)" >&2
  done
  return 1
}

galera_node_stop() {
  local dir="$1" n="$2"
  mariadb_stop "$dir/node$n"
}

galera_start() {
  local dir="$1"
  dir="$(mkdir -p "$dir" && cd "$dir" && pwd)"
  local k
  for k in 1 2 3; do mkdir -p "$dir/node$k"; done
  # A fresh cluster every time: state left by an earlier run would make node 1 refuse to
  # bootstrap, or the others ask for a transfer they need not.
  for k in 1 2 3; do rm -rf "$dir/node$k/data" "$dir/node$k/ports"; done
  # The first node bootstraps; then one joiner at a time: two state transfers from one donor at
  # once wait on each other. A node whose start fails (a port taken meanwhile, a state transfer
  # cut short on a busy machine) is tried again from scratch, with addresses of its own picked
  # anew; the failure is shown either way.
  local attempt boot
  for k in 1 2 3; do
    boot=""
    if [ "$k" = 1 ]; then boot=bootstrap; fi
    for attempt in 1 2 3; do
      if galera_node_start "$dir" "$k" $boot && galera_wait_synced "$dir" "$k"; then
        break
      fi
      galera_node_stop "$dir" "$k"
      if [ "$attempt" = 3 ]; then return 1; fi
      echo "galera node $k: starting again (attempt $((attempt + 1)) of 3)" >&2
      rm -rf "$dir/node$k/data" "$dir/node$k/ports"
    done
  done
  : >"$dir/ports"
  for k in 1 2 3; do
    local sql; read -r sql _ _ _ < <(galera_node_ports "$dir" "$k")
    printf -v "GALERA_PORT_$k" '%s' "$sql"
    printf -v "GALERA_SOCKET_$k" '%s' "$dir/node$k/mysqld.sock"
    export "GALERA_PORT_$k" "GALERA_SOCKET_$k"
    echo "$sql $dir/node$k/mysqld.sock" >>"$dir/ports"
  done
}

galera_stop() {
  local dir="$1" k
  # The joiners first, the bootstrap node last: it then is the one safe to bootstrap again.
  for k in 3 2 1; do
    [ -d "$dir/node$k" ] && galera_node_stop "$dir" "$k"
  done
  return 0
}
