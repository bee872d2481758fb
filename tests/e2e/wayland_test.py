"""The Linux program end to end in a GNOME Wayland session: the real binary on a headless mutter
with Xwayland, the screen and the pointer coming through the desktop's ScreenCast portal and
PipeWire, known pixels shown by a fullscreen Wayland client (wlpaint), the pointer moved through
mutter's RemoteDesktop, on a pseudo-terminal as in the X11 tests. Then the answers a GNOME
desktop does not give, from a stand-in portal: an older ScreenCast, one without cursor metadata,
no portal at all, a refusal and a failure.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import re
import stat
import subprocess
import unittest

from gnome_session import (BARE_BUS, GnomeSession, Painter, read_ppm, start_bus, token_path,
                           write_token)
import harness
from harness import HINT, WINDOW, Display, Image, Processes, Program, reading, wait_for

WIDTH, HEIGHT = 1280, 1024
START = b"wx:%d,wy:%d\r\n" % (WIDTH, HEIGHT) + HINT
FAKE_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_portal.py")

ASKING = b"rangemeter: the desktop is asking whether to share the screen with rangemeter: " \
         b"answer its dialog\n"
REFUSED = b"rangemeter: the screen was not shared (refused in the desktop's dialog), so there " \
          b"is nothing to measure\n"
NO_POINTER = b"rangemeter: this desktop does not let programs read the pointer (its ScreenCast " \
             b"portal offers no cursor position), so there is nothing to measure\n"


def spot_image(centre, fill, spot_fill=None, pixels=()):
    """A screen of this desktop's size, as harness.spot_image makes it."""
    return harness.spot_image(centre, fill, spot_fill, pixels, (WIDTH, HEIGHT))


def deadline(session):
    """Seconds to wait for the program's start and its readings in that session: a GNOME session
    starts in about a second here, the program's start (portal, PipeWire, first frames) takes
    about as long."""
    return max(10, 10 * session.started_in)


