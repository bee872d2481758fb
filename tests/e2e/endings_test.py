"""How the Linux program ends, end to end with the real binary on a private Xvfb display and a
pseudo-terminal: on every signal that ends a process, on Ctrl+Z and fg, with its standard
descriptors closed or its output unwritable, with a terminal that cannot be opened, and with keys
after an Esc that stalls or a sequence that runs long. Each way out gives the terminal back, keeps
what was printed, and ends with a status that says what happened.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import random
import signal
import tempfile
import termios
import time
import unittest

from pictures import HEIGHT, WIDTH, spot_image
from processes import Pty, end_group, open_descriptors, process_state, wait_for
from program_session import HINT, RANGEMETER, START, Program, Session, launch, reading
from x_display import Display, remove_server_files

# The start-up texts as a file receives them.
FILE_START = b"wx:%d,wy:%d\n\n\nq: quit\n" % (WIDTH, HEIGHT)


class Signals(Session):
    """Every signal whose default action ends a process: the terminal's settings given back, the
    status the signal's, and what was printed to a file written out first."""

    centre = (500, 200)

    def test_every_ending_signal_gives_the_terminal_back_and_keeps_the_output(self):
        names = ["INT", "TERM", "HUP", "QUIT", "PIPE", "USR1", "USR2", "ALRM", "VTALRM", "PROF",
                 "XCPU", "ABRT", "SEGV", "BUS", "FPE", "ILL", "TRAP", "SYS", "IO", "PWR",
                 "STKFLT", "RTMIN", "RTMAX"]
        cases = [(name, getattr(signal, "SIG" + name)) for name in names]
        typed = {"Ctrl+C": (b"\x03", signal.SIGINT), "Ctrl+\\": (b"\x1c", signal.SIGQUIT)}
        cases += [(name, sig) for name, (_, sig) in typed.items()]
        for name, sig in cases:
            with self.subTest(name):
                with tempfile.TemporaryFile() as out:
                    program = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                                    [((4, 4), (30, 0, 0))]), self.centre,
                                         stdout=out)
                    # Seen in the window at the next pass: the reading 30 was printed before it.
                    self.wait_window(4 * 5, 4 * 5, (30, 0, 0), "the spot in the window")
                    self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                                  [((4, 4), (40, 0, 0))]))
                    self.wait_window(4 * 5, 4 * 5, (40, 0, 0), "the changed spot in the window")
                    self.assertNotEqual(program.mode(), program.before)
                    if name in typed:
                        program.type(typed[name][0])
                    else:
                        program.process.send_signal(sig)
                    self.assertEqual(program.wait_exit(), -sig)
                    self.assertEqual(program.mode(), program.before)
                    self.assertEqual(program.stderr(), b"")
                    out.seek(0)
                    self.assertIn(out.read(), (FILE_START + reading(30),
                                               FILE_START + reading(30) + reading(40)))
                    program.close()


