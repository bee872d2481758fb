"""The README's first command on a fresh machine, as a newcomer meets it: a fresh clone of this
checkout's last commit in a bare Debian root (scripts/debian-root.sh --bare: the release's
minimal system alone, none of the suite's packages, each run from it anew), `./run` started on a
pseudo-terminal with no display. It installs what it needs, saying so in one line for each install
step, builds, says that it starts on a virtual display, and the tour's first stops read what the
tour announces there; q ends it with status 0, and its picture of the virtual display is written.
The same for `./run windows`, in a root of its own, where the release has Wine; and a user
without sudo is told which packages to install. As root only, as it makes and enters roots."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pictures import HEIGHT, WIDTH, read_png
from processes import wait_for
from program_session import Program
from virtual_desktop import UNDER_WINDOW, paint_scene
from wine_session import WINE_HEIGHT, WINE_WIDTH

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The first run of a release downloads its packages (later runs take them from the roots' apt
# cache) and builds: up to 25 min on a loaded machine.
START_DEADLINE = 1500
STOP = re.compile(rb"\n-- under the spot: ([^\r\n]*) \(reads (\d+)\)\r?\n")
READING = re.compile(rb"([ 0-9]{3}[0-9])\r")
NO_WINE = b"rangemeter: this system's apt offers no Wine to run the Windows program"


class Newcomer:
    """./run and ./run windows in a bare root of the class's release."""

    release = None

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("making and entering a root needs root")
        self.clone = tempfile.mkdtemp(prefix="rangemeter-newcomer-")
        self.addCleanup(shutil.rmtree, self.clone, ignore_errors=True)
        subprocess.run(["git", "clone", "--quiet", ROOT, self.clone], check=True, timeout=120)
        self.terminal = None
        self.addCleanup(self.close)

    def close(self):
        if self.terminal:
            self.terminal.close()

    def wait(self, condition, timeout, what):
        """wait_for, and on a timeout what the terminal showed."""
        try:
            wait_for(condition, timeout, what, interval=0.2)
        except AssertionError as timeout:
            raise AssertionError("%s; the terminal showed:\n%s"
                                 % (timeout, self.terminal.read().decode(errors="replace")))

    def start(self, command):
        """Starts the command in the bare root, in the clone, on the pseudo-terminal."""
        env = {"PATH": os.environ["PATH"], "TERM": "xterm"}
        # Another folder of roots, as for timing a first run.
        env.update((name, os.environ[name]) for name in ["RANGEMETER_ROOTS"] if name in os.environ)
        self.terminal = Program(
            command=["scripts/debian-root.sh", "--bare", self.release] + command,
            env=env, cwd=self.clone, stderr=subprocess.STDOUT)

    def run_fresh(self, args, start, picture, size):
        """Runs ./run ARGS in the bare root until the tour has held its first stop, then types q;
        checks what the terminal showed, the status and the picture."""
        self.start(["./run"] + args)
        seen = self.terminal.read
        self.wait(lambda: start in seen() or self.terminal.process.poll() is not None,
                  START_DEADLINE, "the line that says where it starts")
        if NO_WINE in seen() and self.terminal.wait_exit(timeout=30) == 1:
            self.skipTest("%s offers no Wine" % self.release)
        self.assertIn(start, seen(), seen().decode(errors="replace"))
        # Before it starts, only the root's and ./run's own lines: one for each install step,
        # none of apt's or the build's output.
        before = seen()[:seen().index(start)].decode(errors="replace")
        lines = before.replace("\r", "").splitlines()
        self.assertTrue(all(re.match(r"(debian-root|rangemeter): ", line) for line in lines),
                        before)
        self.assertTrue(any(line.startswith("rangemeter: installing ") for line in lines),
                        before)

        # The first two stops held, the third announced: what each stop ends on is what it
        # announced (a reading is printed as it changes; the first stop reads as the tour's
        # start, the second differs).
        self.wait(lambda: len(STOP.findall(seen())) >= 3, 180, "the tour's third stop")
        stops = list(STOP.finditer(seen()))[:3]
        self.assertEqual(stops[0].group(1), b"flat patch")
        for stop, after in zip(stops, stops[1:]):
            readings = READING.findall(seen()[:after.start()])
            self.assertEqual(int(readings[-1]), int(stop.group(2)),
                             seen()[stop.start():after.start()].decode(errors="replace"))

        self.terminal.type(b"q")
        self.assertEqual(self.terminal.wait_exit(timeout=120), 0,
                         seen().decode(errors="replace"))
        self.assertEqual(self.terminal.mode(), self.terminal.before, "the terminal left as it was")
        # The picture is of the virtual display: its size, the scene's first patch, and the
        # magnifier's window over where the scene opens it.
        rows = read_png(os.path.join(self.clone, picture))
        self.assertEqual((len(rows[0]), len(rows)), size)
        _, centres = paint_scene(*size)
        x, y = centres[0]
        self.assertEqual(rows[y][x], (128, 128, 128))
        self.assertNotEqual(rows[560][160], UNDER_WINDOW, "the window's middle")

    def test_run(self):
        self.run_fresh([], b"rangemeter: no display here, so it starts on a virtual display",
                       "build/virtual-display.png", (WIDTH, HEIGHT))

    def test_run_windows(self):
        self.run_fresh(["windows"], b"rangemeter: no display here, so rangemeter.exe starts under"
                       b" Wine", "build/windows/virtual-display.png", (WINE_WIDTH, WINE_HEIGHT))

    def test_run_as_a_user_without_sudo_names_the_packages(self):
        # nobody, who may read the clone but not write it, and has no sudo.
        os.chmod(self.clone, 0o755)
        self.start(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "./run"])
        self.assertEqual(self.terminal.wait_exit(timeout=60), 1)
        out = self.terminal.read().decode(errors="replace")
        named = re.search(r"rangemeter: please install these Debian packages: ([^\r\n]*)\r?\n", out)
        self.assertTrue(named, out)
        # Among them what the build needs, the Wayland module's too.
        names = named.group(1).split()
        for name in ["cmake", "g++", "libx11-dev", "libwayland-dev", "wayland-protocols"]:
            self.assertIn(name, names)
        self.assertNotIn("installing", out)


class Bookworm(Newcomer, unittest.TestCase):
    release = "bookworm"


class Trixie(Newcomer, unittest.TestCase):
    release = "trixie"


class Forky(Newcomer, unittest.TestCase):
    release = "forky"


if __name__ == "__main__":
    unittest.main(verbosity=2)
