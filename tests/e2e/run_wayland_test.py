"""./run started inside a GNOME Wayland session, the way a user meets it there: on a terminal of
the session's, whose Xwayland shows no pixels on its root, it starts the real program on that
desktop (the portal given a grant, so that it asks nothing), not the virtual-display demo.

Runs under /usr/bin/python3 (python3-gi); wlpaint is found through WLPAINT.
"""

import os
import subprocess
import unittest

from desktop_session import Painter, write_token
from gnome_session import GnomeSession
from pictures import spot_image
from program_session import HINT, Program, reading

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WIDTH, HEIGHT = 1280, 1024


class RunInWaylandSession(unittest.TestCase):
    def test_starts_on_the_desktop(self):
        session = GnomeSession(WIDTH, HEIGHT)
        self.addCleanup(session.close)
        centre = (600, 300)
        painter = Painter(session, spot_image(centre, (0, 0, 0), (30, 30, 30),
                                              [((10, 10), (230, 0, 0))], (WIDTH, HEIGHT)))
        self.addCleanup(painter.close)
        write_token(session.env, session.grant_screencast())
        painter.move_pointer(*centre)
        run = Program(command=["./run"], env=session.env, cwd=ROOT, stderr=subprocess.STDOUT)
        self.addCleanup(run.close)
        # The release build comes first, as in a fresh clone.
        run.wait_output(b"wx:%d,wy:%d\r\n" % (WIDTH, HEIGHT) + HINT + reading(200), 300)
        self.assertNotIn(b"virtual display", run.read())
        run.type(b"q")
        self.assertEqual(run.wait_exit(30), 0)
        self.assertEqual(run.mode(), run.before, "the terminal left as it was")


if __name__ == "__main__":
    unittest.main()
