#!/usr/bin/env bash
# The bench package installed with dpkg, as a bench gets it: its settings
# survive a reinstall (an edit kept, a key the package adds put in), two
# technicians of the pelmo group take turns on it (each upgrades a handset,
# both see the whole history, both records land in the same day's NCK
# file), a user outside the group is told by doctor what is closed to them
# and who can open it, and purge removes the settings and keys but keeps
# the records and the history. It installs into the machine's /opt/pelmo
# and makes users, so it runs only as root on a machine without the
# package; elsewhere it is skipped (exit status 77).
set -uo pipefail
src=$1 build=$2
skip() { echo "bench install test: skipped: $*"; exit 77; }
fail() { echo "bench install test: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "it installs the package and makes users, which needs root"
for program in dpkg useradd userdel runuser getent; do
  command -v "$program" >/dev/null || skip "no $program"
done
# One at a time on a machine, whichever worktree runs it.
exec 9>/tmp/pelmo-bench-install-test.lock
flock 9
marker=/var/lib/pelmo-bench-install-test
if dpkg-query -W -f='${Status}' pelmo 2>/dev/null | grep -q 'installed' && [[ ! -e $marker ]]; then
  skip "a pelmo package is installed on this machine; the test leaves it alone"
fi
if [[ -e /opt/pelmo && ! -e $marker ]]; then skip "/opt/pelmo exists and is not the test's"; fi
# The users of a run that was killed before it could clean up.
if [[ -e $marker ]]; then
  for u in $(getent passwd | cut -d: -f1 | grep -E '^pelmo-t[0-9]+[abc]$'); do userdel -f "$u"; done
fi

log=$(mktemp)
work=$(mktemp -d /tmp/pelmo-bench.XXXXXX)
chmod 755 "$work"
users=()
made_group=0
demo=
cleanup() {
  [[ -n $demo ]] && { kill "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; }
  for u in "${users[@]}"; do userdel -f "$u" 2>/dev/null; done
  dpkg --purge pelmo >/dev/null 2>&1
  rm -rf /opt/pelmo /etc/pelmo "$work" "$log" "$marker"
  [[ $made_group -eq 1 ]] && groupdel pelmo 2>/dev/null
}
trap cleanup EXIT
trap 'exit 143' INT TERM
getent group pelmo >/dev/null || made_group=1

rm -f "$build"/pelmo_*.deb
cmake --build "$build" --target package >"$log" 2>&1 || { cat "$log"; fail "cmake --target package failed"; }
deb=$(ls "$build"/pelmo_*_*.deb)
: >"$marker"
dpkg -i "$deb" >"$log" 2>&1 || { cat "$log"; fail "dpkg -i failed"; }
opt=/opt/pelmo
install_ini=/etc/pelmo/pelmo-install.ini

# What postinst made: the group's folders, the settings files.
mode() { stat -c '%U:%G %a' "$1"; }
for d in logs output outbox state bin/downloaded; do
  [[ $(mode "$opt/$d") == "root:pelmo 2770" ]] || fail "$opt/$d is $(mode "$opt/$d")"
done
[[ $(mode "$opt/tool/keys") == "root:pelmo 750" ]] || fail "keys/ is $(mode "$opt/tool/keys")"
[[ $(mode "$install_ini") == "root:root 644" ]] || fail "$install_ini is $(mode "$install_ini")"
for ini in pelmo.ini pelmo-cli.ini; do
  [[ $(mode "$opt/settings/$ini") == "root:pelmo 664" ]] || fail "settings/$ini is $(mode "$opt/settings/$ini")"
  cmp -s "$opt/settings/$ini" /usr/share/pelmo/defaults/pelmo.ini || fail "settings/$ini is not the defaults"
done

# An edited bench, with a key an older package did not have: a reinstall
# keeps every edit and adds the key.
sed -i 's|^UpgradeHost1=.*|UpgradeHost1=https://upgrade.bench.example|; /^HistoryDatabase=/d' "$install_ini"
echo "; the bench's own note" >>"$install_ini"
sed -i 's/^UserMode=.*/UserMode=5/; /^DebugOn=/d' "$opt/settings/pelmo-cli.ini"
dpkg -i "$deb" >"$log" 2>&1 || { cat "$log"; fail "the reinstall failed"; }
grep -qx 'UpgradeHost1=https://upgrade.bench.example' "$install_ini" || fail "the reinstall lost an edit: $(cat "$install_ini")"
grep -qx "; the bench's own note" "$install_ini" || fail "the reinstall lost a comment"
grep -qx 'HistoryDatabase=' "$install_ini" || fail "the reinstall did not add HistoryDatabase"
[[ $(grep -c '^UpgradeHost1=' "$install_ini") -eq 1 ]] || fail "UpgradeHost1 twice"
grep -qx 'UserMode=5' "$opt/settings/pelmo-cli.ini" || fail "the reinstall lost UserMode=5"
grep -qx 'DebugOn=1' "$opt/settings/pelmo-cli.ini" || fail "the reinstall did not add DebugOn"
[[ $(mode "$install_ini") == "root:root 644" ]] || fail "the reinstall left $install_ini $(mode "$install_ini")"

# Two technicians of the group and one user outside it.
tag=$$
for who in a b c; do
  u=pelmo-t$tag$who
  useradd -M -d "$work/$who" -s /bin/sh "$u" || fail "useradd $u failed"
  users+=("$u")
  install -d -o "$u" -m 0700 "$work/$who"
done
usermod -aG pelmo "${users[0]}"
usermod -aG pelmo "${users[1]}"

# The simulated servers on this installation, with a simulated key set put
# in place for the group.
demo_out=$work/demo.out
"$src/scripts/demo.sh" --sim-only --build-dir "$build" --reuse-build --install-root "$opt" \
  >"$demo_out" 2>&1 &
demo=$!
for _ in $(seq 1 600); do
  grep -q '^demo: ready ' "$demo_out" && break
  kill -0 "$demo" 2>/dev/null || { cat "$demo_out"; fail "the demo ended"; }
  sleep 0.5
done
grep -q '^demo: ready ' "$demo_out" || { cat "$demo_out"; fail "the demo did not get ready"; }
[[ $(mode "$opt/tool/keys/sla.key") == "root:pelmo 640" ]] || fail "sla.key is $(mode "$opt/tool/keys/sla.key")"
[[ $(mode "$opt/tool/keys/fota/key0.der") == "root:pelmo 640" ]] || fail "key0.der is $(mode "$opt/tool/keys/fota/key0.der")"
# Each technician's virtual handsets live in a registry of their own.
sed -i 's|^DeviceRegistry=.*|DeviceRegistry=|' "$install_ini"
password=$(cat "$opt/run/demo-password")
handset=$(find "$build" -type f -name pelmo-handset -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)

as() {  # USER COMMAND...: the command as that user, in their own folder
  local u=$1 home
  shift
  home=$(getent passwd "$u" | cut -d: -f6)
  # exec: started in the background, $! is runuser, which passes a SIGTERM
  # on to the command.
  exec runuser -u "$u" -- env HOME="$home" XDG_RUNTIME_DIR="$home" XDG_STATE_HOME="$home/state" \
    PELMO_DEVICE_REGISTRY="$home/devices" PELMO_PASSWORD="$password" DISPLAY= "$@"
}

upgrade() {  # USER IMEI COM
  local u=$1 home
  home=$(getent passwd "$u" | cut -d: -f6)
  install -d -o "$u" -m 0700 "$home/handsets"
  (as "$u" "$handset" serve --control "$home/handsets.sock" --registry "$home/devices" \
    --work "$home/handsets" >"$home/handsets.log" 2>&1) &
  local server=$!
  for _ in $(seq 1 100); do [[ -S $home/handsets.sock ]] && break; sleep 0.1; done
  cat >"$home/handset.json" <<JSON
{ "name": "h$3", "commercial_reference": "QX71EU0100001", "imei": "$2", "com_number": $3,
  "sla_public_key": "$opt/tool/keys/sla.pub", "battery_mv": 3900,
  "info_block": { "address": 22020096, "android_name": "YQ001A00",
                  "custpack_name": "CU711231", "date_letters": "AGM" } }
JSON
  chown "$u" "$home/handset.json"
  (sleep 3; as "$u" "$handset" plug "$home/handset.json" --control "$home/handsets.sock" \
     >>"$home/handsets.log" 2>&1) &
  local plug=$!
  # Only a guard against a hang: the upgrade takes seconds.
  (as "$u" timeout 300 "$opt/tool/pelmo-cli" upgrade --server 1 --user tech --handsets 1 \
    >"$home/upgrade.out" 2>&1)
  local rc=$?
  wait "$plug"
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  [[ $rc -eq 0 ]] || { cat "$home/upgrade.out" "$home/handsets.log"; fail "$u: pelmo-cli upgrade exited $rc"; }
  grep -q 'Upgrade finished' "$home/upgrade.out" || { cat "$home/upgrade.out"; fail "$u: no success"; }
}

upgrade "${users[0]}" 354000000010000 5
upgrade "${users[1]}" 354000000010007 7

for u in "${users[0]}" "${users[1]}"; do
  out=$(as "$u" "$opt/tool/pelmo-cli" history 2>&1) || fail "$u: history failed: $out"
  for imei in 354000000010000 354000000010007; do
    grep -q "$imei" <<<"$out" || fail "$u does not see $imei in the history: $out"
  done
done
history=$opt/state/history.sqlite
[[ $(stat -c '%G %a' "$history") == "pelmo 660" ]] || fail "history.sqlite is $(mode "$history")"
for f in "$opt"/state/* "$opt"/logs/* "$opt"/output/*; do
  [[ $(stat -c '%a' "$f") == 660 && $(stat -c '%G' "$f") == pelmo ]] || fail "$f is $(mode "$f")"
done
nck=("$opt"/output/*.nck)
[[ ${#nck[@]} -eq 1 ]] || fail "not one NCK file for the day: ${nck[*]}"
records=$("$opt/tool/pelmo-pack" nck "${nck[0]}") || fail "the NCK file does not read back"
for imei in 354000000010000 354000000010007; do
  grep -q "$imei" <<<"$records" || fail "the NCK file lacks $imei: $records"
done

# A user outside the group: doctor says what is closed and who can open it.
out=$(as "${users[2]}" "$opt/tool/pelmo-cli" doctor 2>&1)
[[ $? -eq 1 ]] || fail "doctor passed for a user outside the group: $out"
grep -q "challenge key: .*keys/sla.key cannot be reached: the folder $opt/tool/keys is closed to you" <<<"$out" \
  || fail "doctor did not tell the closed key folder: $out"
grep -q "sudo adduser ${users[2]} pelmo" <<<"$out" || fail "doctor did not say who can fix it: $out"
grep -q "is missing" <<<"$out" && fail "doctor calls a closed file missing: $out"
grep -q "shared folders: .*cannot write" <<<"$out" || fail "doctor did not tell the closed state folders: $out"
# A member finds the keys and folders in order.
out=$(as "${users[0]}" "$opt/tool/pelmo-cli" doctor 2>&1)
for check in "challenge key" "FOTA keys" "CA file" "shared folders" "installation settings"; do
  grep -q "^ok    $check: " <<<"$out" || fail "doctor for a member: $check is not ok: $out"
done

kill "$demo" 2>/dev/null
wait "$demo" 2>/dev/null
demo=

# Purge: the settings and keys go, the records and the history stay. The
# bench's learnt positions are settings too.
printf '[Position 1]\nLabel=left hub 1\nLocations=1-1.1\n' >"$opt/settings/bench-positions.ini"
dpkg --purge pelmo >"$log" 2>&1 || { cat "$log"; fail "dpkg --purge failed"; }
[[ ! -e $install_ini && ! -e $opt/settings ]] || fail "purge left the settings: $(ls "$opt/settings")"
[[ ! -e $opt/tool/keys ]] || fail "purge left the keys: $(ls -R "$opt/tool/keys")"
[[ -f ${nck[0]} && -f $history ]] || fail "purge removed the records or the history"
for d in output state; do
  grep -q "pelmo:   $opt/$d" "$log" || fail "purge did not say $opt/$d stays: $(cat "$log")"
done
echo "bench install test: passed"
