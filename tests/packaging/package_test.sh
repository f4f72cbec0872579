#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks what an operator gets: the control
# fields, the file list, the maintainer scripts, the units, and that the packaged programs run.
#
# Where the machine may be changed, the package is really installed: as root, with CI=true or
# OL_PACKAGE_INSTALL=1 (OL_PACKAGE_INSTALL=0 says no, also in CI). apt resolves its dependencies,
# postinst makes the account and directories, both programs run from /etc/orderloader as the
# service account, and the package is purged again, with the account and directories the test
# made. Anywhere else the package is only unpacked and the programs run from there.
# With OL_TEST_MYSQL_PORT (scripts/test sets it) each program also ingests a sample file into a
# database of its own on that server.
#
# usage: package_test.sh BUILD_DIR     (CPACK may name the cpack to use)
# Exit 77 (skipped) when cpack or dpkg-deb is not installed.
set -uo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
build=$(cd "$build" && pwd) || exit 1  # the programs are run from other directories
cpack=${CPACK:-cpack}
src=$(cd "$(dirname "$0")/../.." && pwd)
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in "$cpack" dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found"
    exit 77
  fi
done
for program in orderloader orderloader-basic; do
  if [ ! -x "$build/$program" ]; then
    echo "FAIL: $build/$program is not built; build orderloader and orderloader-basic first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT  # replaced by cleanup below, once there is more to undo

# cpack's staging and output go to the scratch directory; the build tree gets only the
# install_manifest.txt of the install step.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
     >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/orderloader_*.deb)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ]; then
  ls -l "$work/out" >&2
  echo "FAIL: expected one orderloader_*.deb, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}

# --- control fields -------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orderloader ] || fail "Package is '$(field Package)'"
[ "$(field Maintainer)" = "orderloader developers <orderloader@example.com>" ] ||
  fail "Maintainer is '$(field Maintainer)'"
[ -n "$(field Version)" ] || fail "no Version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"

