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
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from desktop_cases import GNOME, HEIGHT, START, WIDTH, OnDesktop
from desktop_session import (BARE_BUS, BUS_CONFIG, Painter, bus_config, deadline, nodes,
                             start_bus, token_path, write_token)
from gnome_session import GnomeSession, mutter_version
import pictures
from pictures import Image, read_ppm
from processes import Processes, wait_for
from program_session import (HINT, RANGEMETER, WINDOW, Program, cast_libraries, magnifier_window,
                             make_package, reading)
from x_display import Display

# The cast module's folder, relative to the prefix and to the program's folder in the build tree.
CAST_MODULE_DIR = os.environ.get("CAST_MODULE_DIR", "lib/rangemeter")
FAKE_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_portal.py")

ASKING = b"rangemeter: the desktop is asking whether to share the screen with rangemeter: " \
         b"answer its dialog\n"
REFUSED = b"rangemeter: the screen was not shared (refused in the desktop's dialog), so there " \
          b"is nothing to measure\n"
NO_ANSWER = b"rangemeter: the desktop's ScreenCast portal did not answer %s within 10 s\n"
NO_BUS = b"rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to " \
         b"share the screen\n"
PORTAL_GONE = b"rangemeter: the desktop's portal went away while it was asked to share the " \
              b"screen\n"
BUS_GONE = b"rangemeter: the D-Bus session bus closed while the desktop was asked to share the " \
           b"screen\n"
FOLDER = rb"^rangemeter: \S+/rangemeter/screencast-token is a folder"  # where the token goes
TOKEN = b"token-of-the-stand-in-portal"  # the stand-in portal's restore token
NO_PORTAL = b"rangemeter: there is no desktop portal on the D-Bus session bus, so the screen " \
            b"cannot be shared; install xdg-desktop-portal and %s\n"
NO_SCREENCAST = b"rangemeter: the desktop portal has no ScreenCast interface, so the screen " \
                b"cannot be shared; it comes with %s, which is not installed or did not start\n"
NO_CURSOR_MODES = b"rangemeter: the desktop's ScreenCast portal reports no cursor modes at all: " \
                  b"its backend, %s, is not installed or not answering, so the screen cannot be " \
                  b"shared\n"
# The backends named on a desktop other than GNOME and KDE Plasma.
OTHER_BACKENDS = b"the portal backend of this desktop (xdg-desktop-portal-gnome on GNOME, " \
                 b"xdg-desktop-portal-kde on KDE Plasma)"
NO_POINTER = b"rangemeter: this desktop does not let programs read the pointer (its ScreenCast " \
             b"portal offers no cursor position), so there is nothing to measure\n"


def spot_image(centre, fill, spot_fill=None, pixels=()):
    """A screen of this desktop's size, as pictures.spot_image makes it."""
    return pictures.spot_image(centre, fill, spot_fill, pixels, (WIDTH, HEIGHT))


