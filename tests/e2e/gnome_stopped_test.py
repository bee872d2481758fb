"""GNOME's side of the cast taken away while the screen is cast, in headless GNOME sessions as in
gnome_test.py: its portal, its backend or WirePlumber killed, and mutter's node paused.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import re
import signal
import subprocess
import time
import unittest

from desktop_cases import HEIGHT, START, WIDTH
from desktop_session import Painter, deadline, nodes, write_token
from gnome_session import GnomeSession
from pictures import Image
from processes import wait_for
from program_session import Program, magnifier_window, reading
from screencast import NO_CURSOR_MODES, command_of


class StoppedWhileCasting(unittest.TestCase):
    """The desktop's side of the cast taken away while the screen is cast, each in a session of
    its own: GNOME's portal killed (the session it gave is gone with it), its GNOME backend killed
    (mutter removes the stream's node) and WirePlumber killed (the stream's link is taken down).
    The program must not go on printing readings of a screen it no longer sees."""

    def test_ends_with_status_1_and_one_line(self):
        cases = [
            ("the portal killed", b"/usr/libexec/xdg-desktop-portal"),
            ("the portal's GNOME backend killed", b"/usr/libexec/xdg-desktop-portal-gnome"),
            ("WirePlumber killed", b"wireplumber"),
        ]
        for name, command in cases:
            with self.subTest(name):
                session, painter = self.black_session()
                program = Program(session)
                self.addCleanup(program.close)
                program.wait_output(START + reading(0), deadline(session))
                killed = [pid for pid in session.left_running() if command_of(pid)[:1] == [command]]
                self.assertEqual(len(killed), 1, "the process to kill")
                os.kill(killed[0], signal.SIGKILL)
                self.assertEqual(program.wait_exit(deadline(session)), 1)
                self.assertEqual(program.stderr(),
                                 b"rangemeter: the desktop stopped sharing the screen\n")
                self.assertEqual(program.mode(), program.before)
                program.close()
                painter.close()
                session.close()

    def test_a_start_after_the_backend_ended(self):
        # The next start finds no backend: a portal that starts it again casts; 1.22 offers no
        # cursor modes then, and the program says that the backend is not answering. A start
        # after the portal started again casts on every portal.
        session, _ = self.black_session()
        backend = b"/usr/libexec/xdg-desktop-portal-gnome"

        def backends():
            return [pid for pid in session.left_running() if command_of(pid)[:1] == [backend]]
        self.assertEqual(session.cursor_modes() & 2, 2, "the pointer as metadata at the start")
        for pid in wait_for(backends, deadline(session), "the portal's backend"):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not backends(), deadline(session), "the backend gone")
        new_portal = portal_version() >= (1, 22)
        if new_portal:
            # NOTE: the portal learns of its backend's end from the bus, a moment later; until
            # then it offers the old modes and fails at CreateSession.
            wait_for(lambda: session.cursor_modes() == 0, deadline(session),
                     "the portal to offer no cursor modes")
        program = Program(session)
        self.addCleanup(program.close)
        if new_portal:
            self.assertEqual(program.wait_exit(deadline(session)), 1)
            self.assertEqual(program.stderr(), NO_CURSOR_MODES % b"xdg-desktop-portal-gnome")
        else:
            # Older portals start the backend again; 1.20's first call fails then.
            wait_for(lambda: START + reading(0) in program.read() or
                     program.process.poll() is not None, deadline(session), "a reading or the end")
            if program.process.poll() is None:
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
            else:
                self.assertEqual(program.process.returncode, 1)
                self.assertRegex(program.stderr(), b"^rangemeter: the desktop's ScreenCast portal "
                                 b"failed at CreateSession\n$")
        self.assertEqual(program.mode(), program.before)
        program.close()
        session.restart_portal()
        program = Program(session)
        self.addCleanup(program.close)
        program.wait_output(START + reading(0), deadline(session))
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)

    def black_session(self):
        """A new session showing black with the cast granted, and the pointer on it."""
        session = GnomeSession(WIDTH, HEIGHT)
        self.addCleanup(session.close)
        painter = Painter(session, Image(WIDTH, HEIGHT))
        self.addCleanup(painter.close)
        write_token(session.env, session.grant_screencast())
        painter.move_pointer(500, 300)
        return session, painter


# The program's kCastSilenceMs, in seconds: how long the cast may bring nothing while Xwayland's
# pointer moves.
CAST_SILENCE = 5


def cast_sources(session):
    """The nodes that the program's streams are linked to (mutter's, of the cast), as their ids
    and serials (PipeWire gives a new node the id of one gone, never its serial)."""
    every = {node["id"]: node for node in nodes(session)}
    programs = {id for id, node in every.items()
                if node["info"]["props"].get("node.name") == "rangemeter"}
    return {(link["info"]["output-node-id"],
             every[link["info"]["output-node-id"]]["info"]["props"]["object.serial"])
            for link in nodes(session, "Link") if link["info"]["input-node-id"] in programs
            and link["info"]["output-node-id"] in every}


class SilentCast(unittest.TestCase):
    """A cast that goes silent with its stream still streaming and no error told: mutter's node
    paused from PipeWire's side (as a stopped PipeWire daemon does too; a stopped portal, backend
    or WirePlumber leaves the cast running). Only a pointer that the desktop moves over an X11
    window tells so, as Xwayland sees it move; the program must then start the cast anew, or end
    with one line when the new cast goes silent too. With the cast fine, such moves must start
    nothing anew. Each case in a session of its own."""

    def setUp(self):
        self.session = GnomeSession(WIDTH, HEIGHT)
        self.addCleanup(self.session.close)
        # White dots every 16 pixels on black: every spot of the painter reads 255; the X11
        # window beside it, one grey, reads 0.
        image = Image(WIDTH, HEIGHT)
        for y in range(0, HEIGHT, 16):
            for x in range(0, WIDTH, 16):
                image.set(x, y, (255, 255, 255))
        painter = Painter(self.session, image)
        self.addCleanup(painter.close)
        grey = "#646464"
        self.session.processes.start(
            ["xterm", "-T", "grey", "-geometry", "50x20+700+100", "-b", "0", "-bg", grey, "-fg",
             grey, "-cr", grey, "-e", "sleep", "600"], env=self.session.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        inside = wait_for(lambda: x11_window(self.session, "grey"), deadline(self.session),
                          "the xterm")
        self.grey = (inside[0] + inside[2] // 2, inside[1] + inside[3] // 2)
        write_token(self.session.env, self.session.grant_screencast())
        self.dots = (1100, 900)  # away from the xterm and the magnifier
        painter.move_pointer(*self.dots)
        self.program = Program(self.session)
        self.addCleanup(self.program.close)
        self.program.wait_output(START + reading(255), deadline(self.session))
        self.sources = wait_for(lambda: cast_sources(self.session), deadline(self.session),
                                "the cast's link")

    def test_a_paused_cast_starts_anew_and_a_running_one_does_not(self):
        self.point(self.grey, 0)
        # Over the magnifier, then over the xterm with the spot frozen, each for longer than the
        # silence allowed: the same cast.
        magnifier = magnifier_window(self.session.env)["inside"]
        for spot, frozen in [((magnifier[0] + magnifier[2] // 2,
                               magnifier[1] + magnifier[3] // 2), False), (self.grey, True)]:
            moves = [spot, (spot[0] + 1, spot[1])]
            if frozen:
                self.program.type(b" ")
            until = time.monotonic() + 1.5 * CAST_SILENCE
            while time.monotonic() < until:
                self.session.move_pointer(*moves[0])
                moves.reverse()
                time.sleep(0.1)
            if frozen:
                self.program.type(b" ")
        self.assertEqual(cast_sources(self.session), self.sources, "the cast not started anew")
        self.point(self.dots, 255)
        self.pause(self.sources)
        # Over the xterm the reading must come back right, from a new cast.
        self.point(self.grey, 0, deadline(self.session) + 2 * CAST_SILENCE)
        self.assertFalse(cast_sources(self.session) & self.sources, "a new cast")
        self.program.type(b"q")
        self.assertEqual(self.program.wait_exit(), 0)
        self.assertEqual(self.program.stderr(), b"")

    def test_a_cast_silent_again_once_started_anew_ends_it(self):
        # Each cast paused as soon as it is linked and at every look after (a start of the
        # node's that came after the pause would undo it), the pointer moving over the xterm.
        moves = [self.grey, (self.grey[0] + 1, self.grey[1])]
        paused = set()

        def ended():
            linked = cast_sources(self.session)
            self.pause(linked, check=False)  # the program may have let one go since
            paused.update(linked)
            self.session.move_pointer(*moves[0])
            moves.reverse()
            self.program.read()
            return self.program.process.poll() is not None
        # Two silences, and the cast started anew (at most the wait for its first frames).
        try:
            wait_for(ended, 2 * deadline(self.session) + 2 * CAST_SILENCE, "the program's end",
                     interval=0.1)
        except AssertionError as error:
            self.fail("%s; casts paused: %d; the program wrote %r" % (
                error, len(paused), self.program.readings()[-200:]))
        self.assertEqual(self.program.wait_exit(), 1)
        self.assertEqual(self.program.stderr(),
                         b"rangemeter: the desktop stopped sharing the screen\n")
        self.assertEqual(len(paused), 2, "the cast started anew once")
        self.assertEqual(self.program.mode(), self.program.before)

    def pause(self, sources, check=True):
        for node, _ in sources:
            subprocess.run(["pw-cli", "send-command", str(node), "Pause", "{}"],
                           env=self.session.env, check=check, capture_output=True, timeout=20)

    def point(self, spot, value, timeout=None):
        """Moves the pointer to spot, by a pixel and back, until the program reads value."""
        moves = [spot, (spot[0] + 1, spot[1])]

        def read():
            self.session.move_pointer(*moves[0])
            moves.reverse()
            return (self.program.read().endswith(reading(value))
                    or self.program.process.poll() is not None)
        wait_for(read, timeout or deadline(self.session), "the reading %d at %s" % (value, spot),
                 interval=0.1)
        self.assertIsNone(self.program.process.poll(), self.program.stderr())


def x11_window(session, title):
    """The inside of the X11 window of that title (x, y, width, height), once it is shown."""
    info = subprocess.run(["xwininfo", "-name", title], env=session.env, capture_output=True,
                          timeout=20).stdout.decode()
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", info, re.M))
    if fields.get("Map State") != "IsViewable":
        return None
    return tuple(int(fields[name]) for name in ("Absolute upper-left X", "Absolute upper-left Y",
                                                "Width", "Height"))


def portal_version():
    """xdg-desktop-portal's version here, as a tuple of numbers."""
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "xdg-desktop-portal"],
                             capture_output=True, text=True).stdout
    return tuple(int(part) for part in re.findall(r"\d+", version.split("+")[0])[:2])


if __name__ == "__main__":
    unittest.main()
