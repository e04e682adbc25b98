#!/usr/bin/env bash
# Makes the bench package of a build folder, checks its contents (and runs
# lintian where it is installed), unpacks it with dpkg-deb -x into a
# temporary root and runs the unpacked pelmo-cli: --version, then the
# demo's headless upgrade of three virtual handsets against the simulated
# servers, with the installation of the package.
set -uo pipefail
src=$1 build=$2
fail() { echo "package test: $*" >&2; exit 1; }

log=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$log"' EXIT
rm -f "$build"/pelmo_*.deb
cmake --build "$build" --target package >"$log" 2>&1 || { cat "$log"; fail "cmake --target package failed"; }
debs=("$build"/pelmo_*_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "not one pelmo_<version>_<arch>.deb in $build"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[[ $(basename "$deb") == "pelmo_${version}_${arch}.deb" ]] || fail "package named $(basename "$deb")"

if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$log" 2>&1
  if grep -q '^E: ' "$log"; then cat "$log"; fail "lintian reports errors"; fi
fi

dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x failed"
root=$tmp/root
opt=$root/opt/pelmo
for f in tool/pelmo-cli tool/pelmo-install.ini tool/docs/manual.html tool/QRN_AllInOne_DA.bin; do
  [[ -e $opt/$f ]] || fail "no /opt/pelmo/$f"
done
for f in usr/share/applications/pelmo.desktop usr/share/icons/hicolor/256x256/apps/pelmo.png \
         usr/share/man/man1/pelmo.1.gz usr/share/man/man1/pelmo-cli.1.gz \
         usr/share/bash-completion/completions/pelmo-cli usr/lib/sysusers.d/pelmo.conf \
         usr/share/doc/pelmo/copyright; do
  [[ -e $root/$f ]] || fail "no /$f"
done
# The rule must sort before 73-seat-late.rules, where uaccess is applied.
rules=("$root"/usr/lib/udev/rules.d/*pelmo*.rules)
[[ ${#rules[@]} -eq 1 && -f ${rules[0]} ]] || fail "not one udev rule"
[[ $(basename "${rules[0]}") < "73" ]] || fail "$(basename "${rules[0]}") sorts after 73"
for want in 'ATTRS{idVendor}=="0e8d"' '2000|0003|2001' 'TAG+="uaccess"' 'GROUP="pelmo"' \
            'ENV{ID_MM_DEVICE_IGNORE}="1"'; do
  grep -qF -- "$want" "${rules[0]}" || fail "the udev rule lacks $want"
done
grep -q '^g pelmo ' "$root/usr/lib/sysusers.d/pelmo.conf" || fail "no pelmo group in sysusers.d"
# The settings files live in a state folder; the tool folder holds links.
for ini in pelmo.ini pelmo-cli.ini; do
  [[ -L $opt/tool/$ini && -f $opt/settings/$ini ]] || fail "tool/$ini is not a link into settings/"
done
# Nothing in the package is writable by others, and only state folders by
# the group (postinst hands them to it).
writable=$(find "$opt" -perm /002 ! -type l)
[[ -z $writable ]] || fail "writable by others: $writable"

out=$("$opt/tool/pelmo-cli" --version) || fail "pelmo-cli --version failed"
[[ $out == "pelmo-cli (Pelmo) $version"* ]] || fail "pelmo-cli --version said: $out"

# Bash completion offers every command and every option of each.
completion=$root/usr/share/bash-completion/completions/pelmo-cli
commands=$("$opt/tool/pelmo-cli" help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[[ -n $commands ]] || fail "no commands in 'pelmo-cli help'"
for command in $commands; do
  grep -qw -- "$command" "$completion" || fail "bash completion lacks $command"
  for option in $("$opt/tool/pelmo-cli" help "$command" | grep -o -- '^  --[a-z-]*'); do
    grep -qw -- "$option" "$completion" || fail "bash completion lacks $command $option"
  done
done

# A port file an earlier demo run left behind names a server that is gone.
mkdir -p "$opt/run"
echo 1 >"$opt/run/sim.port"
"$src/tests/cli/demo_test.sh" "$src" "$build" --install-root "$opt" || fail "the headless upgrade failed"
echo "package test: passed"
