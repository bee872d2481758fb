"""Figures of the Linux program on the wlroots desktops (a benchmark, not a test), in private
headless sway and labwc sessions (scripts/wlr_session.py: the headless backend, the pixman
renderer, Xwayland):
1. one pass on the wlroots path without its pause and without drawing (pointer, spot from the
   outputs' newest copies, measure), the spot moved each pass, from bench/wlr_pass_bench.cc;
2. the compositor's CPU share without the program and with it running, and the program's, with
   the pointer still and moving 20 and 125 times a second;
3. the program's resident set at its first reading, after the pointer has swept the output (a
   spot read on every row of the copies' pages) and at the end, beside the X11 build's (the same
   program on Xvfb, the roots' source), with the part of it that is the copies' shared memory,
   and the compositor's resident set without the program and with it.
Run after building the dev preset, with Debian's python3, where sway or labwc offers the copy
(Debian testing: scripts/debian-root.sh forky /usr/bin/python3 bench/wlr_figures.py); a number
after it sets the seconds of each run.
"""

import os
import subprocess
import sys
import time

from figures_setup import BUILD, use_built

use_built("wlpaint", "wlpointer", "wlgrab", "rangemeter", "xpaint")

from desktop_session import Painter  # noqa: E402
from pictures import Image  # noqa: E402
from processes import cpu_ns, status_kib, wait_for  # noqa: E402
from program_session import Program  # noqa: E402
from wlr_session import WlrSession, labwc_runnable, sway_runnable  # noqa: E402
from x_display import Display  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 30  # of each run
RATES = (0, 20, 125)  # pointer moves a second


def share(pid, before, elapsed):
    return (cpu_ns(pid) - before) / elapsed / 1e7


def run(session, rate, program=None):
    """The compositor's and the program's CPU shares of one core, in %, over SECONDS with the
    pointer moved rate times a second (0: still)."""
    pids = [session.process.pid] + ([program.process.pid] if program else [])
    before = [cpu_ns(pid) for pid in pids]
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < SECONDS:
        if rate:
            session.move_pointer(400 + k % 40 * 5, 300 + k % 7 * 5)
            k += 1
            time.sleep(max(0.0, start + k / rate - time.monotonic()))
        else:
            time.sleep(0.1)
    elapsed = time.monotonic() - start
    return [share(pid, b, elapsed) for pid, b in zip(pids, before)]


def x11_resident_kib():
    """The X11 build's resident set on Xvfb, once it reads."""
    with Display(1280, 1024) as display:
        program = Program(display)
        try:
            wait_for(lambda: program.read().endswith(b"   0\r"), 30, "the first reading")
            return status_kib(program.process.pid, "VmRSS")
        finally:
            program.type(b"q")
            program.wait_exit()
            program.close()


def resident(pid):
    """The resident set and its shared memory part, in MiB."""
    return status_kib(pid, "VmRSS") / 1024, status_kib(pid, "RssShmem") / 1024


def sweep(session):
    """The pointer over the whole output, a spot every 64 rows at its left, middle and right, each
    held for more than a pass."""
    for y in range(32, session.height, 64):
        for x in (32, session.width // 2, session.width - 32):
            session.move_pointer(x, y)
            time.sleep(0.6)


def figures(compositor):
    with WlrSession(compositor) as session:
        image = Image(session.width, session.height, (60, 60, 60))
        image.rect(800, 200, 64, 64, (200, 200, 200))
        painter = Painter(session, image)
        session.move_pointer(400, 300)
        bench = subprocess.run([os.path.join(BUILD, "wlr_pass_bench")], env=session.env,
                               capture_output=True, timeout=300, check=True)
        print("%s: %s" % (compositor, bench.stdout.decode().strip()))
        alone = {rate: run(session, rate)[0] for rate in RATES}
        compositor_alone = resident(session.process.pid)
        program = Program(session)
        wait_for(lambda: program.read().endswith(b"   0\r"), 30, "the first reading")
        at_start = resident(program.process.pid)
        sweep(session)
        session.move_pointer(400, 300)
        time.sleep(0.6)
        swept = resident(program.process.pid)
        print("%s: rangemeter's resident set %.2f MiB at its first reading (%.2f MiB of it "
              "shared memory), %.2f MiB (%.2f) after the pointer swept the %d x %d output; %s "
              "%.1f MiB (%.1f shared) without rangemeter, %.1f MiB (%.1f) with it" % (
                  compositor, *at_start, *swept, session.width, session.height, compositor,
                  *compositor_alone, *resident(session.process.pid)))
        for rate in RATES:
            with_program, own = run(session, rate, program)
            print("%s, pointer %s, %d s: %s %.2f %% of a core alone, %.2f %% with rangemeter "
                  "(extra %.2f points); rangemeter %.2f %%" % (
                      compositor, "moved %d times a second" % rate if rate else "still",
                      SECONDS, compositor, alone[rate], with_program, with_program - alone[rate],
                      own))
        at_end = status_kib(program.process.pid, "VmRSS")
        program.type(b"q")
        program.wait_exit()
        program.close()
        painter.close()
        return at_end


def main():
    x11 = x11_resident_kib()
    for compositor, runnable in (("sway", sway_runnable), ("labwc", labwc_runnable)):
        why = runnable()
        if why:
            print("%s: not measured: %s" % (compositor, why))
            continue
        at_end = figures(compositor)
        print("%s: rangemeter's resident set %.2f MiB at the end, the X11 build's on Xvfb %.2f "
              "MiB (%.2f times)" % (compositor, at_end / 1024, x11 / 1024, at_end / x11))


if __name__ == "__main__":
    main()