class Gnome(unittest.TestCase):
    """One headless GNOME session for the class, one painter in it shown fullscreen, and a grant
    in the permission store so that the portal asks nothing; a program per case."""

    @classmethod
    def setUpClass(cls):
        cls.session = GnomeSession(WIDTH, HEIGHT)
        try:
            cls.painter = Painter(cls.session, Image(WIDTH, HEIGHT))
            cls.token = cls.session.grant_screencast()
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.painter.close()
        cls.session.close()  # fails unless every process of the session has ended

    def setUp(self):
        write_token(self.session.env, self.token)

    def start(self, image, pointer, env=None):
        self.painter.paint(image)
        self.painter.move_pointer(*pointer)
        program = Program(self.session, env=env)
        self.addCleanup(program.close)
        self.deadline = deadline(self.session)
        return program

    def quit(self, program):
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

    def test_start_up_texts_only_and_the_token_replaced(self):
        # The libraries asked to log all they can: none of it may reach the terminal.
        env = dict(self.session.env, PIPEWIRE_DEBUG="5", G_MESSAGES_DEBUG="all")
        write_token(self.session.env, self.token, 0o644)
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200), env)
        program.wait_output(START + reading(0), self.deadline)
        self.assertEqual(program.read(), START + reading(0))
        self.quit(program)
        info = os.stat(token_path(self.session.env))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600, "written anew, for its owner only")
        with open(token_path(self.session.env)) as f:
            self.assertRegex(f.read(), r"^[0-9a-f-]{36}$")

    def test_readings_of_painted_spots(self):
        centre = (700, 300)
        for name, image, value in harness.painted_spots(centre, (WIDTH, HEIGHT)):
            with self.subTest(name):
                program = self.start(image, centre)
                program.wait_output(HINT + reading(value), self.deadline)
                self.quit(program)
                program.close()

    def test_the_spot_follows_the_pointer_over_the_wayland_window(self):
        flat, odd = (500, 200), (900, 700)
        image = spot_image(flat, (50, 50, 50))
        image.set(odd[0], odd[1], (149, 0, 0))  # value 149 on grey 50: 99
        program = self.start(image, flat)
        program.wait_output(HINT + reading(0), self.deadline)
        self.painter.move_pointer(*odd)
        program.wait_output(reading(99), self.deadline)
        self.painter.move_pointer(*flat)
        program.wait_output(reading(99) + reading(0), self.deadline)
        self.assertEqual(program.readings(), reading(0) + reading(99) + reading(0))
        self.quit(program)

    def test_a_spot_across_the_screens_edge_reads_255(self):
        for pointer in [(0, 0), (WIDTH - 1, HEIGHT - 1), (WIDTH - 10, 300)]:
            with self.subTest(pointer=pointer):
                program = self.start(Image(WIDTH, HEIGHT), pointer)
                program.wait_output(HINT, self.deadline)
                # NOTE: on a busy machine mutter's first frame may still carry the pointer where
                # it was before the last move; the next frames bring it where it is.
                wait_for(lambda: program.readings().endswith(reading(255)), self.deadline,
                         "the reading 255 with the pointer at %r" % (pointer,))
                self.quit(program)
                program.close()

    def test_window_kept_above_with_the_spot_enlarged_in_its_client_area(self):
        centre = (700, 300)
        image = Image(WIDTH, HEIGHT)
        x0, y0 = centre[0] - 32, centre[1] - 32
        for i in range(64):
            for j in range(64):
                image.set(x0 + j, y0 + i, (j * 4, i * 4, (i * 7 + j * 3) % 256))
        program = self.start(image, centre)
        program.wait_output(HINT, self.deadline)
        env = self.session.env

        def frame():
            info = subprocess.run(["xwininfo", "-name", "Hello, there!"], env=env,
                                  capture_output=True, timeout=20).stdout.decode()
            props = subprocess.run(["xprop", "-name", "Hello, there!"], env=env,
                                   capture_output=True, timeout=20).stdout.decode()
            fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", info, re.M))
            extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", props)
            if not extents or "Width" not in fields:
                return None
            left, right, top, bottom = map(int, extents.groups())
            x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
            width, height = int(fields["Width"]), int(fields["Height"])
            outer = (x - left, y - top, width + left + right, height + top + bottom)
            return outer == WINDOW and ((x, y, width, height), props)
        (x, y, width, height), props = wait_for(frame, self.deadline, "the framed window at (0, 400), 320 x 320")
        self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")
        self.assertGreater(y, 400, "mutter frames the window with a title bar")
        expected = [[(j // 5 * 4, i // 5 * 4, (i // 5 * 7 + j // 5 * 3) % 256) for j in range(width)]
                    for i in range(height)]
        grab = os.path.join(self.session.tmp, "screen.ppm")

        def client_area():
            self.session.grab(grab)
            rows = read_ppm(grab)
            return [row[x:x + width] for row in rows[y:y + height]] == expected
        # Above the fullscreen Wayland window, which is shown under it everywhere else.
        wait_for(client_area, 3 * self.deadline, "the spot five times enlarged in the window's client area",
                 interval=0.5)
        self.quit(program)


class TwoMonitors(unittest.TestCase):
    """Two monitors side by side, each cast in a stream of its own."""

    def test_a_spot_across_both_reads_both(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=2)
        self.addCleanup(session.close)
        # Grey 100 on both, with a pixel of 200 left of the seam and one of 30 right of it: 170
        # only when both are read (155 or 225 when one reads as off the screen).
        left = Image(WIDTH, HEIGHT, (100, 100, 100))
        left.set(WIDTH - 5, 300, (200, 200, 200))
        right = Image(WIDTH, HEIGHT, (100, 100, 100))
        right.set(5, 300, (30, 30, 30))
        painters = Painter(session, left, 0), Painter(session, right, WIDTH)
        for painter in painters:
            self.addCleanup(painter.close)
        write_token(session.env, session.grant_screencast())
        painters[1].move_pointer(WIDTH, 300)
        program = Program(session)
        self.addCleanup(program.close)
        program.wait_output(START + reading(170), deadline(session))
        painters[1].move_pointer(WIDTH + 36, 300)  # the right monitor only
        program.wait_output(reading(70), deadline(session))
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)


class Dialog(unittest.TestCase):
    """The first start on a desktop that has granted nothing: GNOME's Screen Share dialog, answered
    with the pointer as a user would."""

    @classmethod
    def setUpClass(cls):
        cls.session = GnomeSession(WIDTH, HEIGHT)
        try:
            cls.painter = Painter(cls.session, Image(WIDTH, HEIGHT, (40, 40, 40)))
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.painter.close()
        cls.session.close()

    def dialog(self):
        """The dialog's top-left and top-right corners, once it is on the screen."""
        grab = os.path.join(self.session.tmp, "screen.ppm")

        seen = []

        def corners():
            self.session.grab(grab)
            bright = [(x, y) for y, row in enumerate(read_ppm(grab)) for x, rgb in enumerate(row)
                      if min(rgb) > 200]
            if bright:
                seen.append(((min(x for x, _ in bright), min(y for _, y in bright)),
                             (max(x for x, _ in bright), min(y for _, y in bright))))
            # Twice in the same place: done with its opening animation.
            return len(seen) >= 2 and seen[-1] == seen[-2] and seen[-1]
        return wait_for(corners, 3 * deadline(self.session), "the Screen Share dialog", interval=0.2)

    def click(self, x, y):
        """Points at (x, y), waits until the widget there shows that it is pointed at, and clicks."""
        grab = os.path.join(self.session.tmp, "screen.ppm")
        self.session.grab(grab)
        before = read_ppm(grab)[y][x]

        def hovered():
            self.session.grab(grab)
            return read_ppm(grab)[y][x] != before
        self.session.move_pointer(x, y)
        wait_for(hovered, deadline(self.session), "the widget at (%d, %d) pointed at" % (x, y), interval=0.2)
        self.session.click()

    def program(self):
        program = Program(self.session)
        self.addCleanup(program.close)
        wait_for(lambda: program.stderr() == ASKING, deadline(self.session),
                 "the line that the desktop asks")
        return program

    def test_cancel_ends_with_status_1_and_one_line(self):
        if os.path.exists(token_path(self.session.env)):
            os.unlink(token_path(self.session.env))
        program = self.program()
        (left, top), _ = self.dialog()
        self.click(left + 45, top + 20)  # Cancel, at the left of the dialog's header bar
        self.assertEqual(program.wait_exit(deadline(self.session)), 1)
        self.assertEqual(program.stderr(), ASKING + REFUSED)
        self.assertEqual(program.mode(), program.before)
        self.assertFalse(os.path.exists(token_path(self.session.env)))

    def test_share_keeps_a_token_and_the_next_start_asks_nothing(self):
        if os.path.exists(token_path(self.session.env)):
            os.unlink(token_path(self.session.env))
        program = self.program()
        (left, top), (right, _) = self.dialog()
        self.click(left + 60, top + 170)  # the monitor in the dialog's list
        self.click(right - 40, top + 20)  # Share, at the right of the header bar
        self.painter.move_pointer(600, 300)
        program.wait_output(HINT + reading(0), deadline(self.session))
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(stat.S_IMODE(os.stat(token_path(self.session.env)).st_mode), 0o600)
        program.close()

        again = Program(self.session)
        self.addCleanup(again.close)
        again.wait_output(HINT + reading(0), deadline(self.session))
        again.type(b"q")
        self.assertEqual(again.wait_exit(), 0)
        self.assertEqual(again.stderr(), b"", "no dialog the second time")


class OtherPortals(unittest.TestCase):
    """A Wayland session whose portal cannot give the pointer, or whose Start is refused or
    fails: the stand-in portal on a private bus, with Xvfb as the X server."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display(WIDTH, HEIGHT)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def run_with(self, portal):
        processes = Processes()
        self.addCleanup(processes.close)
        with open(os.path.join(self.display.tmp, "bus.conf"), "w") as f:
            f.write(BARE_BUS)
        env = dict(self.display.env, WAYLAND_DISPLAY="wayland-test",
                   XDG_STATE_HOME=os.path.join(self.display.tmp, "state"))
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(processes, env, f.name)
        if portal is not None:
            fake = processes.start(["/usr/bin/python3", FAKE_PORTAL, *map(str, portal)], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.assertEqual(fake.stdout.readline(), b"ready\n")
        program = Program(self.display, env=env)
        self.addCleanup(program.close)
        status = program.wait_exit(20)
        return program, status

    def test_ends_with_status_1_and_one_line(self):
        cases = [
            ("no portal at all", None, NO_POINTER),
            ("ScreenCast before version 4", (3, 7, 0), NO_POINTER),
            ("no cursor metadata, as on wlroots", (4, 3, 0), NO_POINTER),
            ("refused", (4, 7, 1), ASKING + REFUSED),
            ("failed", (4, 7, 2), ASKING + b"rangemeter: the desktop's ScreenCast portal failed "
                                            b"at Start\n"),
        ]
        for name, portal, lines in cases:
            with self.subTest(name):
                program, status = self.run_with(portal)
                self.assertEqual(status, 1)
                self.assertEqual(program.stderr(), lines)
                self.assertEqual(program.mode(), program.before)
                self.assertNotIn(HINT, program.read(), "no readings")


if __name__ == "__main__":
    unittest.main()
