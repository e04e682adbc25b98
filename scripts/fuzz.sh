#!/usr/bin/env bash
# Builds every libFuzzer target (clang, -fsanitize=fuzzer,address,undefined)
# in build/fuzz and runs each for SECONDS (default 60) from its seed corpus,
# keeping what it learns in build/fuzz/corpus/<target>. Prints one line per
# target with its figures; fails when a target found a crash, a leak or a
# sanitizer report (the input is kept in build/fuzz/artifacts/<target>/).
#
# Usage: scripts/fuzz.sh [SECONDS]
#   PELMO_FUZZ_JOBS     targets run at once (default: the number of cores)
#   PELMO_FUZZ_TARGETS  space-separated subset of targets (default: all)
#   PELMO_FUZZ_SEED     libFuzzer's random seed (default: a new one each run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
jobs=${PELMO_FUZZ_JOBS:-$(nproc)}

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/pelmo-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
dir="$root/build/fuzz"
mkdir -p "$dir"
if [[ ! -f $dir/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMO_WERROR=ON -DPELMO_BUILD_FUZZ=ON -DPELMO_BUILD_TESTS=OFF -DPELMO_BUILD_GUI=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; echo "configure of the fuzz build failed" >&2; exit 1; }
fi
# Only the fuzz targets and the parser sources they instrument.
cmake --build "$dir" -j "$jobs" --target pelmo_fuzz

key=$(sed -n 's/^PELMO_SCRAMBLE_KEY:STRING=//p' "$dir/CMakeCache.txt")
rm -rf "$dir/seeds"
sh "$root/fuzz/make_seed_corpus.sh" "$dir/seeds" "${key:-0x5A}"

targets=${PELMO_FUZZ_TARGETS:-$(cat "$dir/fuzz/targets.txt")}
# Scratch files of the targets that write (INI, manifest) go to memory.
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch=$(mktemp -d /dev/shm/pelmo-fuzz.XXXXXX)
else scratch=$(mktemp -d); fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_one() {
  local target=$1
  local corpus="$dir/corpus/$target" artifacts="$dir/artifacts/$target/" log="$dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  "$dir/fuzz/$target" -max_total_time="$seconds" -seed="${PELMO_FUZZ_SEED:-0}" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts" "$corpus" "$dir/seeds/$target" >"$log" 2>&1
}
export -f run_one
export dir seconds

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {} || echo "{}" >>"$TMPDIR/failed"' || true

printf '%-24s %10s %8s %8s %8s  %s\n' target execs/s cov ft corpus result
for target in $targets; do
  log="$dir/logs/$target.log"
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if grep -qx "$target" "$TMPDIR/failed" 2>/dev/null ||
     grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY:' "$log"; then
    result="FOUND: $(grep -m1 -E 'SUMMARY:|runtime error:|ERROR:' "$log" | cut -c1-80) (see $log)"
    status=1
  fi
  printf '%-24s %10s %8s %8s %8s  %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
exit $status
