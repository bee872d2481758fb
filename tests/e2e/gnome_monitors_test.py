"""GNOME's monitors, in headless GNOME sessions as in gnome_test.py: two side by side, one at
scale 2, monitors removed and added while the program runs.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import re
import subprocess
import unittest

from desktop_cases import GNOME, HEIGHT, START, WIDTH
from desktop_session import Painter, deadline, token_path, write_token
from gnome_session import GnomeSession, mutter_version
from pictures import Image
from processes import wait_for
from program_session import WINDOW, Program, reading
from screencast import ASKING, click_widget, dialog_corners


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


if __name__ == "__main__":
    unittest.main()
