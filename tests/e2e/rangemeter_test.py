"""The Linux program end to end: the real binary on a private Xvfb display, run on a
pseudo-terminal that is its controlling terminal, with known pixels painted, the pointer moved and
keys typed into the terminal.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

from harness import (HEIGHT, HINT, LAUNCHER, RANGEMETER, START, WIDTH, WINDOW, Display, Image,
                     Program, Pty, Session, cast_libraries, end_group, process_state, reading,
                     spot_image, wait_for)

# Keys as a terminal sends them.
UP, F1, F10, F12, DELETE = b"\x1b[A", b"\x1bOP", b"\x1b[21~", b"\x1b[24~", b"\x1b[3~"
ALT_F10 = b"\x1b[21;3~"




def primaries_image(centre):
    image = Image(WIDTH, HEIGHT, (0, 0, 0))
    for i in range(64):
        for j in range(64):
            image.set(centre[0] - 32 + j, centre[1] - 32 + i,
                      ((255, 0, 0), (0, 255, 0), (0, 0, 255))[(i + j) % 3])
    return image


class StartAndReadings(Session):
    def test_start_up_texts(self):
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200))
        program.wait_output(START + reading(0))
        self.assertTrue(program.read().startswith(START + reading(0)), program.read())
        self.assertEqual(program.stderr(), b"")

    def test_no_library_of_the_screen_cast_is_mapped(self):
        # On X11 the program never loads the cast: none of GLib, GIO, PipeWire or D-Bus.
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200))
        program.wait_output(START + reading(0))
        self.assertEqual(cast_libraries(program.process.pid), [])

    def test_readings_of_painted_spots(self):
        centre = (500, 200)
        cases = [
            ("uniform", spot_image(centre, (0, 0, 0), (90, 60, 30)), centre, 0),
            ("mid-grey with one pixel of value 200",
             spot_image(centre, (0, 0, 0), (128, 128, 128), [((40, 50), (0, 200, 100))]), centre, 72),
            ("black with one white pixel",
             spot_image(centre, (0, 0, 0), (0, 0, 0), [((63, 63), (255, 255, 255))]), centre, 255),
            ("pure red, green and blue only", primaries_image(centre), centre, 0),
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
        image = Image(WIDTH, HEIGHT)
        x0, y0 = self.centre[0] - 32, self.centre[1] - 32
        for i in range(64):
            for j in range(64):
                image.set(x0 + j, y0 + i, (j * 4, i * 4, (i * 7 + j * 3) % 256))
        program = self.start(image, self.centre)
        program.wait_output(HINT)
        expected = [[(j // 5 * 4, i // 5 * 4, (i // 5 * 7 + j // 5 * 3) % 256) for j in range(320)]
                    for i in range(320)]
        wait_for(lambda: self.display.read(*WINDOW) == expected, 10,
                 "the spot five times enlarged in the window")
        info = self.display.run(["xwininfo", "-name", "Hello, there!"]).stdout.decode()
        fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", info, re.M))
        self.assertEqual((fields["Absolute upper-left X"], fields["Absolute upper-left Y"],
                          fields["Width"], fields["Height"], fields["Map State"]),
                         ("0", "400", "320", "320", "IsViewable"))
        props = self.display.run(["xprop", "-name", "Hello, there!"]).stdout.decode()
        self.assertIn('WM_NAME(STRING) = "Hello, there!"', props)
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Hello, there!"', props)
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

    def test_ending_signals_give_the_settings_back_and_end_with_the_signal(self):
        cases = [
            ("Ctrl+C", lambda p: p.type(b"\x03"), signal.SIGINT),
            ("Ctrl+\\", lambda p: p.type(b"\x1c"), signal.SIGQUIT),
            ("SIGINT", lambda p: p.process.send_signal(signal.SIGINT), signal.SIGINT),
            ("SIGTERM", lambda p: p.process.send_signal(signal.SIGTERM), signal.SIGTERM),
            ("SIGHUP", lambda p: p.process.send_signal(signal.SIGHUP), signal.SIGHUP),
        ]
        for name, end, sig in cases:
            with self.subTest(name):
                program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
                program.wait_output(HINT + reading(0))
                self.assertNotEqual(program.mode(), program.before)
                end(program)
                self.assertEqual(program.wait_exit(), -sig)
                self.assertEqual(program.mode(), program.before)
                program.close()

    def test_ctrl_z_gives_the_settings_back_while_stopped_and_resumes_in_key_mode(self):
        self.display.paint(spot_image(self.centre, (0, 0, 0)))
        self.display.move_pointer(*self.centre)
        terminal = Pty()  # the launcher makes it the program's terminal
        self.addCleanup(terminal.close)
        slave, before = terminal.slave, terminal.before
        launcher = self.display.start(
            [sys.executable, "-c", LAUNCHER, os.ttyname(slave), RANGEMETER], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, launcher)
        pid = int(launcher.stdout.readline())
        program = terminal
        program.wait_output(HINT + reading(0))
        self.assertNotEqual(termios.tcgetattr(slave), before)
        program.type(b"\x1a")
        wait_for(lambda: process_state(pid) == "T", 10, "the program stopped")
        self.assertEqual(termios.tcgetattr(slave), before)
        os.kill(pid, signal.SIGCONT)
        wait_for(lambda: termios.tcgetattr(slave)[3] & termios.ICANON == 0, 10, "key mode again")
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((1, 1), (0, 0, 33))]))
        program.wait_output(reading(33))
        program.type(b"q")
        self.assertEqual(launcher.wait(timeout=10), 0)
        self.assertEqual(termios.tcgetattr(slave), before)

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


class WindowManager(Session):
    """Under a window manager that frames its windows, the frame counts in the 320 x 320."""

    def setUp(self):
        wm = self.display.start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, wm)
        wait_for(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.display.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout, 20, "the window manager")

    def geometry(self):
        info = self.display.run(["xwininfo", "-name", "Hello, there!"]).stdout.decode()
        fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", info, re.M))
        props = self.display.run(["xprop", "-name", "Hello, there!", "_NET_FRAME_EXTENTS"])
        extents = re.findall(rb"\d+", props.stdout.split(b"=", 1)[1]) if b"=" in props.stdout else []
        if len(extents) != 4:
            return None
        left, right, top, bottom = map(int, extents)
        x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
        width, height = int(fields["Width"]), int(fields["Height"])
        return (x - left, y - top, width + left + right, height + top + bottom), (x, y, left, top)

    def test_frame_included_in_the_outer_size(self):
        centre = (600, 150)
        image = Image(WIDTH, HEIGHT)
        image.set(centre[0] - 32, centre[1] - 32, (255, 255, 255))
        program = self.start(image, centre)
        program.wait_output(HINT + reading(255))
        wait_for(lambda: (self.geometry() or [None])[0] == (0, 400, 320, 320), 10,
                 "the framed window at (0, 400), 320 x 320 outside")
        x, y, left, top = self.geometry()[1]
        self.assertGreater(left + top, 0, "openbox frames the window")
        # The enlarged spot starts at the top left of the window's inside.
        wait_for(lambda: self.display.read(x, y, 6, 1) == [[(255, 255, 255)] * 5 + [(0, 0, 0)]],
                 10, "the spot's top-left pixel enlarged at the inside's top left")
        props = self.display.run(["xprop", "-name", "Hello, there!", "_NET_WM_STATE"]).stdout
        self.assertIn(b"_NET_WM_STATE_ABOVE", props)


def widened(level, bits):
    """A component level of that many bits as 0..255, rounded to the nearest."""
    full = (1 << bits) - 1
    return (level * 255 + full // 2) // full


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
        # Levels that widening by repeating the top bits would put one unit off.
        red3, red28 = widened(3, 5), widened(28, 5)
        green11, blue24 = widened(11, 6), widened(24, 5)
        self.assertEqual((red3, red28, green11, blue24), (25, 230, 45, 197))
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


if __name__ == "__main__":
    unittest.main()
