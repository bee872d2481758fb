"""GNOME's Screen Share dialog, in headless GNOME sessions as in gnome_test.py: answered with
the pointer as a user would, and the program or the portal ended while it is up.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import signal
import stat
import unittest

from desktop_cases import GNOME, HEIGHT, WIDTH
from desktop_session import Painter, deadline, token_path
from gnome_session import GnomeSession
from pictures import Image, read_ppm
from processes import wait_for
from program_session import HINT, Program, reading
from screencast import ASKING, PORTAL_GONE, REFUSED, click_widget, command_of, dialog_corners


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


if __name__ == "__main__":
    unittest.main()
