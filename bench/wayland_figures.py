"""Figures of the Linux program in a GNOME Wayland session (a benchmark, not a test), on a private
headless mutter (scripts/gnome_session.py) whose portal is given a grant so that it asks nothing:

1. one pass on the Wayland path without its pause and without drawing (pointer, spot from the
   newest frame, measure), from bench/screencast_pass_bench.cc;
2. the running program's CPU share and resident memory over 60 s with the pointer still and over
   60 s with the pointer moving (20 moves a second), with PipeWire's and mutter's share beside it;
   then with the screen repainted 20 times a second, the pointer still and then moved after each
   repaint (each frame copied once the pointer moves);
3. the delay from a pointer move to the reading that follows it.
What the cast costs mutter, with one monitor and with two, is bench/cast_cost.py's.

Run after building the dev preset, with Debian's python3: /usr/bin/python3 bench/wayland_figures.py
(a number after it sets the seconds of each run).
"""

import os
import subprocess
import sys
import time

from figures_setup import BUILD, pid_of, use_built

use_built("wlpaint", "rangemeter")
from desktop_session import Painter, write_token  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402
from pictures import Image  # noqa: E402
from processes import cpu_ns, status_kib, wait_for  # noqa: E402
from program_session import Program  # noqa: E402

WIDTH, HEIGHT = 1280, 1024
SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 60  # of each of the two runs
MOVES = 20  # a second, while the pointer moves


def main():
    with GnomeSession(WIDTH, HEIGHT) as session:
        image = Image(WIDTH, HEIGHT, (60, 60, 60))
        image.rect(800, 200, 64, 64, (200, 200, 200))
        painter = Painter(session, image)
        write_token(session.env, session.grant_screencast())
        painter.move_pointer(400, 300)
        bench = subprocess.run([os.path.join(BUILD, "screencast_pass_bench")], env=session.env,
                               capture_output=True, timeout=300, check=True)
        print(bench.stdout.decode().strip())

        runner = Program(session)
        program = runner.process
        read = runner.read
        wait_for(lambda: b"q: quit" in read() and read().endswith(b"   0\r"), 30,
                 "the first reading")
        others = {"pipewire": pid_of(session, "pipewire"), "mutter": pid_of(session, "mutter")}

        def measure(what, step):
            pids = {"rangemeter": program.pid, **others}
            before = {name: cpu_ns(pid) for name, pid in pids.items()}
            start = time.monotonic()
            peak = 0
            k = 0
            while time.monotonic() - start < SECONDS:
                step(k)
                k += 1
                peak = max(peak, status_kib(program.pid, "VmRSS"))
                time.sleep(1 / MOVES)
            elapsed = time.monotonic() - start
            shares = ", ".join("%s %.2f %%" % (name, (cpu_ns(pid) - before[name]) / elapsed / 1e7)
                               for name, pid in pids.items())
            print("%s, %d s: CPU of one core: %s; rangemeter's resident set %.1f MiB at the end, "
                  "%.1f MiB at its peak" % (what, SECONDS, shares,
                                            status_kib(program.pid, "VmRSS") / 1024, peak / 1024))

        measure("pointer still", lambda k: None)
        measure("pointer moving", lambda k: session.move_pointer(400 + k % 40 * 5, 300 + k % 7 * 5))
        changed = Image(WIDTH, HEIGHT, (70, 70, 70))
        changed.rect(800, 200, 64, 64, (200, 200, 200))
        pictures = [image, changed]
        measure("screen repainted, pointer still", lambda k: painter.paint(pictures[k % 2]))

        def repaint_and_move(k):
            painter.paint(pictures[k % 2])
            session.move_pointer(400 + k % 40 * 5, 300 + k % 7 * 5)
        measure("screen repainted, pointer moved after each repaint", repaint_and_move)
        painter.paint(image)

        # From a move onto the bright patch's edge (reading 140) and back (reading 0) to the
        # reading that follows: passes are 500 ms apart, so the delay lies between 0 and 500 ms.
        # A move whose reading does not come within 3 s is counted as not followed.
        delays, missed = [], 0
        for k in range(20):
            target, value = (((800 + k, 200), b" 140\r") if k % 2 == 0
                             else ((400 + k, 300), b"   0\r"))
            session.move_pointer(*target)
            moved = time.monotonic()
            try:
                wait_for(lambda: read().endswith(value), 3, "the reading after the move")
                delays.append((time.monotonic() - moved) * 1000)
            except AssertionError:
                missed += 1
        delays.sort()
        print("delay from a pointer move to its reading: median %.0f ms, longest %.0f ms over %d "
              "moves; %d moves not followed within 3 s" % (
                  delays[len(delays) // 2] if delays else 0, delays[-1] if delays else 0,
                  len(delays), missed))
        runner.type(b"q")
        runner.wait_exit()
        runner.close()
        painter.close()


if __name__ == "__main__":
    main()
