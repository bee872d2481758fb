#!/usr/bin/python3
"""Shows mutter 48 and 50 sending a monitor's ScreenCast stream in cursor mode "metadata" no
frame with pixels, only cursor-only buffers, once a second monitor is on, without rangemeter.

In a private headless session (gnome_session.GnomeSession, with MUTTER_DEBUG=screen-cast) with
one or two virtual monitors side by side, each showing a still picture (wlpaint), it records one
monitor through mutter's own org.gnome.Mutter.ScreenCast (RecordMonitor, cursor-mode 2), starts
cast_consumer.c on the stream's node (every buffer given back at once; a maximum framerate asked
where the case says), and over 5 s with the pointer still, then moving 20 and 125 times a second
over that monitor, counts the buffers with pixels and without, the "too early" lines of mutter's
screen-cast log, and mutter's CPU share of one core.

    scripts/mutter_starved_frames.py           two monitors, the first one's stream, at most 2/s
    scripts/mutter_starved_frames.py --table   one and two monitors; either's stream; 2/s or
                                               no maximum asked (mutter then allows its refresh
                                               rate, 60)

Seen with mutter 48.7 (Debian 13) and 50.5 (testing): with two monitors the first monitor's
stream gets no pixels at any maximum framerate, only cursor-only buffers at that rate (at most the
refresh rate), and the log says "Skipped recording frame on stream N, too early" for every full
frame: each follow-up frame that mutter schedules for the full frame is preceded by a cursor-only
frame recorded from the other monitor's view's "prepare-frame" (its redraw is not queued on the
cast monitor's view by then), which takes the slot of the maximum framerate. One monitor gets its
frames; mutter 43.8 (Debian 12) gets them with two. Needs python3-gi, cc, libpipewire-0.3-dev and
a built wlpaint (WLPAINT, else build/dev/wlpaint). Exits 1 when the default case got no pixels.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("WLPAINT", os.path.join(os.path.dirname(HERE), "build", "dev", "wlpaint"))
from desktop_session import Painter  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402
from mutter_removal_crash import build_consumer, record_monitor, until  # noqa: E402
from pictures import Image  # noqa: E402
from processes import cpu_ns  # noqa: E402

WIDTH, HEIGHT = 1280, 1024
SECONDS = 5
RATES = (0, 20, 125)  # pointer moves a second


class DebugSession(GnomeSession):
    """The headless session, mutter writing its screen-cast debug log into its log file."""

    def _prepare(self):
        super()._prepare()
        self.env["MUTTER_DEBUG"] = "screen-cast"


def lines_of(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def run(consumer, monitors, index, most, folder):
    """One session: per pointer rate, (buffers with pixels, without, "too early" lines, mutter's
    CPU share), each a second."""
    results = []
    with DebugSession(WIDTH, HEIGHT, monitors=monitors) as session:
        painters = [Painter(session, Image(WIDTH, HEIGHT, (60 + 20 * k, 60, 60)), k * WIDTH)
                    for k in range(monitors)]
        x0 = index * WIDTH
        session.move_pointer(x0 + 500, 300)
        node = record_monitor(session, index)
        log = os.path.join(folder, "consumer.log")
        env = dict(session.env, EACH="1", MAX_FRAMERATE=str(most))
        with open(log, "w") as out:
            session.processes.start([consumer, str(node)], env=env, stdout=out,
                                    stderr=subprocess.STDOUT)
        until(lambda: "frame 1" in lines_of(log), 20, "the consumer's first buffer")
        time.sleep(2)  # the start left out
        for rate in RATES:
            seen, said = len(lines_of(log)), len(lines_of(session.mutter_log))
            before, start = cpu_ns(session.mutter.pid), time.monotonic()
            moved = 0
            while time.monotonic() < start + SECONDS:
                if rate:
                    session.move_pointer(x0 + 200 + moved % 60 * 10, 200 + moved % 9 * 10)
                    moved += 1
                    time.sleep(max(0, start + moved / rate - time.monotonic()))
                else:
                    time.sleep(0.1)
            elapsed = time.monotonic() - start
            share = (cpu_ns(session.mutter.pid) - before) / elapsed / 1e7
            got = lines_of(log)[seen:]
            early = sum("too early" in line for line in lines_of(session.mutter_log)[said:])
            results.append((got.count("pixels") / elapsed, got.count("no pixels") / elapsed,
                            early / elapsed, share))
        for painter in painters:
            painter.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", action="store_true",
                        help="one and two monitors, either's stream, 2/s or no maximum")
    args = parser.parse_args()
    version = subprocess.run(["mutter", "--version"], capture_output=True, text=True).stdout
    print(version.splitlines()[0] if version else "mutter")
    cases = [(2, 0, 2)]
    if args.table:
        cases = [(1, 0, 2), (1, 0, 0)] + [(2, index, most) for index in (0, 1) for most in (2, 0)]
    starved = False
    with tempfile.TemporaryDirectory() as folder:
        consumer = build_consumer(folder)
        for monitors, index, most in cases:
            print("%d monitor%s, monitor %d's stream, %s:" % (
                monitors, "s" if monitors > 1 else "", index,
                "at most %d frames a second asked" % most if most else "no maximum asked"))
            results = run(consumer, monitors, index, most, folder)
            for rate, (pixels, cursor_only, early, share) in zip(RATES, results):
                print("  pointer %s: %5.1f buffers with pixels a second, %5.1f cursor-only; "
                      "%5.1f \"too early\" a second; mutter %5.1f %% of a core" % (
                          "%3d/s" % rate if rate else "still", pixels, cursor_only, early, share))
            if (monitors, index, most) == (2, 0, 2):
                starved = sum(pixels for pixels, _, _, _ in results) == 0
    return 1 if starved else 0


if __name__ == "__main__":
    sys.exit(main())
