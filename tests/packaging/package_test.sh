#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks what an operator gets: the control
# fields, the file list, the maintainer scripts, the units, and that the packaged programs run
# from where the package puts them.
#
# usage: package_test.sh BUILD_DIR     (CPACK may name the cpack to use)
# Exit 77 (skipped) when cpack or dpkg-deb is not installed.
set -uo pipefail

build=${1:?usage: package_test.sh BUILD_DIR}
cpack=${CPACK:-cpack}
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
trap 'rm -rf "$work"' EXIT

# cpack's staging and output both go to the scratch directory, so the build tree stays as it was.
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
[ "$(field Maintainer)" = "orderloader developers <orderloader@localhost>" ] ||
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
want_file -rw-r--r-- usr/lib/systemd/system/orderloader.service
want_file -rw-r--r-- usr/lib/systemd/system/orderloader-basic.service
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
  for unit in orderloader.service orderloader-basic.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" \
      "$work/root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  if ! verify=$(cd "$work/units" && systemd-analyze verify --man=no orderloader.service \
                 orderloader-basic.service 2>&1) || [ -n "$verify" ]; then
    fail "systemd-analyze verify: $verify"
  fi
else
  echo "note: systemd-analyze not found, units not verified"
fi

# --- the packaged programs ------------------------------------------------------------------
# Stripped, relocated, and run with an empty app.yml from the working directory: each prints its
# banner, then stops on the configuration.
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
for program in orderloader orderloader-basic; do
  run="$work/run-$program"
  mkdir "$run"
  : >"$run/app.yml"
  (cd "$run" && exec timeout 20 "$work/root/usr/bin/$program" </dev/null >stdout 2>stderr)
  status=$?
  [ "$status" -eq 1 ] || fail "$program exited with $status, want 1"
  [ -s "$run/stdout" ] || fail "$program printed no banner on stdout"
  if ! grep -qxE "$stamp Error decoding config file: EOF" "$run/stderr" ||
     [ "$(wc -l <"$run/stderr")" -ne 1 ]; then
    fail "$program stderr, want one line '<date> <time> Error decoding config file: EOF':
$(cat "$run/stderr")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb")" >&2
  exit 1
fi
echo "ok: $(basename "$deb")"
