#!/usr/bin/env bash
# Sets up a fresh machine, builds every test twice (AddressSanitizer +
# UndefinedBehaviorSanitizer, then ThreadSanitizer for the tests that run
# threads) and runs them with ctest, then runs every fuzz target briefly.
# Any sanitizer report fails the run.
#
#   scripts/test.sh              every test of both builds once, then the fuzz targets
#   scripts/test.sh --stress N   the threaded and integration tests (label
#                                "threads") of both builds, each N times, at
#                                twice the core count in parallel: a suite
#                                that holds on a busy machine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stress=0
while [ $# -gt 0 ]; do
  case "$1" in
    --stress)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "usage: scripts/test.sh [--stress N]  (N a positive number)" >&2
        exit 2
      fi
      stress=$2
      shift 2
      ;;
    *)
      echo "usage: scripts/test.sh [--stress N]" >&2
      exit 2
      ;;
  esac
done

bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/pelmo-ccache}"
# Relative paths in the cache keys, so a fresh clone in another folder hits it.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=66"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

run_build() {
  local name=$1 sanitize=$2
  local dir="$root/build/$name"
  # Called from an `||` list, where `set -e` does not apply: every step
  # checks its own result.
  echo "== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DPELMO_WERROR=ON -DPELMO_SANITIZE="$sanitize" -DPELMO_BUILD_TESTS=ON >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; echo "configure of $name failed" >&2; return 1; }
  cmake --build "$dir" -j "$jobs" || { echo "build of $name failed" >&2; return 1; }
  local log="$dir/ctest.log"
  if [ "$stress" -gt 0 ]; then
    echo "== $name: threaded and integration tests, $stress times each, $((2 * jobs)) at once"
    log="$dir/ctest-stress.log"
    if ! ctest --test-dir "$dir" -L threads -j "$((2 * jobs))" --repeat "until-fail:$stress" \
           --no-tests=error --output-on-failure --timeout 600 2>&1 | tee "$log"; then
      return 1
    fi
  else
    echo "== $name: tests"
    if ! ctest --test-dir "$dir" -j "$jobs" --no-tests=error --output-on-failure --timeout 600 2>&1 | tee "$log"; then
      return 1
    fi
  fi
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:' "$log"; then
    echo "sanitizer report in $name tests" >&2
    return 1
  fi
}

mkdir -p "$root/build"
status=0
started=$SECONDS
run_build asan address || status=1
run_build tsan thread || status=1
if [ "$stress" -eq 0 ]; then
  # Every fuzz target for a few seconds from its seeds: the parsers of outside
  # input still take what they took and still survive what they survived.
  echo "== fuzz: build and run each target for ${PELMO_CI_FUZZ_SECONDS:-4} s"
  # A fixed seed: the test run retraces the same inputs; scripts/fuzz.sh on
  # its own explores anew.
  PELMO_FUZZ_SEED="${PELMO_FUZZ_SEED:-1}" bash scripts/fuzz.sh "${PELMO_CI_FUZZ_SECONDS:-4}" || { echo "fuzz targets failed" >&2; status=1; }
fi
echo "== done in $((SECONDS - started)) s"
exit $status
