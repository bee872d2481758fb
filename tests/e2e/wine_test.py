"""rangemeter.exe under Wine on a private Xvfb display: known pixels painted on the screen, the
pointer moved, keys typed at the program's console, and what it prints and shows checked.

The program runs in wineconsole, whose console is a window on the display. What the console shows
is read back by winprobe.exe, which attaches to the same console; keys are typed into the console
window with xdotool after it has been offered the focus (there is no window manager).

Needs RANGEMETER_EXE, WINPROBE_EXE and XPAINT in the environment. The cases run at three display
scales (LogPixels 96, 144 and 192), each in a Wine prefix and on a display of its own.
"""

import os
import subprocess
import unittest

from processes import wait_for
from program_session import TITLE, option_cases
from x_display import Display
from wine_session import (READING_ROW, WINE_HEIGHT, WINE_SPOTS, WINE_WIDTH, WineProgram,
                          WineSession, wine_screen)

STARTUP = b"wx:%d,wy:%d\r\n\r\n\r\nq: quit\r\n" % (WINE_WIDTH, WINE_HEIGHT)


def windows_help_faults(text):
    """What the Windows program's --help text (bytes, lines ending in a line feed) lacks, or holds
    of the Linux program's; empty when it is right."""
    wanted = [b"Usage: rangemeter [--help | --version]\n", b"brightness range", b"q      quit",
              b"space  freeze", b"PowerShell as .\\rangemeter.exe", b"Exit status:", b"  0  ",
              b"  1  ", b"  2  an unknown option", b"See README.txt beside rangemeter.exe.\n"]
    faults = [piece for piece in wanted if piece not in text]
    if not text.startswith(wanted[0]) or not text.endswith(wanted[-1]):
        faults.append(b"the usage line first and the README last")
    faults += [piece for piece in (b"terminal", b"signal", b"XDG_STATE_HOME", b"rangemeter(1)")
               if piece in text]
    faults += [line for line in text.split(b"\n") if len(line) > 79]  # a console's width
    return faults


