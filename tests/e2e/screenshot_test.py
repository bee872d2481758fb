"""The README's picture can be made: the magnifier over the sample scene beside the terminal."""

import os
import tempfile
import unittest

from pictures import read_png
from screenshot import take_screenshot
from virtual_desktop import UNDER_WINDOW


class Screenshot(unittest.TestCase):
    def test_magnifier_beside_terminal_with_reading(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "screenshot.png")
            self.assertEqual(take_screenshot(path), 40)  # the seeded noisy patch
            rows = read_png(path)
        window = [row[0:320] for row in rows[400:720]]
        self.assertNotIn(UNDER_WINDOW, {pixel for row in window for pixel in row})
        for by in range(0, 320, 5):
            for bx in range(0, 320, 5):
                block = {window[y][x] for y in range(by, by + 5) for x in range(bx, bx + 5)}
                self.assertEqual(len(block), 1, "block at (%d, %d)" % (bx, by))


if __name__ == "__main__":
    unittest.main()
