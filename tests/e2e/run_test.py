"""./run on a machine without a display, the way a user meets it: on a terminal with DISPLAY unset,
it starts the real program on a virtual display, the readings change along the pointer's tour, q
ends it, and a screenshot showing the magnifier is left behind, with no process."""

import fcntl
import os
import pty
import re
import select
import signal
import sys
import termios
import unittest

from harness import processes_with, read_png, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from virtual_desktop import UNDER_WINDOW  # noqa: E402

HINT = b"q: quit\r\n"


class RunWithoutDisplay(unittest.TestCase):
    def test_virtual_display_tour(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["RANGEMETER_RUN_TEST"] = str(os.getpid())
        mark = b"RANGEMETER_RUN_TEST=%d" % os.getpid()
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        pid = os.fork()
        if pid == 0:
            # A new session whose controlling terminal is the pseudo-terminal, as in a terminal
            # window.
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.chdir(ROOT)
            os.execve(os.path.join(ROOT, "run"), ["./run"], env)
        output = bytearray()

        def read():
            while select.select([master], [], [], 0)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output.extend(chunk)
            return bytes(output)

        def readings():
            out = read()
            tail = out[out.index(HINT) + len(HINT):] if HINT in out else b""
            return re.findall(rb"([ 0-9]{3}[0-9])\r", tail)

        try:
            wait_for(lambda: b"virtual display" in read() and b"press q" in read(), 300,
                     "the line that says where it starts")
            wait_for(lambda: len(set(readings())) >= 3, 120, "three different readings")
            self.assertIn(b"-- under the spot: ", read())
            os.write(master, b"q")
            wait_for(lambda: b"screenshot of the virtual display: " in read(), 30, "the screenshot")
            waited, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            self.assertEqual(termios.tcgetattr(slave), before, "the terminal left as it was")
            wait_for(lambda: not processes_with(mark), 10, "every process it started ended")
        finally:
            for process in processes_with(mark):
                os.kill(process, signal.SIGKILL)
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            os.close(master)
            os.close(slave)

        path = re.search(rb"screenshot of the virtual display: (\S+)", bytes(output)).group(1)
        rows = read_png(path.decode())
        window = [row[0:320] for row in rows[400:720]]
        # The magnifier covers the scene there, and shows the spot in blocks of 5 x 5 pixels.
        self.assertNotIn(UNDER_WINDOW, [pixel for row in window for pixel in row])
        blocks = {tuple(window[y][x] for y in range(by, by + 5) for x in range(bx, bx + 5))
                  for by in range(0, 320, 5) for bx in range(0, 320, 5)}
        self.assertTrue(all(len(set(block)) == 1 for block in blocks))


if __name__ == "__main__":
    unittest.main()
