#!/usr/bin/env python3
"""The whole upgrade as pelmo-cli runs it, against pelmo-handset and
pelmo-sim-server, measured against a raw pseudo-terminal copy of the same
bytes at the same lane count in the same run.

For 1, 8, 16 and 32 lanes from the local package, and 1 and 8 from FOTA, it
alternates rounds: a raw copy (bench/pty_copy), one pelmo-cli upgrade of that
many virtual handsets with an image set of --set-mib MiB, and the raw copy
again; the round's limit is the mean of the two copies, so that a change of
the machine's load during the round weighs on the limit as on the upgrade.
Above 8 lanes the installation's MaxHandsets is raised to the largest lane
count run. Figures come from the tool's own debug logs (the lane log and the
flash library's log) and from pelmo-cli's resource use:

  download/raw     image bytes written over the time from the first lane's
                   first byte at high speed to the last lane's last region,
                   against the raw copy's aggregate rate
  switch stagger   from the first lane's high-speed switch to the last
                   lane's first byte at high speed
  rss/set          peak resident set of pelmo-cli over the image set's size
  host cpu per byte/raw
                   CPU time of pelmo-cli's own process (user and system, all
                   its threads, the whole run) per image byte written, against
                   the CPU time per byte of the raw copy's writing side at the
                   same lane count (the simulated handsets share the machine
                   and are not counted); named without the source for the
                   local package ("upgrade 8 lanes host cpu per byte/raw")
  fixed s          (1 lane, local) the whole pelmo-cli run less the download
                   window, with the pauses the lane's own sequence takes
                   listed beside it

usage: bench/upgrade_e2e.py --build DIR [--set-mib 256] [--rounds 3] [--keep]
                            [--only "LANES SOURCE"] [--lanes 1,8,16,32]
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CU_REF = "QX71EU0100001"
IMEIS = iter(range(10**9))
FIRST_COM = 11
# Lane counts and sources measured, in this order.
LOCAL_LANES = (1, 8, 16, 32)
FOTA_LANES = (1, 8)
# The bench's own MaxHandsets when the installation does not set it.
DEFAULT_MAX_HANDSETS = 8
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[\d+\] (.*)$")


def fail(text):
    print("upgrade_e2e: " + text, file=sys.stderr)
    sys.exit(1)


def find_binary(build, name):
    for folder, _, files in os.walk(build):
        if "CMakeFiles" in folder:
            continue
        if name in files and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    fail(name + " is not built in " + build)


class Demo:
    """scripts/demo.sh --sim-only: installation, servers, handset server."""

    def __init__(self, build, set_mib):
        self.proc = subprocess.Popen(
            ["bash", os.path.join(SRC, "scripts/demo.sh"), "--sim-only", "--reuse-build",
             "--build-dir", build, "--set-mib", str(set_mib)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PELMO_PASSWORD")})
        self.root = None
        for line in self.proc.stdout:
            m = re.match(r"demo: ready (\S+)", line)
            if m:
                self.root = m.group(1)
                break
        if self.root is None:
            fail("the demo did not get ready")
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        with open(os.path.join(self.root, "run/demo-password")) as f:
            self.password = f.read().strip()

    def allow_lanes(self, lanes):
        """Sets the installation's MaxHandsets, which bounds pelmo-cli --ports."""
        path = os.path.join(self.root, "tool/pelmo-install.ini")
        with open(path) as f:
            lines = [line for line in f.read().splitlines()
                     if not line.startswith("MaxHandsets=")]
        if "[INSTALL]" not in lines:
            fail("no [INSTALL] section in " + path)
        lines.insert(lines.index("[INSTALL]") + 1, "MaxHandsets=%d" % lanes)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def stop(self, keep):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()
        if keep:
            print("upgrade_e2e: installation and logs kept in " + self.root, file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", self.root])


def log_tail(path, offset):
    try:
        with open(path, errors="replace") as f:
            f.seek(offset)
            return f.read()
    except FileNotFoundError:
        return ""


def size_of(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def stamped(text, needle):
    out = []
    for line in text.splitlines():
        m = STAMP.match(line)
        if m and needle in m.group(2):
            out.append((datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp(),
                        m.group(2)))
    return out


def upgrade(demo, handset, lanes, fota, tag):
    """One pelmo-cli upgrade of `lanes` new handsets; its figures."""
    root = demo.root
    lane_log = os.path.join(root, "logs/pelmo.log")
    flash_log = os.path.join(root, "logs/flashlib.log")
    lane_at, flash_at = size_of(lane_log), size_of(flash_log)
    socket = os.path.join(root, "run/handsets.sock")

    # Every handset is on the bench before Upgrade is pressed, each on the
    # port it always has, as a technician lines up a batch.
    ports = []
    for k in range(lanes):
        profile = os.path.join(root, "run/%s-%d.json" % (tag, k))
        with open(profile, "w") as f:
            json.dump({"name": "%s-%d" % (tag, k), "commercial_reference": CU_REF,
                       "imei": "35400%010d" % next(IMEIS), "com_number": FIRST_COM + k,
                       "sla_public_key": os.path.join(root, "tool/keys/sla.pub"),
                       "info_block": {"address": 22020096, "android_name": "YQ001A00",
                                      "custpack_name": "CU711231", "date_letters": "AGM"}}, f)
        plugged = subprocess.run([handset, "plug", profile, "--control", socket],
                                 capture_output=True, text=True)
        if plugged.returncode != 0:
            fail("cannot plug a handset: " + plugged.stderr)
        ports.append(plugged.stdout.strip())

    args = [os.path.join(root, "tool/pelmo-cli"), "upgrade", "--server", "1", "--user", "tech",
            "--ports", ",".join(ports)]
    if not fota:
        args.append("--no-fota")
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env["PELMO_PASSWORD"] = demo.password
    began = time.monotonic()
    cli = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(cli.stderr.read()), daemon=True)
    reader.start()

    _, status, usage = os.wait4(cli.pid, 0)
    wall = time.monotonic() - began
    cli.returncode = os.waitstatus_to_exitcode(status)
    if cli.returncode != 0:
        reader.join(5)
        text = b"".join(errors).decode(errors="replace")
        fail("pelmo-cli ended with %d: %s" % (cli.returncode, text[-2000:]))

    lanes_text = log_tail(lane_log, lane_at)
    flash_text = log_tail(flash_log, flash_at)
    switches = [t for t, _ in stamped(lanes_text, "get into get High speed com port")]
    starts = [(t, text) for t, text in stamped(flash_text, "download of ")
              if re.search(r"regions, \d+ bytes", text)]
    ends = [t for t, _ in stamped(flash_text, "written and verified")]
    if len(switches) != lanes or len(starts) != lanes or not ends:
        fail("the logs do not show %d downloads" % lanes)
    written = sum(int(re.search(r"regions, (\d+) bytes", text).group(1)) for _, text in starts)
    first_byte = [t for t, _ in starts]
    window = max(ends) - min(first_byte)
    return {
        "rate": written / window,
        "stagger": max(first_byte) - min(switches),
        "rss": usage.ru_maxrss * 1024,
        "cpu_per_byte": (usage.ru_utime + usage.ru_stime) / written,
        "fixed": wall - window,
    }


def raw_rate(pty_copy, lanes, set_mib):
    """The raw copy's aggregate bytes per second and its writing side's CPU
    seconds per byte."""
    out = subprocess.run([pty_copy, str(lanes), str(set_mib)], capture_output=True, text=True)
    if out.returncode != 0:
        fail("pty_copy: " + out.stderr)
    rate, writer_ns = out.stdout.split()
    return float(rate), float(writer_ns) / 1e9

# The goal of each figure, by (figure, lanes, source); every other is info.
GOALS = {
    ("download/raw", 8, "local"): "goal >= 0.8",
    ("download/raw", 8, "fota"): "goal >= 0.8",
    ("download/raw", 16, "local"): "goal >= 0.8",
    ("stagger", 8, "local"): "goal <= 1.5",
    ("stagger", 16, "local"): "goal <= 1.5",
    ("rss/set", 8, "local"): "goal <= 1.2",
    ("rss/set", 8, "fota"): "goal <= 1.2",
    ("rss/set", 32, "local"): "goal <= 1.2",
    ("cpu", 8, "local"): "goal <= 1.1",
    ("cpu", 32, "local"): "goal <= 1.1",
}


def goal(figure, lanes, source):
    return GOALS.get((figure, lanes, source), "info")


def spread(values):
    return "spread %.2f..%.2f" % (min(values), max(values))


def check_room(demo, lanes, set_mib):
    """Each handset's flash file takes the whole set and stays until the
    handset server ends: fail before a round rather than fill the disk in
    the middle of it."""
    st = os.statvfs(demo.root)
    free = st.f_bavail * st.f_frsize
    need = lanes * (set_mib << 20) * 5 // 4 + (1 << 30)
    if free < need:
        fail("a round of %d handsets of a %d MiB set needs about %.1f GiB free in %s, which "
             "has %.1f GiB (--set-mib or --lanes take less)" % (
                 lanes, set_mib, need / 2**30, demo.root, free / 2**30))


def measure(new_demo, keep, handset, pty_copy, lanes, source, rounds, set_mib):
    """The rounds of one lane count and source, each on an installation and
    handset server of its own (`new_demo`), so that the disk holds one
    round's flash files at a time; prints the figures."""
    ratios, staggers, rss, fixed, cpus = [], [], [], [], []
    for r in range(rounds):
        demo = new_demo()
        try:
            check_room(demo, lanes, set_mib)
            before, cpu_before = raw_rate(pty_copy, lanes, set_mib)
            got = upgrade(demo, handset, lanes, source == "fota",
                          "bench-%s-%d-%d" % (source, lanes, r))
            after, cpu_after = raw_rate(pty_copy, lanes, set_mib)
        finally:
            demo.stop(keep)
        cpus.append(got["cpu_per_byte"] / ((cpu_before + cpu_after) / 2))
        print("upgrade_e2e: %d %s round %d: raw %.0f/%.0f MiB/s, upgrade %.0f MiB/s, "
              "stagger %.2f s, host cpu %.2f ns/byte (raw writer %.2f/%.2f)" % (
                  lanes, source, r, before / 2**20, after / 2**20, got["rate"] / 2**20,
                  got["stagger"], got["cpu_per_byte"] * 1e9, cpu_before * 1e9, cpu_after * 1e9),
              file=sys.stderr, flush=True)
        ratios.append(got["rate"] / ((before + after) / 2))
        staggers.append(got["stagger"])
        rss.append(got["rss"] / (set_mib << 20))
        fixed.append(got["fixed"])
    lane_text = "upgrade %d lane%s" % (lanes, "s" if lanes > 1 else "")
    name = "%s %s" % (lane_text, source)
    print("%s download/raw: %.2f (%s) rounds %d, %s" % (
        name, statistics.median(ratios), goal("download/raw", lanes, source), len(ratios),
        spread(ratios)), flush=True)
    print("%s switch %s s: %.2f (%s) %s" % (
        name, "stagger" if lanes > 1 else "to first byte", statistics.median(staggers),
        goal("stagger", lanes, source), spread(staggers)), flush=True)
    print("%s rss/set: %.2f (%s)" % (name, max(rss), goal("rss/set", lanes, source)), flush=True)
    # What the tool itself costs is a property of the tool, not of the
    # source: the local package's figure carries the plain name.
    print("%s host cpu per byte/raw: %.2f (%s) %s" % (
        lane_text if source == "local" else name, statistics.median(cpus),
        goal("cpu", lanes, source), spread(cpus)), flush=True)
    if lanes == 1 and source == "local":
        print("%s fixed s: %.2f (info) %s; the sequence's own pauses: "
              "0.2 after the port is found, 0.5 once the set is loaded, 0.5 before "
              "the high-speed search, at most 0.2 per high-speed search pass (less "
              "when a device comes or goes)" % (name, statistics.median(fixed), spread(fixed)),
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a Release build folder")
    parser.add_argument("--set-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the installation and its logs")
    parser.add_argument("--only", help="one configuration, e.g. \"8 local\"")
    parser.add_argument("--lanes", help="lane counts of the local package, e.g. \"1,8\" "
                        "(default 1,8,16,32; FOTA runs 1 and 8 of them)")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    pty_copy = find_binary(build, "pty_copy")
    handset = find_binary(build, "pelmo-handset")
    local_lanes = LOCAL_LANES
    if a.lanes:
        try:
            local_lanes = tuple(int(n) for n in a.lanes.split(","))
        except ValueError:
            fail("--lanes takes lane counts separated by commas")
        if any(n < 1 or n > 32 for n in local_lanes):
            fail("--lanes takes 1 to 32 lanes")
    plan = [(source, lanes) for source, counts in
            (("local", local_lanes), ("fota", [n for n in FOTA_LANES if n in local_lanes]))
            for lanes in counts
            if not a.only or a.only == "%d %s" % (lanes, source)]
    if not plan:
        fail("nothing to run")

    # One installation and handset server per round: the server keeps each
    # handset's flash file until it ends, and one round of 32 lanes alone
    # writes 32 sets.
    for source, lanes in plan:
        def new_demo(lanes=lanes):
            demo = Demo(build, a.set_mib)
            if lanes > DEFAULT_MAX_HANDSETS:
                demo.allow_lanes(lanes)
            return demo
        measure(new_demo, a.keep, handset, pty_copy, lanes, source, a.rounds, a.set_mib)


if __name__ == "__main__":
    main()
