"""./run on a machine without a display, the way a user meets it: on a terminal with DISPLAY unset
(and WAYLAND_DISPLAY set, as on a Wayland desktop without Xwayland), it starts the real program
on a virtual display, the readings change along the pointer's tour, q ends it, and a screenshot
showing the magnifier is left behind, with no process."""

import os
import re
import signal
import subprocess
import unittest

from pictures import read_png
from processes import processes_with, wait_for
from program_session import Program
from virtual_desktop import UNDER_WINDOW

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HINT = b"q: quit\r\n"


class RunWithoutDisplay(unittest.TestCase):
    def test_virtual_display_tour(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        # As on a Wayland desktop without Xwayland: the demo's program must not look for its cast.
        env["WAYLAND_DISPLAY"] = "wayland-rangemeter-run-test"
        env["RANGEMETER_RUN_TEST"] = str(os.getpid())
        mark = b"RANGEMETER_RUN_TEST=%d" % os.getpid()
        # Its terminal is the pseudo-terminal, as in a terminal window.
        run = Program(command=["./run"], env=env, cwd=ROOT, stderr=subprocess.STDOUT)

        def readings():
            out = run.read()
            tail = out[out.index(HINT) + len(HINT):] if HINT in out else b""
            return re.findall(rb"([ 0-9]{3}[0-9])\r", tail)

        try:
            wait_for(lambda: b"virtual display" in run.read() and b"press q" in run.read(), 300,
                     "the line that says where it starts")
            wait_for(lambda: len(set(readings())) >= 3, 120, "three different readings")
            self.assertIn(b"-- under the spot: ", run.read())
            run.type(b"q")
            wait_for(lambda: b"screenshot of the virtual display: " in run.read(), 30,
                     "the screenshot")
            self.assertEqual(run.wait_exit(timeout=30), 0)
            self.assertEqual(run.mode(), run.before, "the terminal left as it was")
            wait_for(lambda: not processes_with(mark), 10, "every process it started ended")
        finally:
            for process in processes_with(mark):
                os.kill(process, signal.SIGKILL)
            output = run.read()
            run.close()

        path = re.search(rb"screenshot of the virtual display: (\S+)", output).group(1)
        rows = read_png(path.decode())
        window = [row[0:320] for row in rows[400:720]]
        # The magnifier covers the scene there, and shows the spot in blocks of 5 x 5 pixels.
        self.assertNotIn(UNDER_WINDOW, [pixel for row in window for pixel in row])
        blocks = {tuple(window[y][x] for y in range(by, by + 5) for x in range(bx, bx + 5))
                  for by in range(0, 320, 5) for bx in range(0, 320, 5)}
        self.assertTrue(all(len(set(block)) == 1 for block in blocks))


if __name__ == "__main__":
    unittest.main()
