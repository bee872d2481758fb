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
import time

from figures_setup import ROOT, use_built

use_built("rangemeter.exe", "winprobe.exe", build=os.path.join(ROOT, "build", "windows"))
use_built("xpaint")
from processes import processes_with, status_kib  # noqa: E402
from x_display import Display  # noqa: E402
from wine_session import (WINE_HEIGHT, WINE_SPOTS, WINE_WIDTH, WineProgram,  # noqa: E402
                          WineSession, wine_screen)

PASS_BENCH = os.path.join(ROOT, "build/windows/pass_bench.exe")
SECONDS = 60
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime


def memory_mib(pid, field):
    return status_kib(pid, field) / 1024


def group_of(name):
    if name.startswith("wineserver"):  # wineserver64 on 64-bit Debian
        return "wineserver"
    if name in ("rangemeter.exe", "conhost.exe", "Xvfb"):
        return name
    return "other Wine processes"


def main():
    with Display(WINE_WIDTH, WINE_HEIGHT) as display:
        wine = WineSession(display)
        try:
            figures(display, wine)
        finally:
            wine.close()


def figures(display, wine):
    display.paint(wine_screen())
    display.move_pointer(*WINE_SPOTS["gradient"][0])

    print("One pass without the pause, under Wine on Xvfb (%s):" % os.path.basename(PASS_BENCH))
    result = wine.run(["wine", PASS_BENCH], timeout=300, text=True)
    print("  " + result.stdout.strip().replace("\n", "\n  "))
    wine.end()

    meter = WineProgram(wine)
    meter.wait_reading(WINE_SPOTS["gradient"][1])
    processes = processes_with(b"WINEPREFIX=" + wine.prefix.encode())
    processes[display.server.pid] = "Xvfb"
    program = next(pid for pid, name in processes.items() if name == "rangemeter.exe")
    start = {pid: cpu_seconds(pid) for pid in processes}
    rss = [memory_mib(program, "VmRSS")]
    began = time.monotonic()
    while time.monotonic() - began < SECONDS:
        time.sleep(1)
        rss.append(memory_mib(program, "VmRSS"))
    elapsed = time.monotonic() - began
    used = {}
    for pid, name in processes.items():
        try:
            used[group_of(name)] = used.get(group_of(name), 0) + cpu_seconds(pid) - start[pid]
        except OSError:
            pass  # a process that ended meanwhile
    peak = memory_mib(program, "VmHWM")
    meter.type("q")
    meter.wait_status()

    print("\n%.0f s of rangemeter.exe running in wineconsole, pointer on a patterned spot:"
          % elapsed)
    print("  CPU, in % of one core (CPU time / wall time):")
    for group in ("rangemeter.exe", "wineserver", "Xvfb", "conhost.exe",
                  "other Wine processes"):
        print("    %-22s %5.1f %%" % (group, 100 * used.get(group, 0) / elapsed))
    print("    %-22s %5.1f %%" % ("all together", 100 * sum(used.values()) / elapsed))
    print("  the other Wine processes: " +
          ", ".join(sorted(name for name in processes.values()
                           if group_of(name) == "other Wine processes")))
    print("  memory of rangemeter.exe (resident set): %.1f MiB at the start, %.1f MiB at the "
          "end, %.1f to %.1f MiB sampled each second, peak %.1f MiB"
          % (rss[0], rss[-1], min(rss), max(rss), peak))


if __name__ == "__main__":
    main()
