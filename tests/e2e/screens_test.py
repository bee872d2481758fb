"""The Linux program end to end on X servers of other kinds and against other clients: colormap
visuals, RandR monitors with a gap between them, several X screens, a hostile frame-extents
property, its window destroyed by another client, odd display names, and too little memory.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import signal
import subprocess
import unittest

from pictures import HEIGHT, WIDTH, Image, spot_image
from processes import wait_for
from program_session import (HINT, RANGEMETER, TITLE, WINDOW, Program, Session, magnifier_window,
                             reading)
from x_display import Display

OUT_OF_MEMORY = b"rangemeter: out of memory\n"


def window_geometry(display):
    """(width, height) of the magnifier window."""
    return magnifier_window(display.env)["inside"][2:]


def window_pixel(display, x, y):
    return display.read(WINDOW[0] + x, WINDOW[1] + y, 1, 1)[0][0]


def columns_image(centre):
    """Black with the spot around centre in white and black columns."""
    image = Image(WIDTH, HEIGHT)
    for j in range(0, 64, 2):
        image.rect(centre[0] - 32 + j, centre[1] - 32, 1, 64, (255, 255, 255))
    return image


class ColormapVisuals(unittest.TestCase):
    """Screens whose pixel values are colormap entries (or index one per component): the colors
    are read through the colormap, so the readings are those of a true-color screen."""

    cases = [("PseudoColor", 8, 3), ("StaticGray", 8, 0), ("GrayScale", 8, 1),
             ("DirectColor", 24, 5)]

    def test_white_and_black_columns_and_grey_on_black(self):
        columns, grey = (300, 200), (700, 500)
        for name, depth, visual_class in self.cases:
            with self.subTest(name), Display(WIDTH, HEIGHT, depth, ("-cc", str(visual_class))) \
                    as display:
                image = columns_image(columns)
                image.set(grey[0] + 5, grey[1] + 7, (128, 128, 128))
                display.paint(image)
                self.assertEqual(display.read(grey[0] + 5, grey[1] + 7, 1, 1), [[(128,) * 3]])
                display.move_pointer(*columns)
                program = Program(display)
                self.addCleanup(program.close)
                program.wait_output(HINT + reading(255))
                display.move_pointer(*grey)
                program.wait_output(reading(128))
                # The window shows the grey pixel enlarged, in the screen's own colormap.
                wait_for(lambda: window_pixel(display, 37 * 5 + 2, 39 * 5 + 2) == (128,) * 3,
                         10, "the grey pixel in the window")
                self.assertEqual(window_pixel(display, 37 * 5 + 5, 39 * 5), (0, 0, 0))
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                self.assertEqual(program.stderr(), b"")


class Monitors(unittest.TestCase):
    """Two RandR monitors on a 2048-pixel-wide screen, the primary second and a gap between them
    that shows grey on the root but that no monitor shows."""

    def test_primary_monitor_size_and_a_gap_between_monitors_reads_as_off_the_screen(self):
        with Display(2048, 768) as display:
            display.run(["xrandr", "--setmonitor", "left", "1024/270x768/200+0+0", "screen"])
            display.run(["xrandr", "--setmonitor", "*right", "960/250x700/180+1088+0", "none"])
            image = Image(2048, 768)
            image.rect(1024, 0, 64, 768, (100, 100, 100))
            display.paint(image)
            display.move_pointer(500, 300)
            program = Program(display)
            self.addCleanup(program.close)
            program.wait_output(b"wx:960,wy:700\r\n" + HINT + reading(0))
            display.move_pointer(1024, 300)  # the spot's right half in the gap
            program.wait_output(reading(255))
            wait_for(lambda: window_pixel(display, 31 * 5 + 2, 10) == (0, 0, 0) and
                     window_pixel(display, 32 * 5 + 2, 10) == (0, 0, 0), 10,
                     "the gap drawn black in the window")
            display.move_pointer(1500, 300)  # on the primary monitor
            program.wait_output(reading(0))
            program.type(b"q")
            self.assertEqual(program.wait_exit(), 0)


class SeveralScreens(unittest.TestCase):
    """A display of two X screens, the pointer on the second one."""

    centre = (500, 200)

    def start(self, second):
        display = Display(WIDTH, HEIGHT, 24, ("-screen", "1", second))
        self.addCleanup(display.close)
        # Screen 0's spot is grey with one black pixel; screen 1's, where it can be painted, black
        # with one green pixel.
        display.paint(spot_image(self.centre, (0, 0, 0), (60, 60, 60), [((9, 9), (0, 0, 0))]))
        path = os.path.join(display.tmp, "second.ppm")
        with open(path, "wb") as f:
            f.write(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((3, 4), (0, 99, 0))]).ppm())
        subprocess.run([display.xpaint, "paint", path], check=True, timeout=20,
                       env=dict(display.env, DISPLAY=display.name + ".1"))
        display.move_pointer(*self.centre)
        program = Program(display)
        self.addCleanup(program.close)
        program.wait_output(HINT + reading(60))
        display.run(["xdotool", "mousemove", "--screen", "1", str(self.centre[0]),
                     str(self.centre[1])])
        return display, program

    def test_the_spot_is_taken_from_the_screen_the_pointer_is_on(self):
        display, program = self.start("1024x768x24")
        program.wait_output(reading(99))
        wait_for(lambda: window_pixel(display, 3 * 5 + 2, 4 * 5 + 2) == (0, 99, 0), 10,
                 "the second screen's green pixel in the window")
        display.move_pointer(*self.centre)  # back on the window's screen
        program.wait_output(reading(99) + reading(60))
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)

    def test_a_screen_of_another_depth_counts_as_off_the_screen(self):
        # Every pixel of the spot off the screen: all read 255, so the range is 0, drawn black.
        display, program = self.start("1024x768x16")
        program.wait_output(reading(60) + reading(0))
        wait_for(lambda: window_pixel(display, 2, 2) == (0, 0, 0), 10, "black in the window")
        self.assertIsNone(program.process.poll())
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)


class HostileFrameExtents(Session):
    """Another client sets _NET_FRAME_EXTENTS on the window to any 32-bit values: each is held to
    the window's size, and the inside is never less than one pixel."""

    def test_extents_beyond_the_window_are_held_to_it(self):
        centre = (600, 150)
        program = self.start(spot_image(centre, (0, 0, 0)), centre)
        program.wait_output(HINT + reading(0))
        cases = [("2147483648,0,0,0", (1, 320)), ("0,0,4294967295,4294967295", (320, 1)),
                 ("4294967295,4294967295,4294967295,4294967295", (1, 1)),
                 ("2,3,20,4", (315, 296)), ("4294967295,0,0,0", (1, 320))]
        for extents, size in cases:
            self.display.run(["xprop", "-name", TITLE, "-f", "_NET_FRAME_EXTENTS", "32c", "-set",
                              "_NET_FRAME_EXTENTS", extents])
            wait_for(lambda: program.process.poll() is not None or
                     window_geometry(self.display) == size, 10, "the window %d x %d" % size)
            self.assertIsNone(program.process.poll(), program.stderr())
            self.assertEqual(window_geometry(self.display), size, extents)
        self.assertIsNone(program.process.poll(), program.stderr())
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr(), b"")