class JobControl(Session):
    centre = (500, 200)

    def launch(self, background=False):
        """The program under the launcher on a new terminal: (launcher, pid, terminal, slave,
        settings before)."""
        self.display.paint(spot_image(self.centre, (0, 0, 0)))
        self.display.move_pointer(*self.centre)
        terminal = Pty()  # the launcher makes it the program's terminal
        self.addCleanup(terminal.close)
        process, pid = launch(self.display, terminal, background)
        self.addCleanup(end_group, process)
        return process, pid, terminal, terminal.slave, terminal.before

    def test_ctrl_z_gives_the_settings_back_while_stopped_and_resumes_in_key_mode(self):
        launcher, pid, program, slave, before = self.launch()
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

    def test_ctrl_z_right_after_fg_never_stops_it_in_key_mode(self):
        launcher, pid, reader, slave, before = self.launch()
        reader.wait_output(HINT + reading(0))
        os.kill(pid, signal.SIGTSTP)
        wait_for(lambda: process_state(pid) == "T", 10, "the program stopped")
        # Continued and stopped again at once, over and over, the stop landing at every moment
        # of the way back into key mode: whenever it is stopped, the settings are the terminal's.
        rng = random.Random(7)
        cycles = 0
        budget = time.monotonic() + 20
        while cycles < 4000 and time.monotonic() < budget:
            os.kill(pid, signal.SIGCONT)
            until = time.perf_counter() + rng.uniform(0, 300e-6)
            while time.perf_counter() < until:
                pass
            os.kill(pid, signal.SIGTSTP)
            wait_for(lambda: process_state(pid) == "T", 10, "the program stopped")
            self.assertEqual(termios.tcgetattr(slave), before, "stopped in key mode at cycle %d"
                             % cycles)
            cycles += 1
        print("%d stops right after a continue" % cycles)
        os.kill(pid, signal.SIGCONT)
        wait_for(lambda: termios.tcgetattr(slave)[3] & termios.ICANON == 0, 10, "key mode again")
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((1, 1), (0, 0, 33))]))
        reader.wait_output(reading(33))
        reader.type(b"q")
        self.assertEqual(launcher.wait(timeout=10), 0)
        self.assertEqual(termios.tcgetattr(slave), before)

    def test_started_in_the_background_with_tostop_shows_everything_after_fg(self):
        launcher, pid, reader, slave, before = self.launch(background=True)
        # It measures on, but holds its lines back: a background job that wrote to this
        # terminal would be stopped; nor does it touch the terminal's settings.
        mode = before[:3] + [before[3] | termios.TOSTOP] + before[4:]  # as the launcher set it
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((1, 1), (0, 0, 33))]))
        self.wait_window(5, 5, (0, 0, 33), "the spot in the window")
        self.assertNotEqual(process_state(pid), "T")
        self.assertEqual(reader.read(), b"")
        self.assertEqual(termios.tcgetattr(slave), mode)
        launcher.stdin.write(b"fg\n")
        launcher.stdin.flush()
        reader.wait_output(START + reading(33))
        self.assertTrue(reader.read().startswith(START + reading(33)), reader.read())
        self.assertEqual(termios.tcgetattr(slave)[3] & termios.ICANON, 0, "key mode after fg")
        reader.type(b"q")
        self.assertEqual(launcher.wait(timeout=10), 0)
        self.assertEqual(termios.tcgetattr(slave)[3] & termios.ICANON, termios.ICANON)


class Descriptors(unittest.TestCase):
    """Started with standard descriptors closed: they are /dev/null, never the X connection, so
    the readings and the error lines never go into it and a lost display still ends it with
    status 1."""

    centre = (500, 200)

    def test_closed_standard_descriptors_are_dev_null(self):
        for closed in ([0], [1], [2], [0, 1, 2]):
            with self.subTest(closed=closed):
                display = Display(WIDTH, HEIGHT)
                self.addCleanup(remove_server_files, display)
                self.addCleanup(display.close)
                display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                         [((3, 3), (0, 70, 0))]))
                display.move_pointer(*self.centre)
                redirections = " ".join("%d>&-" % fd for fd in closed)
                program = Program(display, command=["sh", "-c", 'exec "$0" ' + redirections,
                                                    RANGEMETER])
                self.addCleanup(program.close)
                wait_for(lambda: display.read(15, 415, 1, 1) == [[(0, 70, 0)]], 10,
                         "the spot in the window")
                fds = open_descriptors(program.process.pid)
                for fd in closed:
                    self.assertEqual(fds.get(fd), "/dev/null", "descriptor %d: %s" % (fd, fds))
                display.server.kill()
                self.assertEqual(program.wait_exit(), 1)
                lost = (b'rangemeter: lost the connection to X display "%s"\n'
                        % display.name.encode())
                self.assertEqual(program.stderr(), b"" if 2 in closed else lost)
                self.assertEqual(program.mode(), program.before)
                if 1 not in closed:
                    self.assertIn(HINT, program.read())


