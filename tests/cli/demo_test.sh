#!/usr/bin/env bash
# Runs scripts/demo.sh headless on an existing build folder and checks what
# a technician would: exit 0, three "Upgrade finished" report lines, an NCK
# file, and the login password in no log, record or output.
set -uo pipefail
src=$1 build=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
env -u DISPLAY "$src/scripts/demo.sh" --headless --build-dir "$build" --reuse-build "$@" >"$out" 2>&1
rc=$?
tail -n 20 "$out"
fail() { echo "demo test: $*" >&2; exit 1; }
[[ $rc -eq 0 ]] || fail "demo exited with $rc"
n=$(grep -c '^COM[0-9]* succeeded: \[COM[0-9]*\] Upgrade finished$' "$out")
[[ $n -eq 3 ]] || fail "$n \"Upgrade finished\" report lines, not 3"
root=$(sed -n 's/^demo: installation: \([^ ]*\) .*/\1/p' "$out")
[[ -d $root ]] || fail "no installation root in the output"
ls "$root"/output/*.nck >/dev/null 2>&1 || fail "no NCK file in $root/output"
password=$(cat "$root/run/demo-password")
[[ -n $password ]] || fail "no demo password"
if grep -qF -- "$password" "$out"; then fail "the password is in the output"; fi
if grep -rqF -- "$password" "$root/logs" "$root/output" "$root/tool"; then
  fail "the password is in a log, record or setting of $root"
fi
rm -rf "$root"
echo "demo test: passed"
