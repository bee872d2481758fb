"""Soak of the Windows desktop under Wine on a private Xvfb display: winsoak.exe repeats the loop's
per-pass work (cursor read, enlarged copy, the 4096 pixel reads) without the pause while the
pointer wanders over painted spots, the screen's corners included (spots partly off the screen).
After a warm-up and at the end it stands still and the process's resources are taken, from inside
(GetGuiResources, its GDI handle table, GetProcessMemoryInfo) and from outside (/proc of its Wine
process, of Wine's server and of the X server). The test fails when any of them has grown.

    wine_soak_test.py [PASSES]   (2000 unless given; the warm-up is a tenth of that)

Needs WINSOAK and XPAINT in the environment. Prints its figures.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import processes_with, status_kib, wait_for  # noqa: E402
from wine_test import HEIGHT, SPOTS, WIDTH, Session, painted_screen  # noqa: E402

SOAK = os.environ.get("WINSOAK", "")
# Allowed growth of each memory figure from the start to the end. One leaked byte per pixel read
# (4 KiB a pass) or one leaked window device a pass is far above it over 2000 passes; what stays
# is Wine's own page-sized noise.
MEMORY_SLACK = 256 * 1024
# Where the pointer wanders: painted spots, and corners whose spots reach off the screen.
TOUR = [centre for centre, _ in SPOTS.values()] + [(0, 0), (WIDTH - 1, HEIGHT - 1), (5, 200)]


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


def main():
    passes = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    if not SOAK:
        raise RuntimeError("set WINSOAK to winsoak.exe")
    session = Session()
    stop = threading.Event()
    wanderer = threading.Thread(target=wander, args=(session.display, stop), daemon=True)
    soak = None
    try:
        session.display.paint(painted_screen())
        soak = subprocess.Popen(["wine", SOAK, str(passes)], env=session.env, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        wanderer.start()
        began = time.monotonic()
        pid = wait_for(lambda: find_process(session.prefix, "winsoak.exe"), 60, "winsoak.exe")
        # Wine keeps the USER objects (windows and the like) in its server; the X server holds
        # what Wine's X driver asks of it.
        others = {"wineserver": find_process(session.prefix, "wineserver"),
                  "Xvfb": session.display.server.pid}
        start = take(soak, pid, others)
        soak.stdin.write("\n")
        soak.stdin.flush()
        end = take(soak, pid, others)
        soak.stdin.write("\n")
        soak.stdin.flush()
        status = soak.wait(timeout=60)
        elapsed = time.monotonic() - began
    finally:
        stop.set()
        if soak and soak.poll() is None:
            soak.kill()
        session.close()

    print("winsoak.exe under Wine on Xvfb: %d passes of cursor read, enlarged copy and 4096 pixel "
          "reads after %d warm-up passes, %.1f s (%.1f ms a pass), %.0f s in all"
          % (end["passes"], start["passes"], end["seconds"],
             1000 * end["seconds"] / end["passes"], elapsed))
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
    if grown:
        print("FAILED: " + "; ".join(grown))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
