#!/usr/bin/python3
"""Shows mutter ending with SIGSEGV when a monitor is switched off while a PipeWire consumer
streams that monitor's ScreenCast stream in cursor mode "metadata", without rangemeter.

In a private headless session (gnome_session.GnomeSession: its own D-Bus bus, PipeWire and
WirePlumber, mutter --headless with two virtual monitors side by side), it records the second
monitor through mutter's own org.gnome.Mutter.ScreenCast (RecordMonitor with cursor-mode), starts
cast_consumer.c on the stream's node (built here with cc; it gives every buffer back at once),
waits for its first frame, then switches the second monitor off through DisplayConfig's
ApplyMonitorsConfig, and tells whether mutter is still there 5 s later.

    scripts/mutter_removal_crash.py            the failing case, 3 runs
    scripts/mutter_removal_crash.py --table    every cursor mode, with and without a consumer

Seen with mutter 43.8 (Debian 12): mode 2 (metadata) with a streaming consumer ends mutter in
every run, in meta_monitor_mode_foreach_crtc called from a handler of a signal that the stage
emits in its frame clock's dispatch; modes 0 (hidden) and 1 (embedded), and mode 2 with no
consumer, do not. Needs python3-gi, cc and libpipewire-0.3-dev. Exits 1 when mutter ended.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnome_session import MUTTER, GnomeSession  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def build_consumer(folder):
    path = os.path.join(folder, "cast_consumer")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libpipewire-0.3"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O1", "-o", path, os.path.join(HERE, "cast_consumer.c")] + flags,
                   check=True)
    return path


def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("no %s within %d s" % (what, seconds))
        time.sleep(0.05)


def record_monitor(session, index, cursor_mode=2):
    """Records monitor index through mutter's own ScreenCast with that cursor mode (2: as
    metadata); the PipeWire node of its stream."""
    connector = session.display_state()[1][index][0][0]
    (cast,) = session._call(MUTTER + ".ScreenCast", "/org/gnome/Mutter/ScreenCast",
                            MUTTER + ".ScreenCast", "CreateSession",
                            GLib.Variant("(a{sv})", ({},)), "(o)")
    (stream,) = session._call(
        MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "RecordMonitor",
        GLib.Variant("(sa{sv})", (connector, {"cursor-mode": GLib.Variant("u", cursor_mode)})),
        "(o)")
    nodes = []
    session.bus.signal_subscribe(
        MUTTER + ".ScreenCast", MUTTER + ".ScreenCast.Stream", "PipeWireStreamAdded", stream,
        None, Gio.DBusSignalFlags.NONE, lambda *args: nodes.append(args[5].unpack()[0]))
    session._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Start")
    context = GLib.MainContext.default()
    until(lambda: (context.iteration(False), nodes)[1], 20, "the stream's node")
    return nodes[0]


def run(consumer, cursor_mode, streamed, log):
    """One session: True when mutter is still running 5 s after the monitor went."""
    with GnomeSession(1280, 1024, monitors=2) as session:
        node = record_monitor(session, 1, cursor_mode)  # the second monitor
        if streamed:
            with open(log, "w") as out:
                reader = session.processes.start([consumer, str(node)], env=session.env,
                                                 stdout=out, stderr=subprocess.STDOUT)
            until(lambda: "frame 1\n" in open(log).read() or reader.poll() is not None, 20,
                  "the consumer's first frame")
        session.apply_monitors([(0, 0, 1.0, 0)])  # the second monitor off
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and session.mutter.poll() is None:
            time.sleep(0.1)
        alive = session.mutter.poll() is None
        if not alive:
            sys.stdout.write("  mutter ended with status %s\n" % session.mutter.returncode)
        return alive


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", action="store_true", help="every cursor mode, consumer or not")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    version = subprocess.run(["mutter", "--version"], capture_output=True, text=True).stdout
    print(version.splitlines()[0] if version else "mutter")
    cases = [(2, True)]
    if args.table:
        cases = [(mode, streamed) for mode in (0, 1, 2) for streamed in (False, True)]
    crashed = False
    with tempfile.TemporaryDirectory() as folder:
        consumer = build_consumer(folder)
        for mode, streamed in cases:
            results = [run(consumer, mode, streamed, os.path.join(folder, "consumer.log"))
                       for _ in range(args.runs)]
            print("cursor-mode %d, %s: mutter alive in %d of %d runs" % (
                mode, "a consumer streaming" if streamed else "no consumer", sum(results),
                len(results)))
            crashed = crashed or not all(results)
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
