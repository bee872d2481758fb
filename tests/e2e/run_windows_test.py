"""`./run windows` the way someone meets it on a machine without a display: started on a
pseudo-terminal with DISPLAY unset, it builds the Windows program, says where to look, echoes the
readings of the sample scene's tour, ends on q with status 0, writes a screenshot that shows the
magnifier, leaves no process behind and the terminal as it was.
"""

import os
import re
import signal
import subprocess
import time
import unittest
import uuid

from pictures import read_png
from processes import processes_with, wait_for
from program_session import Program
from wine_session import wine_env
from virtual_desktop import WINE_HEIGHT, WINE_WIDTH, glide, paint_scene

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = os.path.join(ROOT, "build/windows/wineprefix")
START = b"rangemeter: no display here, so rangemeter.exe starts under Wine in a console window"
SCREENSHOT = re.compile(rb"rangemeter: screenshot of the virtual display: (\S+)\r?\n")
READING = re.compile(rb"([ 0-9]{3}[0-9])\r")


def tour_positions(centres):
    """Every pointer position of the tour: the start and each step of each glide."""
    positions = [centres[-1]]
    for start, end in zip([centres[-1]] + centres, centres):
        positions += glide(start, end)
    return positions


def shows_spot(picture, left, top, scene, centre):
    """True when the picture, from (left, top) on, is the spot around centre enlarged five times
    (looked at on a grid of samples, the first five columns and rows of blocks included)."""
    x0, y0 = centre[0] - 32, centre[1] - 32
    for v in list(range(0, 25)) + list(range(25, 280, 7)):
        for u in list(range(0, 25)) + list(range(25, 300, 7)):
            k = ((y0 + v // 5) * scene.width + x0 + u // 5) * 3
            if picture[top + v][left + u] != tuple(scene.pixels[k:k + 3]):
                return False
    return True


class RunWindowsTest(unittest.TestCase):
    def setUp(self):
        self.mark = b"RANGEMETER_RUN_TEST=" + uuid.uuid4().hex.encode()
        self.terminal = None
        self.addCleanup(self.end_everything)

    def end_everything(self):
        if self.terminal:
            self.terminal.close()
        subprocess.run(["wineserver", "-k"], env=wine_env(os.environ, PREFIX),
                       capture_output=True, timeout=30)
        for pid in processes_with(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def seen(self):
        return self.terminal.read()

    def start(self):
        """Starts ./run windows on the pseudo-terminal and waits for three different readings."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        name, _, value = self.mark.partition(b"=")
        env[name.decode()] = value.decode()
        self.began = time.time()
        self.terminal = Program(command=["./run", "windows"], cwd=ROOT, env=env,
                                stderr=subprocess.STDOUT)
        # The build is done by ./test before; a fresh Wine prefix takes a while.
        wait_for(lambda: START in self.seen(), 600, "the start line", interval=0.2)
        start_line = self.seen()[self.seen().index(START):].split(b"\n")[0]
        self.assertIn(b"virtual display", start_line)
        self.assertIn(b"q typed here ends it", start_line)
        wait_for(lambda: len(set(READING.findall(self.seen()))) >= 3, 120,
                 "three different readings", interval=0.2)
        self.assertTrue(re.search(rb"wx:1280,wy:1024\r?\n", self.seen()), self.seen())
        # Wine runs in the build's own prefix, never in the user's ~/.wine.
        marked = processes_with(self.mark)
        in_prefix = processes_with(b"WINEPREFIX=" + PREFIX.encode())
        self.assertTrue([name for pid, name in marked.items()
                         if pid in in_prefix and name.startswith("rangemeter")], marked)

    def finish(self, key, status):
        """Types the key at the terminal; then the status, the screenshot showing the magnifier,
        no process left and the terminal as it was."""
        # Once the tour has held its first stop (the next one announced), ./run has grabbed the
        # window unchanged twice in a row, the picture it keeps: none caught half drawn.
        wait_for(lambda: self.seen().count(b"-- under the spot: ") >= 2, 120,
                 "the tour's second stop", interval=0.2)
        self.terminal.type(key)
        self.assertEqual(self.terminal.wait_exit(timeout=60), status, self.seen())

        shot = SCREENSHOT.search(self.seen())
        self.assertTrue(shot, self.seen())
        path = os.path.join(ROOT, shot.group(1).decode())
        self.assertGreater(os.path.getmtime(path), self.began)
        # The magnifier's picture is the scene's spot around one of the tour's pointer positions,
        # enlarged five times; its client area lies a little inside its place at (0, 400).
        scene, centres = paint_scene(WINE_WIDTH, WINE_HEIGHT)
        picture = read_png(path)
        found = [(left, top, centre) for left in range(0, 9) for top in range(400, 440)
                 for centre in tour_positions(centres)
                 if shows_spot(picture, left, top, scene, centre)]
        self.assertTrue(found, "the screenshot does not show the magnifier")

        self.assertEqual(processes_with(self.mark), {})
        self.assertEqual(self.terminal.mode(), self.terminal.before)

    def test_q_ends_it_with_status_0(self):
        self.start()
        self.finish(b"q", 0)

    def test_ctrl_c_ends_it_with_the_signal_status(self):
        self.start()
        self.finish(b"\x03", 128 + signal.SIGINT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