class WriteFailures(Session):
    """Output that cannot be written: one line on standard error naming the reason, status 1,
    the terminal given back."""

    centre = (500, 200)

    def run_to_quit(self, **kwargs):
        program = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                        [((6, 6), (0, 0, 90))]), self.centre, **kwargs)
        self.wait_window(6 * 5, 6 * 5, (0, 0, 90), "the spot in the window")
        program.type(b"q")
        return program

    def test_output_that_cannot_be_written_ends_with_one_line_and_status_1_at_q(self):
        # The limit counts for standard error's file too: the output is appended to a file that
        # is nearly at the limit, and the error line stays under it.
        limit, held = 100, b"x" * 80
        with tempfile.NamedTemporaryFile() as readonly, tempfile.NamedTemporaryFile() as limited:
            limited.write(held)
            limited.flush()
            cases = [
                ("/dev/full", dict(stdout=open("/dev/full", "wb")), "No space left on device"),
                ("a descriptor open only for reading", dict(stdout=open(readonly.name, "rb")),
                 "Bad file descriptor"),
                ("past the file-size limit",
                 dict(stdout=open(limited.name, "ab"),
                      command=["prlimit", "--fsize=%d" % limit, RANGEMETER]), "File too large"),
            ]
            for name, kwargs, reason in cases:
                with self.subTest(name):
                    with kwargs["stdout"]:
                        program = self.run_to_quit(**kwargs)
                        self.assertEqual(program.wait_exit(), 1)
                    self.assertEqual(program.stderr(),
                                     b"rangemeter: cannot write the readings: %s\n"
                                     % reason.encode())
                    self.assertEqual(program.mode(), program.before)
                    program.close()
            with open(limited.name, "rb") as f:
                self.assertEqual(f.read(), (held + FILE_START + reading(90))[:limit])

    def test_sigxfsz_does_not_end_it(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        program.process.send_signal(signal.SIGXFSZ)
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((1, 1), (0, 0, 9))]))
        program.wait_output(reading(9))
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.mode(), program.before)

    def test_a_reading_the_terminal_no_longer_takes_ends_it_at_once(self):
        # Hangups ignored from the start, as nohup leaves them: the terminal goes, the program
        # stays, and its next reading cannot be written.
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre,
                             command=["sh", "-c", 'trap "" HUP; exec "$0"', RANGEMETER])
        program.wait_output(HINT + reading(0))
        program.hang_up()
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((1, 1), (0, 0, 9))]))
        self.assertEqual(program.wait_exit(), 1)
        self.assertEqual(program.stderr(),
                         b"rangemeter: cannot write the readings: Input/output error\n")


class UnusableTerminal(Session):
    centre = (500, 200)

    def test_a_terminal_that_cannot_be_opened_ends_it_with_one_line(self):
        # Room for the standard descriptors and the X connection only. NOTE: in the sanitizer
        # build, LeakSanitizer needs descriptors of its own at the exit, so it is turned off.
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre,
                             command=["prlimit", "--nofile=4", RANGEMETER],
                             env=dict(self.display.env, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(program.wait_exit(), 1)
        self.assertEqual(program.stderr(),
                         b"rangemeter: cannot read keys from the terminal: Too many open files\n")
        self.assertEqual(program.mode(), program.before)
        self.assertNotIn(HINT, program.read())


class KeysAfterEscape(Session):
    """A terminal sends a key's bytes in one burst: an Esc that nothing follows at once is the
    Esc key, a sequence that stalls or runs longer than any key's ends, and the q typed after
    either still quits."""

    centre = (500, 200)
    long_sequence = b"\x1b[" + b"2" * 25

    def test_q_after_a_lone_esc_or_a_stalled_or_overlong_sequence_quits(self):
        cases = [
            ("Esc, q 0.3 s later", b"\x1b", 0.3),
            ("a long sequence, q at once", self.long_sequence + b"q", None),
            ("a long sequence, q 1.2 s later", self.long_sequence, 1.2),
        ]
        for name, before_q, delay in cases:
            with self.subTest(name):
                program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
                program.wait_output(HINT + reading(0))
                # Typed just as a pass has ended, so that the q, too, comes before the next pass
                # looks for keys: the pause between the two is all that tells them apart.
                self.steps(program, 1)
                program.type(before_q)
                if delay is not None:
                    time.sleep(delay)  # the user's pause before the q
                    program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                self.assertEqual(program.mode(), program.before)
                program.close()


if __name__ == "__main__":
    unittest.main()
