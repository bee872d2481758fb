"""The Linux program end to end in a GNOME Wayland session: the real binary on a headless mutter
with Xwayland, the screen and the pointer coming through the desktop's ScreenCast portal and
PipeWire, known pixels shown by a fullscreen Wayland client (wlpaint), the pointer moved through
mutter's RemoteDesktop, on a pseudo-terminal as in the X11 tests. What only the GNOME session is
asked with one monitor, beside the cases of every desktop (desktops_test.py); its monitors, its
dialog and its side of the cast taken away are in gnome_monitors_test.py, gnome_dialog_test.py
and gnome_stopped_test.py.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from desktop_cases import GNOME, HEIGHT, START, WIDTH, OnDesktop
from desktop_session import deadline, token_path, write_token
import pictures
from pictures import Image
from processes import wait_for
from program_session import (HINT, RANGEMETER, Program, cast_libraries, magnifier_window,
                             make_package, reading)
from screencast import CAST_MODULE_DIR


def spot_image(centre, fill, spot_fill=None, pixels=()):
    """A screen of this desktop's size, as pictures.spot_image makes it."""
    return pictures.spot_image(centre, fill, spot_fill, pixels, (WIDTH, HEIGHT))


class Gnome(OnDesktop):
    """What only the GNOME session is asked, beside the cases of every desktop (desktops_test.py):
    the libraries' logs, the installed and packaged copies, a closed pipe, the screen's edges."""

    desktop = GNOME

    def test_start_up_texts_only_and_the_token_replaced(self):
        # The libraries asked to log all they can: none of it may reach the terminal.
        env = dict(self.session.env, PIPEWIRE_DEBUG="5", DBUS_VERBOSE="1")
        write_token(self.session.env, self.token, 0o644)
        program = self.start(spot_image((500, 200), (40, 40, 40)), (500, 200), env)
        program.wait_output(START + reading(0), self.deadline)
        self.assertEqual(program.read(), START + reading(0))
        self.quit(program)
        info = os.stat(token_path(self.session.env))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600, "written anew, for its owner only")
        with open(token_path(self.session.env)) as f:
            self.assertRegex(f.read(), r"^[0-9a-f-]{36}$")

    def test_the_program_as_built_as_installed_and_from_the_package(self):
        # Each copy loads the cast module that was put beside it, and only the cast maps the
        # libraries that an X11 run must not.
        folder = tempfile.mkdtemp(prefix="rangemeter-copies-")
        self.addCleanup(shutil.rmtree, folder, True)
        prefix = os.path.join(folder, "prefix")
        subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--prefix", prefix],
                       check=True, capture_output=True, timeout=120)
        unpacked = os.path.join(folder, "root")
        subprocess.run(["dpkg-deb", "-x", make_package("DEB", os.path.join(folder, "deb")),
                        unpacked], check=True)
        built = os.path.dirname(os.path.realpath(RANGEMETER))
        cases = [
            ("as built", RANGEMETER, os.path.join(built, CAST_MODULE_DIR)),
            ("installed to a prefix", os.path.join(prefix, "bin", "rangemeter"),
             os.path.join(prefix, CAST_MODULE_DIR)),
            ("from the unpacked package", os.path.join(unpacked, "usr", "bin", "rangemeter"),
             os.path.join(unpacked, "usr", CAST_MODULE_DIR)),
        ]
        centre = (700, 300)
        image = spot_image(centre, (0, 0, 0), (128, 128, 128), [((40, 50), (0, 200, 100))])
        for name, path, lib in cases:
            with self.subTest(name):
                program = self.start(image, centre, command=[path])
                program.wait_output(START + reading(72), self.deadline)
                mapped = cast_libraries(program.process.pid)
                self.assertIn(os.path.join(lib, "rangemeter-cast.so"), mapped)
                self.assertTrue([p for p in mapped if "/libpipewire-" in p], mapped)
                self.quit(program)
                program.close()

    def test_standard_output_a_pipe_nobody_reads_ends_it_with_sigpipe_at_quit(self):
        # As on X11: the final write at the quit key meets the gone reader. NOTE: libdbus would
        # otherwise have SIGPIPE ignored for the whole process.
        read_end, write_end = os.pipe()
        os.close(read_end)
        self.painter.paint(Image(WIDTH, HEIGHT))
        try:
            program = Program(self.session, stdout=write_end)
        finally:
            os.close(write_end)
        self.addCleanup(program.close)
        wait_for(lambda: magnifier_window(self.session.env), deadline(self.session),
                 "the magnifier window")
        program.type(b"q")
        self.assertEqual(program.wait_exit(), -signal.SIGPIPE)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")

    def test_a_spot_across_the_screens_edge_reads_255(self):
        for pointer in [(0, 0), (WIDTH - 1, HEIGHT - 1), (WIDTH - 10, 300)]:
            with self.subTest(pointer=pointer):
                program = self.start(Image(WIDTH, HEIGHT), pointer)
                program.wait_output(HINT, self.deadline)
                # NOTE: on a busy machine mutter's first frame may still carry the pointer where
                # it was before the last move; the next frames bring it where it is.
                wait_for(lambda: program.readings().endswith(reading(255)), self.deadline,
                         "the reading 255 with the pointer at %r" % (pointer,))
                self.quit(program)
                program.close()


if __name__ == "__main__":
    unittest.main()
