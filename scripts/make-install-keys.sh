#!/usr/bin/env bash
# Makes the key files and the authentication file of one installation:
#   <root>/tool/keys/sla.key        Ed25519 key answering the boot ROM (0600)
#   <root>/tool/keys/sla.pub        its public half, for the handsets
#   <root>/tool/keys/fota/          the ten FOTA signing keys (make-fota-keys.sh)
#   <root>/tool/keys/ca.crt         the CA the servers are checked against
#   <root>/tool/keys/installer.pub  the key self-update installers are signed with
#   <root>/tool/keys/package.key    Ed25519 key signing the local package's manifest (0600)
#   <root>/tool/keys/package.pub    its public half (installation setting PackagePublicKey)
#   <root>/tool/QRN_6516.auth       the authentication file, from sla.pub
# usage: make-install-keys.sh ROOT PKI_FOLDER PELMO_PACK
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 ROOT PKI_FOLDER PELMO_PACK" >&2
  exit 2
fi
root=$1 pki=$2 pack=$3
here=$(cd "$(dirname "$0")" && pwd)
keys=$root/tool/keys

umask 077
mkdir -p "$keys"
chmod 700 "$keys"
if [[ ! -f $keys/sla.key ]]; then
  openssl genpkey -algorithm ed25519 -out "$keys/sla.key" 2>/dev/null
fi
chmod 600 "$keys/sla.key"
openssl pkey -in "$keys/sla.key" -pubout -out "$keys/sla.pub" 2>/dev/null
chmod 644 "$keys/sla.pub"
if [[ ! -f $keys/package.key ]]; then
  openssl genpkey -algorithm ed25519 -out "$keys/package.key" 2>/dev/null
fi
chmod 600 "$keys/package.key"
openssl pkey -in "$keys/package.key" -pubout -out "$keys/package.pub" 2>/dev/null
chmod 644 "$keys/package.pub"
[[ -f $keys/fota/keys.ini ]] || "$here/make-fota-keys.sh" "$keys/fota" >/dev/null
install -m 644 "$pki/ca.crt" "$keys/ca.crt"
install -m 644 "$pki/installer-signing.pub" "$keys/installer.pub"
"$pack" auth "$root/tool/QRN_6516.auth" "$keys/sla.pub"
echo "installation keys written to $keys"
