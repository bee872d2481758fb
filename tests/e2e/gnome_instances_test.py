"""Instances of the program started together in a headless GNOME session, as in gnome_test.py,
with a grant kept from an earlier start: each restores it without the Screen Share dialog.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import stat
import unittest

from desktop_cases import HEIGHT, WIDTH
from desktop_session import Painter, deadline, token_path, write_token
from gnome_session import GnomeSession, mutter_version
from pictures import Image
from processes import wait_for
from program_session import Program, reading

INSTANCES = 4  # programs started together
SPOT = (900, 700)  # a pixel of value 149 on grey 40, on the first monitor: read as 109
# NOTE: mutter 48 and later send a cursor-metadata stream no frame with pixels while a second
# monitor is on (see gnome_monitors_test.py): there the session has one monitor.
MONITORS = 2 if mutter_version() < (48,) else 1


def read_all(painter, programs, timeout):
    """Waits until each program's latest reading is the spot's. NOTE: mutter may give a new stream
    the pointer's place only with a move made after the stream has started: the pointer goes by
    a pixel and back meanwhile."""
    spots = [SPOT, (SPOT[0], SPOT[1] + 1)]

    def every_one_reads():
        painter.move_pointer(*spots[0])
        spots.reverse()
        return all(program.readings().endswith(reading(109)) for program in programs)
    try:
        wait_for(every_one_reads, timeout, "every instance's reading", interval=0.25)
    except AssertionError as error:
        raise AssertionError("%s; they wrote %r and said %r" % (
            error, [program.readings()[-40:] for program in programs],
            [program.stderr() for program in programs])) from None


class InstancesStartedTogether(unittest.TestCase):
    """The portal takes a restore token for one start and gives a new one with it: instances that
    read the kept token at once would all but one get the dialog again."""

    def test_each_restores_the_grant_without_the_dialog(self):
        session = GnomeSession(WIDTH, HEIGHT, monitors=MONITORS)
        self.addCleanup(session.close)
        pictures = [Image(WIDTH, HEIGHT, (40, 40, 40)) for _ in range(MONITORS)]
        pictures[0].set(*SPOT, (149, 0, 0))
        painters = [Painter(session, picture, k * WIDTH) for k, picture in enumerate(pictures)]
        for painter in painters:
            self.addCleanup(painter.close)
        write_token(session.env, session.grant_screencast())
        painters[0].move_pointer(*SPOT)
        programs = [Program(session) for _ in range(INSTANCES)]
        for program in programs:
            self.addCleanup(program.close)
        read_all(painters[0], programs, INSTANCES * deadline(session))
        for program in programs:
            self.assertEqual(program.stderr(), b"", "an instance was asked")
            program.type(b"q")
            self.assertEqual(program.wait_exit(deadline(session)), 0)
        self.assertEqual(stat.S_IMODE(os.stat(token_path(session.env)).st_mode), 0o600)

        again = Program(session)
        self.addCleanup(again.close)
        read_all(painters[0], [again], deadline(session))
        self.assertEqual(again.stderr(), b"", "the token the last one kept was not the latest")
        again.type(b"q")
        self.assertEqual(again.wait_exit(deadline(session)), 0)


if __name__ == "__main__":
    unittest.main()
