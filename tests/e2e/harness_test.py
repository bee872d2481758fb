"""The harness itself: what it paints is what the screen shows, at 24 and 16 bits, with the
pointer over it; a terminal's output is timed as it comes; deadlines fail."""

import os
import time
import unittest

from pictures import Image, read_png
from processes import Pty, wait_for
from x_display import Display


class HarnessTest(unittest.TestCase):
    def test_painted_pixels_read_back_exactly(self):
        for depth, colors in ((24, [(128, 128, 128), (200, 10, 3), (0, 0, 255)]),
                              (16, [(0, 0, 0), (255, 255, 255), (255, 0, 0)])):
            with self.subTest(depth=depth), Display(320, 240, depth) as display:
                image = Image(320, 240, colors[0])
                image.set(10, 20, colors[1])
                image.rect(100, 100, 3, 2, colors[2])
                display.paint(image)
                self.assertEqual(display.read(9, 20, 3, 1), [[colors[0], colors[1], colors[0]]])
                self.assertEqual(display.read(100, 100, 3, 2), [[colors[2]] * 3] * 2)
                shot = os.path.join(display.tmp, "shot.png")
                display.screenshot(shot)
                rows = read_png(shot)
                self.assertEqual((len(rows[0]), len(rows)), (320, 240))
                self.assertEqual(rows[20][9:12], [colors[0], colors[1], colors[0]])
                # The tests read the spot under the pointer: the cursor is never in the picture.
                display.move_pointer(10, 20)
                self.assertEqual(display.read(9, 19, 3, 3), [[colors[0]] * 3,
                                                             [colors[0], colors[1], colors[0]],
                                                             [colors[0]] * 3])

    def test_terminal_output_is_timed_as_it_comes(self):
        terminal = Pty()
        self.addCleanup(terminal.close)
        os.write(terminal.slave, b"one ")
        terminal.wait_output(b"one ")
        time.sleep(0.2)
        written = time.monotonic()
        os.write(terminal.slave, b"two")
        came = terminal.wait_output(b"two")
        self.assertTrue(written <= came <= time.monotonic())
        self.assertLess(terminal.arrival(len(b"one ")), written - 0.1)

    def test_wait_for_fails_at_its_deadline(self):
        with self.assertRaises(AssertionError):
            wait_for(lambda: False, 0.1, "nothing")


if __name__ == "__main__":
    unittest.main()
