"""Soak of the Windows desktop under Wine on a private Xvfb display: winsoak.exe repeats the loop's
per-pass work (cursor read, enlarged copy, the 4096 pixel reads) without the pause while the
pointer wanders over painted spots, the screen's corners included (spots partly off the screen).
After a warm-up and at the end it stands still and the process's resources are taken, from inside
(GetGuiResources, its GDI handle table, GetProcessMemoryInfo) and from outside (/proc of its Wine
process, of Wine's server and of the X server). The test fails when any of them has grown.

    wine_soak_test.py [SECONDS]   (120 unless given; CTest runs it as a unittest module)

The run after the warm-up is sized to last about SECONDS at the warm-up's pace, and never fewer
passes than FLOOR_PASSES. Needs WINSOAK and XPAINT in the environment. Prints its figures.
"""

import os
import subprocess
import sys
import threading
import time
import unittest

from processes import processes_with, status_kib, wait_for
from x_display import Display
from wine_session import WINE_HEIGHT, WINE_SPOTS, WINE_WIDTH, WineSession, wine_screen

SOAK = os.environ.get("WINSOAK", "")
# Allowed growth of each memory figure from the start to the end: Wine's own page-sized noise.
MEMORY_SLACK = 256 * 1024
# The fewest passes after the warm-up: a leak of 1 KiB a pass (a quarter of a byte per pixel read)
# grows twice the slack over them. Any leaked GDI object shows at once in the handle table.
FLOOR_PASSES = 2 * MEMORY_SLACK // 1024
WARMUP_PASSES = 100
BUDGET = 120  # seconds of soak after the warm-up
# Where the pointer wanders: painted spots, and corners whose spots reach off the screen.
TOUR = [centre for centre, _ in WINE_SPOTS.values()] + [(0, 0), (WINE_WIDTH - 1, WINE_HEIGHT - 1),
                                                        (5, 200)]


def find_process(prefix, name):
    """The pid of the process whose name starts so, running in the Wine prefix, or None."""
    found = processes_with(b"WINEPREFIX=" + prefix.encode())
    return next((pid for pid, comm in found.items() if comm.startswith(name)), None)


def proc_memory(pid):
    """VmRSS and VmSize of a process, in bytes."""
    return {field: status_kib(pid, field) * 1024 for field in ("VmRSS", "VmSize")}


def wander(display, stop):
    k = 0
    while not stop.wait(0.5):
        x, y = TOUR[k % len(TOUR)]
        try:
            display.run(["xdotool", "mousemove", str(x), str(y)])
        except (OSError, subprocess.SubprocessError):
            return
        k += 1


def take(soak, pid, others):
    """The next line of winsoak as {name: value}, with /proc's figures of its process added,
    and the resident sets of the other processes, {name: pid}, as "name VmRSS"."""
    line = soak.stdout.readline()
    if not line:
        raise AssertionError("winsoak ended early with status %s" % soak.wait(timeout=30))
    words = line.split()
    facts = {"when": words[0]}
    facts.update((words[k], float(words[k + 1])) for k in range(1, len(words) - 1, 2))
    facts.update(proc_memory(pid))
    for name, other in others.items():
        facts[name + " VmRSS"] = proc_memory(other)["VmRSS"]
    return facts


def soak(budget):
    """Soaks for about budget seconds after the warm-up; returns what grew."""
    if not SOAK:
        raise RuntimeError("set WINSOAK to winsoak.exe")
    display = Display(WINE_WIDTH, WINE_HEIGHT)
    try:
        wine = WineSession(display)
    except BaseException:
        display.close()
        raise
    stop = threading.Event()
    wanderer = threading.Thread(target=wander, args=(display, stop), daemon=True)
    soak = None
    try:
        display.paint(wine_screen())
        soak = subprocess.Popen(
            ["wine", SOAK, str(WARMUP_PASSES)], env=wine.env, text=True, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        wanderer.start()
        began = time.monotonic()
        pid = wait_for(lambda: find_process(wine.prefix, "winsoak.exe"), 60, "winsoak.exe")
        # Wine keeps the USER objects (windows and the like) in its server; the X server holds
        # what Wine's X driver asks of it.
        others = {"wineserver": find_process(wine.prefix, "wineserver"),
                  "Xvfb": display.server.pid}
        start = take(soak, pid, others)
        passes = max(FLOOR_PASSES, int(budget * start["passes"] / start["seconds"]))
        print("warm-up: %d passes in %.1f s; soaking %d passes, about %.0f s"
              % (start["passes"], start["seconds"], passes,
                 passes * start["seconds"] / start["passes"]), flush=True)
        soak.stdin.write("%d\n" % passes)
        soak.stdin.flush()
        end = take(soak, pid, others)
        soak.stdin.write("\n")
        soak.stdin.flush()
        status = soak.wait(timeout=60)
        elapsed = time.monotonic() - began
    finally:
        stop.set()
        if soak:
            if soak.poll() is None:
                soak.kill()
            soak.wait()
            soak.stdin.close()
            soak.stdout.close()
        try:
            wine.close()
        finally:
            display.close()

    print("winsoak.exe under Wine on Xvfb: %d passes of cursor read, enlarged copy and 4096 pixel "
          "reads after %d warm-up passes, %.1f s (%.1f ms a pass), %.0f s in all; a leak of "
          "%.0f bytes a pass would pass the memory slack"
          % (end["passes"], start["passes"], end["seconds"],
             1000 * end["seconds"] / end["passes"], elapsed, MEMORY_SLACK / end["passes"]))
    rows = [("GDI objects (GetGuiResources)", "gdi", 1),
            ("USER objects (GetGuiResources)", "user", 1),
            ("GDI handle table entries in use", "table", 1),
            ("working set (GetProcessMemoryInfo), KiB", "workingset", 1024),
            ("pagefile usage (GetProcessMemoryInfo), KiB", "pagefile", 1024),
            ("resident set (/proc VmRSS), KiB", "VmRSS", 1024),
            ("address space (/proc VmSize), KiB", "VmSize", 1024),
            ("Wine's server, resident set, KiB", "wineserver VmRSS", 1024),
            ("X server, resident set, KiB", "Xvfb VmRSS", 1024)]
    print("  %-44s %10s %10s" % ("", "start", "end"))
    for label, name, unit in rows:
        print("  %-44s %10d %10d" % (label, start[name] / unit, end[name] / unit))
    if start["gdi"] == 0 and start["user"] == 0:
        print("  (GetGuiResources answers 0 here: Wine does not count GUI objects; the GDI handle "
              "table is the GDI figure)")

    grown = ["%s: %d -> %d" % (name, start[name], end[name]) for name in ("gdi", "user", "table")
             if end[name] > start[name]]
    grown += ["%s: %d -> %d bytes" % (name, start[name], end[name])
              for name in ("workingset", "pagefile", "VmRSS", "VmSize", "wineserver VmRSS",
                           "Xvfb VmRSS")
              if end[name] - start[name] > MEMORY_SLACK]
    if status != 0:
        grown.append("winsoak.exe ended with status %d" % status)
    return grown


class WineSoak(unittest.TestCase):
    def test_resources_do_not_grow(self):
        self.assertEqual(soak(BUDGET), [])


if __name__ == "__main__":
    grown = soak(float(sys.argv[1]) if len(sys.argv) > 1 else BUDGET)
    print("FAILED: " + "; ".join(grown) if grown else "OK")
    sys.exit(1 if grown else 0)
