"""What the screen cast costs the desktop and what the program itself uses (a benchmark, not a
test), in a private headless GNOME session (scripts/gnome_session.py) with one monitor and then
with two side by side, each showing a still picture (wlpaint):

for each case (the pointer at rest; moving 20 and 125 times a second over the first monitor;
the first monitor repainted 20 times a second with the pointer moving 20 times a second), first
with no cast, then with rangemeter running, mutter's, PipeWire's and rangemeter's CPU share of
one core over a steady-state window that begins a warm-up after the case starts (the program's
start, and each case's start, left out). mutter's extra share is its share with the cast less
its share with none in the same session, and the ratio between them; the last lines compare the
two monitors' extra to one's.

Run after building the dev preset, with Debian's python3:
    /usr/bin/python3 bench/cast_cost.py [WINDOW_SECONDS [WARM_UP_SECONDS]]    (10 and 3)
"""

import subprocess
import sys
import time

from figures_setup import pid_of, use_built

use_built("wlpaint", "rangemeter")
from desktop_session import Painter, write_token  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402
from pictures import Image  # noqa: E402
from processes import cpu_ns, status_kib, wait_for  # noqa: E402
from program_session import Program  # noqa: E402

WIDTH, HEIGHT = 1280, 1024
WINDOW = float(sys.argv[1]) if len(sys.argv) > 1 else 10
WARM_UP = float(sys.argv[2]) if len(sys.argv) > 2 else 3
# (name, pointer moves a second, repaints a second)
CASES = [("at rest", 0, 0), ("pointer 20/s", 20, 0), ("pointer 125/s", 125, 0),
         ("repainted 20/s, pointer 20/s", 20, 20)]


class Driver:
    """Moves the pointer and repaints the first monitor at the case's rates, on a schedule
    (k-th step at start + k / rate), so that a slow step does not lower the rate."""

    def __init__(self, session, painter, pictures, moves, repaints):
        self.session, self.painter, self.pictures = session, painter, pictures
        self.moves, self.repaints = moves, repaints
        self.start = time.monotonic()
        self.moved = self.painted = 0

    def run_until(self, end):
        while True:
            now = time.monotonic()
            if now >= end:
                return
            due = [end]
            if self.moves:
                at = self.start + self.moved / self.moves
                if at <= now:
                    k = self.moved
                    self.session.move_pointer(200 + k % 60 * 10, 200 + k % 9 * 10)
                    self.moved += 1
                    continue
                due.append(at)
            if self.repaints:
                at = self.start + self.painted / self.repaints
                if at <= now:
                    self.painter.paint(self.pictures[self.painted % 2])
                    self.painted += 1
                    continue
                due.append(at)
            time.sleep(max(0, min(due) - now))


def shares(pids, driver):
    """{name: CPU share of one core in %} over WINDOW after WARM_UP, the driver running."""
    driver.run_until(time.monotonic() + WARM_UP)
    before = {name: cpu_ns(pid) for name, pid in pids.items()}
    start = time.monotonic()
    driver.run_until(start + WINDOW)
    elapsed = time.monotonic() - start
    return {name: (cpu_ns(pid) - before[name]) / elapsed / 1e7 for name, pid in pids.items()}


def measure(monitors):
    """{case: (mutter with no cast, mutter with the cast, pipewire with the cast, rangemeter)};
    None where the program gave no reading."""
    results = {}
    version = subprocess.run(["mutter", "--version"], capture_output=True,
                             text=True).stdout.split("\n")[0]
    with GnomeSession(WIDTH, HEIGHT, monitors=monitors) as session:
        pictures = [Image(WIDTH, HEIGHT, (60, 60, 60)), Image(WIDTH, HEIGHT, (70, 70, 70))]
        painters = [Painter(session, pictures[0], k * WIDTH) for k in range(monitors)]
        write_token(session.env, session.grant_screencast())
        desktop = {"mutter": pid_of(session, "mutter"), "pipewire": pid_of(session, "pipewire")}
        painters[0].move_pointer(200, 200)
        idle = {name: shares(desktop, Driver(session, painters[0], pictures, moves, repaints))
                for name, moves, repaints in CASES}
        program = Program(session)
        try:
            wait_for(lambda: program.read().endswith(b"   0\r"), 30, "the first reading")
        except AssertionError:
            # NOTE: mutter 48 and 50 send no frame of a monitor while another is on (see
            # tests/e2e/gnome_monitors_test.py): the program ends unable to read.
            print("%d monitors, %s: no reading within 30 s; it said %r" % (
                monitors, version, program.stderr().decode(errors="replace")))
            program.close()
            for painter in painters:
                painter.close()
            return None
        pids = dict(desktop, rangemeter=program.process.pid)
        peak = 0
        for name, moves, repaints in CASES:
            cast = shares(pids, Driver(session, painters[0], pictures, moves, repaints))
            peak = max(peak, status_kib(program.process.pid, "VmHWM"))
            results[name] = (idle[name]["mutter"], cast["mutter"], cast["pipewire"],
                             cast["rangemeter"])
        program.type(b"q")
        program.wait_exit()
        program.close()
        for painter in painters:
            painter.close()
    print("%d monitor%s, %s (%.0f s windows after %.0f s of warm-up; rangemeter's peak resident "
          "set %.1f MiB):" % (monitors, "s" if monitors > 1 else "", version, WINDOW, WARM_UP,
                              peak / 1024))
    for name, (idle, cast, pipewire, program) in results.items():
        ratio = "%.2f×" % (cast / idle) if idle > 0.005 else "-"
        print("  %-30s mutter %5.2f %% with no cast, %5.2f %% with it (extra %+.2f points, %s); "
              "PipeWire %.2f %%; rangemeter %.2f %%" % (
                  name, idle, cast, cast - idle, ratio, pipewire, program))
    return results


def main():
    one, two = measure(1), measure(2)
    if one is None or two is None:
        return
    print("two monitors against one, mutter's extra:")
    for name, _, _ in CASES:
        extra_one = one[name][1] - one[name][0]
        extra_two = two[name][1] - two[name][0]
        ratio = "%.2f×" % (extra_two / extra_one) if abs(extra_one) > 0.05 else "-"
        print("  %-30s %+.2f points against %+.2f (%s)" % (name, extra_two, extra_one, ratio))


if __name__ == "__main__":
    main()
