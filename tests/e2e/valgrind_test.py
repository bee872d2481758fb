"""The Linux program under Valgrind's memcheck, end to end on a private Xvfb display: start-up,
readings of painted spots, the pointer moved, the spot frozen and followed again, and the quit key.
Any memory error or leak (definite, indirect or possible) fails it; memory that is still
reachable at the end, such as the X connection that the process keeps to its end, is not a leak.

The program is found through RANGEMETER, xpaint through XPAINT, valgrind through VALGRIND.
"""

import os
import re
import sys
import tempfile
import unittest

from pictures import spot_image
from program_session import HINT, RANGEMETER, Session, reading

VALGRIND = os.environ.get("VALGRIND", "valgrind")
ERROR_STATUS = 99


class Memcheck(Session):
    def test_a_short_run_has_no_memory_errors_or_leaks(self):
        self.memcheck(self.display.env)

    def memcheck(self, env):
        log = tempfile.NamedTemporaryFile(prefix="rangemeter-valgrind-", suffix=".log")
        self.addCleanup(log.close)
        command = [VALGRIND, "--tool=memcheck", "--error-exitcode=%d" % ERROR_STATUS,
                   "--leak-check=full", "--errors-for-leak-kinds=definite,indirect,possible",
                   "--show-leak-kinds=definite,indirect,possible", "--track-origins=yes",
                   "--log-file=" + log.name, RANGEMETER]
        first, second = (500, 200), (700, 500)
        image = spot_image(first, (0, 0, 0), (0, 0, 0), [((3, 3), (0, 90, 0))])
        image.rect(second[0] - 32, second[1] - 32, 64, 64, (10, 10, 10))
        image.set(second[0], second[1], (0, 0, 200))
        program = self.start(image, first, command=command, env=env)
        program.wait_output(HINT + reading(90), timeout=60)
        self.display.move_pointer(*second)
        program.wait_output(reading(190), timeout=30)
        program.type(b" ")
        self.display.move_pointer(*first)
        image.set(second[0] + 1, second[1] + 1, (255, 255, 255))
        self.display.paint(image)
        program.wait_output(reading(245), timeout=30)  # frozen on the second spot
        program.type(b" ")
        program.wait_output(reading(90), timeout=30)
        self.display.move_pointer(0, 0)  # the spot off the screen's corner
        program.wait_output(reading(255), timeout=30)
        program.type(b"q")
        status = program.wait_exit(timeout=60)
        with open(log.name) as f:
            report = f.read()
        summary = [line for line in report.splitlines()
                   if re.search(r"ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|"
                                r"still reachable|in use at exit", line)]
        sys.stdout.write("\n".join(summary) + "\n")
        self.assertEqual(status, 0, report)
        self.assertEqual(program.stderr(), b"")


class MemcheckOverTcp(Memcheck):
    """Over TCP the server offers shared memory but cannot attach the program's segment, as for
    a server on another machine: the program falls back to sending the spot over the connection
    and gives back what the failed try took."""

    server_args = ("-listen", "tcp")

    def test_a_short_run_has_no_memory_errors_or_leaks(self):
        self.memcheck(dict(self.display.env, DISPLAY="127.0.0.1" + self.display.name))


class MemcheckOnAnEightBitColormapScreen(Memcheck):
    """Colors read through the colormap each pass, and the images in the program's own heap."""

    depth = 8
    server_args = ("-cc", "3", "-extension", "MIT-SHM")


class MemcheckWithASecondScreen(Memcheck):
    """A second X screen, of another depth, whose monitors and size the program keeps too."""

    server_args = ("-screen", "1", "800x600x16")


if __name__ == "__main__":
    unittest.main()