# Depends as bare package names, one a line: "libc6 (>= 2.34), a | b" gives libc6, a, b.
depends=$(field Depends | tr ',|' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d')
for lib in libmariadb3 libyaml-cpp0.7 libre2-9 libssl3 libabsl20220623 libstdc++6 libc6 adduser; do
  grep -qxF "$lib" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
done

info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script( |$)" <<<"$info" ||
    fail "control archive lacks an executable $script"
done

# --- file list ------------------------------------------------------------------------------
# "-rwxr-xr-x root/root 123 2024-01-01 00:00 ./usr/bin/orderloader" -> mode, owner, path.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
want_file() {  # mode path
  grep -qxF -- "$1 root/root ./$2" <<<"$listing" || fail "package lacks $2 with mode $1"
}
want_file -rwxr-xr-x usr/bin/orderloader
want_file -rwxr-xr-x usr/bin/orderloader-basic
want_file -rw-r--r-- usr/share/orderloader/schema.sql
want_file -rw-r--r-- usr/share/orderloader/app.yml.example
for migration in "$src"/db/migrations/*.sql; do
  want_file -rw-r--r-- "usr/share/orderloader/migrations/$(basename "$migration")"
done
want_file -rw-r--r-- usr/lib/systemd/system/orderloader.service
want_file -rw-r--r-- usr/lib/systemd/system/orderloader-basic.service
want_file -rw-r--r-- usr/lib/systemd/system/orderloader-once.service
want_file -rw-r--r-- usr/lib/systemd/system/orderloader-once.timer
want_file -rw-r--r-- usr/share/man/man8/orderloader.8.gz
want_file -rw-r--r-- usr/share/man/man8/orderloader-basic.8.gz
want_file -rw-r--r-- usr/share/doc/orderloader/copyright
want_file -rw-r--r-- usr/share/doc/orderloader/changelog.gz
want_file -rw-r--r-- usr/share/doc/orderloader/examples/tmpfiles.d/orderloader-archive.conf
want_file -rw-r--r-- usr/share/doc/orderloader/examples/tmpfiles.d/orderloader-basic-logs.conf
# Anything outside /usr (a stray absolute install, /usr/local) would be written over by dpkg
# or clash with what the operator owns.
strays=$(awk '{print $3}' <<<"$listing" | grep -vxE '\./|\./usr/.*')
[ -z "$strays" ] || fail "files outside /usr: $strays"

# --- maintainer scripts and units -----------------------------------------------------------
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  if [ ! -f "$work/control/$script" ] || ! sh -n "$work/control/$script"; then
    fail "$script is no valid sh"
  fi
done

dpkg-deb -x "$deb" "$work/root"

if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart to exist; point it at the extracted programs. It exits 0 on unknown
  # keys and bad values, which it only prints, so any output is a failure.
  mkdir "$work/units"
  services="orderloader.service orderloader-basic.service orderloader-once.service"
  for unit in $services orderloader-once.timer; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" \
      "$work/root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  # shellcheck disable=SC2086 # the unit names are words
  if ! verify=$(cd "$work/units" && systemd-analyze verify --man=no $services \
                 orderloader-once.timer 2>&1) || [ -n "$verify" ]; then
    fail "systemd-analyze verify: $verify"
  fi

  # The sandbox, the timer's one-shot service's too: an exposure of 2.5 at most ("OK" in
  # systemd's words) ...
  for unit in $services; do
    security=$(cd "$work/units" && systemd-analyze security --offline=true "$unit" 2>&1)
    exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$security")
    if [ -z "$exposure" ]; then
      fail "systemd-analyze security gave no exposure for $unit: $(tail -3 <<<"$security")"
    elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
      fail "$unit has an exposure of $exposure, want 2.5 or less:
$(grep '✗' <<<"$security")"
    fi
    # ... that still lets the service do its work: write the inbox and archive, reach the
    # database and the mail server over TCP or a unix socket.
    props=$(sed -n 's/^\([A-Za-z]*\)=/\1 /p' "$work/units/$unit")
    grep -qx 'ReadWritePaths /var/lib/orderloader' <<<"$props" ||
      fail "$unit may not write /var/lib/orderloader"
    grep -qx 'RestrictAddressFamilies AF_UNIX AF_INET AF_INET6' <<<"$props" ||
      fail "$unit does not allow exactly unix and IP sockets"
    if grep -qE '^(PrivateNetwork yes|IPAddressDeny |InaccessiblePaths .*/var/lib/orderloader)' \
         <<<"$props"; then
      fail "$unit cuts the service off its network or files"
    fi
    grep -qx 'User orderloader' <<<"$props" && grep -qx 'WorkingDirectory /etc/orderloader' \
      <<<"$props" || fail "$unit does not run as orderloader in /etc/orderloader"
    if [ "$unit" = orderloader-once.service ]; then
      # One run per start, its exit status the unit's; the timer's next firing is the retry.
      grep -qx 'Type oneshot' <<<"$props" || fail "$unit is not Type=oneshot"
      grep -qx "ExecStart $work/root/usr/bin/orderloader-basic --once" <<<"$props" ||
        fail "$unit does not run orderloader-basic --once"
      grep -qx 'Conflicts orderloader.service orderloader-basic.service' <<<"$props" ||
        fail "$unit may run beside the long-running units"
      continue
    fi
    # A broken configuration (78) is not retried; anything else always is, however often.
    grep -qx 'RestartPreventExitStatus 78' <<<"$props" || fail "$unit restarts on exit status 78"
    grep -qx 'StartLimitIntervalSec 0' <<<"$props" || fail "$unit may give up restarting"
  done
  timer=$(sed -n 's/^\([A-Za-z]*\)=/\1 /p' "$work/units/orderloader-once.timer")
  grep -qx 'OnCalendar \*:0/15' <<<"$timer" && grep -qx 'WantedBy timers.target' <<<"$timer" ||
    fail "orderloader-once.timer does not fire every quarter hour from timers.target: $timer"
  # A long-running unit started stops the timer, or its next firing would stop that unit.
  grep -qx 'Conflicts orderloader.service orderloader-basic.service' <<<"$timer" ||
    fail "orderloader-once.timer keeps firing beside the long-running units"
else
  fail "systemd-analyze not found (scripts/install-deps --tests installs systemd)"
fi