class WineCases:
    """The cases, run at the display scale LOG_PIXELS (96 is 100 %) by each class made from the
    table below. At every scale the program works in the screen's pixels: the size it prints,
    the spot it reads and the window it draws are those of the X display."""

    LOG_PIXELS = 96

    @classmethod
    def setUpClass(cls):
        if not (os.environ.get("RANGEMETER_EXE") and os.environ.get("WINPROBE_EXE")):
            raise RuntimeError("set RANGEMETER_EXE and WINPROBE_EXE to the Windows programs")
        cls.display = Display(WINE_WIDTH, WINE_HEIGHT)
        try:
            cls.wine = WineSession(cls.display, log_pixels=cls.LOG_PIXELS)
        except BaseException:
            cls.display.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.wine.close()
        finally:
            cls.display.close()

    def setUp(self):
        self.display.paint(wine_screen())
        self.meters = []
        self.addCleanup(self.end_meters)

    def end_meters(self):
        if any(meter.running() for meter in self.meters):
            self.wine.end()
        for meter in self.meters:
            meter.process.wait(timeout=15)
        # The next test must not find this console window.
        wait_for(lambda: not self.wine.console_windows(), 15, "the console window closed")

    def start(self, spot, shell=None):
        """Starts the program with the pointer on a spot."""
        self.display.move_pointer(*WINE_SPOTS[spot][0])
        meter = WineProgram(self.wine, shell)
        self.meters.append(meter)
        return meter

    def test_start_up_texts_and_readings_of_painted_spots(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        self.assertEqual(meter.console_facts()["rows"][:READING_ROW],
                         ["wx:%d,wy:%d" % (WINE_WIDTH, WINE_HEIGHT), "", "", "q: quit"])
        # Every spot, each reading different from the one before.
        for spot in ("one-brighter", "rgb", "one-white", "dark", "far-corner", "gradient", "grey"):
            with self.subTest(spot=spot):
                meter.point(spot)
                meter.wait_reading(WINE_SPOTS[spot][1])

    def test_only_lower_case_q_quits_and_ends_with_status_0(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        meter.type(text="Q")
        meter.wait_keys_taken()
        meter.point("one-brighter")
        meter.wait_reading(72)  # still running, still following the pointer
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_space_freezes_the_spot_and_a_second_space_follows_again(self):
        meter = self.start("one-brighter")
        meter.wait_reading(72)
        meter.type("space")
        meter.wait_keys_taken()
        meter.point("grey")
        # The frozen spot is still measured: a change of the screen under it shows.
        self.display.paint(wine_screen({"one-brighter": "one-white"}))
        meter.wait_reading(255)
        meter.wait_shows("one-white")
        meter.type("space")
        meter.wait_reading(0)
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_grey_extended_keys_neither_quit_nor_freeze(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        took = meter.pass_time()
        # NOTE: Wine's _kbhit sees these keys only once a character key waits behind them.
        meter.type("Up", "Left", "Home", "Delete", "Next", "x")
        meter.wait_keys_taken(timeout=3 * 11 * took + 10)  # eleven codes, taken one a pass
        meter.point("one-white")
        meter.wait_reading(255)
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_standard_output_to_a_file_gets_the_exact_bytes(self):
        out = os.path.join(self.display.tmp, "out.txt")
        meter = self.start("grey", shell="%s > out.txt")
        # Nothing shows on the console: each spot is left once the magnifier shows it, which its
        # pass does before measuring it. The dark spot reads 0 like the grey one before it.
        for spot in ("grey", "dark", "one-brighter", "one-white", "rgb"):
            meter.point(spot)
            meter.wait_shows(spot)
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STARTUP + b"   0\r  72\r 255\r   0\r")

    def test_standard_output_that_cannot_be_written_ends_with_one_line_and_status_1(self):
        # Wine's drive Z: reaches /dev/full, a disk that is always full.
        meter = self.start("grey", shell="%s > Z:\\dev\\full 2> err.txt")
        meter.wait_shows("grey")
        meter.type("q")
        self.assertEqual(meter.wait_status(), 1)
        with open(os.path.join(self.display.tmp, "err.txt"), "rb") as f:
            self.assertEqual(f.read(),
                             b"rangemeter: cannot write the readings: No space left on device\r\n")

    def test_standard_input_from_a_file_is_not_read(self):
        with open(os.path.join(self.display.tmp, "q.txt"), "wb") as f:
            f.write(b"q\r\nq\r\n")
        meter = self.start("grey", shell="%s < q.txt")
        meter.wait_reading(0)
        meter.point("one-brighter")
        meter.wait_reading(72)
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_help_version_and_unknown_options_without_a_display(self):
        # Wine is given no display: a window the program tried to open would fail it.
        env = {name: value for name, value in self.wine.env.items()
               if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for arguments, status, stdout, stderr in option_cases(os.environ["PROJECT_VERSION"]):
            with self.subTest(arguments=arguments):
                got = subprocess.run(["wine", os.environ["RANGEMETER_EXE"]] + arguments,
                                     env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=120)
                self.assertEqual(got.returncode, status)
                # The C runtime writes text: each line feed after a carriage return.
                out = got.stdout.replace(b"\r\n", b"\n")
                err = got.stderr.replace(b"\r\n", b"\n")
                self.assertNotIn(b"\r", out + err)
                if stdout is None:
                    self.assertEqual(windows_help_faults(out), [], out.decode())
                else:
                    self.assertEqual(out, stdout)
                self.assertEqual(err, stderr)

    def test_magnifier_window_is_topmost_at_its_place_and_shows_the_spot_enlarged(self):
        meter = self.start("gradient")
        self.assertEqual(meter.window["dpi"], (self.LOG_PIXELS,))  # the scale of this row
        self.assertEqual(meter.window["outer"], (0, 400, 320, 720))
        self.assertEqual(meter.window["topmost"], (1,))
        x, y, width, height = meter.window["client"]
        # The frame and the caption lie inside the outer size: the client area is smaller.
        self.assertTrue(0 <= x and x + width <= 320 and 400 <= y and y + height <= 720)
        self.assertTrue(0 < width < 320 and 0 < height < 320)
        self.assertTrue(meter.display.run(["xdotool", "search", "--name", TITLE]).stdout)
        meter.wait_shows("gradient")
        meter.point("rgb")
        meter.wait_shows("rgb")


# The display scales: 100 %, 150 % and 200 %. Each row is a class of its own, on a display and in a
# prefix of its own, so that the rows run side by side.
for log_pixels in (96, 144, 192):
    name = "WineAt%d" % log_pixels
    globals()[name] = type(name, (WineCases, unittest.TestCase), {"LOG_PIXELS": log_pixels})
del name, log_pixels


if __name__ == "__main__":
    unittest.main(verbosity=2)