class Gnome(OnDesktop):
    """What only the GNOME session is asked, beside the cases of every desktop (desktops_test.py):
    the libraries' logs, the installed and packaged copies, a closed pipe, the screen's edges."""

    desktop = GNOME

    def test_start_up_texts_only_and_the_token_replaced(self):
        # The libraries asked to log all they can: none of it may reach the terminal.
        env = dict(self.session.env, PIPEWIRE_DEBUG="5", DBUS_VERBOSE="1")
        write_token(self.session.env, self.token, 0o644)
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200), env)
        program.wait_output(START + reading(0), self.deadline)
        self.assertEqual(program.read(), START + reading(0))
        self.quit(program)
        info = os.stat(token_path(self.session.env))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600, "written anew, for its owner only")
        with open(token_path(self.session.env)) as f:
            self.assertRegex(f.read(), r"^[0-9a-f-]{36}$")

    def test_the_program_as_built_as_installed_and_from_the_package(self):
        # Each copy loads the cast module that was put beside it, and only the cast maps the
        # libraries that an X11 run must not.
        folder = tempfile.mkdtemp(prefix="rangemeter-copies-")
        self.addCleanup(shutil.rmtree, folder, True)
        prefix = os.path.join(folder, "prefix")
        subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--prefix", prefix],
                       check=True, capture_output=True, timeout=120)
        unpacked = os.path.join(folder, "root")
        subprocess.run(["dpkg-deb", "-x", make_package("DEB", os.path.join(folder, "deb")),
                        unpacked], check=True)
        built = os.path.dirname(os.path.realpath(RANGEMETER))
        cases = [
            ("as built", RANGEMETER, os.path.join(built, CAST_MODULE_DIR)),
            ("installed to a prefix", os.path.join(prefix, "bin", "rangemeter"),
             os.path.join(prefix, CAST_MODULE_DIR)),
            ("from the unpacked package", os.path.join(unpacked, "usr", "bin", "rangemeter"),
             os.path.join(unpacked, "usr", CAST_MODULE_DIR)),
        ]
        centre = (700, 300)
        image = spot_image(centre, (0, 0, 0), (128, 128, 128), [((40, 50), (0, 200, 100))])
        for name, path, lib in cases:
            with self.subTest(name):
                program = self.start(image, centre, command=[path])
                program.wait_output(START + reading(72), self.deadline)
                mapped = cast_libraries(program.process.pid)
                self.assertIn(os.path.join(lib, "rangemeter-cast.so"), mapped)
                self.assertTrue([p for p in mapped if "/libpipewire-" in p], mapped)
                self.quit(program)
                program.close()

    def test_standard_output_a_pipe_nobody_reads_ends_it_with_sigpipe_at_quit(self):
        # As on X11: the final write at the quit key meets the gone reader. NOTE: libdbus would
        # otherwise have SIGPIPE ignored for the whole process.
        read_end, write_end = os.pipe()
        os.close(read_end)
        self.painter.paint(Image(WIDTH, HEIGHT))
        try:
            program = Program(self.session, stdout=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(program.close)
        wait_for(lambda: magnifier_window(self.session.env), deadline(self.session),
                 "the magnifier window")
        program.type(b"q")
        self.assertEqual(program.wait_exit(), -signal.SIGPIPE)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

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


def wait_latest(program, value, timeout):
    """Waits until the latest reading is value."""
    wait_for(lambda: program.readings().endswith(reading(value)), timeout,
             "the reading %d" % value)


# NOTE: mutter 48 and 50 with two monitors send a monitor's stream with the cursor as metadata no
# frame with pixels, at any maximum framerate the consumer asks (2, 10 or none, which is 60):
# their screen-cast debug log says "Skipped recording frame on stream N, too early" for every full
# frame, as each is preceded, within that framerate's interval, by a cursor-only frame that the
# other monitor's view's prepare-frame records (scripts/mutter_starved_frames.py shows it without
# rangemeter). The program gets the pointer but never the spot's pixels there.
TWO_MONITORS_STARVED = ("mutter 48 and later send a cursor-metadata stream no frame with pixels "
                        "while a second monitor is on (each full frame skipped as too early)")


@unittest.skipIf(mutter_version() >= (48,), TWO_MONITORS_STARVED)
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
        limit = deadline(session)
        program.wait_output(START, limit)
        # NOTE: a cast's first frames may still carry the pointer where it was before the last
        # move: the latest reading is awaited, not the first.
        wait_latest(program, 170, limit)
        painters[1].move_pointer(WIDTH + 36, 300)  # the right monitor only
        wait_latest(program, 70, limit)
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)


class ScaledLayout(unittest.TestCase):
    """GNOME's logical layout (scale-monitor-framebuffer) with a 2560 x 1600 monitor at scale 2:
    Xwayland's screen is 1280 x 800 logical pixels (physical from mutter 50 on, which scales
    Xwayland itself), the cast's frames and the spot are physical."""

    def test_the_size_printed_is_the_monitors_in_physical_pixels(self):
        session = GnomeSession(2560, 1600, scaled=True)
        self.addCleanup(session.close)
        session.apply_monitors([(0, 0, 2.0, 0)])
        size = b"1280 x 800" if GNOME.xwayland_logical else b"2560 x 1600"

        def scaled():
            info = subprocess.run(["xwininfo", "-root"], env=session.env, capture_output=True,
                                  timeout=20).stdout
            width, height = size.split(b" x ")
            return (session.display_state()[2][0][2] == 2.0 and
                    re.search(b"Width: %s\n.*Height: %s\n" % (width, height), info, re.S))
        wait_for(scaled, deadline(session), "the monitor at scale 2, Xwayland's screen %s"
                 % size.decode())
        write_token(session.env, session.grant_screencast())
        program = Program(session)
        self.addCleanup(program.close)
        program.wait_output(b"wx:2560,wy:1600\r\n", deadline(session))
        # The pointer is never moved here, so the program may still await it: q ends that wait
        # as it ends the loop.
        program.type(b"q")
        self.assertEqual(program.wait_exit(deadline(session)), 0)
        self.assertEqual(program.stderr(), b"")


