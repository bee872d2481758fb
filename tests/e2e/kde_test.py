"""The Linux program end to end in a KDE Plasma Wayland session: the real binary on a headless
KWin with Xwayland, the screen and the pointer coming through the desktop's ScreenCast portal (its
KDE backend) and PipeWire, known pixels shown by wlpaint, the pointer moved through KWin's fake
input, the screen read back through KWin's ScreenShot2, on a pseudo-terminal as in the X11 tests.

The grant is of the fullscreen painter's window: KWin's virtual backend sends no frames of a
monitor cast (the last class shows what the program does with such a grant).

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT, kwinpointer through KWINPOINTER.
"""

import json
import os
import subprocess
import unittest

from gnome_session import Painter, token_path, write_token
from harness import (HINT, SPOTS, Image, Program, enlarged, framed_window, read_ppm, reading,
                     spot_image, spot_screen, wait_for)
from kde_session import KdeSession, kwin_runnable

WIDTH, HEIGHT = 1280, 1024
START = b"wx:%d,wy:%d\r\n" % (WIDTH, HEIGHT) + HINT


def deadline(session):
    """Seconds to wait for the program's start and its readings in that session: KWin's session
    starts in well under a second here, the program's (portal, PipeWire, first frame) in less."""
    return max(10, 10 * session.started_in)


def nodes(session):
    """The PipeWire nodes of the session, as pw-dump gives them. NOTE: objects that change while
    it runs come in arrays of their own beside the dump's, an object removed as its id with
    "info" null (seen before the dump)."""
    dump = subprocess.run(["pw-dump"], env=session.env, capture_output=True, timeout=20,
                          check=True).stdout.decode()
    decoder, at, objects = json.JSONDecoder(), 0, {}
    while dump[at:].strip():
        at += len(dump[at:]) - len(dump[at:].lstrip())
        changes, at = decoder.raw_decode(dump, at)
        for change in changes:
            if change.get("info") is None:
                objects.pop(change["id"], None)
            else:
                objects[change["id"]] = change
    return [node for node in objects.values() if node.get("type") == "PipeWire:Interface:Node"]


def cast_nodes(session):
    """The ids of the PipeWire nodes of KWin's screen casts in the session."""
    return [node["id"] for node in nodes(session)
            if node["info"]["props"].get("media.name", "").startswith("kwin-screencast")]


def program_streaming(session):
    """True once a stream of the program runs."""
    return any(node["info"]["props"].get("node.name") == "rangemeter"
               and node["info"]["state"] == "running" for node in nodes(session))


