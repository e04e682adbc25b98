#!/usr/bin/env bash
# Builds a Release build and runs every benchmark in bench/. Each prints one
# figure a line, "NAME: VALUE (goal OP LIMIT)" or "NAME: VALUE (info)", as a
# ratio against a limit measured in the same run; nothing is asserted.
#
# usage: scripts/bench.sh [--build-dir DIR] [--set-mib N] [--rounds N]
#   --build-dir  Release build folder (default build/release)
#   --set-mib    image set size of bench/upgrade_e2e.py (default 256)
#   --rounds     rounds of each upgrade_e2e configuration (default 3)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build/release
e2e_flags=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build=$2; shift ;;
    --set-mib|--rounds) e2e_flags+=("$1" "$2"); shift ;;
    -h|--help) sed -n 2,10p "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

"$src/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/pelmo-ccache}" CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMO_BUILD_TESTS=OFF \
      -DPELMO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

echo "== link_throughput"
"$build/bench/link_throughput"
echo "== scrambled_read"
"$build/bench/scrambled_read"
if [[ -x "$build/bench/fota_load" ]]; then
  echo "== fota_load"
  "$build/bench/fota_load"
fi
if [[ -x "$build/bench/webhook_queue" ]]; then
  echo "== webhook_queue"
  "$build/bench/webhook_queue"
fi
echo "== upgrade_e2e"
python3 "$src/bench/upgrade_e2e.py" --build "$build" "${e2e_flags[@]}"
