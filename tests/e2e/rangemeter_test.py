"""The Linux program end to end: the real binary on a private Xvfb display, run on a
pseudo-terminal that is its controlling terminal, with known pixels painted, the pointer moved and
keys typed into the terminal.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import re
import subprocess
import tempfile
import termios
import unittest

from pictures import HEIGHT, SPOTS, WIDTH, Image, enlarged, spot_image, spot_screen
from processes import end_group, wait_for
from program_session import (HINT, RANGEMETER, START, TITLE, WINDOW, Program, Session,
                             cast_libraries, framed_window, help_faults, magnifier_window,
                             option_cases, reading)
from x_display import Display
from virtual_desktop import paint_scene, stop_labels

VERSION = os.environ.get("PROJECT_VERSION", "")

# Keys as a terminal sends them.
UP, F1, F10, F12, DELETE = b"\x1b[A", b"\x1bOP", b"\x1b[21~", b"\x1b[24~", b"\x1b[3~"
ALT_F10 = b"\x1b[21;3~"


class StartAndReadings(Session):
    def test_start_up_texts(self):
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200))
        program.wait_output(START + reading(0))
        self.assertTrue(program.read().startswith(START + reading(0)), program.read())
        self.assertEqual(program.stderr(), b"")

    def test_no_library_of_the_screen_cast_nor_of_cxx_is_mapped(self):
        # On X11 the program never loads the cast: none of GLib, GIO, PipeWire or D-Bus. Nor does
        # it need the C++ library: what it uses of it is all in the headers (the sanitizers'
        # runtime brings it in their build).
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200))
        program.wait_output(START + reading(0))
        self.assertEqual(cast_libraries(program.process.pid), [])
        if not os.environ.get("SANITIZERS"):
            with open("/proc/%d/maps" % program.process.pid) as f:
                cxx = sorted({line.split()[-1] for line in f if "/libstdc++.so" in line})
            self.assertEqual(cxx, [])

    def test_readings_of_painted_spots(self):
        centre = (500, 200)
        cases = [(name, spot_screen(name, centre), centre, value) for name, value in SPOTS.items()]
        cases += [
            ("top-left corner of the screen, black", Image(WIDTH, HEIGHT), (0, 0), 255),
            ("bottom-right corner of the screen, black", Image(WIDTH, HEIGHT),
             (WIDTH - 1, HEIGHT - 1), 255),
        ]
        for name, image, pointer, value in cases:
            with self.subTest(name):
                program = self.start(image, pointer)
                program.wait_output(HINT + reading(value))
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                program.close()

    def test_readings_are_printed_only_when_they_change(self):
        centre = (500, 200)
        grey = (128, 128, 128)
        odd = (200, 200, 200)
        program = self.start(spot_image(centre, (0, 0, 0), grey), centre)
        program.wait_output(HINT + reading(0))
        # The odd pixel moves within the spot; each step is seen in the window before the next,
        # so the pass measured it, and its reading, the same 72, was not printed again.
        for j in (10, 20, 30):
            self.display.paint(spot_image(centre, (0, 0, 0), grey, [((j, 5), odd)]))
            self.wait_window(j * 5 + 2, 5 * 5 + 2, odd, "the odd pixel at column %d" % j)
        self.display.paint(spot_image(centre, (0, 0, 0), grey, [((30, 5), (255, 255, 255))]))
        program.wait_output(reading(127))
        self.assertEqual(program.readings(), reading(0) + reading(72) + reading(127))


class Keys(Session):
    centre = (500, 200)

    def test_only_lower_case_q_quits(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        program.type(b"Q")
        self.steps(program, 2)
        self.assertIsNone(program.process.poll())
        text = program.read()
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.read(), text, "nothing is printed after q")
        self.assertEqual(program.mode(), program.before)

    def test_space_freezes_and_a_second_space_follows_again(self):
        frozen, away = (300, 200), (700, 300)
        base = spot_image(away, (0, 0, 0), (0, 0, 0), [((5, 5), (255, 255, 255))])
        program = self.start(base, frozen)
        program.wait_output(HINT + reading(0))
        program.type(b" ")
        self.display.move_pointer(*away)
        # The frozen spot stays where it was and still follows what the screen shows there.
        base.set(frozen[0], frozen[1], (200, 200, 200))
        self.display.paint(base)
        program.wait_output(reading(200))
        program.type(b" ")
        program.wait_output(reading(255))
        self.assertEqual(program.readings(), reading(0) + reading(200) + reading(255))

    def test_arrows_and_function_keys_neither_quit_nor_freeze(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        program.type(UP + F1 + F10 + F12 + DELETE)
        self.steps(program, 11)  # two codes per key, then one more pass
        other = (800, 600)
        self.display.paint(spot_image(other, (0, 0, 0), (0, 0, 0), [((1, 1), (99, 0, 0))]))
        self.display.move_pointer(*other)
        program.wait_output(reading(99))
        self.assertIsNone(program.process.poll())

    def test_alt_f10_ends_the_program_as_its_second_code_is_q(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        program.type(ALT_F10)
        self.assertEqual(program.wait_exit(), 0)

    def test_standard_input_from_a_file_is_not_read(self):
        with tempfile.TemporaryFile() as keys:
            keys.write(b"q q q\n" * 100)
            keys.seek(0)
            program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre, stdin=keys)
            program.wait_output(HINT + reading(0))
            self.steps(program, 2)
            self.assertIsNone(program.process.poll())
            self.assertEqual(os.lseek(keys.fileno(), 0, os.SEEK_CUR), 0)
            program.type(b"q")
            self.assertEqual(program.wait_exit(), 0)


class OutputAndWindow(Session):
    centre = (600, 150)

    def test_standard_output_to_a_file_holds_the_exact_bytes(self):
        spot = (80, 80, 80)
        with tempfile.TemporaryFile() as out:
            program = self.start(spot_image(self.centre, (0, 0, 0), spot), self.centre, stdout=out)
            self.wait_window(2, 2, spot, "the spot in the window")
            self.display.paint(spot_image(self.centre, (0, 0, 0), spot, [((0, 0), (152, 0, 0))]))
            self.wait_window(2, 2, (152, 0, 0), "the changed spot in the window")
            program.type(b"q")
            self.assertEqual(program.wait_exit(), 0)
            out.seek(0)
            self.assertEqual(out.read(), b"wx:%d,wy:%d\n\n\nq: quit\n" % (WIDTH, HEIGHT)
                             + b"   0\r  72\r")

    def test_window_title_place_size_state_and_enlarged_spot(self):
        program = self.start(spot_screen("gradient", self.centre), self.centre)
        program.wait_output(HINT)
        expected = enlarged("gradient", 320, 320)
        wait_for(lambda: self.display.read(*WINDOW) == expected, 10,
                 "the spot five times enlarged in the window")
        window = magnifier_window(self.display.env)
        self.assertEqual((window["inside"], window["mapped"]), (WINDOW, True))
        props = window["props"]
        self.assertIn('WM_NAME(STRING) = "%s"' % TITLE, props)
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "%s"' % TITLE, props)
        self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")


class Terminal(Session):
    centre = (500, 200)

    def test_key_mode_while_running_and_settings_given_back_after_q(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        lflag = program.mode()[3]
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO), 0)
        self.assertEqual(lflag & termios.ISIG, termios.ISIG)
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.mode(), program.before)

    def test_no_display_one_line_naming_it(self):
        env = dict(self.display.env, DISPLAY=":98765")
        program = Program(self.display, env=env)
        self.addCleanup(program.close)
        self.assertNotEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr(), b'rangemeter: cannot open X display ":98765"\n')
        self.assertEqual(program.read(), b"")
        self.assertEqual(program.mode(), program.before)

    def test_lost_display_one_line_naming_it_and_settings_given_back(self):
        with Display(WIDTH, HEIGHT) as display:
            display.paint(spot_image(self.centre, (0, 0, 0)))
            display.move_pointer(*self.centre)
            program = Program(display)
            self.addCleanup(program.close)
            program.wait_output(HINT + reading(0))
            end_group(display.server)
            self.assertEqual(program.wait_exit(), 1)
            self.assertEqual(program.stderr(),
                             b'rangemeter: lost the connection to X display "%s"\n'
                             % display.name.encode())
            self.assertEqual(program.mode(), program.before)


class Options(unittest.TestCase):
    """--help, --version and any other argument: answered alone, with no display, the terminal
    left as it is."""

    def run_alone(self, arguments):
        """The program with those arguments on a terminal of its own, without a display; its
        status, its standard output, standard error, and the system calls it made."""
        # NOTE: in the sanitizer build LeakSanitizer cannot run under strace, so it is turned off.
        env = {name: value for name, value in os.environ.items()
               if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        trace = tempfile.NamedTemporaryFile()
        self.addCleanup(trace.close)
        with tempfile.TemporaryFile() as out:
            program = Program(env=env, stdout=out, command=[
                "strace", "-f", "-qq", "-e", "trace=openat,open,connect,ioctl", "-o", trace.name,
                RANGEMETER] + arguments)
            self.addCleanup(program.close)
            status = program.wait_exit()
            self.assertEqual(program.mode(), program.before)
            out.seek(0)
            return status, out.read(), program.stderr(), trace.read().decode()

    def test_help_version_and_unknown_options(self):
        for arguments, status, stdout, stderr in option_cases(VERSION):
            with self.subTest(arguments=arguments):
                got = self.run_alone(arguments)
                self.assertEqual(got[0], status)
                if stdout is None:
                    self.assertEqual(help_faults(got[1]), [], got[1].decode())
                else:
                    self.assertEqual(got[1], stdout)
                self.assertEqual(got[2], stderr)
                # Nothing but the libraries (and the process's own /proc files) opened: no
                # terminal, no display, no file.
                opened = re.findall(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"', got[3])
                self.assertEqual([path for path in opened if not path.startswith(
                    ("/etc/ld.so", "/lib", "/usr/lib", "/proc/"))], [], got[3])
                self.assertNotIn("connect(", got[3])
                self.assertNotRegex(got[3], r"ioctl\([0-9]+, TC|ioctl\([0-9]+, TIOC")


class WindowManager(Session):
    """Under a window manager that frames its windows, the frame counts in the 320 x 320."""

    def setUp(self):
        wm = self.display.start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, wm)
        # NOTE: openbox claims the screen (_NET_SUPPORTING_WM_CHECK) before it loads its theme
        # and fonts, which on a first run (a cold font cache, a busy machine) takes a while; it
        # manages windows once it names the theme (_OB_THEME).
        wait_for(lambda: b"_OB_THEME(UTF8_STRING)" in self.display.run(
            ["xprop", "-root", "_OB_THEME"]).stdout, 30, "openbox to have loaded its theme")

    def test_frame_included_in_the_outer_size(self):
        centre = (600, 150)
        image = Image(WIDTH, HEIGHT)
        image.set(centre[0] - 32, centre[1] - 32, (255, 255, 255))
        program = self.start(image, centre)
        program.wait_output(HINT + reading(255))
        # Each step with its own deadline: openbox framing the window, then the program's pass
        # that fits it to the frame.
        wait_for(lambda: (magnifier_window(self.display.env) or {}).get("frame"), 20,
                 "openbox to frame the window")
        window = wait_for(lambda: framed_window(self.display.env), 10,
                          "the framed window at (0, 400), 320 x 320 outside")
        x, y = window["inside"][:2]
        left, _, top, _ = window["frame"]
        self.assertGreater(left + top, 0, "openbox frames the window")
        # The enlarged spot starts at the top left of the window's inside.
        wait_for(lambda: self.display.read(x, y, 6, 1) == [[(255, 255, 255)] * 5 + [(0, 0, 0)]],
                 10, "the spot's top-left pixel enlarged at the inside's top left")
        self.assertRegex(window["props"], r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")


class SixteenBitDisplay(Session):
    """Five bits of red and blue, six of green: each level reads as its share of 255."""

    depth = 16

    def test_black_with_one_white_pixel_and_uniform(self):
        centre = (500, 200)
        for name, pixels, value in [("one white pixel", [((7, 9), (255, 255, 255))], 255),
                                    ("uniform", [], 0)]:
            with self.subTest(name):
                program = self.start(spot_image(centre, (0, 0, 0), (0, 0, 0), pixels), centre)
                program.wait_output(HINT + reading(value))
                if pixels:
                    self.wait_window(7 * 5 + 4, 9 * 5 + 4, (255, 255, 255), "the white block")
                    self.assertTrue(self.window_shows(7 * 5 + 5, 9 * 5, (0, 0, 0)))
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                program.close()

    def test_levels_between_black_and_full_scale(self):
        # Levels that widening by repeating the top bits would put one unit off: red level 3
        # of 31 is 3 * 255 / 31 = 24.7, read as 25 (repeating the bits gives 24); red 28 of 31
        # is 230 (231), green 11 of 63 is 45 (44), blue 24 of 31 is 197 (198).
        red3, red28, green11, blue24 = 25, 230, 45, 197
        centre = (500, 200)
        for name, fill, odd, value in [
                ("red level 3 on black", (0, 0, 0), (red3, 0, 0), 25),
                ("green level 11 on black", (0, 0, 0), (0, green11, 0), 45),
                ("blue level 24 on black", (0, 0, 0), (0, 0, blue24), 197),
                ("red level 28 on red level 3", (red3, 0, 0), (red28, 0, 0), 205)]:
            with self.subTest(name):
                program = self.start(spot_image(centre, (0, 0, 0), fill, [((7, 9), odd)]), centre)
                program.wait_output(HINT + reading(value))
                self.wait_window(7 * 5 + 2, 9 * 5 + 2, odd, "the odd pixel in the window")
                self.assertTrue(self.window_shows(7 * 5 + 5, 9 * 5, fill))
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                program.close()


class NoSharedMemory(Session):
    """A server without MIT-SHM, as over a network: the spot is sent over the connection."""

    server_args = ("-extension", "MIT-SHM")

    def test_readings_and_window_without_shared_memory(self):
        centre = (600, 150)
        program = self.start(spot_image(centre, (0, 0, 0), (128, 128, 128),
                                        [((40, 50), (0, 200, 100))]), centre)
        program.wait_output(HINT + reading(72))
        self.wait_window(40 * 5, 50 * 5 + 4, (0, 200, 100), "the odd pixel enlarged")
        self.assertTrue(self.window_shows(40 * 5 - 1, 50 * 5, (128, 128, 128)))
        self.display.move_pointer(0, 0)
        program.wait_output(reading(255))  # the spot off the screen's corner
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)


class SampleScene(Session):
    """./run's sample scene: at each stop of the tour the program reads what the tour announces."""

    def test_each_stop_reads_as_announced(self):
        image, centres = paint_scene()
        for label, centre in zip(stop_labels(image, centres), centres):
            with self.subTest(label):
                program = self.start(image, centre)
                value = int(re.search(r"\(reads (\d+)\)$", label).group(1))
                program.wait_output(START + reading(value))
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                program.close()


if __name__ == "__main__":
    unittest.main()
