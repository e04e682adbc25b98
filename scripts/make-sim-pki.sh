#!/bin/sh
# Makes the keys and certificates of one pelmo-sim-server run in OUTDIR:
#   ca.crt                  CA the tool trusts (installation setting CaFile)
#   server.crt, server.key  certificate for 127.0.0.1, ::1 and localhost
#   server-expired.crt      the same name and key, valid only in the past
#   untrusted-ca.crt        a CA that signed nothing the server uses
#   installer-signing.key   Ed25519 key signing self-update installers
#   installer-signing.pub   its public key (installation setting InstallerPublicKey)
#   installer-signing-rsa.key/.pub  an RSA key for RSA-PSS/SHA-256 signatures
# Sign an installer of build BUILD (its release statement) with
#   pelmo-sim-server sign-installer OUTDIR/installer-signing.key INSTALLER BUILD
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
umask 077
cd "$out"

days=30
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256"

openssl req -x509 $ec -nodes -keyout ca.key -out ca.crt -days "$days" \
    -subj "/CN=Pelmo Sim CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 $ec -nodes -keyout untrusted-ca.key -out untrusted-ca.crt -days "$days" \
    -subj "/CN=Pelmo Untrusted CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null

cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT
openssl req -new $ec -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
    -extfile server.ext -out server.crt 2>/dev/null

# The expired certificate needs explicit dates, which only "openssl ca" sets.
mkdir -p ca-db
: > ca-db/index.txt
echo 1000 > ca-db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = sim
[sim]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
CNF
openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in server.csr \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile server.ext \
    -out server-expired.crt -notext 2>/dev/null

openssl genpkey -algorithm ed25519 -out installer-signing.key 2>/dev/null
openssl pkey -in installer-signing.key -pubout -out installer-signing.pub 2>/dev/null
openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out installer-signing-rsa.key \
    2>/dev/null
openssl pkey -in installer-signing-rsa.key -pubout -out installer-signing-rsa.pub 2>/dev/null

rm -rf server.csr server.ext ca.cnf ca-db ca.srl
chmod 644 ca.crt untrusted-ca.crt server.crt server-expired.crt installer-signing.pub \
    installer-signing-rsa.pub
echo "made the sim PKI in $out"
