"""The Debian package as a user gets it: made by CPack from the build tree, then installed and run.
"""

import gzip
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
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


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
        # A name and an address, as Debian's tools and the changelog's entries take it.
        self.assertRegex(self.field("Maintainer"), r"^[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        # A Wayland session's screen comes through the desktop's portal and its backend.
        self.assertEqual(self.field("Recommends"), "xdg-desktop-portal, xdg-desktop-portal-gnome"
                         " | xdg-desktop-portal-kde | xdg-desktop-portal-backend")

    def test_lintian_finds_no_error_and_no_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_licence_and_changelog(self):
        root = os.path.join(self.folder, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        doc = os.path.join(root, "usr", "share", "doc", "rangemeter")
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        with open(os.path.join(doc, "copyright")) as f:
            copyright_file = f.read()
        # Debian's machine-readable format, with LICENSE's holders and its text whole.
        self.assertTrue(copyright_file.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("Files: *\nCopyright: 2026 the rangemeter developers\nLicense: Expat\n",
                      copyright_file)
        self.assertIn("Copyright (c) 2026 the rangemeter developers\n", licence)
        text = copyright_file.split("\nLicense: Expat\n")[-1]
        unindented = "\n".join("" if line == " ." else line[1:] for line in text.splitlines())
        self.assertIn(unindented.strip(), licence)
        self.assertTrue(unindented.strip().startswith("Permission is hereby granted"))
        self.assertTrue(unindented.strip().endswith("DEALINGS IN THE\nSOFTWARE."))
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("rangemeter (%s) unstable; urgency=medium\n"
                                             % VERSION))
        self.assertIn("\n -- %s  " % self.field("Maintainer"), changelog)

    def test_removed_it_leaves_nothing_behind(self):
        # What apt-get remove does, in a root of its own: dpkg --remove, the package without
        # maintainer scripts or configuration files, so no "rc" state is left to purge.
        root = os.path.join(self.folder, "system")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", "--root", root, "--force-depends", "--force-not-root"]
        subprocess.run(dpkg + ["--install", self.deb], check=True, capture_output=True)
        state = ["dpkg-query", "--admindir", admin, "-W", "-f", "${db:Status-Abbrev}",
                 "rangemeter"]
        self.assertEqual(subprocess.run(state, capture_output=True, text=True).stdout.strip(),
                         "ii")
        info = os.path.join(admin, "info")
        self.assertEqual(sorted(name for name in os.listdir(info) if name.startswith("rangemeter")),
                         ["rangemeter.list", "rangemeter.md5sums"], "no maintainer scripts")
        subprocess.run(dpkg + ["--remove", "rangemeter"], check=True, capture_output=True)
        left = subprocess.run(state, capture_output=True, text=True)
        self.assertNotEqual(left.returncode, 0, "still known to dpkg: %s" % left.stdout)
        self.assertEqual(os.listdir(root), ["var"])
        self.assertEqual([name for name in os.listdir(info) if name.startswith("rangemeter")], [])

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
