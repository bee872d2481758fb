"""The Linux program end to end in a KDE Plasma Wayland session, in what only KDE is asked beside
the cases of every desktop (desktops_test.py, whose KDE row grants the fullscreen painter's
window): KWin's virtual backend sends no frames of a monitor cast, and this shows what the
program does with such a grant.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT, kwinpointer through KWINPOINTER.
"""

import unittest

from desktop_cases import HEIGHT, WIDTH
from desktop_session import Painter, deadline, write_token
from kde_session import KdeSession, kwin_runnable
from pictures import Image
from program_session import Program, reading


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
