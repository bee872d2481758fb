"""Figures of the Linux program in a GNOME Wayland session (a benchmark, not a test), on a private
headless mutter (scripts/gnome_session.py) whose portal is given a grant so that it asks nothing:

1. one pass on the Wayland path without its pause and without drawing (pointer, spot from the
   newest frame, measure), from bench/screencast_pass_bench.cc;
2. the running program's CPU share and resident memory over 60 s with the pointer still and over
   60 s with the pointer moving (20 moves a second), with PipeWire's and mutter's share beside it;
   then with the screen repainted 20 times a second, the pointer still and then moved after each
   repaint (each frame copied once the pointer moves);
3. the delay from a pointer move to the reading that follows it;
4. with one monitor and with two side by side, mutter's extra CPU share (over its share with no
   cast) with the pointer moving, beside that of a minimal consumer of the same streams
   (GStreamer's pipewiresrc into a fakesink, on mutter's own ScreenCast with the pointer as
   metadata).

Run after building the dev preset, with Debian's python3: /usr/bin/python3 bench/wayland_figures.py
(a number after it sets the seconds of each run; then "monitors": only the monitors' figures).
"""

import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "dev")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
os.environ.setdefault("WLPAINT", os.path.join(BUILD, "wlpaint"))
os.environ.setdefault("RANGEMETER", os.path.join(BUILD, "rangemeter"))

from desktop_session import Painter, write_token  # noqa: E402
from gnome_session import MUTTER, GnomeSession  # noqa: E402
from gi.repository import GLib  # noqa: E402
from pictures import Image  # noqa: E402
from processes import cpu_ns, status_kib, wait_for  # noqa: E402
from program_session import Program  # noqa: E402

WIDTH, HEIGHT = 1280, 1024
SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 60  # of each of the two runs
MOVES = 20  # a second, while the pointer moves


def pid_of(session, name):
    return next(pid for pid, comm in session.left_running().items() if comm == name)


# A minimal consumer of PipeWire nodes: each into a fakesink, as fast as they come. NODE...
CONSUMER = r"""
import sys
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst, GLib
Gst.init(None)
pipelines = [Gst.parse_launch("pipewiresrc path=%s ! fakesink sync=false" % node)
             for node in sys.argv[1:]]
for pipeline in pipelines:
    pipeline.set_state(Gst.State.PLAYING)
print("playing", flush=True)
GLib.MainLoop().run()
"""


def mutter_streams(session, count):
    """Starts a mutter ScreenCast session recording the first count monitors with the pointer as
    metadata; returns the session's path and the streams' PipeWire nodes."""
    (cast,) = session._call(MUTTER + ".ScreenCast", "/org/gnome/Mutter/ScreenCast",
                            MUTTER + ".ScreenCast", "CreateSession",
                            GLib.Variant("(a{sv})", ({},)), "(o)")
    streams = [session._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session",
                             "RecordMonitor", GLib.Variant("(sa{sv})", (
                                 "Meta-%d" % k, {"cursor-mode": GLib.Variant("u", 2)})),
                             "(o)")[0] for k in range(count)]
    nodes = {}
    subscriptions = [session.bus.signal_subscribe(
        MUTTER + ".ScreenCast", MUTTER + ".ScreenCast.Stream", "PipeWireStreamAdded", stream,
        None, 0, lambda *a: nodes.__setitem__(a[2], a[5].unpack()[0])) for stream in streams]
    session._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Start")
    context = GLib.MainContext.default()

    def all_nodes():
        context.iteration(False)
        return len(nodes) == count
    wait_for(all_nodes, 20, "the streams' nodes")
    for subscription in subscriptions:
        session.bus.signal_unsubscribe(subscription)
    return cast, [nodes[stream] for stream in streams]


def mutter_cpu(session, seconds, moving):
    """mutter's CPU share of one core, in %, over that many seconds, the pointer moving or
    still."""
    mutter = pid_of(session, "mutter")
    before = cpu_ns(mutter)
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < seconds:
        if moving:
            session.move_pointer(400 + k % 40 * 5 + (k // 40 % session.monitors) * WIDTH,
                                 300 + k % 7 * 5)
        k += 1
        time.sleep(1 / MOVES)
    return (cpu_ns(mutter) - before) / (time.monotonic() - start) / 1e7


def monitor_figures():
    """mutter's extra CPU with the pointer moving, with the program and with the minimal
    consumer, on one monitor and on two."""
    for monitors in (1, 2):
        with GnomeSession(WIDTH, HEIGHT, monitors=monitors) as session:
            painters = [Painter(session, Image(WIDTH, HEIGHT, (60, 60, 60)), k * WIDTH)
                        for k in range(monitors)]
            write_token(session.env, session.grant_screencast())
            seconds = max(10, SECONDS // 3)
            idle = mutter_cpu(session, seconds, True)
            runner = Program(session)
            wait_for(lambda: runner.read().endswith(b"   0\r"), 30, "the first reading")
            before = cpu_ns(runner.process.pid)
            start = time.monotonic()
            with_program = mutter_cpu(session, seconds, True)
            program_share = (cpu_ns(runner.process.pid) - before) / (time.monotonic() - start) / 1e7
            runner.type(b"q")
            runner.wait_exit()
            runner.close()
            cast, nodes = mutter_streams(session, monitors)
            consumer = subprocess.Popen([sys.executable, "-c", CONSUMER, *map(str, nodes)],
                                        env=session.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
            try:
                consumer.stdout.readline()
                before = cpu_ns(consumer.pid)
                start = time.monotonic()
                with_consumer = mutter_cpu(session, seconds, True)
                consumer_share = (cpu_ns(consumer.pid) - before) / (time.monotonic() - start) / 1e7
            finally:
                consumer.send_signal(signal.SIGKILL)
                consumer.wait()
                session._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Stop")
            print("%d monitor%s, pointer moving, %d s each: mutter %.2f %% with no cast; with "
                  "rangemeter %.2f %% (extra %.2f points; rangemeter %.2f %%); with a minimal "
                  "consumer %.2f %% (extra %.2f points; the consumer %.2f %%)" % (
                      monitors, "s" if monitors > 1 else "", seconds, idle, with_program,
                      with_program - idle, program_share, with_consumer, with_consumer - idle,
                      consumer_share))
            for painter in painters:
                painter.close()


def main():
    if sys.argv[2:3] == ["monitors"]:
        monitor_figures()
        return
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
    monitor_figures()


if __name__ == "__main__":
    main()
