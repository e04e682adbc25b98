#!/usr/bin/env bash
# Makes the FOTA signing keys of one installation and the public half for
# the FOTA server:
#   <key-folder>/key0.der .. key9.der   DSA private keys (1024-bit prime,
#                                       160-bit subgroup), DER, mode 600
#   <key-folder>/keys.ini               [FOTA] ClientId, Key0Id .. Key9Id
#   <public-folder>/key0.pub.pem ..     the public keys
#   <public-folder>/keys.json           ids for the server's "publicKeyList"
# Identifiers are random 32-bit numbers, unique among the ten keys.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 <key-folder> [public-folder (default <key-folder>/public)]" >&2
  exit 2
fi
keys=$1
public=${2:-$keys/public}
command -v openssl >/dev/null || { echo "openssl is needed" >&2; exit 1; }

umask 077
mkdir -p "$keys" "$public"
chmod 755 "$public"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

random_u32() { od -An -N4 -tu4 /dev/urandom | tr -d ' \n'; }

client_id=$(random_u32)
declare -a ids=()
json_keys=""
for i in $(seq 0 9); do
  while :; do
    id=$(random_u32)
    [[ " ${ids[*]-} " == *" $id "* ]] || break
  done
  ids+=("$id")
  openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
    -pkeyopt dsa_paramgen_q_bits:160 -pkeyopt dsa_paramgen_md:sha1 \
    -out "$work/params.pem" 2>/dev/null
  openssl genpkey -paramfile "$work/params.pem" -out "$work/key.pem" 2>/dev/null
  openssl dsa -in "$work/key.pem" -outform DER -out "$keys/key$i.der" 2>/dev/null
  chmod 600 "$keys/key$i.der"
  openssl dsa -in "$work/key.pem" -pubout -out "$public/key$i.pub.pem" 2>/dev/null
  chmod 644 "$public/key$i.pub.pem"
  json_keys+="${json_keys:+,}
    {\"id\": $id, \"file\": \"key$i.pub.pem\"}"
done

{
  echo "[FOTA]"
  echo "ClientId=$client_id"
  for i in $(seq 0 9); do echo "Key${i}Id=${ids[$i]}"; done
} > "$keys/keys.ini"
chmod 600 "$keys/keys.ini"

cat > "$public/keys.json" <<JSON
{
  "clientIds": [$client_id],
  "keys": [$json_keys
  ]
}
JSON
chmod 644 "$public/keys.json"
echo "FOTA keys written to $keys, public keys to $public"
