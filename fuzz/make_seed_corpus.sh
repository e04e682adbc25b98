#!/bin/sh
# Writes the seed corpus of every fuzz target, one folder per target under
# OUT_DIR: well-formed inputs of each parser and the near misses that lead
# to its error paths (truncated, corrupt, oversized, junk-tailed).
# Usage: fuzz/make_seed_corpus.sh OUT_DIR [KEY]   (KEY: the build's
# PELMO_SCRAMBLE_KEY, 0x5A unless configured otherwise)
set -eu
out=${1:?usage: make_seed_corpus.sh OUT_DIR [KEY]}
key=${2:-0x5A}
command -v python3 >/dev/null || { echo "make_seed_corpus.sh: python3 is needed" >&2; exit 1; }
mkdir -p "$out"

# A DSA signing key as key0.der holds it, when openssl is there to make one.
der=""
if command -v openssl >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
       -pkeyopt dsa_paramgen_q_bits:160 -pkeyopt dsa_paramgen_md:sha1 -out "$work/p.pem" 2>/dev/null &&
     openssl genpkey -paramfile "$work/p.pem" -out "$work/k.pem" 2>/dev/null &&
     openssl pkcs8 -topk8 -nocrypt -in "$work/k.pem" -outform DER -out "$work/k.der" 2>/dev/null &&
     openssl genpkey -algorithm ED25519 -outform DER -out "$work/ed.der" 2>/dev/null; then
    der=$work
  fi
fi

python3 - "$out" "$key" "$der" <<'PY'
import base64, json, os, random, struct, sys, zlib

out, key, der = sys.argv[1], int(sys.argv[2], 0) & 0xFF, sys.argv[3]
rng = random.Random(1)

def write(target, seeds):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

