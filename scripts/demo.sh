#!/usr/bin/env bash
# The whole tool in one command: builds it, installs it into a throwaway
# root, brings up the simulated servers and three virtual handsets on
# loopback, and upgrades the handsets with pelmo (when a display is
# present) or pelmo-cli. Stops everything it started when it ends.
#
# usage: scripts/demo.sh [--headless] [--build-dir DIR] [--reuse-build]
#   --headless     use pelmo-cli even when a display is present
#   --build-dir    build folder (default build/demo, Release)
#   --reuse-build  take the build folder as it is, no configure or build
#   --no-fota      pelmo-cli takes the images from the local package only
#   --sim-only     bring up the installation, the servers and the handset
#                  server, print "demo: ready ROOT" and wait for SIGTERM;
#                  no handset is plugged and no tool started (for tests)
#   --set-mib N    image sets of N MiB (the ANDROID image grows; benchmarks)
#   --install-root ROOT
#                  take an installed tree (such as /opt/pelmo of the bench
#                  package, unpacked) instead of installing the build; the
#                  build folder still gives the simulators
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build/demo
headless=0
reuse=0
sim_only=0
install_root=
cli_flags=()
pack_flags=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --headless) headless=1 ;;
    --build-dir) [[ $# -ge 2 ]] || { echo "demo: --build-dir needs a folder" >&2; exit 2; }
                 build=$2; shift ;;
    --reuse-build) reuse=1 ;;
    --no-fota) cli_flags+=(--no-fota) ;;
    --sim-only) sim_only=1 ;;
    --install-root) [[ $# -ge 2 ]] || { echo "demo: --install-root needs a folder" >&2; exit 2; }
                    install_root=$2; shift ;;
    --set-mib) [[ $# -ge 2 ]] || { echo "demo: --set-mib needs a number" >&2; exit 2; }
               pack_flags+=(--set-mib "$2"); shift ;;
    -h|--help) sed -n 2,19p "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf 'demo: %s\n' "$*"; }

pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1. Packages, build, installation.
"$src/scripts/setup.sh"
if [[ $reuse -eq 0 ]]; then
  say "building in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
bin() {
  local found
  found=$(find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
  [[ -n $found ]] || { echo "demo: $1 is not built in $build" >&2; exit 1; }
  printf '%s' "$found"
}
pack=$(bin pelmo-pack)
server=$(bin pelmo-sim-server)
handset=$(bin pelmo-handset)

if [[ -n $install_root ]]; then
  root=$(cd "$install_root" && pwd)
  run=$root/run
  # What an earlier run left (its port file, sockets, device entries) would
  # pass for this run's.
  rm -rf "$run"
  mkdir -p "$run"
  say "using the installation in $root"
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-demo.XXXXXX")
  run=$root/run
  mkdir -p "$run"
  say "installing into $root"
  cmake --install "$build" --prefix "$root" >/dev/null
fi
tool=$root/tool

# 2. Keys, certificates and the local package: a simulated key set, put in
#    place as on a bench. The keys are the user's own, unless root runs the
#    demo on an installed package, whose key folder the package handed to
#    the pelmo group.
key_flags=(--private)
if [[ $(id -u) -eq 0 && $(stat -c %G "$root/tool/keys" 2>/dev/null) == pelmo ]]; then
  key_flags=()
fi
"$src/packaging/pelmo-sim-keys" --pack "$pack" "$run/set" >/dev/null
ln -sfn set/sim "$run/pki"
"$src/packaging/pelmo-install-keys" "${key_flags[@]}" --root "$root" "$run/set" >/dev/null
"$pack" make-demo "$root" --inputs "$run/inputs" "${pack_flags[@]}" >/dev/null

# 3. The servers: login user "tech" with a password made for this run, the
#    upgrade folders with the IMEI lists, and a FOTA package per reference.
umask 077
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" >"$run/demo-password"
account_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
user_hash=$(printf '%s\n' "$password" | "$server" hash-password 20000)
account_hash=$(printf '%s\n' "$account_password" | "$server" hash-password 20000)
mkdir -p "$run/upgrade/QX-QX71/configuration" "$run/live"
cp "$run/inputs/"QX71EU0*.txt "$run/upgrade/QX-QX71/configuration/"
packages=""
for r in 1 2; do
  cu=QX71EU0${r}00001
  mkdir -p "$run/fota/$cu"
  for f in "$run/inputs/"*"00$r.mbn" "$run/inputs/CU71123$r.mbn" "$run/inputs/YQ00${r}A01.mbn"; do
    cp "$f" "$run/fota/$cu/"
  done
  # The scatter file of a FOTA package is the one whose name starts with K.
  cp "$run/inputs/QX71MT89.sca" "$run/fota/$cu/KX71MT89.sca"
  packages+="${packages:+,}{\"cuRef\": \"$cu\", \"version\": \"00${r}1241\"}"
done
cat >"$run/sim.json" <<JSON
{
  "listen": { "host": "127.0.0.1", "port": 0, "port_file": "sim.port" },
  "tls": { "cert": "pki/server.crt", "key": "pki/server.key" },
  "login": {
    "path": "/login",
    "users": [ { "name": "tech", "password_hash": "$user_hash",
                 "account": "upgrade", "account_password": "$account_password" } ]
  },
  "accounts": [ { "name": "upgrade", "password_hash": "$account_hash" } ],
  "folders": [
    { "url": "/SOFTWAREUPGRADE/SW_LIV/HDT/", "dir": "upgrade", "auth": true },
    { "url": "/TAVRIN/TAVRIN/TOOLS/TAVRIN/delivery/Tools/PELMO_MTK_SP/", "dir": "live", "auth": true }
  ],
  "fota": {
    "basePath": "/fota",
    "publicKeyList": "set/sim/fota-public/keys.json",
    "packageFolder": "fota",
    "packages": [ $packages ]
  }
}
JSON
chmod 600 "$run/sim.json"
unset password account_password

"$server" "$run/sim.json" >"$run/sim-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [[ -s $run/sim.port ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$run/sim-server.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $run/sim.port ]] || { echo "demo: pelmo-sim-server did not start" >&2; exit 1; }
url="https://127.0.0.1:$(cat "$run/sim.port")"
say "pelmo-sim-server on $url"

# 4. The installation settings of this root.
cat >"$tool/pelmo-install.ini" <<INI
[INSTALL]
LoginUrl1=$url/login
LoginUrl2=$url/login
UpgradeHost1=$url
UpgradeHost2=$url
FotaUrl=$url/fota
LiveUpdateHost=$url
CaFile=keys/ca.crt
SlaKeyFile=keys/sla.key
FotaKeyFolder=keys/fota
InstallerPublicKey=keys/installer.pub
PackagePublicKey=keys/package.pub
DeviceRegistry=../run/devices
LogFolder=../logs
FotaSessionFolder=../bin/downloaded
UploadOutbox=../outbox
StateFolder=../state
INI
# The record service's outbox: UpLoad hands files only to one that exists.
mkdir -p "$root/outbox"
# No self-update check against the demo server's empty folder.
# A bench installation's settings files are links into settings/.
sed -i --follow-symlinks 's/^LiveUpdatesOn=.*/LiveUpdatesOn=0/; s/^UserName=.*/UserName=tech/' \
  "$tool/pelmo.ini" "$tool/pelmo-cli.ini"

# 5. Three virtual handsets, plugged in a few seconds apart; the third has
#    the other commercial reference.
mkdir -p "$run/devices" "$run/handsets"
"$handset" serve --control "$run/handsets.sock" --registry "$run/devices" \
  --work "$run/handsets" >"$run/handsets.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [[ -S $run/handsets.sock ]] && break; sleep 0.1; done
[[ -S $run/handsets.sock ]] || { cat "$run/handsets.log" >&2; exit 1; }
if [[ $sim_only -eq 1 ]]; then
  say "ready $root"
  # The traps end the script, and cleanup stops the servers.
  sleep infinity &
  pids+=($!)
  wait "${pids[-1]}"
  exit 0
fi
# Each keeps its own COM number, as a real handset keeps the one the system
# gave its USB port the first time.
profile() {  # NAME CU IMEI COM
  cat >"$run/$1.json" <<JSON
{ "name": "$1", "commercial_reference": "$2", "imei": "$3", "com_number": $4,
  "sla_public_key": "$tool/keys/sla.pub", "battery_mv": 3900,
  "info_block": { "address": 22020096, "android_name": "YQ00${2:7:1}A00",
                  "custpack_name": "CU71123${2:7:1}", "date_letters": "AGM" } }
JSON
}
profile handset-1 QX71EU0100001 354000000010000 5
profile handset-2 QX71EU0100001 354000000010007 7
profile handset-3 QX71EU0200001 354000000020000 9
plug() {  # N
  "$handset" plug "$run/handset-$1.json" --control "$run/handsets.sock" >>"$run/handsets.log" 2>&1
}
searches() {  # lanes that have begun to wait for a new handset, from the debug log
  local c
  c=$(grep -c "begin to search com port" "$root/logs/pelmo.log" 2>/dev/null) || true
  echo "${c:-0}"
}
gui=0
[[ -n ${DISPLAY:-} && $headless -eq 0 && -x $tool/pelmo ]] && gui=1
if [[ $gui -eq 1 ]]; then
  # A lane on the "New" row takes only a handset that arrives after Upgrade
  # was pressed, as on a real bench: each press plugs in the next handset.
  (
    for h in 1 2 3; do
      until [[ $(searches) -ge $h ]]; do sleep 0.5; done
      sleep 2
      plug "$h"
    done
  ) &
else
  (
    for h in 1 2 3; do
      sleep 3
      plug "$h"
    done
  ) &
fi
pids+=($!)

# 6. The tool.
status=0
if [[ $gui -eq 1 ]]; then
  say "starting pelmo: log in as tech with the password in $run/demo-password,"
  say "then press Upgrade on the New row; each press plugs in the next handset"
  "$tool/pelmo" || status=$?
else
  say "upgrading three handsets with pelmo-cli"
  PELMO_PASSWORD=$(cat "$run/demo-password") "$tool/pelmo-cli" upgrade --server 1 --user tech \
    --handsets 3 "${cli_flags[@]}" || status=$?
fi

echo
say "installation: $root (tool in $tool)"
say "logs:         $root/logs, servers in $run/*.log"
say "NCK files:    $root/output (UpLoad hands earlier days' files to $root/outbox at start)"
exit "$status"
