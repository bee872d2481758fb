#!/usr/bin/env python3
"""Figures for rangemeter.exe under Wine on a private Xvfb display; printed, never asserted.

1. One pass without the pause: pass_bench.exe times the enlarged copy and the 4096 pixel reads.
2. 60 s of the program running in wineconsole with the pointer on a patterned spot: the CPU time
   of the program, Wine's server, the console, Wine's other processes and the X server, and the
   program's memory.

Run it after ./test, from anywhere: it takes the programs from build/windows and xpaint from
build/dev.
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("RANGEMETER_EXE", os.path.join(ROOT, "build/windows/rangemeter.exe"))
os.environ.setdefault("WINPROBE", os.path.join(ROOT, "build/windows/winprobe.exe"))
os.environ.setdefault("XPAINT", os.path.join(ROOT, "build/dev/xpaint"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
from wine_test import SPOTS, Meter, Screen, Session  # noqa: E402

PASS_BENCH = os.path.join(ROOT, "build/windows/pass_bench.exe")
SECONDS = 60
TICKS = os.sysconf("SC_CLK_TCK")


def WineProcesses(prefix):
    """{pid: name} of the processes that run in that Wine prefix (the server included)."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % pid) as f:
                found[int(pid)] = f.read().strip()
        except OSError:
            pass
    return found


def CpuSeconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime


def Memory(pid):
    """VmRSS and VmHWM in MiB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) / 1024
    return values


def Group(name):
    if name.startswith("wineserver"):  # wineserver64 on 64-bit Debian
        return "wineserver"
    if name in ("rangemeter.exe", "conhost.exe", "Xvfb"):
        return name
    return "other Wine processes"


def main():
    session = Session()
    try:
        display = session.display
        display.paint(Screen())
        display.move_pointer(*SPOTS["gradient"][0])

        print("One pass without the pause, under Wine on Xvfb (%s):" % os.path.basename(PASS_BENCH))
        result = session.Run(["wine", PASS_BENCH], timeout=300, text=True)
        print("  " + result.stdout.strip().replace("\n", "\n  "))
        session.EndWine()

        meter = Meter(session)
        meter.WaitReading(SPOTS["gradient"][1])
        processes = WineProcesses(session.prefix)
        processes[display.server.pid] = "Xvfb"
        program = next(pid for pid, name in processes.items() if name == "rangemeter.exe")
        start = {pid: CpuSeconds(pid) for pid in processes}
        rss = [Memory(program)["VmRSS"]]
        began = time.monotonic()
        while time.monotonic() - began < SECONDS:
            time.sleep(1)
            rss.append(Memory(program)["VmRSS"])
        elapsed = time.monotonic() - began
        used = {}
        for pid, name in processes.items():
            try:
                used[Group(name)] = used.get(Group(name), 0) + CpuSeconds(pid) - start[pid]
            except OSError:
                pass  # a process that ended meanwhile
        peak = Memory(program)["VmHWM"]
        meter.Type("q")
        meter.WaitStatus()

        print("\n%.0f s of rangemeter.exe running in wineconsole, pointer on a patterned spot:"
              % elapsed)
        print("  CPU, in % of one core (CPU time / wall time):")
        for group in ("rangemeter.exe", "wineserver", "Xvfb", "conhost.exe",
                      "other Wine processes"):
            print("    %-22s %5.1f %%" % (group, 100 * used.get(group, 0) / elapsed))
        print("    %-22s %5.1f %%" % ("all together", 100 * sum(used.values()) / elapsed))
        print("  the other Wine processes: " +
              ", ".join(sorted(name for name in processes.values()
                               if Group(name) == "other Wine processes")))
        print("  memory of rangemeter.exe (resident set): %.1f MiB at the start, %.1f MiB at the "
              "end, %.1f to %.1f MiB sampled each second, peak %.1f MiB"
              % (rss[0], rss[-1], min(rss), max(rss), peak))
    finally:
        session.Close()


if __name__ == "__main__":
    main()
