"""The Debian package as a user gets it: made by CPack from the build tree, then installed and run.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pictures import HEIGHT, WIDTH, spot_image
from program_session import START, Program, make_package, reading
from x_display import Display

VERSION = os.environ.get("PROJECT_VERSION", "")


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="rangemeter-deb-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.deb = make_package("DEB", os.path.join(self.folder, "out"))

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True, capture_output=True,
                              text=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), "rangemeter_%s_amd64.deb" % VERSION)
        self.assertEqual(self.field("Package"), "rangemeter")
        self.assertEqual(self.field("Version"), VERSION)
        # Read off the program and the cast module, so it names the X libraries, those of the
        # screen cast (loaded only in a Wayland session) and the C library's version. Debian 13
        # renamed some libraries for its 64-bit time_t ("t64").
        depends = [d.strip().split()[0].removesuffix("t64") for d in
                   self.field("Depends").split(",")]
        for library in ("libc6", "libx11-6", "libxext6", "libxrandr2", "libdbus-1-3",
                        "libpipewire-0.3-0"):
            self.assertIn(library, depends)
        # A Wayland session's screen comes through the desktop's portal and its backend.
        self.assertEqual(self.field("Recommends"), "xdg-desktop-portal, xdg-desktop-portal-gnome"
                         " | xdg-desktop-portal-kde | xdg-desktop-portal-backend")

    @unittest.skipUnless(os.geteuid() == 0, "apt-get simulates an installation only as root")
    def test_apt_can_install_it(self):
        result = subprocess.run(["apt-get", "install", "-s", "-y", os.path.abspath(self.deb)],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Inst rangemeter (%s" % VERSION, result.stdout)

    def test_installed_program_runs(self):
        root = os.path.join(self.folder, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        program = os.path.join(root, "usr", "bin", "rangemeter")
        manual = os.path.join(root, "usr", "share", "man", "man1", "rangemeter.1.gz")
        self.assertTrue(os.access(program, os.X_OK))
        page = subprocess.run(["man", "-l", "-Tutf8", manual], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80"), check=True).stdout
        self.assertIn("rangemeter %s" % VERSION, page)
        self.assertIn("--version", re.sub(".\b", "", page))  # bold as overstrikes
        version = subprocess.run([program, "--version"], capture_output=True, check=True).stdout
        self.assertEqual(version, b"rangemeter %s\n" % VERSION.encode())

        centre = (500, 200)
        image = spot_image(centre, (0, 0, 0), (128, 128, 128), [((40, 50), (0, 200, 100))])
        with Display(WIDTH, HEIGHT) as display:
            display.paint(image)
            display.move_pointer(*centre)
            run = Program(display, command=[program])
            self.addCleanup(run.close)
            run.wait_output(START + reading(72))
            run.type(b"q")
            self.assertEqual(run.wait_exit(), 0)
            self.assertEqual(run.read(), START + reading(72))


if __name__ == "__main__":
    unittest.main()
