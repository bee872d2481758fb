"""The packages as a user gets them: made by CPack from a build tree, then installed and run."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

BUILD_DIR = os.environ.get("BUILD_DIR", "")
VERSION = os.environ.get("PROJECT_VERSION", "")


def make_package(generator, folder):
    """Runs CPack on the build tree into folder and returns the one package it made."""
    subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-G", generator, "-B", folder], check=True, capture_output=True, timeout=240)
    made = [name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name))]
    assert len(made) == 1, made
    return os.path.join(folder, made[0])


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
        # Read off the binary, so it names the X libraries it links and the C library's version.
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        for library in ("libc6", "libx11-6", "libxext6", "libxrandr2"):
            self.assertIn(library, depends)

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

        import rangemeter_test
        from harness import Display
        rangemeter_test.RANGEMETER = program
        centre = (500, 200)
        image = rangemeter_test.spot_image(centre, (0, 0, 0), (128, 128, 128),
                                           [((40, 50), (0, 200, 100))])
        with Display(rangemeter_test.WIDTH, rangemeter_test.HEIGHT) as display:
            display.paint(image)
            display.move_pointer(*centre)
            run = rangemeter_test.Program(display)
            self.addCleanup(run.close)
            run.wait_output(rangemeter_test.START + rangemeter_test.reading(72))
            run.type(b"q")
            self.assertEqual(run.wait_exit(), 0)
            self.assertEqual(run.read(), rangemeter_test.START + rangemeter_test.reading(72))


class WindowsZip(unittest.TestCase):
    def test_zip_holds_the_program_and_how_to_run_it(self):
        folder = tempfile.mkdtemp(prefix="rangemeter-zip-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = make_package("ZIP", folder)
        self.assertEqual(os.path.basename(path), "rangemeter-%s-windows-x86_64.zip" % VERSION)
        with zipfile.ZipFile(path) as archive:
            self.assertEqual(sorted(archive.namelist()), ["README.txt", "rangemeter.exe"])
            self.assertEqual(archive.read("rangemeter.exe")[:2], b"MZ")
            readme = archive.read("README.txt").decode()
        self.assertIn("rangemeter %s for Windows" % VERSION, readme)
        self.assertIn("q       ends the program", readme)


if __name__ == "__main__":
    unittest.main()
