"""On Xwayland with WAYLAND_DISPLAY unset, as in a terminal whose environment has lost it: the
roots of Xwayland are black and its pointer moves only over X11 windows, so they are never read.
GNOME's cast is taken where the session bus and the portal are there (a private headless GNOME
session); a sway session without a bus is told in one line why the screen cannot be read, status
1 (a headless sway, any version: Xwayland 23.1 and later says what it is by its extension, those
before by the names of their outputs). So it is with XDG_RUNTIME_DIR unset, where the Wayland
socket cannot be found: that line alone, none of libwayland's.

Runs under /usr/bin/python3. The program is found through RANGEMETER, wlpaint through WLPAINT,
wlpointer through WLPOINTER, wlgrab through WLGRAB.
"""

import shutil
import unittest

from desktop_cases import GNOME, OnDesktop, start_text
from desktop_session import deadline
from pictures import spot_image
from program_session import Program, reading
from wlr_session import WlrSession

NO_BUS = b"rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to " \
         b"share the screen\n"


def without(env, variable):
    return {name: value for name, value in env.items() if name != variable}


class GnomeXwayland(OnDesktop):
    desktop = GNOME

    def test_the_desktops_cast_reads_the_spot(self):
        centre = (700, 300)
        size = (self.session.width, self.session.height)
        env = without(self.session.env, "WAYLAND_DISPLAY")
        for value in (23, 61):
            with self.subTest(value):
                image = spot_image(centre, (0, 0, 0), (0, 0, 0), [((9, 9), (value, 0, 0))],
                                   size=size)
                program = self.start(image, centre, env=env)
                program.wait_output(start_text(self.session) + reading(value), self.deadline)
                self.assertEqual(program.read(), start_text(self.session) + reading(value))
                self.quit(program)
                program.close()


class SwayXwaylandWithoutBus(unittest.TestCase):
    def test_one_line_says_why_and_nothing_is_read(self):
        if not shutil.which("sway"):
            self.skipTest("sway is not installed")
        session = WlrSession("sway")
        self.addCleanup(session.close)
        self.assertNotIn("DBUS_SESSION_BUS_ADDRESS", session.env)
        for variable in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"):
            with self.subTest(variable + " unset"):
                program = Program(session, env=without(session.env, variable))
                self.addCleanup(program.close)
                self.assertEqual(program.wait_exit(deadline(session)), 1)
                self.assertEqual(program.stderr(), NO_BUS)
                self.assertEqual(program.read(), b"")
                self.assertEqual(program.mode(), program.before)


if __name__ == "__main__":
    unittest.main()
