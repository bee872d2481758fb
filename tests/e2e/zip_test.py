"""The Windows zip as a user gets it: made by CPack from the build tree."""

import os
import shutil
import tempfile
import unittest
import zipfile

from program_session import make_package

VERSION = os.environ.get("PROJECT_VERSION", "")


class WindowsZip(unittest.TestCase):
    def test_zip_holds_the_program_and_how_to_run_it(self):
        folder = tempfile.mkdtemp(prefix="rangemeter-zip-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = make_package("ZIP", folder)
        self.assertEqual(os.path.basename(path), "rangemeter-%s-windows-x86_64.zip" % VERSION)
        with zipfile.ZipFile(path) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["LICENSE.txt", "README.txt", "rangemeter.exe"])
            self.assertIn(b"Permission is hereby granted", archive.read("LICENSE.txt"))
            self.assertEqual(archive.read("rangemeter.exe")[:2], b"MZ")
            readme = archive.read("README.txt")
        # Windows' line endings: every line ends in a carriage return and a line feed.
        self.assertTrue(readme.endswith(b"\r\n"))
        self.assertEqual(readme.count(b"\n"), readme.count(b"\r\n"))
        self.assertEqual(readme.count(b"\r"), readme.count(b"\r\n"))
        readme = readme.decode().replace("\r\n", "\n")
        self.assertTrue(readme.startswith("rangemeter %s for Windows\n" % VERSION), readme)
        self.assertIn("q       ends the program", readme)
        # PowerShell starts a program of the current folder only by its path.
        self.assertIn("\n    .\\rangemeter.exe\n", readme)
        self.assertIn("Display scaling", readme)


if __name__ == "__main__":
    unittest.main()