# --- retention examples ---------------------------------------------------------------------
# The tmpfiles.d examples, applied to a scratch root: old archived files and old rejection logs
# go; the moving list, every other file in the inbox (order files still to be loaded above all),
# the directories and their modes stay. Age is the newest of access, modification and change
# time, and the change time cannot be set back: the ages become 1 s and "old" files wait 2 s.
if command -v systemd-tmpfiles >/dev/null; then
  tf=$work/tmpfiles
  mkdir -p "$tf/conf" "$tf/root/var/lib/orderloader/inbox" "$tf/root/var/lib/orderloader/archive"
  chmod 2770 "$tf/root/var/lib/orderloader/inbox"
  chmod 0750 "$tf/root/var/lib/orderloader/archive"
  for conf in orderloader-archive.conf orderloader-basic-logs.conf; do
    sed -E 's/ [0-9]+d$/ 1s/' "$work/root/usr/share/doc/orderloader/examples/tmpfiles.d/$conf" \
      >"$tf/conf/$conf"
  done
  in=$tf/root/var/lib/orderloader/inbox ar=$tf/root/var/lib/orderloader/archive
  # name -> gone (aged out) or kept, when old.
  old_files=(
    "$ar/2024-01-01_080000_orders.csv gone"
    "$in/.orderloader-moving kept"
    "$in/.orderloader.lock kept"
    "$in/RejectedData_2024-01-01_080000.log gone"
    "$in/RejectedData_2024-01-01_080000_.log gone"
    "$in/RejectedData_.log gone"
    "$in/orders_20240101.csv kept"
    "$in/orders.csv.part kept"
    "$in/R kept"
    "$in/Rejected kept"
    "$in/RejectedData_ kept"
    "$in/RejectedData_g kept"
    "$in/RejectedData_log kept"
    "$in/RejectedData_x.csv kept"
    "$in/RejectedData_x.log.tmp kept"
    "$in/RejectedDataX.log kept"
    "$in/rejecteddata_x.log kept"
    "$in/.hidden.csv kept"
    "$in/incoming/orders.csv kept"
  )
  for entry in "${old_files[@]}"; do
    mkdir -p "$(dirname "${entry% *}")" && : >"${entry% *}"
  done
  sleep 2
  : >"$ar/2024-12-31_080000_new.csv"
  : >"$in/RejectedData_2024-12-31_080000.log"
  if ! out=$(systemd-tmpfiles --root="$tf/root" --create --clean "$tf/conf"/*.conf 2>&1); then
    fail "systemd-tmpfiles refused the examples: $out"
  fi
  for entry in "${old_files[@]}" "$ar/2024-12-31_080000_new.csv kept" \
               "$in/RejectedData_2024-12-31_080000.log kept"; do
    path=${entry% *} want=${entry##* }
    if [ -e "$path" ]; then got=kept; else got=gone; fi
    [ "$got" = "$want" ] || fail "retention: ${path#"$tf/root"} $got, want $want"
  done
  want_mode() { [ "$(stat -c %a "$1")" = "$2" ] || fail "retention changed ${1#"$tf/root"} to $(stat -c %a "$1")"; }
  want_mode "$in" 2770
  want_mode "$ar" 750
else
  fail "systemd-tmpfiles not found (scripts/install-deps --tests installs systemd)"
fi

# --- lintian -----------------------------------------------------------------------------------
# Debian's own checks; errors and warnings are what a repository or an auditor refuses.
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --no-tag-display-limit "$deb" 2>&1)
  if grep -E '^[EW]: ' <<<"$lintian_out" >&2; then
    fail "lintian reports errors or warnings (above)"
  fi
else
  fail "lintian not found (scripts/install-deps --tests installs it)"
fi

# --- optimised and hardened -----------------------------------------------------------------
# A build without a build type must be a release one: configured afresh, nothing built.
if ! cmake -S "$src" -B "$work/fresh" -DOL_BUILD_TESTS=OFF >"$work/fresh.log" 2>&1; then
  fail "configuring a fresh tree failed: $(tail -5 "$work/fresh.log")"
else
  fresh_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/fresh/CMakeCache.txt")
  [ "$fresh_type" = RelWithDebInfo ] ||
    fail "a build without CMAKE_BUILD_TYPE is '$fresh_type', want RelWithDebInfo"
fi

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: //p'; }
for program in orderloader orderloader-basic; do
  packaged=$work/root/usr/bin/$program
  # What the stripped binary no longer tells, its unstripped twin in the build tree does: the
  # same link has the same build id.
  [ -n "$(build_id "$packaged")" ] && [ "$(build_id "$packaged")" = "$(build_id "$build/$program")" ] ||
    fail "$program in the package is not the build tree's (build ids differ)"
  if [ "$build_type" = Debug ]; then
    echo "note: $build is a Debug build; its optimisation is not checked"
  else
    # Every compilation unit of ours, as the compiler recorded its options.
    producers=$(readelf --debug-dump=info "$build/$program" 2>/dev/null |
                sed -n 's/.*DW_AT_producer *: *\(([^)]*): \)\{0,1\}//p' | grep -F 'GNU C++' | sort -u)
    if [ -z "$producers" ]; then
      fail "$program has no debug information to tell its compiler options"
    else
      # The last -O wins; each unit must end on -O2 or higher.
      unopt=$(awk '{o = ""; for (i = 1; i <= NF; i++) if ($i ~ /^-O/) o = $i;
                    if (o !~ /^-O[23s]$/ && o != "-Ofast") print}' <<<"$producers")
      [ -z "$unopt" ] || fail "$program has units built without optimisation: $(head -2 <<<"$unopt")"
      missing=$(grep -vF -- -fstack-protector-strong <<<"$producers")
      [ -z "$missing" ] || fail "$program has units built without -fstack-protector-strong"
    fi
  fi
  dynamic=$(readelf -dW "$packaged")
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
  grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$program is no position-independent executable"
  grep -q GNU_RELRO <<<"$(readelf -lW "$packaged")" || fail "$program has no RELRO segment"
  grep -qE 'Type: +DYN' <<<"$(readelf -hW "$packaged")" || fail "$program is not a PIE (ELF type)"
  symbols=$(readelf --dyn-syms -W "$packaged")  # a variable: grep -q on a pipe fails pipefail
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
done
# Fortification is a macro, which debug information does not keep, and C++ code that the
# compiler proves safe calls no checking variant: the compile commands tell.
if [ "$build_type" != Debug ]; then
  unfortified=$(grep -E '"command": ".*/src/[^"]*\.cc"' "$build/compile_commands.json" |
                grep -vE -- '-D_FORTIFY_SOURCE=[23]' | head -3)
  [ -z "$unfortified" ] || fail "sources compiled without _FORTIFY_SOURCE: $unfortified"
  grep -qE '"command": ".*/src/[^"]*\.cc"' "$build/compile_commands.json" ||
    fail "$build/compile_commands.json lists no source of src/"
fi

# --- the packaged programs ------------------------------------------------------------------
# One set of checks, run against the root the programs sit in: / where the package is installed,
# the unpacked tree where it is not. Each program finds its app.yml in ROOT/etc/orderloader, its
# working directory, and works ROOT/var/lib/orderloader/inbox and .../archive.
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
run_as=()            # the command that runs a program as run_user
run_user=$(id -un)   # who the files a program writes should belong to
conf_group=          # the group app.yml is made readable to (mode 0640)

put_config() {  # ROOT; the content on standard input
  local file="$1/etc/orderloader/app.yml"
  cat >"$file"
  if [ -n "$conf_group" ]; then
    chgrp "$conf_group" "$file" && chmod 0640 "$file"
  fi
}

# What the build tree's programs print on standard output before they read app.yml.
for program in orderloader orderloader-basic; do
  mkdir "$work/ref-$program"
  : >"$work/ref-$program/app.yml"
  (cd "$work/ref-$program" && exec timeout 20 "$build/$program" </dev/null >stdout 2>/dev/null)
done

# Stripped and relocated, with an empty app.yml: each prints the build tree's banner, then stops
# on the configuration.
check_empty_config() {  # ROOT PROGRAM
  local root=$1 program=$2 out="$work/$2-empty" status
  mkdir "$out"
  put_config "$root" </dev/null
  (cd "$root/etc/orderloader" && exec timeout 20 "${run_as[@]}" "$root/usr/bin/$program" \
     </dev/null >"$out/stdout" 2>"$out/stderr")
  status=$?
  [ "$status" -eq 78 ] || fail "$program exited with $status, want 78 (a configuration that cannot work)"
  [ -s "$out/stdout" ] && cmp -s "$out/stdout" "$work/ref-$program/stdout" ||
    fail "$program printed on stdout, not the build tree's banner:
$(cat "$out/stdout")"
  if ! grep -qxE "$stamp Error decoding config file: EOF" "$out/stderr" ||
     [ "$(wc -l <"$out/stderr")" -ne 1 ]; then
    fail "$program stderr, want one line '<date> <time> Error decoding config file: EOF':
$(cat "$out/stderr")"
  fi
}

# The private test server of scripts/test, as root over TCP; each program gets a database of its
# own, so the test runs beside the others.
sql() {
  mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$OL_TEST_MYSQL_PORT" -uroot -N "$@"
}
databases=()
db_reason=
if [ -z "${OL_TEST_MYSQL_PORT:-}" ]; then
  db_reason="OL_TEST_MYSQL_PORT is not set (scripts/test sets it)"
elif ! command -v mariadb >/dev/null; then
  db_reason="no mariadb client"
elif ! sql -e 'SELECT 1' >/dev/null 2>&1; then
  db_reason="no server answers on 127.0.0.1:$OL_TEST_MYSQL_PORT"
fi

# A sample file through the program on a per-second schedule, with the packaged schema: two of
# its three orders stored, the third named in a rejection log in the inbox, the file moved to the
# archive, all of it written by run_user. With "once", by the command of orderloader-once.service
# instead, which must exit 0 after the run.
check_ingestion() {  # ROOT PROGRAM [once]
  local root=$1 program=$2 once=${3:-} out="$work/$2-ingest${3:-}"
  local db="ol_package_$$_${2//-/_}${3:+_$3}" status exec_start
  local inbox="$root/var/lib/orderloader/inbox" archive="$root/var/lib/orderloader/archive"
  local file=orders_20231014_morning.csv
  mkdir "$out"
  databases+=("$db")
  if ! sql -e "CREATE DATABASE \`$db\`" || ! sql "$db" <"$root/usr/share/orderloader/schema.sql" ||
     ! sql "$db" <"$src/db/sample-data.sql"; then
    fail "$program: could not set up database $db"
    return
  fi
  find "$inbox" "$archive" -mindepth 1 -delete
  cp "$src/samples/orders/$file" "$inbox/"
  touch -d '1 minute ago' "$inbox/$file"  # settled: the first firing takes it
  # The mailer fires at New Year's midnight only, so its unreachable server is never tried.
  put_config "$root" <<YAML
database:
  Dsn: "root@tcp(127.0.0.1:$OL_TEST_MYSQL_PORT)/$db?parseTime=true"
scheduler:
  cronExpr: "* * * * * *"
  cronExprMailer: "0 0 0 1 1 *"
fileparams:
  path: $inbox
  archive: $archive
  fileExp: "\\\\.csv\$"
  fileLogExp: "^RejectedData_.*\\\\.log\$"
smtp:
  username: orderloader@localhost
  password: unused
  host: 127.0.0.1
  port: "1"
emailAddress:
  to:
    - back-office@localhost
YAML
  if [ -n "$once" ]; then
    exec_start=$(sed -n 's|^ExecStart=/|/|p' "$root/usr/lib/systemd/system/orderloader-once.service")
    # shellcheck disable=SC2086 # the unit's command line, split into its words as systemd does
    (cd "$root/etc/orderloader" && exec timeout 60 "${run_as[@]}" $root$exec_start \
       </dev/null >"$out/stdout" 2>"$out/stderr")
    status=$?
    [ "$status" -eq 0 ] || fail "orderloader-once.service's $exec_start exited with $status, want 0:
$(tail -5 "$out/stderr")"
  else
    check_service_run "$root" "$program" "$out"
  fi
  check_ingested "$root" "$program" "$out" "$db"
}

check_service_run() {  # ROOT PROGRAM OUT
  local root=$1 program=$2 out=$3 pid i
  local inbox="$root/var/lib/orderloader/inbox" archive="$root/var/lib/orderloader/archive"
  local file=orders_20231014_morning.csv
  (cd "$root/etc/orderloader" && exec timeout 60 "${run_as[@]}" "$root/usr/bin/$program" \
     </dev/null >"$out/stdout" 2>"$out/stderr") &
  pid=$!
  for ((i = 0; i < 300; i++)); do
    if compgen -G "$archive/*_$file" >/dev/null &&
       compgen -G "$inbox/RejectedData_*.log" >/dev/null &&
       grep -q 'Rows affected: 3$' "$out/stderr" &&
       [ ! -e "$inbox/.orderloader-moving" ]; then  # the run ends by removing its moving list
      break
    fi
    kill -0 "$pid" 2>/dev/null && ! grep -qi error "$out/stderr" || break
    sleep 0.1
  done
  if ! kill -TERM "$pid" 2>/dev/null; then
    fail "$program stopped by itself"
  fi
  wait "$pid"
}

check_ingested() {  # ROOT PROGRAM OUT DATABASE
  local root=$1 program=$2 out=$3 db=$4
  local inbox="$root/var/lib/orderloader/inbox" archive="$root/var/lib/orderloader/archive"
  local file=orders_20231014_morning.csv stored details archived logs
  stored=$(sql "$db" -e "SELECT GROUP_CONCAT(order_vexo_id, ' ', total_order ORDER BY order_vexo_id)
                         FROM extractor_vexo" 2>&1)
  details=$(sql "$db" -e 'SELECT COUNT(*) FROM extractor_data_vexo' 2>&1)
  [ "$stored" = "50001 73000,50002 130000" ] && [ "$details" = 3 ] ||
    fail "$program stored orders '$stored' with $details lines," \
         "want '50001 73000,50002 130000' with 3"
  archived=$(cd "$archive" && ls -A)
  grep -qxE "[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_$file" <<<"$archived" &&
    [ "$(wc -l <<<"$archived")" -eq 1 ] || fail "$program archive holds '$(head -5 <<<"$archived")'"
  logs=$(cd "$inbox" && ls -A | grep -v '^\.orderloader\.lock$')  # the inbox lock stays
  if ! grep -qxE 'RejectedData_.*\.log' <<<"$logs" || [ "$(wc -l <<<"$logs")" -ne 1 ]; then
    fail "$program left in the inbox '$(head -5 <<<"$logs")', want one rejection log"
  else
    grep -qF 'Error when processing transaction VEXO : 50003' "$inbox/$logs" &&
      grep -qF 'unregistered customer code: ST-9999' "$inbox/$logs" ||
      fail "$program rejection log: $(cat "$inbox/$logs")"
    [ "$(stat -c %U "$inbox/$logs")" = "$run_user" ] ||
      fail "$program wrote its rejection log as $(stat -c %U "$inbox/$logs"), want $run_user"
  fi
  if grep -qi error "$out/stderr"; then
    fail "$program logged an error:
$(head -20 "$out/stderr")"
  fi
}

check_programs() {  # ROOT
  local program
  for program in orderloader orderloader-basic; do
    check_empty_config "$1" "$program"
    [ -n "$db_reason" ] || check_ingestion "$1" "$program"
  done
  # The timer's path: orderloader-once.service's command, one run.
  [ -n "$db_reason" ] || check_ingestion "$1" orderloader-basic once
  [ -z "$db_reason" ] || echo "note: no ingestion run: $db_reason"
}

# --- installing it --------------------------------------------------------------------------
install=${OL_PACKAGE_INSTALL:-}
if [ -z "$install" ]; then
  if [ "${CI:-}" = true ]; then install=1; else install=0; fi
fi
skip_reason=
if [ "$install" != 1 ]; then
  skip_reason="this machine was not offered (CI=true or OL_PACKAGE_INSTALL=1 offers it)"
elif [ "$(id -u)" -ne 0 ]; then
  skip_reason="not root"
fi

package_state() { dpkg-query -W -f='${db:Status-Status}' orderloader 2>/dev/null; }
known_to_dpkg() { case $(package_state) in '' | not-installed) return 1 ;; esac; }
marker=/etc/orderloader/.package-test  # says that what is there was made by this test
installed_here=0

# The package, the account and the directories; postrm leaves the last two, the test does not.
remove_installation() {
  if known_to_dpkg && ! dpkg --purge orderloader >>"$work/dpkg.log" 2>&1; then
    fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
  fi
  if getent passwd orderloader >/dev/null; then userdel orderloader; fi
  if getent group orderloader >/dev/null; then groupdel orderloader; fi
  if getent group orderloader-deliver >/dev/null; then groupdel orderloader-deliver; fi
  rm -rf /etc/orderloader /var/lib/orderloader
}

cleanup() {
  local db
  if [ "$installed_here" = 1 ]; then remove_installation; fi
  for db in "${databases[@]}"; do sql -e "DROP DATABASE IF EXISTS \`$db\`" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT

want_dir() {  # PATH MODE OWNER:GROUP
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null)
  [ "$got" = "$2 $3" ] || fail "$1 is '${got:-missing}', want '$2 $3'"
}

install_and_check() {
  # One installing test on the machine at a time; dpkg's own lock only covers a single call.
  exec 9>/run/lock/orderloader-package-test.lock
  if ! flock -w 120 9; then
    echo "FAIL: another package test held the install lock for 2 minutes" >&2
    exit 1
  fi
  if [ -e "$marker" ]; then
    echo "note: removing what an interrupted run of this test installed"
    remove_installation
  fi
  local found=()
  known_to_dpkg && found+=("package orderloader ($(package_state))")
  getent passwd orderloader >/dev/null && found+=("user orderloader")
  getent group orderloader >/dev/null && found+=("group orderloader")
  getent group orderloader-deliver >/dev/null && found+=("group orderloader-deliver")
  [ -e /etc/orderloader ] && found+=(/etc/orderloader)
  [ -e /var/lib/orderloader ] && found+=(/var/lib/orderloader)
  if [ ${#found[@]} -ne 0 ]; then
    local list
    list=$(printf '%s, ' "${found[@]}")
    echo "FAIL: this machine has its own ${list%, }; the test installs only where there is none" >&2
    exit 1
  fi

  export DEBIAN_FRONTEND=noninteractive
  apt_install() {
    apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 "$deb" \
      >>"$work/apt.log" 2>&1
  }
  installed_here=1
  if ! apt_install; then
    # Package lists that were never fetched know no library the machine lacks.
    apt-get update -q >>"$work/apt.log" 2>&1
    if ! apt_install; then
      cat "$work/apt.log" >&2
      echo "FAIL: apt-get could not install $(basename "$deb")" >&2
      exit 1
    fi
  fi
  [ -d /etc/orderloader ] && : >"$marker"
  [ "$(package_state)" = installed ] || fail "after apt-get the package is '$(package_state)'"
  if [ ! -d /run/systemd/system ]; then
    echo "note: no systemd running; postinst configured the package without it"
  fi

  # The service account: a system user with a group of its own, no login, no home.
  local name uid gid home shell
  IFS=: read -r name _ uid gid _ home shell < <(getent passwd orderloader)
  if [ "${name:-}" != orderloader ]; then
    fail "postinst made no user orderloader"
  else
    [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "orderloader has uid $uid, not a system one"
    [ "$(getent group orderloader | cut -d: -f3)" = "$gid" ] ||
      fail "orderloader's group is $gid, not the group orderloader"
    case $shell in */nologin | */false) ;; *) fail "orderloader has the shell $shell" ;; esac
    [ ! -e "$home" ] || fail "postinst made a home $home"
  fi
  want_dir /etc/orderloader 750 root:orderloader
  # Deliverers (group orderloader-deliver) pass through to the inbox and write only there; the
  # inbox is sticky, and the service's user reads what they deliver.
  want_dir /var/lib/orderloader 711 orderloader:orderloader
  want_dir /var/lib/orderloader/inbox 3770 orderloader:orderloader-deliver
  want_dir /var/lib/orderloader/archive 750 orderloader:orderloader
  # app.yml.example's metrics.textfile lies here; a collector of its own user reads it.
  want_dir /var/lib/orderloader/metrics 755 orderloader:orderloader
  # Shipped, not enabled: the timer runs nothing until an operator turns it on.
  [ ! -e /etc/systemd/system/timers.target.wants/orderloader-once.timer ] ||
    fail "installing enabled orderloader-once.timer"
  id -nG orderloader | grep -qw orderloader-deliver ||
    fail "orderloader is not in the group orderloader-deliver: $(id -nG orderloader)"

  # As the units run them: the service account, in /etc/orderloader.
  run_as=(setpriv --reuid=orderloader --regid=orderloader --init-groups)
  run_user=orderloader
  conf_group=orderloader
  check_programs ""

  # A deliverer writes the inbox and reads nothing else of the service's: not app.yml, not the
  # archive, and it cannot remove a file it did not deliver.
  local deliverer=ol-package-test-deliverer
  if adduser --system --no-create-home --quiet --ingroup orderloader-deliver "$deliverer"; then
    local as_deliverer=(setpriv --reuid="$deliverer" --regid=orderloader-deliver --init-groups)
    install -m 0640 -o orderloader -g orderloader-deliver /dev/null \
      /var/lib/orderloader/inbox/other-sender.csv
    "${as_deliverer[@]}" sh -c 'echo x >/var/lib/orderloader/inbox/delivered.csv' ||
      fail "a deliverer cannot write the inbox"
    ! "${as_deliverer[@]}" cat /etc/orderloader/app.yml >/dev/null 2>&1 ||
      fail "a deliverer can read app.yml"
    ! "${as_deliverer[@]}" ls /var/lib/orderloader/archive >/dev/null 2>&1 ||
      fail "a deliverer can list the archive"
    ! "${as_deliverer[@]}" rm -f /var/lib/orderloader/inbox/other-sender.csv 2>/dev/null ||
      fail "a deliverer can remove another sender's file"
    rm -f /var/lib/orderloader/inbox/other-sender.csv /var/lib/orderloader/inbox/delivered.csv
    userdel "$deliverer"
  else
    fail "no deliverer account could be made in orderloader-deliver"
  fi

  # Installing over it again keeps the account, what an operator set on the directories and
  # the unit an operator enabled.
  chmod 0700 /var/lib/orderloader/archive
  local wants=/etc/systemd/system/multi-user.target.wants/orderloader.service
  if ! systemctl enable orderloader.service >>"$work/dpkg.log" 2>&1 || [ ! -L "$wants" ]; then
    fail "systemctl enable orderloader.service made no link: $(tail -3 "$work/dpkg.log")"
  fi
  if ! dpkg -i "$deb" >>"$work/dpkg.log" 2>&1; then
    fail "dpkg -i over the installed package: $(cat "$work/dpkg.log")"
  fi
  [ "$(package_state)" = installed ] || fail "after reinstalling the package is '$(package_state)'"
  [ "$(id -u orderloader 2>/dev/null)" = "$uid" ] || fail "reinstalling changed orderloader's uid"
  want_dir /var/lib/orderloader/archive 700 orderloader:orderloader
  [ -L "$wants" ] || fail "reinstalling disabled orderloader.service"

  # Removed, the programs go and the configuration and the service's files stay.
  if ! dpkg --remove orderloader >>"$work/dpkg.log" 2>&1; then
    fail "dpkg --remove: $(cat "$work/dpkg.log")"
  fi
  [ ! -e /usr/bin/orderloader ] || fail "removing left /usr/bin/orderloader"
  [ -f /etc/orderloader/app.yml ] || fail "removing removed /etc/orderloader/app.yml"
  [ -d /var/lib/orderloader/inbox ] && [ -d /var/lib/orderloader/archive ] ||
    fail "removing removed the inbox or the archive"

  # Purged, no file of the package is left, nor the configuration (its passwords) and the
  # service's files; the account and the groups stay, as Debian packages leave them.
  if ! dpkg --purge orderloader >>"$work/dpkg.log" 2>&1; then
    fail "dpkg --purge: $(cat "$work/dpkg.log")"
  fi
  ! known_to_dpkg || fail "after purging the package is '$(package_state)'"
  local path
  while read -r path; do
    [ ! -e "${path#.}" ] || fail "purging left ${path#.}"
  done < <(awk '$1 ~ /^-/ {print $3}' <<<"$listing")
  # An operator's enablement (made before the reinstall) is gone with the purge, links and
  # deb-systemd-helper's records alike.
  local leftovers
  leftovers=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
                   /var/lib/systemd/deb-systemd-helper-masked -name '*orderloader*' 2>/dev/null)
  [ -z "$leftovers" ] || fail "purging left unit state: $leftovers"
  getent passwd orderloader >/dev/null || fail "purging removed the user orderloader"
  getent group orderloader >/dev/null && getent group orderloader-deliver >/dev/null ||
    fail "purging removed the group orderloader or orderloader-deliver"
  [ ! -e /etc/orderloader ] || fail "purging left /etc/orderloader: $(ls -A /etc/orderloader)"
  [ ! -e /var/lib/orderloader ] || fail "purging left /var/lib/orderloader"

  remove_installation
  installed_here=0
}

if [ -z "$skip_reason" ]; then
  install_and_check
else
  echo "note: the package was not installed: $skip_reason; its unpacked programs are run instead"
  # What postinst makes, for the unpacked tree.
  mkdir -p "$work/root/etc/orderloader" "$work/root/var/lib/orderloader/inbox" \
           "$work/root/var/lib/orderloader/archive" "$work/root/var/lib/orderloader/metrics"
  check_programs "$work/root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb")" >&2
  exit 1
fi
echo "ok: $(basename "$deb")"
