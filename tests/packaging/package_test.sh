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
for f in tool/pelmo-cli tool/docs/manual.html tool/QRN_AllInOne_DA.bin; do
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
# The settings files are not the package's own (postinst makes them from
# the defaults, so an upgrade keeps their edits); the tool folder links to
# where they will be.
for ini in pelmo.ini pelmo-cli.ini; do
  [[ $(readlink "$opt/tool/$ini") == "../settings/$ini" ]] || fail "tool/$ini is not a link into settings/"
  [[ ! -e $opt/settings/$ini ]] || fail "the package holds settings/$ini"
done
[[ $(readlink "$opt/tool/pelmo-install.ini") == /etc/pelmo/pelmo-install.ini ]] \
  || fail "tool/pelmo-install.ini is not a link to /etc/pelmo/pelmo-install.ini"
defaults=$root/usr/share/pelmo/defaults
[[ -f $defaults/pelmo.ini && -f $defaults/pelmo-install.ini ]] || fail "no settings defaults"
for f in usr/sbin/pelmo-install-keys usr/bin/pelmo-sim-keys usr/share/man/man8/pelmo-install-keys.8.gz \
         usr/share/man/man1/pelmo-sim-keys.1.gz usr/lib/pelmo/merge-settings.awk opt/pelmo/tool/pelmo-pack; do
  [[ -e $root/$f ]] || fail "no /$f"
done
dpkg-deb -f "$deb" Recommends | grep -qw bash-completion || fail "the package does not recommend bash-completion"
# Every option of the set-up commands is explained in --help and the man page.
for command in sbin/pelmo-install-keys:8 bin/pelmo-sim-keys:1; do
  program=$root/usr/${command%:*} section=${command#*:}
  name=$(basename "$program")
  help=$("$program" --help) || fail "$name --help failed"
  man=$(zcat "$root/usr/share/man/man$section/$name.$section.gz" | sed 's/\\-/-/g')
  for option in $(grep -o -- '--[a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$option" <<<"$man" || fail "the man page of $name lacks $option"
  done
done
# The tool lets only the pelmo group read its private keys: the keys cannot
# be handed to another group and reported as put in place.
status=0
"$root/usr/sbin/pelmo-install-keys" --group staff "$root" >/dev/null 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "pelmo-install-keys --group was not refused (status $status)"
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

# The settings postinst would make; in the unpacked tree the installation's
# link would lead to this machine's /etc.
rm "$opt/tool/pelmo-install.ini"
cp "$defaults/pelmo-install.ini" "$opt/tool/pelmo-install.ini"
for ini in pelmo.ini pelmo-cli.ini; do cp "$defaults/pelmo.ini" "$opt/settings/$ini"; done
# A port file an earlier demo run left behind names a server that is gone.
mkdir -p "$opt/run"
echo 1 >"$opt/run/sim.port"
"$src/tests/cli/demo_test.sh" "$src" "$build" --install-root "$opt" || fail "the headless upgrade failed"
echo "package test: passed"