def dialog_corners(session, left=0):
    """The dialog's top-left and top-right corners, once it is on the screen right of column
    left (the magnifier window, where it is up, stays left of it)."""
    grab = os.path.join(session.tmp, "screen.ppm")

    seen = []

    def corners():
        session.grab(grab)
        bright = [(x, y) for y, row in enumerate(read_ppm(grab)) for x, rgb in enumerate(row)
                  if x >= left and min(rgb) > 200]
        if bright:
            seen.append(((min(x for x, _ in bright), min(y for _, y in bright)),
                         (max(x for x, _ in bright), min(y for _, y in bright))))
        # Twice in the same place: done with its opening animation.
        return len(seen) >= 2 and seen[-1] == seen[-2] and seen[-1]
    return wait_for(corners, 3 * deadline(session), "the Screen Share dialog", interval=0.2)


def click_widget(session, x, y):
    """Points at (x, y), waits until the widget there shows that it is pointed at, and
    clicks."""
    grab = os.path.join(session.tmp, "screen.ppm")
    session.grab(grab)
    before = read_ppm(grab)[y][x]

    def hovered():
        session.grab(grab)
        return read_ppm(grab)[y][x] != before
    session.move_pointer(x, y)
    wait_for(hovered, deadline(session), "the widget at (%d, %d) pointed at" % (x, y),
             interval=0.2)
    session.click()


def follow(painter, program, spot, value, timeout):
    """Moves the pointer to spot over the painter, by a pixel and back until the program reads
    value there (both spots must read so). NOTE: mutter may give a new stream the pointer's place
    only with a move made after the stream has started, and the cast starts anew only at the
    program's next pass after a change."""
    spots = [spot, (spot[0] + 1, spot[1])]

    def followed():
        painter.move_pointer(*spots[0])
        spots.reverse()
        return program.read().endswith(reading(value))
    try:
        wait_for(followed, timeout, "the reading %d at %s" % (value, spot), interval=0.25)
    except AssertionError as error:
        raise AssertionError("%s; it shows %r and said %r" % (
            error, program.read()[-200:], program.stderr())) from None


@unittest.skipIf(mutter_version() >= (48,), TWO_MONITORS_STARVED)
class MonitorsChange(unittest.TestCase):
    """Monitors added or removed while the program runs, and the pointer moving from one to the
    other: the cast starts anew with the kept token, the streams of the monitor that holds the
    pointer serve the readings, and mutter stays up."""

    def test_the_pointer_across_two_monitors_and_one_removed_and_added_again(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=2)
        self.addCleanup(session.close)
        image = Image(WIDTH, HEIGHT, (40, 40, 40))
        image.set(900, 700, (149, 0, 0))  # value 149 on grey 40: 109
        image.set(901, 700, (149, 0, 0))
        left = Painter(session, image)
        self.addCleanup(left.close)
        other = Image(WIDTH, HEIGHT, (90, 90, 90))
        other.set(300, 300, (250, 90, 90))  # value 250 on grey 90: 160
        other.set(301, 300, (250, 90, 90))
        right = Painter(session, other, WIDTH)
        write_token(session.env, session.grant_screencast())
        left.move_pointer(900, 700)
        program = Program(session)
        self.addCleanup(program.close)
        limit = deadline(session)
        program.wait_output(START, limit)
        wait_latest(program, 109, limit)
        follow(right, program, (WIDTH + 300, 300), 160, limit)
        follow(left, program, (900, 700), 109, limit)

        right.close()  # else mutter moves its fullscreen picture onto the first monitor
        session.apply_monitors([(0, 0, 1.0, 0)])
        # NOTE: GNOME's portal forgets a grant whose monitor has gone, and asks again.
        wait_for(lambda: session.mutter.poll() is not None or program.stderr() == ASKING, limit,
                 "the desktop asking again")
        self.assertIsNone(session.mutter.poll(), "mutter still running")
        (dialog_left, top), (dialog_right, _) = dialog_corners(session, WINDOW[0] + WINDOW[2])
        click_widget(session, dialog_left + 60, top + 170)  # the monitor in the dialog's list
        click_widget(session, dialog_right - 40, top + 20)  # Share
        follow(left, program, (500, 300), 0, limit)
        follow(left, program, (900, 700), 109, limit)
        # The new grant, of the one monitor, made that of both again, so that once the second is
        # back the desktop restores both without asking.
        with open(token_path(session.env)) as f:
            session.grant_screencast(token=f.read().strip())
        session.apply_monitors([(0, 0, 1.0, 0), (WIDTH, 0, 1.0, 1)])
        wait_for(lambda: session.mutter.poll() is not None or len(session.display_state()[2]) == 2,
                 limit, "the second monitor back")
        follow(left, program, (500, 300), 0, limit)
        follow(left, program, (900, 700), 109, limit)
        self.assertIsNone(session.mutter.poll(), "mutter still running")
        self.assertEqual(program.stderr(), ASKING, "the cast started anew without asking again")
        program.type(b"q")
        self.assertEqual(program.wait_exit(limit), 0)
        self.assertEqual(program.mode(), program.before)

    def test_a_monitor_added_while_it_runs(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=2)
        self.addCleanup(session.close)
        session.apply_monitors([(0, 0, 1.0, 0)])  # the second one off at the start
        image = Image(WIDTH, HEIGHT, (40, 40, 40))
        image.set(900, 700, (149, 0, 0))  # value 149 on grey 40: 109
        left = Painter(session, image)
        self.addCleanup(left.close)
        write_token(session.env, session.grant_screencast(monitors=1))
        left.move_pointer(500, 300)
        program = Program(session)
        self.addCleanup(program.close)
        program.wait_output(START + reading(0), deadline(session))
        session.apply_monitors([(0, 0, 1.0, 0), (WIDTH, 0, 1.0, 1)])
        right = Painter(session, Image(WIDTH, HEIGHT, (90, 90, 90)), WIDTH)
        self.addCleanup(right.close)
        # NOTE: mutter may give a new stream the pointer's place only with a move made after the
        # stream has started, and the cast starts anew only at the program's next pass after the
        # change: the pointer moves by a pixel, and back, until the new streams have followed it.
        spots = [(900, 700), (901, 700)]  # both spots hold the pixel of value 149

        def followed():
            left.move_pointer(*spots[0])
            spots.reverse()
            return reading(109) in program.read()
        wait_for(followed, deadline(session), "the new streams following the pointer",
                 interval=0.25)
        left.move_pointer(500, 300)
        program.wait_output(reading(109) + reading(0), deadline(session))
        self.assertEqual(program.stderr(), b"", "the cast started anew without asking")
        program.type(b"q")
        self.assertEqual(program.wait_exit(deadline(session)), 0)
        self.assertEqual(program.mode(), program.before)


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
        return dialog_corners(self.session)

    def click(self, x, y):
        click_widget(self.session, x, y)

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
        if GNOME.dialog_monitor:
            self.click(left + GNOME.dialog_monitor[0], top + GNOME.dialog_monitor[1])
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


