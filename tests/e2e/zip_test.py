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
            self.assertEqual(sorted(archive.namelist()), ["README.txt", "rangemeter.exe"])
            self.assertEqual(archive.read("rangemeter.exe")[:2], b"MZ")
            readme = archive.read("README.txt").decode()
        self.assertIn("rangemeter %s for Windows" % VERSION, readme)
        self.assertIn("q       ends the program", readme)


if __name__ == "__main__":
    unittest.main()