class WindowDestroyed(Session):
    def test_window_destroyed_by_another_client_ends_it_with_one_line(self):
        centre = (600, 150)
        program = self.start(spot_image(centre, (0, 0, 0)), centre)
        program.wait_output(HINT + reading(0))
        window = self.display.run(["xdotool", "search", "--name", TITLE]).stdout.split()[0]
        self.display.run(["xdotool", "windowclose", window.decode()])
        self.assertEqual(program.wait_exit(), 1)
        self.assertEqual(program.stderr(), b"rangemeter: the magnifier window was closed\n")
        self.assertEqual(program.mode(), program.before)


class DisplayNames(Session):
    """A display that cannot be opened is named in the line, quoted safely."""

    def test_long_names_are_cut_and_control_characters_escaped(self):
        cases = [
            (":" + "9" * 299, b'":' + b"9" * 63 + b'..."'),
            (":7\x1b[31m\n\x07", b'":7\\x1b[31m\\x0a\\x07"'),
            (':7"\\', b'":7\\"\\\\"'),
        ]
        for name, quoted in cases:
            with self.subTest(name[:10]):
                program = Program(self.display, env=dict(self.display.env, DISPLAY=name))
                self.addCleanup(program.close)
                self.assertEqual(program.wait_exit(), 1)
                self.assertEqual(program.stderr(), b"rangemeter: cannot open X display " + quoted
                                 + b"\n")
                self.assertEqual(program.mode(), program.before)


def built_with_address_sanitizer():
    with open(RANGEMETER, "rb") as f:
        return b"AddressSanitizer" in f.read()


class OutOfMemory(Session):
    """The program under data limits from too small to load it to enough: wherever an allocation
    fails, it says so in one line and ends with status 1, the terminal given back."""

    server_args = ("-extension", "MIT-SHM")  # the images then come from the program's own heap

    def loaded(self, kib):
        """Whether the dynamic loader gets as far as starting the program under a data limit of
        kib KiB: it then prints its statistics where LD_DEBUG asks for them."""
        command = 'ulimit -d %d && LD_DEBUG=statistics exec "$0" </dev/null' % kib
        run = subprocess.run(["sh", "-c", command, RANGEMETER], env=self.display.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
        return b"runtime linker statistics" in run.stderr

    def test_every_data_limit_either_runs_or_ends_out_of_memory(self):
        if built_with_address_sanitizer():
            self.skipTest("AddressSanitizer's own memory exceeds any small data limit")
        centre = (500, 200)
        self.display.paint(spot_image(centre, (0, 0, 0)))
        self.display.move_pointer(*centre)
        outcomes = {}
        for kib in range(200, 1400, 20):
            command = ["sh", "-c", 'ulimit -d %d && exec "$0"' % kib, RANGEMETER]
            program = Program(self.display, command=command)
            try:
                wait_for(lambda: HINT + reading(0) in program.read() or
                         program.process.poll() is not None, 20, "a reading or the end")
                if program.process.poll() is None:
                    program.type(b"q")
                    self.assertEqual(program.wait_exit(), 0, kib)
                    outcome = "runs"
                elif (program.process.returncode == 127 and
                      not program.stderr().startswith(b"rangemeter:")):
                    outcome = "not loaded"  # the dynamic loader, before any of the program runs
                elif (program.process.returncode == -signal.SIGSEGV and not program.stderr() and
                      not self.loaded(kib)):
                    # NOTE: glibc 2.42's loader crashes when it has no room for its TLS.
                    outcome = "not loaded"
                else:
                    self.assertEqual((program.process.returncode, program.stderr()),
                                     (1, OUT_OF_MEMORY), "with %d KiB" % kib)
                    outcome = "out of memory"
                self.assertEqual(program.mode(), program.before, kib)
                outcomes.setdefault(outcome, []).append(kib)
            finally:
                program.close()
        print({outcome: "%d..%d KiB" % (min(kibs), max(kibs))
               for outcome, kibs in outcomes.items()})
        self.assertIn("out of memory", outcomes)
        self.assertIn("runs", outcomes)


if __name__ == "__main__":
    unittest.main()