class DialogEnds(unittest.TestCase):
    """q typed, and GNOME's portal killed, while its Screen Share dialog is up: each in a session
    of its own, as either leaves the desktop's portal in a state of its own."""

    def test_what_ends_the_dialog(self):
        def kill_portal(session, program):
            portal = [pid for pid in session.left_running()
                      if command_of(pid)[:1] == [b"/usr/libexec/xdg-desktop-portal"]]
            self.assertEqual(len(portal), 1, "the portal's process")
            os.kill(portal[0], signal.SIGKILL)
        cases = [
            ("q", lambda session, program: program.type(b"q"), 0, b"", True),
            ("the portal killed", kill_portal, 1, PORTAL_GONE, False),
        ]
        for name, act, status, last, closes in cases:
            with self.subTest(name):
                session = GnomeSession(WIDTH, HEIGHT)
                self.addCleanup(session.close)
                painter = Painter(session, Image(WIDTH, HEIGHT, (40, 40, 40)))
                self.addCleanup(painter.close)
                program = Program(session)
                self.addCleanup(program.close)
                wait_for(lambda: program.stderr() == ASKING, deadline(session),
                         "the line that the desktop asks")
                grab = os.path.join(session.tmp, "screen.ppm")

                def dialog_shown():
                    session.grab(grab)
                    return any(min(rgb) > 200 for row in read_ppm(grab) for rgb in row)
                wait_for(dialog_shown, 3 * deadline(session), "the Screen Share dialog",
                         interval=0.2)
                act(session, program)
                self.assertEqual(program.wait_exit(deadline(session)), status)
                self.assertEqual(program.stderr(), ASKING + last)
                self.assertEqual(program.mode(), program.before)
                if closes:
                    wait_for(lambda: not dialog_shown(), 3 * deadline(session), "the dialog closed",
                             interval=0.2)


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


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def refusing_compositor(path):
    """A Wayland socket at path that takes each connection and closes it, as a compositor that
    offers nothing; it is there for the rest of the test process."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)

    def serve():
        while True:
            listener.accept()[0].close()
    threading.Thread(target=serve, daemon=True).start()


class OtherPortals(unittest.TestCase):
    """A Wayland session whose portal cannot give the pointer, refuses, fails or misbehaves, that
    has no session bus, or where the program cannot load its screen cast: the stand-in portal on a
    private bus, with Xvfb as the X server."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display(WIDTH, HEIGHT)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, portal, env=None, bus=True, command=None, prepare=None, desktop=None,
              services=None):
        """The stand-in portal (VERSION, CURSOR_MODES, START_RESPONSE[, HOW:METHOD]; None: none)
        on a bus of its own, and the program; returns both. env: changes to the program's
        environment, a value of None taking that variable away; command: the program's own;
        prepare: called once the state folder's path (self.state, not made yet) is known, before
        the program starts; desktop: XDG_CURRENT_DESKTOP, for the bus and its services too;
        services: a function of a folder that writes the bus's configuration there, with the
        services it may start, and returns its path (a bus that starts nothing by default)."""
        processes = Processes()
        self.addCleanup(processes.close)
        tmp = tempfile.mkdtemp(dir=self.display.tmp)
        self.state = os.path.join(tmp, "state")
        base = dict(self.display.env, WAYLAND_DISPLAY="wayland-test", XDG_STATE_HOME=self.state,
                    XDG_RUNTIME_DIR=tmp)
        # A Wayland session's socket that takes connections: without one the session is X11's.
        refusing_compositor(os.path.join(tmp, "wayland-test"))
        base.pop("XDG_CURRENT_DESKTOP", None)
        if desktop:
            base["XDG_CURRENT_DESKTOP"] = desktop
        self.bus_config = os.path.join(tmp, "bus.conf")
        with open(self.bus_config, "w") as f:
            f.write(BARE_BUS)
        if services:
            self.bus_config = services(tmp)
        if bus:
            base["DBUS_SESSION_BUS_ADDRESS"] = start_bus(processes, base, self.bus_config)
        fake = None
        if portal is not None:
            fake = processes.start(["/usr/bin/python3", FAKE_PORTAL, *map(str, portal)], env=base,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(fake.stdout.close)
            wait_for(lambda: "ready" in fake_lines(fake) or fake.poll() is not None, 20,
                     "the stand-in portal on the bus")
        for name, value in (env or {}).items():
            base.pop(name, None) if value is None else base.update({name: value})
        if prepare:
            prepare()
        program = Program(self.display, env=base, command=command)
        self.addCleanup(program.close)
        return program, fake

    def said(self, fake):
        """What the stand-in portal has told, once it has ended."""
        fake.kill()
        fake.wait()
        return fake_lines(fake)

    def test_a_portal_that_cannot_give_the_pointer_is_told_with_what_to_install(self):
        def failing_portal(folder):
            # The portal's service file there, its program failing at once.
            services_dir = os.path.join(folder, "services")
            os.mkdir(services_dir)
            with open(os.path.join(services_dir, "org.freedesktop.portal.Desktop.service"),
                      "w") as f:
                f.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n")
            path = os.path.join(folder, "bus.conf")
            with open(path, "w") as f:
                f.write(BUS_CONFIG % ("  <servicedir>%s</servicedir>\n" % services_dir))
            return path

        def real_portal(folder):
            # Debian's own portal, started by the bus, and its GNOME backend, which cannot start
            # without GNOME Shell.
            return bus_config(folder, ["org.freedesktop.portal.Desktop",
                                       "org.freedesktop.impl.portal.desktop.gnome"])

        cases = [
            ("no portal on the bus", None, "GNOME", None, NO_PORTAL % b"xdg-desktop-portal-gnome"),
            ("a portal whose service fails to start", None, "KDE", failing_portal,
             NO_PORTAL % b"xdg-desktop-portal-kde"),
            # Debian 12's portal then offers a ScreenCast without cursor modes.
            ("Debian's portal without its GNOME backend", None, "ubuntu:GNOME", real_portal,
             NO_CURSOR_MODES % b"xdg-desktop-portal-gnome"),
            ("no ScreenCast interface on another desktop", (4, 7, 0, "absent:ScreenCast"), "sway",
             None, NO_SCREENCAST % OTHER_BACKENDS),
            ("ScreenCast before version 4", (3, 7, 0), "GNOME", None,
             b"rangemeter: the desktop's ScreenCast portal is version 3, and it gives the pointer "
             b"with the screen only from version 4 on, so there is nothing to measure\n"),
            ("no cursor modes at all: its backend not answering", (4, 0, 0), "KDE", None,
             NO_CURSOR_MODES % b"xdg-desktop-portal-kde"),
            ("no cursor modes on another desktop", (4, 0, 0), None, None,
             NO_CURSOR_MODES % OTHER_BACKENDS),
            ("no cursor metadata, as on wlroots", (4, 3, 0), "sway", None, NO_POINTER),
        ]
        for name, portal, desktop, services, line in cases:
            with self.subTest(name):
                program, _ = self.start(portal, desktop=desktop, services=services)
                self.assertEqual(program.wait_exit(30), 1)
                self.assertEqual(program.stderr(), line)
                self.assertEqual(program.mode(), program.before)
                self.assertNotIn(HINT, program.read(), "no readings")
                program.close()

    def test_ends_with_status_1_and_one_line(self):
        cases = [
            ("refused", (4, 7, 1), ASKING + REFUSED),
            ("failed", (4, 7, 2), ASKING + b"rangemeter: the desktop's ScreenCast portal failed "
                                           b"at Start\n"),
            ("CreateSession's Response never sent", (4, 7, 0, "silent:CreateSession"),
             NO_ANSWER % b"CreateSession"),
            ("SelectSources's Response never sent", (4, 7, 0, "silent:SelectSources"),
             NO_ANSWER % b"SelectSources"),
            ("SelectSources never answered", (4, 7, 0, "mute:SelectSources"),
             NO_ANSWER % b"SelectSources"),
            ("the session closed while the desktop asks", (4, 7, 0, "close:Start"),
             ASKING + b"rangemeter: the desktop closed the screen cast before it began\n"),
        ]
        for name, portal, lines in cases:
            with self.subTest(name):
                program, _ = self.start(portal)
                # A wait without an answer ends after the program's 10 s.
                self.assertEqual(program.wait_exit(30), 1)
                self.assertEqual(program.stderr(), lines)
                self.assertEqual(program.mode(), program.before)
                self.assertNotIn(HINT, program.read(), "no readings")

    def test_a_module_that_cannot_be_loaded_ends_with_status_1_and_the_line_naming_it(self):
        folder = tempfile.mkdtemp(prefix="rangemeter-unloadable-")
        self.addCleanup(shutil.rmtree, folder, True)
        built = os.path.join(os.path.dirname(RANGEMETER), CAST_MODULE_DIR)

        def copy(name, broken, module=None):
            """The program in a tree of its own, with the other module as built and the broken
            one's file made by module, or none."""
            modules = os.path.join(folder, name, CAST_MODULE_DIR)
            os.makedirs(os.path.join(folder, name, "bin"))
            os.makedirs(modules)
            shutil.copy(RANGEMETER, os.path.join(folder, name, "bin"))
            for other in ("rangemeter-cast.so", "rangemeter-wlr.so"):
                if other != broken:
                    shutil.copy(os.path.join(built, other), modules)
            path = os.path.join(modules, broken)
            if module is not None:
                module(path)
            return os.path.join(folder, name, "bin", "rangemeter"), path

        def text(path):
            with open(path, "w") as f:
                f.write("not a library\n")

        def needing_a_missing_library(path):
            # Linked against a stand-in that is then taken away.
            stand_in = os.path.join(folder, "libgone-for-test.so")
            subprocess.run(["g++", "-shared", "-fPIC", "-Wl,-soname,libgone-for-test.so", "-x",
                            "c++", "/dev/null", "-o", stand_in], check=True)
            subprocess.run(["g++", "-shared", "-fPIC", "-x", "c++", "/dev/null", "-x", "none",
                            "-Wl,--no-as-needed", stand_in, "-o", path], check=True)
            os.remove(stand_in)

        # The wlroots desktops' copy is loaded first, in every Wayland session; the cast where
        # the compositor offers no copy, as here.
        for module, what_for in (("rangemeter-cast.so", b"the screen cast"),
                                 ("rangemeter-wlr.so", b"the screen copy")):
            missing, where = copy("missing-" + module, module)
            cases = [
                ("no module", missing, b"%s: cannot open shared object file: No such file or "
                                       b"directory" % where.encode()),
                ("a module that is no library", copy("text-" + module, module, text)[0],
                 b"file too short"),
                ("a library the module needs is missing",
                 copy("gone-" + module, module, needing_a_missing_library)[0],
                 b"libgone-for-test.so: cannot open shared object file: No such file or "
                 b"directory"),
            ]
            for name, path, what in cases:
                with self.subTest(name, module=module):
                    program, _ = self.start(None, command=[path])
                    self.assertEqual(program.wait_exit(20), 1)
                    lines = program.stderr()
                    self.assertTrue(lines.startswith(b"rangemeter: cannot load %s: " % what_for),
                                    lines)
                    self.assertTrue(lines.endswith(what + b"\n"), lines)
                    self.assertEqual(lines.count(b"\n"), 1, lines)
                    self.assertEqual(program.mode(), program.before)
                    self.assertNotIn(HINT, program.read(), "no readings")

    def test_no_session_bus(self):
        for name, env in [("no address, no bus in the runtime folder",
                           {"DBUS_SESSION_BUS_ADDRESS": None}),
                          ("an address where no bus listens",
                           {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})]:
            with self.subTest(name):
                program, _ = self.start(None, env, bus=False)
                self.assertEqual(program.wait_exit(20), 1)
                self.assertEqual(program.stderr(), NO_BUS)
                self.assertEqual(program.mode(), program.before)

    def test_what_ends_the_wait_for_the_desktop(self):
        def kill_bus():
            option = b"--config-file=" + self.bus_config.encode()
            for pid in map(int, filter(str.isdigit, os.listdir("/proc"))):
                if option in command_of(pid):
                    os.kill(pid, signal.SIGKILL)
        closes = ["close Request", "close Session"]
        cases = [
            ("q while the dialog is up", "silent:Start", ASKING, lambda p, f: p.type(b"q"), 0,
             b"", closes),
            ("q before the desktop asks", "silent:CreateSession", b"", lambda p, f: p.type(b"q"),
             0, b"", closes),
            ("Ctrl+C while the dialog is up", "silent:Start", ASKING,
             lambda p, f: p.type(b"\x03"), -signal.SIGINT, b"", []),
            ("the portal killed while the dialog is up", "silent:Start", ASKING,
             lambda p, f: f.kill(), 1, PORTAL_GONE, []),
            ("the session bus gone while the dialog is up", "silent:Start", ASKING,
             lambda p, f: kill_bus(), 1, BUS_GONE, []),
        ]
        for name, how, first, act, status, last, said in cases:
            with self.subTest(name):
                program, fake = self.start((4, 7, 0, how))
                if first:
                    wait_for(lambda: program.stderr() == first, 20,
                             "the line that the desktop asks")
                else:
                    wait_for(lambda: "call " + how.split(":")[1] in fake_lines(fake), 20,
                             "the portal called")
                act(program, fake)
                self.assertEqual(program.wait_exit(20), status)
                self.assertEqual(program.stderr(), first + last)
                self.assertEqual(program.mode(), program.before)
                if said:
                    wait_for(lambda: sum(line.startswith("close") for line in fake_lines(fake))
                             >= len(said), 20, "the portal's objects closed")
                    self.assertEqual([line.rsplit(" ", 1)[0] for line in fake_lines(fake)
                                      if line.startswith("close")], said)

    def test_the_token_file(self):
        victim_text = b"a file the token must never be written into\n"

        def folder(mode=0o700):
            path = os.path.join(self.state, "rangemeter")
            os.makedirs(path)
            os.chmod(path, mode)
            return path

        def victim():
            path = os.path.join(self.display.tmp, "victim-%d" % len(os.listdir(self.display.tmp)))
            with open(path, "wb") as f:
                f.write(victim_text)
            os.chmod(path, 0o600)
            return path

        def keep(path, text=b"old-token", mode=0o600):
            with open(path, "wb") as f:
                f.write(text)
            os.chmod(path, mode)

        def planted_link(mode):
            def plant():
                place = folder(mode)
                keep(os.path.join(place, "screencast-token"))
                target = victim()
                os.symlink(target, os.path.join(place, "screencast-token.new"))
                return [target]
            return plant

        def leftover():
            place = folder()
            keep(os.path.join(place, "screencast-token"))
            keep(os.path.join(place, "screencast-token.new"), b"leftover", 0o666)
            return []

        def fifo():
            os.mkfifo(os.path.join(folder(), "screencast-token"))
            return []

        def token_link():
            target = victim()
            os.symlink(target, os.path.join(folder(), "screencast-token"))
            return [target]

        def stowed(mode):
            def link():
                target = os.path.join(self.display.tmp, "stowed-%d" % len(os.listdir(
                    self.display.tmp)))
                os.mkdir(target)
                os.chmod(target, mode)
                keep(os.path.join(target, "screencast-token"))
                os.makedirs(self.state, exist_ok=True)
                os.symlink(target, os.path.join(self.state, "rangemeter"))
                return []
            return link

        def token_folder():
            os.mkdir(os.path.join(folder(), "screencast-token"))
            return []

        def others_folder():
            place = folder()
            keep(os.path.join(place, "screencast-token"))
            os.chown(place, 65534, 65534)
            return []

        # (name, what is put there first, the token the portal is given, whether it is kept)
        cases = [
            ("a link planted as screencast-token.new", planted_link(0o700), "old-token", True),
            ("a leftover screencast-token.new of mode 0666", leftover, "old-token", True),
            ("the token a FIFO", fifo, "-", True),
            ("the token a link", token_link, "-", True),
            ("no folder yet", lambda: [], "-", True),
            ("a folder others can write to, with a link planted", planted_link(0o777), "-", False),
            ("the folder a link of the user's own, as stow makes", stowed(0o700), "old-token",
             True),
            ("the folder a link to a folder others can write to", stowed(0o777), "-", False),
            ("a folder where the token goes", token_folder, "-", FOLDER),
        ]
        if os.getuid() == 0:
            cases.append(("a folder of another user's", others_folder, "-", False))
        for name, prepare, given, kept in cases:
            with self.subTest(name):
                # Prepared before the program starts: it may open the folder at once.
                targets = []
                program, fake = self.start((4, 7, 0), prepare=lambda: targets.extend(prepare()))
                self.check_token_run(program, fake, given, kept)
                for target in targets:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), victim_text, "the link's target unchanged")
                token = os.path.join(self.state, "rangemeter", "screencast-token")
                if kept is True:
                    self.assertEqual(os.stat(os.path.dirname(token)).st_mode & 0o777, 0o700)
                    self.assertTrue(stat.S_ISREG(os.lstat(token).st_mode))
                    self.assertEqual(stat.S_IMODE(os.lstat(token).st_mode), 0o600)
                    with open(token, "rb") as f:
                        self.assertEqual(f.read(), TOKEN)
                elif os.path.isfile(token):
                    with open(token, "rb") as f:
                        self.assertEqual(f.read(), b"old-token", "the token left as it was")

    def test_the_token_kept_at_home_without_home_in_the_environment(self):
        home = pwd.getpwuid(os.getuid()).pw_dir
        token = os.path.join(home, ".local", "state", "rangemeter", "screencast-token")
        made = [path for path in (os.path.join(home, ".local"),
                                  os.path.join(home, ".local", "state"),
                                  os.path.dirname(token)) if not os.path.exists(path)]
        saved = None
        if os.path.exists(token):
            with open(token, "rb") as f:
                saved = f.read()

        def restore():
            if saved is not None:
                with open(token, "wb") as f:
                    f.write(saved)
                return
            removals = [(os.unlink, token)] + [(os.rmdir, path) for path in reversed(made)]
            for remove, path in removals:
                try:
                    remove(path)
                except OSError:
                    pass  # not made by the program
        self.addCleanup(restore)
        program, fake = self.start((4, 7, 0), {"HOME": None, "XDG_STATE_HOME": None})
        self.check_token_run(program, fake, saved.decode().strip() if saved else "-", True)
        with open(token, "rb") as f:
            self.assertEqual(f.read(), TOKEN)
        self.assertFalse(home != "/" and os.path.exists("/.local/state/rangemeter"))

    def check_token_run(self, program, fake, given, kept):
        """The program's run up to OpenPipeWireRemote, which the stand-in portal does not have:
        the lines of a run given that token, and of one whose token cannot be kept (kept False:
        an unsafe folder; FOLDER: a folder where the token goes)."""
        self.assertEqual(program.wait_exit(20), 1)
        lines = program.stderr()
        if kept is not True:
            self.assertRegex(lines, (kept or rb"^rangemeter: \S+/rangemeter is not a folder of the "
                                     rb"user's own that only they can write to") +
                             rb", so the permission to share the screen is not kept\n")
            lines = lines[lines.index(b"\n") + 1:]
        self.assertRegex(lines, (ASKING if given == "-" else b"") + re.escape(
            b"rangemeter: the desktop's ScreenCast portal failed at OpenPipeWireRemote: ")
            + rb"[^\n]+\n$")
        self.assertEqual(program.mode(), program.before)
        self.assertIn("restore_token %s" % given, self.said(fake))


def fake_lines(fake):
    """The stand-in portal's lines so far."""
    if not hasattr(fake, "text"):
        fake.text = b""
        os.set_blocking(fake.stdout.fileno(), False)
    while select.select([fake.stdout], [], [], 0)[0]:
        chunk = os.read(fake.stdout.fileno(), 4096)
        if not chunk:
            break
        fake.text += chunk
    return fake.text.decode().split("\n")[:-1]


if __name__ == "__main__":
    unittest.main()
