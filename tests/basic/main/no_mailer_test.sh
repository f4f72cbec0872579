#!/usr/bin/env bash
# orderloader-basic sends no mail, so its binary must hold no SMTP code and need no TLS library:
# its dynamic section names neither libssl nor libcrypto, and no symbol of the mail library or of
# OpenSSL is in it. The same look at orderloader, which mails, must find both, so the test cannot
# pass on a binary it fails to read.
# Usage: no_mailer_test.sh <orderloader-basic> <orderloader>
set -euo pipefail
basic="$1"
full="$2"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# The mail library's own names, and OpenSSL's (defined or wanted from a shared library).
mailSymbols() { nm -C "$1" | grep -E 'orderloader::email::|[ _](SSL|EVP|OPENSSL)_' || true; }
tlsLibraries() { needed "$1" | grep -E '^lib(ssl|crypto)\.so' || true; }

failed=0
# Whole outputs first: grep -q would stop reading early and fail the pipe under pipefail.
if ! grep -q '^libc\.so' <<<"$(needed "$basic")"; then
  echo "FAIL: readelf -d found no NEEDED entries in $basic"
  failed=1
fi
if ! grep -q 'orderloader::basic::Run' <<<"$(nm -C "$basic")"; then
  echo "FAIL: nm found no symbols of orderloader-basic in $basic (stripped?)"
  failed=1
fi
if [ -n "$(tlsLibraries "$basic")" ]; then
  echo "FAIL: $basic needs a TLS library:"
  tlsLibraries "$basic"
  failed=1
fi
if [ -n "$(mailSymbols "$basic")" ]; then
  echo "FAIL: $basic holds mail or OpenSSL code:"
  mailSymbols "$basic" | head -20
  failed=1
fi

# The control: the program with the mailer shows what the look above must find.
if [ -z "$(tlsLibraries "$full")" ]; then
  echo "FAIL: the control $full names no TLS library in its dynamic section"
  failed=1
fi
if [ -z "$(mailSymbols "$full")" ]; then
  echo "FAIL: the control $full shows no mail symbols"
  failed=1
fi
if [ "$failed" = 0 ]; then echo "ok: $basic carries no mailer"; fi
exit "$failed"
