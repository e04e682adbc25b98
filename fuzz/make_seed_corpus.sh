#!/bin/sh
# Writes the seed corpus of scrambled_file_fuzz: whole, empty, multi-stream,
# truncated, corrupt and junk-tailed scrambled streams.
# Usage: fuzz/make_seed_corpus.sh OUT_DIR [KEY]   (KEY: the build's
# PELMO_SCRAMBLE_KEY, 0x5A unless configured otherwise)
set -eu
out=${1:?usage: make_seed_corpus.sh OUT_DIR [KEY]}
key=${2:-0x5A}
command -v python3 >/dev/null || { echo "make_seed_corpus.sh: python3 is needed" >&2; exit 1; }
mkdir -p "$out"
python3 - "$out" "$key" <<'PY'
import os, random, sys, zlib

out, key = sys.argv[1], int(sys.argv[2], 0) & 0xFF

def scramble(data):
    return bytes(b ^ key for b in data)

def stream(content):
    return scramble(zlib.compress(content))

rng = random.Random(1)
record = (b"CU_ref[ 603-ABC ]\tDate_Time[ 2013-05-06 10:00:00 ]\tPTS[ ABC123 ]\t"
          b"X_file_name[ x1234.mbn ]\tIMEI[ 123456789012345 ]\tlog_in_account[ tech ]\r\n")
config = (b"* Start of Field Definition\n6[x=01]3-ABC;fields\n" + b"line\n" * 9 +
          b"PKG001;x\nPKG001\n2\nPACKAGE.sca;x\ncust1234.mbn;x\n")
big = bytes(rng.getrandbits(8) for _ in range(40000))
whole = stream(record)
seeds = {
    "empty": b"",
    "record": whole,
    "config": stream(config),
    "empty_content": stream(b""),
    "two_records": whole + stream(record.replace(b"603", b"613")),
    "big_across_blocks": stream(big) + whole,
    "truncated": whole[:-3],
    "corrupt": whole[:10] + bytes([whole[10] ^ 0xFF]) + whole[11:],
    "junk_tail": whole + b"trailing junk",
    "not_scrambled": zlib.compress(record),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
