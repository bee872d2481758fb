"""GNOME's monitors, in headless GNOME sessions as in gnome_test.py: two side by side, one at
scale 2, monitors removed and added while the program runs.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import re
import subprocess
import time
import unittest

from desktop_cases import GNOME, HEIGHT, START, WIDTH
from desktop_session import PIXELS_TOKEN, Painter, deadline, token_path, write_token
from gnome_session import GnomeSession, mutter_version
from pictures import Image
from processes import wait_for
from program_session import PAUSE, WINDOW, Program, reading
from screencast import ASKING, ASKING_AGAIN, click_widget, dialog_corners


def wait_latest(program, value, timeout):
    """Waits until the latest reading is value."""
    wait_for(lambda: program.readings().endswith(reading(value)), timeout,
             "the reading %d" % value)


# The program's shortest time between two starts of the cast in search of the pointer's monitor,
# in seconds (kPointerSearchMs).
POINTER_SEARCH = 1.0
# The time after which a cast's frames count as starved, in seconds (kCastStarvedMs).
STARVED = 1.0
# The monitors' tiles in the dialog of GNOME 48 and 50 with two monitors, from its top-right
# corner (the magnifier's window may hide its left edge).
TWO_MONITORS_TILES = [(-470, 319), (-189, 319)]
MONITORS_CHANGED = ("not checked on mutter 48 and later: after a monitor is removed the desktop "
                    "asks again for each of the program's two sessions, and this test answers one")


# NOTE: mutter 48 and 50 with two monitors send a monitor's stream with the cursor as metadata no
# frame with pixels, at any maximum framerate the consumer asks (2, 10 or none, which is 60):
# their screen-cast debug log says "Skipped recording frame on stream N, too early" for every full
# frame, as each is preceded, within that framerate's interval, by a cursor-only frame that the
# other monitor's view's prepare-frame records (scripts/mutter_starved_frames.py shows it without
# rangemeter). The program then takes the frames from a second session with the pointer hidden,
# granted as the first.
def grant_both(session):
    """Both of the program's sessions granted the cast of every monitor, as its earlier starts
    would have left them; returns the token of the one for the screen without the pointer."""
    write_token(session.env, session.grant_screencast())
    pixels = session.grant_screencast()
    write_token(session.env, pixels, name=PIXELS_TOKEN)
    return pixels


def check_sessions(test, session, pixels, program):
    """Nothing asked; and on mutter 43, whose frames never starve, no second session: its token
    unused (the desktop gives a new one for each start)."""
    test.assertEqual(program.stderr(), b"", "the desktop asked")
    if mutter_version() < (48,):
        with open(token_path(session.env, PIXELS_TOKEN)) as f:
            test.assertEqual(f.read(), pixels, "a second session opened on mutter 43")


class TwoMonitors(unittest.TestCase):
    """Two monitors side by side, each cast in a stream of its own (on mutter 48 and 50, of each
    of the program's two sessions)."""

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
        pixels = grant_both(session)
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
        check_sessions(self, session, pixels, program)

    def test_the_pointer_crossing_between_them_ten_times_is_followed_each_time(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=2)
        self.addCleanup(session.close)
        left = Image(WIDTH, HEIGHT, (40, 40, 40))
        left.set(900, 700, (149, 0, 0))  # value 149 on grey 40: 109
        left.set(901, 700, (149, 0, 0))
        right = Image(WIDTH, HEIGHT, (90, 90, 90))
        right.set(300, 300, (250, 90, 90))  # value 250 on grey 90: 160
        right.set(301, 300, (250, 90, 90))
        painters = Painter(session, left, 0), Painter(session, right, WIDTH)
        for painter in painters:
            self.addCleanup(painter.close)
        pixels = grant_both(session)
        painters[0].move_pointer(900, 700)
        started = time.monotonic()
        program = Program(session)
        self.addCleanup(program.close)
        limit = deadline(session)
        program.wait_output(START, limit)
        wait_latest(program, 109, limit)
        start = time.monotonic() - started
        # On mutter the pointer's streams are those of its monitor: once it has left them they
        # say so, and the cast starts anew with the other monitor's at the next search, whose
        # frames may starve before the second session's come. Each crossing within those, a start
        # as long as the first, and a pass or two; twice over on a busy machine.
        crossing = 2 * (POINTER_SEARCH + STARVED + start + 2 * PAUSE)
        spots = [(painters[1], (WIDTH + 300, 300), 160), (painters[0], (900, 700), 109)]
        taken = []
        for k in range(10):
            painter, spot, value = spots[k % 2]
            moved = time.monotonic()
            follow(painter, program, spot, value, crossing)
            taken.append(time.monotonic() - moved)
        print("start %.1f s; crossings followed in %s s (at most %.1f s)" % (
            start, " ".join("%.1f" % t for t in taken), crossing))
        program.type(b"q")
        self.assertEqual(program.wait_exit(limit), 0)
        check_sessions(self, session, pixels, program)


class FirstStart(unittest.TestCase):
    """The first start with two monitors on a desktop that has granted nothing, its dialogs
    answered with the pointer as a user would: the desktop asks at most twice (once more where
    the frames starve, for the screen without the pointer), and the next start asks nothing."""

    def answer(self, session, left):
        """Shares the monitors in the dialog right of column left: GNOME 43 lists them (the
        first chosen, as gnome_dialog_test.py does), 48 and 50 show a tile for each, none chosen
        where there are two (both chosen)."""
        (dialog_left, top), (dialog_right, _) = dialog_corners(session, left)
        if GNOME.dialog_monitor:
            click_widget(session, dialog_left + GNOME.dialog_monitor[0],
                         top + GNOME.dialog_monitor[1])
        for x, y in TWO_MONITORS_TILES:
            if not GNOME.dialog_monitor:
                click_widget(session, dialog_right + x, top + y)
        click_widget(session, dialog_right - 40, top + 20)  # Share

    def test_two_dialogs_at_most_then_none_at_the_next_start(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=2)
        self.addCleanup(session.close)

        def marked(value):
            image = Image(WIDTH, HEIGHT, (40, 40, 40))
            image.set(900, 700, (value, 0, 0))  # on grey 40: value - 40
            image.set(901, 700, (value, 0, 0))
            return image
        painters = Painter(session, marked(149), 0), Painter(
            session, Image(WIDTH, HEIGHT, (90,) * 3), WIDTH)
        for painter in painters:
            self.addCleanup(painter.close)
        painters[0].move_pointer(900, 700)
        limit = deadline(session)
        program = Program(session)
        self.addCleanup(program.close)
        wait_for(lambda: program.stderr() == ASKING, limit, "the line that the desktop asks")
        self.answer(session, 0)
        asked = [ASKING]

        def read(value, wiggle):
            """Waits for the latest reading value, the pointer moved by a pixel and back (as
            follow does) or held still, and answers the second dialog once it comes, with the
            magnifier's window up by then."""
            spots = [(900, 700), (901, 700)]

            def seen():
                if program.stderr() == ASKING + ASKING_AGAIN and len(asked) == 1:
                    return True
                if wiggle:
                    painters[0].move_pointer(*spots[0])
                    spots.reverse()
                return program.readings().endswith(reading(value))
            try:
                wait_for(seen, limit, "the reading %d or the second dialog" % value,
                         interval=0.25)
                if len(asked) == 1 and program.stderr() == ASKING + ASKING_AGAIN:
                    asked.append(ASKING_AGAIN)
                    self.answer(session, WINDOW[0] + WINDOW[2])
                    wait_for(seen, limit, "the reading %d" % value, interval=0.25)
            except AssertionError as error:
                raise AssertionError("%s; it shows %r and said %r" % (
                    error, program.read()[-200:], program.stderr())) from None
        read(109, True)
        # The picture changes under the still pointer: its frames, too, must come.
        painters[0].paint(marked(199))
        read(159, False)
        program.type(b"q")
        self.assertEqual(program.wait_exit(limit), 0)
        self.assertEqual(program.stderr(), b"".join(asked))
        if mutter_version() < (48,):
            self.assertEqual(asked, [ASKING], "asked twice on mutter 43")
        print("the desktop asked %d times at the first start" % len(asked))
        self.assertEqual(os.path.exists(token_path(session.env, PIXELS_TOKEN)), len(asked) == 2,
                         "the second session's token kept where it was asked for")
        program.close()

        again = Program(session)
        self.addCleanup(again.close)
        follow(painters[0], again, (900, 700), 159, limit)
        painters[0].paint(marked(149))
        wait_latest(again, 109, limit)
        again.type(b"q")
        self.assertEqual(again.wait_exit(limit), 0)
        self.assertEqual(again.stderr(), b"", "asked again at the next start")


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


@unittest.skipIf(mutter_version() >= (48,), MONITORS_CHANGED)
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