def near_misses(whole):
    """Truncated, corrupt and junk-tailed forms of a well-formed input."""
    return {"truncated": whole[: len(whole) * 2 // 3],
            "corrupt": whole[:5] + bytes([whole[5] ^ 0x20]) + whole[6:] if len(whole) > 6 else whole,
            "junk_tail": whole + b"\x00\xffjunk"}

# ---- scrambled files --------------------------------------------------------
def scramble(data):
    return bytes(b ^ key for b in data)

def stream(content):
    return scramble(zlib.compress(content))

record = (b"CU_ref[ 603-ABC ]\tDate_Time[ 2013-05-06 10:00:00 ]\tPTS[ ABC123 ]\t"
          b"X_file_name[ x1234.mbn ]\tIMEI[ 123456789012345 ]\tlog_in_account[ tech ]\r\n")
config = (b"* Start of Field Definition\n6[x=01]3-ABC;fields\n" + b"line\n" * 9 +
          b"PKG001;x\nPKG001\n2\nPACKAGE.sca;x\ncust1234.mbn;x\n")
big = bytes(rng.getrandbits(8) for _ in range(40000))
whole = stream(record)
write("scrambled_file_fuzz", {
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
})

# ---- CommercialDB walk: reference length, reference, text -------------------
def db_seed(ref, text):
    return bytes([len(ref)]) + ref + text
db = (b"* Start of Field Definition\nQX71EU0100001;fields\n" + b"line;x\n" * 9 +
      b"PKG001;x\nother\nPKG001\n3\nPACKAGE.sca;x\nC1234567.mbn;x\nX7654321.mbn;x\n\n")
write("commercial_db_fuzz", {
    "record": db_seed(b"QX71EU0100001", db),
    "pattern": db_seed(b"603-ABC", config),
    "crlf": db_seed(b"QX71EU0100001", db.replace(b"\n", b"\r\n")),
    "bad_count": db_seed(b"QX71EU0100001", db.replace(b"PKG001\n3\n", b"PKG001\n31\nPKG001\n0\n")),
    "no_record": db_seed(b"QX71ZZ", db),
})

# ---- link frames and messages -----------------------------------------------
def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def s(text): return u16(len(text)) + text
def blob(b): return u32(len(b)) + b

messages = {
    "SyncCmd": (0x01, u32(0x5EED)), "BromStartCmd": (0x02, u32(1)),
    "SlaChallengeCmd": (0x03, b""), "SlaAnswerCmd": (0x04, blob(bytes(64))),
    "AuthCheckCmd": (0x05, s(b"ab" * 32)), "DaDownloadCmd": (0x06, u32(4096)),
    "DaStartCmd": (0x07, b""), "DaInfoCmd": (0x08, b""), "ConnectInfoCmd": (0x09, b""),
    "BatteryCmd": (0x0A, b""), "SetReadPositionCmd": (0x0B, u32(0xFFFF0200)),
    "ReadIdBlockCmd": (0x0C, u32(16)), "ReadbackCmd": (0x0D, u64(0x1500000) + u64(4096)),
    "FormatCmd": (0x0E, u64(0) + u64(1 << 30)),
    "WriteMemoryCmd": (0x0F, u64(0x2000) + blob(b"\x01\x02\x03\x04")),
    "DownloadBeginCmd": (0x10, s(b"ANDROID") + u64(0x600000) + u64(123456)),
    "DownloadEndCmd": (0x11, b""), "HighSpeedCmd": (0x12, u32(1)), "RebootCmd": (0x13, u32(500)),
    "DisconnectCmd": (0x14, b""), "ChipIdCmd": (0x1F, b""),
    "ChipIdRsp": (0x5F, bytes(range(0xA0, 0xB0))), "StatusRsp": (0x40, u32(3020)), "SyncRsp": (0x41, u32(0x5EED)),
    "BromStartRsp": (0x42, u32(5) + u32(0x6589) + u32(0xCA00)),
    "SlaChallengeRsp": (0x43, blob(bytes(range(32)))),
    "DaInfoRsp": (0x44, s(b"3.3001.2013.0") + u32(4096)),
    "ConnectInfoRsp": (0x45, u32(5) + u32(0x6589) + u32(0xCA00) + u32(3) + u32(3001) +
                       s(b"MT6589") + b"".join(u32(4 << 20) for _ in range(7)) + u64(1 << 30)),
    "BatteryRsp": (0x46, u32(3900)), "IdBlockRsp": (0x47, blob(bytes.fromhex("21436587092143F5") + b"\xff" * 8)),
    "ChecksumRsp": (0x48, u64(4096) + u32(0xDEADBEEF) + bytes(32)),
    "FormatProgressRsp": (0x49, u8(50) + u64(1 << 29) + u64(1 << 30)),
    "FormatRsp": (0x4A, u64(1 << 30)), "NakRsp": (0x4B, b""),
    "DataFrame": (0x80, u64(0) + bytes(range(256))), "DataAck": (0x81, u64(256)),
    "DataNak": (0x82, u64(128)), "DataFill": (0x83, u64(4096) + u64(1 << 20) + u8(0xFF)),
}
write("link_message_fuzz", {name: bytes([t]) + p for name, (t, p) in messages.items()})

def frame(t, seq, payload, flags=0):
    head = b"PLNK" + bytes([t, flags]) + u16(seq) + u32(len(payload))
    head += u32(zlib.crc32(head))
    return head + payload + u32(zlib.crc32(payload))

session = b"".join(frame(t, i, p) for i, (t, p) in enumerate(messages.values()))
one = frame(0x41, 7, u32(0x5EED))
bad_payload = bytearray(frame(0x40, 9, u32(0)))
bad_payload[17] ^= 0xFF
write("link_frame_fuzz", {
    "session_whole": b"\x00" + session,
    "session_pieces": b"\x07" + session,
    "session_views": b"\x80" + session,
    "session_view_pieces": b"\x8B" + session,
    "garbage_then_frame": b"\x05" + b"PLN\x00garbagePL" + one,
    "bad_payload_then_frame": b"\x00" + bytes(bad_payload) + one,
    "cut_frame_then_frame": b"\x03" + one[:20] + one,
    "oversized_length": b"\x00" + b"PLNK\x40\x00\x01\x00" + u32(0xFFFFFFFF) + b"\x00" * 4 + one,
})

# ---- scatter, DA and authentication files ------------------------------------
scatter = (b"# comment\nPRELOADER   0x0\nMBR         0x600000      # trailing comment\n"
           b"ANDROID\t12345\r\n__NODL_FAT  0x1A4000000\n")
write("scatter_file_fuzz", {
    "regions": b"\x10" + scatter,
    "too_many": b"\x02" + scatter,
    "duplicate": b"\x10" + scatter + b"MBR 0x1\n",
    "overflow": b"\x10PRELOADER 0x1FFFFFFFFFFFFFFFF\n",
    "bad_name": b"\x10PRE-LOADER 0x0\n",
})

def da_file(version=b"3.3001.2013.0", payload=b"\x90" * 100, fmt=1):
    head = b"PELMO-DA" + u32(fmt) + version.ljust(32, b"\x00") + u32(len(payload))
    return head + u32(zlib.crc32(payload)) + payload
da = da_file()
write("da_file_fuzz", dict(whole=da, format_2=da_file(fmt=2), bad_version=da_file(version=b"3.3001"),
                           **near_misses(da)))

keyid = b"0123456789abcdef" * 4
write("auth_file_fuzz", {
    "whole": b"PELMO-AUTH 1\nkey_id=" + keyid + b"\n",
    "crlf_blank": b"\r\nPELMO-AUTH 1\r\n\r\nkey_id=" + keyid + b"\r\n",
    "version_2": b"PELMO-AUTH 2\nkey_id=" + keyid + b"\n",
    "upper_hex": b"PELMO-AUTH 1\nkey_id=" + keyid.upper() + b"\n",
    "two_keys": b"PELMO-AUTH 1\nkey_id=" + keyid + b"\nkey_id=" + keyid + b"\n",
})

# ---- INI files and keys.ini ---------------------------------------------------
settings = (b"; settings of the tool\n[Settings]\nDebugOn=1\nServerPosition = 0 \n\n"
            b"[Tool]\r\nVersion=\"1.0.1.7\"\r\n[settings]\nDebugOn=0\n")
keys_ini = b"[FOTA]\nClientId=3735928559\n" + b"".join(
    b"Key%dId=%d\n" % (i, 1000 + i) for i in range(10))
write("ini_file_fuzz", {
    "settings": b"\x00" + settings,
    "settings_new_key": b"\x01" + settings,
    "keys": b"\x02" + keys_ini,
    "keys_crlf": b"\x03" + keys_ini.replace(b"\n", b"\r\n"),
    "no_final_line_end": b"\x05[Tool]\nVersion=1",
    "empty": b"\x04",
})
fota_keys = {
    "keys_ini": b"\x00" + keys_ini,
    "keys_ini_bad": b"\x00[FOTA]\nClientId=4294967296\nKey0Id=00012\nKey1Id=+5\nKey2Id=\n",
}
if der:
    with open(os.path.join(der, "k.der"), "rb") as f:
        fota_keys["dsa_der"] = b"\x01" + f.read()
    with open(os.path.join(der, "ed.der"), "rb") as f:
        fota_keys["ed25519_der"] = b"\x01" + f.read()
write("fota_keys_fuzz", fota_keys)

# ---- FOTA wire and the session manifest ----------------------------------------
sha = "ab" * 32
def dumps(o): return json.dumps(o, separators=(",", ":"))
answer = {"code": 999, "version": "QX71-0102", "files": [
    {"name": "PACKAGE.sca", "size": 1234, "sha256": sha},
    {"name": "UB71A001.mbn", "size": 4294967295, "sha256": "cd" * 32}]}
write("fota_wire_fuzz", {
    "query_request": dumps({"request": "query", "imei": "351234567890123", "kind": "handset",
                            "cuRef": "QX71EU0100001", "version": "ABC1234", "a": 1, "b": -2}),
    "query_answer": dumps(answer),
    "query_answer_bad_name": dumps(dict(answer, files=[{"name": "../x", "size": 1, "sha256": sha}])),
    "file_request": dumps({"request": "file", "imei": "351234567890123", "cuRef": "QX71EU0100001",
                           "version": "QX71-0102", "name": "PACKAGE.sca"}),
    "error_answer": dumps({"code": 21001, "message": "no package"}),
    "big_numbers": dumps({"code": 18446744073709551615, "a": -9223372036854775808}),
})
manifest = {"cuRef": "QX71EU0100001", "version": "QX71-0102", "complete": True,
            "files": answer["files"]}
write("session_manifest_fuzz", {
    "complete": json.dumps(manifest, indent=2),
    "partial": dumps(dict(manifest, complete=False, files=[])),
    "hidden_name": dumps(dict(manifest, files=[{"name": ".manifest.json", "size": 1, "sha256": sha}])),
    "big_size": dumps(dict(manifest, files=[{"name": "a", "size": 4294967296, "sha256": sha}])),
})

# ---- blocks read from a handset ----------------------------------------------
def info_block(cu_ref=b"QX71EU0100001", android=b"AB123XYZ", custpack=b"CU5678AB", sec_ro=None):
    block = bytearray(b"\xff" * 0x149)
    block[0x27:0x2B] = b"P1A2"
    block[0xA3:0xA6] = b"AGM"
    def put(at, width, text):
        if text is not None:
            block[at:at + width] = text.ljust(width, b"\x00")[:width]
    put(0xA6, 0xBD - 0xA6, cu_ref)
    put(0xBD, 20, android)
    put(0xD1, 20, custpack)
    put(0xE5, 20, sec_ro)
    block[0x141:0x149] = bytes.fromhex("2143658709214365")
    return bytes(block)
imei = bytes.fromhex("21436587092143F5")
spare = b"UUUUUUUX"
write("handset_blocks_fuzz", {
    "upgrade": bytes([0x40 | (13 + 8)]) + imei + info_block(),
    "get_version": bytes([13 + 8]) + imei + info_block(),
    "pre_series": bytes([0x40 | (13 + 8)]) + imei + info_block(cu_ref=b"QX71PS0100001"),
    "engineering": bytes([0x40 | (13 + 8)]) + imei + info_block(cu_ref=b"QX7EEU0100001"),
    "sec_ro": bytes([0x40 | (13 + 8)]) + spare + info_block(custpack=None, sec_ro=b"SR9876CD"),
    "erased": bytes([0x40 | 63]) + b"\xff" * 8 + b"\xff" * 0x149,
})

# ---- device registry, login answer, handset profiles --------------------------
entry = (b"hardware_id=USB\\VID_0E8D&PID_2000\nfriendly_name=MediaTek PreLoader USB VCOM (COM5)\n"
         b"device_path=/dev/pts/7\nowner_pid=12345\nlocation=pelmo-4242.0\nserial=PELMO0001\n")
write("device_entry_fuzz", {
    "entry": entry,
    "crlf": entry.replace(b"\n", b"\r\n"),
    "no_com": entry.replace(b"(COM5)", b"(COM99999)"),
    "bad_pid": entry.replace(b"12345", b"-1"),
    "relative_path": entry.replace(b"/dev/pts/7", b"pts/7"),
})
write("login_answer_fuzz", {
    "accepted": dumps({"account": "upgrade-account", "password": "secret"}),
    "long": dumps({"account": "a" * 259, "password": "p" * 260}),
    "nul": '{"account":"a\\u0000b","password":"x"}',
    "not_object": '["account","password"]',
    "error": '{"error":"wrong user name or password"}',
})
profile = {
    "name": "bench-1", "commercial_reference": "K407X-2ACNZW1", "imei": "351234567890123",
    "usb_location": "pelmo-4242.0", "usb_serial": "PELMO0001", "chip_id": "00112233445566778899AABBCCDDEEFF",
    "emergency": False, "com_number": 0, "chip_name": "MT6589", "brom_version": 5,
    "hardware_code": "0x6589", "hardware_version": "0xCA00", "sla_public_key": "keys/sla_public.pem",
    "info_block": {"address": "0x2000000", "ptm": "P1A2", "date_letters": "AGM",
                   "android_name": "AB123XYZ", "custpack_name": "CU5678AB", "sec_ro_name": "",
                   "logo_name": "", "spare_identity": "2143658709214365",
                   "raw": [{"offset": "0x300", "hex": "DEADBEEF"}],
                   "second_block_text": "ROOTING-MARKER!!"},
    "identity_block": "21436587092143F5FFFFFFFFFFFFFFFF",
    "identity_positions": ["0xFFFF0200", "0xFFFF0158"], "battery_mv": 3900,
    "emmc": {"boot1": 4194304, "boot2": 4194304, "rpmb": 4194304, "gp": [0, 0, 0, 0],
             "user": "0x40000000"},
    "link_rate": 0, "reenumerate_delay_ms": 300, "backing_file": "",
    "faults": {"refuse_connects": 0, "unplug_after_bytes": 0, "flip_byte_at": 0,
               "flip_direction": "from_host", "no_high_speed": False, "fail_write_region": "",
               "fail_write_address": "0x3000000", "response_delay_ms": 0},
}
write("handset_profile_fuzz", {
    "full": json.dumps(profile, indent=2),
    "minimal": dumps({"sla_public_key": "/keys/sla.pem"}),
    "raw_at_end": dumps({"sla_public_key": "k", "info_block": {"raw": [{"offset": 4092, "hex": "01020304"}]}}),
    "unknown_field": dumps({"sla_public_key": "k", "colour": "red"}),
})

# ---- the simulated server ------------------------------------------------------
def basic(credentials): return b"Basic " + base64.b64encode(credentials)
write("sim_request_fuzz", {
    "basic": b"\x00" + basic(b"upgrade-account:secret"),
    "basic_lower": b"\x00basic " + base64.b64encode(b"a:"),
    "basic_no_colon": b"\x00" + basic(b"nocolon"),
    "basic_padding": b"\x00Basic YQ==",
    "path": b"\x01QX-QX71/configuration/QX71EU0100001.txt",
    "path_dotdot": b"\x01QX-QX71/../../etc/passwd",
    "login": b"\x02" + dumps({"server": 4, "position": 0, "user": "tech", "password": "x"}).encode(),
    "login_bad": b"\x02{\"user\": 5}",
})
hash_ = "pbkdf2-sha256$1000$" + "00" * 16 + "$" + "11" * 32
write("sim_server_config_fuzz", {
    "full": json.dumps({
        "listen": {"host": "127.0.0.1", "port": 0, "port_file": "sim.port"},
        "tls": {"cert": "pki/server.crt", "key": "pki/server.key"},
        "log_requests": False,
        "login": {"path": "/login", "users": [{"name": "tech", "password_hash": hash_,
                                                "account": "upgrade-account",
                                                "account_password": "pw"}]},
        "accounts": [{"name": "upgrade-account", "password_hash": hash_}],
        "folders": [{"url": "/SOFTWAREUPGRADE/SW_LIV/HDT/", "dir": "upgrade", "auth": True},
                    {"url": "/live/", "dir": "/srv/live", "auth": False}],
        "faults": [{"path": "/SOFTWAREUPGRADE/SW_LIV/HDT/*", "delay_ms": 3000,
                    "stall_after_bytes": 10, "stall_ms": 5, "content_length_delta": -3,
                    "drop_after_bytes": 100}],
        "fota": {}}, indent=2),
    "other_host": dumps({"listen": {"host": "0.0.0.0"}}),
    "bad_folder": dumps({"folders": [{"url": "/a/../b/", "dir": "x"}]}),
})
write("password_hash_fuzz", {
    "hash": hash_,
    "cheap": "pbkdf2-sha256$1$00$" + "11" * 16,
    "too_many_iterations": "pbkdf2-sha256$10000001$00$" + "11" * 32,
    "odd_hex": "pbkdf2-sha256$5$0$" + "11" * 32,
    "extra_field": hash_ + "$00",
})
PY