class Desktop(unittest.TestCase):
    """One headless KWin session for the class, the painter in it shown fullscreen, and a grant
    of its window in the permission store so that the portal asks nothing; a program per case."""

    @classmethod
    def setUpClass(cls):
        why = kwin_runnable()
        if why:
            raise unittest.SkipTest(why)
        cls.session = KdeSession(WIDTH, HEIGHT)
        try:
            cls.painter = Painter(cls.session, Image(WIDTH, HEIGHT))
            cls.token = cls.session.grant_window("wlpaint")
        except BaseException:
            cls.session.close()
            raise
        cls.deadline = deadline(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.painter.close()
        cls.session.close()  # fails unless every process of the session has ended

    def setUp(self):
        write_token(self.session.env, self.token)

    def start(self, image, pointer):
        self.painter.paint(image)
        self.painter.move_pointer(*pointer)
        program = Program(self.session)
        self.addCleanup(program.close)
        # HACK: KWin 5.27's cast of a window at times sends no first frame (the stream runs, no
        # buffer comes) until the window changes: once the program's stream runs, the painter
        # shows its picture once more.
        wait_for(lambda: program_streaming(self.session), self.deadline,
                 "the program's stream running", interval=0.1)
        self.painter.paint(image)
        return program

    def quit(self, program):
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

    def test_start_up_texts_and_readings_of_painted_spots(self):
        centre = (700, 300)
        for name, value in SPOTS.items():
            with self.subTest(name):
                program = self.start(spot_screen(name, centre, (WIDTH, HEIGHT)), centre)
                program.wait_output(START + reading(value), self.deadline)
                self.assertEqual(program.read(), START + reading(value))
                self.quit(program)
                program.close()
        with open(token_path(self.session.env)) as f:
            self.assertRegex(f.read(), r"^[0-9a-f-]{36}$", "the token the desktop gave back")

    def test_the_spot_follows_each_single_pointer_move(self):
        # Two spots: a flat one and one with a pixel of value 149 on grey 50 (99). Each move is
        # one motion of the pointer, seen by the painter, and must be followed on its own.
        flat, odd = (500, 200), (900, 700)
        image = spot_image(flat, (50, 50, 50), size=(WIDTH, HEIGHT))
        image.set(odd[0], odd[1], (149, 0, 0))
        program = self.start(image, flat)
        program.wait_output(HINT + reading(0), self.deadline)
        for move in range(20):
            target, value = (odd, 99) if move % 2 == 0 else (flat, 0)
            before = program.readings()
            self.session.move_pointer(*target)
            wait_for(lambda: self.painter.pointer() == target, self.deadline,
                     "the painter seeing the pointer at %r" % (target,))
            # A move the program does not follow is never followed: the pointer stays still.
            wait_for(lambda: program.readings() == before + reading(value), self.deadline,
                     "move %d of 20 followed: the reading %d" % (move + 1, value))
        self.quit(program)

    def test_window_at_its_place_kept_above_with_the_spot_enlarged(self):
        centre = (700, 300)
        program = self.start(spot_screen("gradient", centre, (WIDTH, HEIGHT)), centre)
        program.wait_output(HINT, self.deadline)
        window = wait_for(lambda: framed_window(self.session.env), self.deadline,
                          "the window at (0, 400), 320 x 320 with its frame")
        (x, y, width, height), props = window["inside"], window["props"]
        self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")
        expected = enlarged("gradient", width, height)
        grab = os.path.join(self.session.tmp, "screen.ppm")

        def client_area():
            self.session.grab(grab)
            return [row[x:x + width] for row in read_ppm(grab)[y:y + height]] == expected
        # Above the fullscreen Wayland window, which KWin shows under it everywhere else.
        wait_for(client_area, self.deadline, "the spot five times enlarged in the window",
                 interval=0.2)
        self.quit(program)

    def test_q_ends_with_status_0_and_leaves_nothing_running(self):
        program = self.start(Image(WIDTH, HEIGHT), (640, 512))
        program.wait_output(HINT + reading(0), self.deadline)
        self.assertTrue(cast_nodes(self.session), "the program's cast is a PipeWire node")
        self.quit(program)
        self.assertEqual(program.read(), START + reading(0))
        # Its process group is gone, and so is KWin's side of the cast: the portal's session
        # was closed.
        with self.assertRaises(ProcessLookupError):
            os.killpg(program.process.pid, 0)
        wait_for(lambda: not cast_nodes(self.session), self.deadline, "the cast's node gone")


class MonitorGrant(unittest.TestCase):
    """A grant of KWin's output, whose cast brings no frames on the virtual backend: the program
    says so in one line and ends with status 1, instead of measuring nothing."""

    def test_a_cast_without_frames_ends_with_one_line_and_status_1(self):
        why = kwin_runnable()
        if why:
            self.skipTest(why)
        session = KdeSession(WIDTH, HEIGHT)
        self.addCleanup(session.close)
        painter = Painter(session, Image(WIDTH, HEIGHT, (90, 90, 90)))
        self.addCleanup(painter.close)
        write_token(session.env, session.grant_monitor())
        program = Program(session)
        self.addCleanup(program.close)
        # The program waits up to 10 s for a monitor's first frame.
        self.assertEqual(program.wait_exit(10 + deadline(session)), 1)
        self.assertRegex(program.stderr(), rb"^rangemeter: [^\n]+\n$")
        self.assertEqual(program.mode(), program.before)
        self.assertNotIn(reading(0), program.readings(), "no readings of a screen never seen")


if __name__ == "__main__":
    unittest.main()
