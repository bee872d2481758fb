"""Faults around the Linux program, end to end with the real binary on a private Xvfb display: the
X server killed under it, its terminal hung up, its standard output a pipe nobody reads, no
controlling terminal at all, keys typed faster than it takes them, a flood of them among them,
and the environment a Wayland login leaves behind.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import fcntl
import os
import re
import select
import signal
import socket
import tempfile
import termios
import time
import unittest

from pictures import HEIGHT, WIDTH, spot_image
from processes import end_group, open_descriptors
from program_session import HINT, PAUSE, RANGEMETER, Program, Session, cast_libraries, reading
from x_display import Display, remove_server_files


class Server(unittest.TestCase):
    centre = (500, 200)

    def test_server_killed_ends_it_within_a_second_with_one_line(self):
        display = Display(WIDTH, HEIGHT)
        self.addCleanup(remove_server_files, display)
        self.addCleanup(display.close)
        display.paint(spot_image(self.centre, (0, 0, 0)))
        display.move_pointer(*self.centre)
        program = Program(display)
        self.addCleanup(program.close)
        program.wait_output(HINT + reading(0))
        display.server.kill()  # SIGKILL: no goodbye to its clients, the connection just breaks
        killed = time.monotonic()
        status = program.wait_exit(timeout=1)
        print("ended %.2f s after the X server was killed, status %d"
              % (time.monotonic() - killed, status))
        self.assertEqual(status, 1)
        self.assertEqual(program.stderr(), b'rangemeter: lost the connection to X display "%s"\n'
                         % display.name.encode())
        self.assertEqual(program.mode(), program.before)


class LeftoverEnvironment(Session):
    """What a Wayland login leaves in the environment of a tmux or screen server kept from it: a
    WAYLAND_DISPLAY whose compositor is gone, a runtime folder unset. With a working X display the
    session is the X server's: its roots are read, right, and nothing is said; the Wayland sources
    are not even loaded."""

    centre = (500, 200)

    def environments(self):
        runtime = tempfile.mkdtemp(dir=self.display.tmp)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(runtime, "wayland-1"))  # a compositor's socket, left behind
        stale.close()
        gone = {"XDG_RUNTIME_DIR": runtime}
        return [
            ("a name whose socket is not there", dict(gone, WAYLAND_DISPLAY="wayland-9")),
            ("a socket nobody listens on", dict(gone, WAYLAND_DISPLAY="wayland-1")),
            ("a path to no socket", dict(gone, WAYLAND_DISPLAY=os.path.join(runtime, "none"))),
            # libwayland would say that XDG_RUNTIME_DIR is invalid or not set.
            ("no runtime folder", {"WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": None}),
            ("its session bus gone too", dict(gone, WAYLAND_DISPLAY="wayland-9",
                                              DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % runtime,
                                              XDG_CURRENT_DESKTOP="GNOME")),
        ]

    def test_a_wayland_display_that_cannot_be_connected_leaves_the_x_server_read(self):
        for name, changes in self.environments():
            with self.subTest(name):
                env = dict(self.display.env)
                for variable, value in changes.items():
                    env.pop(variable, None) if value is None else env.update({variable: value})
                program = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                                [((5, 5), (0, 37, 0))]), self.centre, env=env)
                program.wait_output(HINT + reading(37))
                self.assertEqual(cast_libraries(program.process.pid), [])
                program.type(b"q")
                self.assertEqual(program.wait_exit(), 0)
                self.assertEqual(program.stderr(), b"")
                program.close()


class Terminal(Session):
    centre = (500, 200)

    def test_terminal_hung_up_ends_it_with_the_hangup_signal(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        program.hang_up()
        self.assertEqual(program.wait_exit(), -signal.SIGHUP)
        self.assertEqual(program.stderr(), b"")

    def test_standard_output_a_pipe_nobody_reads_ends_it_with_sigpipe_at_quit(self):
        # The output waits in its 4096-byte block; only the final write at the quit key meets the
        # gone reader, and the program ends by that signal with the terminal given back.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            program = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                            [((9, 9), (0, 50, 0))]), self.centre,
                                 stdout=write_end)
        finally:
            os.close(write_end)
        self.wait_window(9 * 5, 9 * 5, (0, 50, 0), "the spot in the window")
        self.assertNotEqual(program.mode(), program.before)
        program.type(b"q")
        self.assertEqual(program.wait_exit(), -signal.SIGPIPE)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

    def test_no_controlling_terminal_reads_nothing_and_ends_on_sigterm(self):
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((2, 2), (0, 0, 60))]))
        self.display.move_pointer(*self.centre)
        keys_read, keys_write = os.pipe()
        self.addCleanup(os.close, keys_read)
        self.addCleanup(os.close, keys_write)
        os.write(keys_write, b"q")
        out = tempfile.TemporaryFile()
        errors = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        self.addCleanup(errors.close)
        # A session of its own with no terminal in it, as a program started from a desktop menu.
        process = self.display.start([RANGEMETER], stdin=keys_read, stdout=out, stderr=errors,
                                     start_new_session=True)
        self.addCleanup(end_group, process)
        self.wait_window(2 * 5, 2 * 5, (0, 0, 60), "the spot in the window")
        # Passes go on: a change under the spot reaches the window.
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0), [((2, 2), (0, 0, 61))]))
        self.wait_window(2 * 5, 2 * 5, (0, 0, 61), "the changed spot in the window")
        self.assertIsNone(process.poll())
        waiting = fcntl.ioctl(keys_read, termios.FIONREAD, b"\0\0\0\0")
        self.assertEqual(int.from_bytes(waiting, "little"), 1, "the q is still in the pipe")
        terminals = [path for path in open_descriptors(process.pid).values()
                     if path.startswith(("/dev/tty", "/dev/pts", "/dev/ptmx", "/dev/console"))]
        self.assertEqual(terminals, [])
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=10), -signal.SIGTERM)
        errors.seek(0)
        self.assertEqual(errors.read(), b"")


def key_queue_codes():
    """How many key codes the program holds for the loop: kKeyQueueCodes."""
    header = os.path.join(os.path.dirname(__file__), "..", "..", "desktop", "terminal-keys.h")
    with open(header) as f:
        return int(re.search(r"kKeyQueueCodes = (\d+);", f.read()).group(1))


QUEUE = key_queue_codes()
FLOOD = b"x" * 65536  # a stuck key, or a paste into the wrong window


class Flood(Session):
    """Keys typed faster than one a pass: the terminal is read as fast as they come, so its input
    never fills up; as many as the queue holds are taken one a pass, in order, and of a flood
    beyond that the last ones typed."""

    centre = (500, 200)
    other = (800, 600)

    def flood_of_spaces(self, count):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        step = 10 * self.pass_time(program)
        program.type(b" " * count)
        # count + 1 passes after the typing: every space has been taken by then.
        self.steps(program, count + 1, timeout=step)
        image = spot_image(self.other, (0, 0, 0), (0, 0, 0), [((1, 1), (99, 0, 0))])
        image.set(self.centre[0], self.centre[1], (77, 0, 0))
        self.display.move_pointer(*self.other)
        self.display.paint(image)
        if count % 2 == 0:
            program.wait_output(reading(99), timeout=step)  # following the pointer
            self.assertNotIn(reading(77), program.readings())
        else:
            program.wait_output(reading(77), timeout=step)  # frozen where the pointer was
            self.assertNotIn(reading(99), program.readings())
        program.type(b"q")
        self.assertEqual(program.wait_exit(timeout=step), 0)

    def test_an_even_flood_of_spaces_ends_following(self):
        self.flood_of_spaces(QUEUE - 2)

    def test_an_odd_flood_of_spaces_ends_frozen(self):
        self.flood_of_spaces(QUEUE - 1)

    def test_q_after_a_flood_of_spaces_is_taken_after_all_of_them(self):
        spaces = QUEUE - 1
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        took = self.pass_time(program)
        typed = time.monotonic()
        program.type(b" " * spaces + b"q")
        # The deadline: the passes the keys need, each as long as measured, and as much again.
        self.assertEqual(program.wait_exit(timeout=2 * (spaces + 1) * took + 10 * took), 0)
        elapsed = time.monotonic() - typed
        print("q taken %.1f s after %d spaces and a q were typed at once; a pass took %.2f s"
              % (elapsed, spaces, took))
        # One key a pass: the q waits for a pass of its own after the spaces' passes, and each
        # pass ends in the pause.
        self.assertGreaterEqual(elapsed, spaces * PAUSE)

    def flood(self, program, keys):
        """Types keys at once and waits until the terminal has taken them all: it takes them only
        as fast as the program reads them."""
        os.set_blocking(program.master, False)
        view = memoryview(keys)
        deadline = time.monotonic() + 20
        while view:
            self.assertLess(time.monotonic(), deadline, "the terminal took only %d of %d bytes"
                            % (len(keys) - len(view), len(keys)))
            program.read()  # its output must not fill up either
            select.select([], [program.master], [], 0.1)
            try:
                view = view[os.write(program.master, view):]
            except BlockingIOError:
                pass
        os.set_blocking(program.master, True)

    def test_ctrl_c_after_64_kib_of_keys_ends_it_by_sigint(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        took = self.pass_time(program)
        self.flood(program, FLOOD)
        typed = time.monotonic()
        program.type(b"\x03")
        self.assertEqual(program.wait_exit(timeout=2 + 2 * took), -signal.SIGINT)
        print("ended %.2f s after Ctrl+C, typed after %d bytes of keys"
              % (time.monotonic() - typed, len(FLOOD)))
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

    def test_q_after_64_kib_of_keys_is_taken_within_the_queues_length_in_passes(self):
        program = self.start(spot_image(self.centre, (0, 0, 0)), self.centre)
        program.wait_output(HINT + reading(0))
        took = self.pass_time(program)
        self.flood(program, FLOOD)
        typed = time.monotonic()
        program.type(b"q")
        # The queue holds the last keys typed, the q among them: taken in at most QUEUE passes
        # (each as long as measured, and as much again).
        self.assertEqual(program.wait_exit(timeout=2 * (QUEUE + 1) * took), 0)
        elapsed = time.monotonic() - typed
        print("q taken %.1f s after %d bytes of keys; %d codes held, a pass took %.2f s"
              % (elapsed, len(FLOOD), QUEUE, took))
        # Not ahead of its turn: the keys typed just before it were kept and taken first.
        self.assertGreaterEqual(elapsed, (QUEUE - 1) * PAUSE)
        self.assertEqual(program.mode(), program.before)


if __name__ == "__main__":
    unittest.main()
