"""The Linux program end to end on each Wayland desktop of desktop_cases.DESKTOPS: the real
binary in a private headless session (mutter or KWin, with Xwayland), the screen and the pointer
coming through the desktop's ScreenCast portal and PipeWire, known pixels shown by a fullscreen
Wayland client (wlpaint), on a pseudo-terminal as in the X11 tests. One test class a desktop,
named after its row, all running the same cases.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER, wlpaint
through WLPAINT, kwinpointer through KWINPOINTER.
"""

import os
import re
import time
import unittest

from desktop_cases import DESKTOPS, OnDesktop, start_text
from desktop_session import nodes, token_path
from pictures import SPOTS, Image, enlarged, read_ppm, spot_image, spot_screen
from processes import end_group, wait_for
from program_session import (HINT, TITLE, active_windows, focused_window, framed_window,
                             magnifier_window, reading, start_terminal, windows)

# The case a user meets: a look at the focus this long after the magnifier shows, time enough for
# the compositor to have focused it.
SETTLE = 1.5


def placed_window(env):
    """The magnifier window once it is shown, 320 x 320 inside, wherever the compositor put it;
    None before."""
    window = magnifier_window(env)
    return window if window and window["mapped"] and window["inside"][2:] == (320, 320) else None


def window_at(env, place):
    """The magnifier window once it is shown with its inside's top-left corner at place; None
    before."""
    window = placed_window(env)
    return window if window and window["inside"][:2] == place else None


class DesktopCases:
    """What the program does alike on every desktop; mixed into an OnDesktop class of a row."""

    def wait_reading(self, program, value):
        """Waits until the latest reading is value. NOTE: a cast's first frame may be from before
        the painter's picture reached it (mutter 48 sent one reading 1 of a black screen)."""
        wait_for(lambda: program.readings().endswith(reading(value)), self.deadline,
                 "the reading %d" % value)

    def size(self):
        return self.session.width, self.session.height

    def terminal(self):
        """The terminal a user starts the program from, an xterm on Xwayland with the focus: the
        fullscreen painter then is not the active window (KWin keeps an active fullscreen window
        above those kept above). Its window's ids."""
        xterm, ids = start_terminal(self.session.processes, self.session.env)
        self.addCleanup(end_group, xterm)
        return ids

    def test_the_window_never_takes_the_focus_from_the_terminal(self):
        if not self.desktop.terminal_beside_fullscreen:
            self.skipTest("no terminal keeps the focus beside the fullscreen painter here")
        terminal = self.terminal()
        program = self.start(Image(*self.size()), (640, 512))
        self.wait_reading(program, 0)
        wait_for(lambda: (magnifier_window(self.session.env) or {}).get("mapped"), self.deadline,
                 "the magnifier shown")
        magnifier = windows(self.session.env, "--name", "^%s$" % re.escape(TITLE))
        time.sleep(SETTLE)
        self.assertIn(focused_window(self.session.env), terminal)
        self.assertFalse(active_windows(self.session.env) & magnifier)
        # Nor taken for a window denied the focus: no notice that it is ready.
        props = magnifier_window(self.session.env)["props"]
        self.assertNotRegex(props, r"_NET_WM_STATE_(FOCUSED|DEMANDS_ATTENTION)")
        self.quit(program)

    def test_start_up_texts_and_readings_of_painted_spots(self):
        centre = (700, 300)
        for name, value in SPOTS.items():
            with self.subTest(name):
                program = self.start(spot_screen(name, centre, self.size()), centre)
                program.wait_output(start_text(self.session) + reading(value), self.deadline)
                self.assertEqual(program.read(), start_text(self.session) + reading(value))
                self.quit(program)
                program.close()
        if self.desktop.portal:
            with open(token_path(self.session.env)) as f:
                self.assertRegex(f.read(), r"^[0-9a-f-]{36}$", "the token the desktop gave back")

    def test_the_spot_follows_each_pointer_move(self):
        # Two spots: a flat one and one with a pixel of value 149 on grey 50 (99). Each move is
        # seen by the painter, and must be followed on its own.
        flat, odd = (500, 200), (900, 600)
        image = spot_image(flat, (50, 50, 50), size=self.size())
        image.set(odd[0], odd[1], (149, 0, 0))
        program = self.start(image, flat)
        self.wait_reading(program, 0)
        for move in range(20):
            target, value = (odd, 99) if move % 2 == 0 else (flat, 0)
            before = program.readings()
            self.move_pointer(*target)
            # A move the program does not follow is never followed: the pointer stays still.
            wait_for(lambda: program.readings() == before + reading(value), self.deadline,
                     "move %d of 20 followed: the reading %d" % (move + 1, value))
        self.quit(program)

    def test_window_at_its_place_kept_above_with_the_spot_enlarged(self):
        centre = (700, 300)
        if self.desktop.terminal_beside_fullscreen:
            self.terminal()
        program = self.start(spot_screen("gradient", centre, self.size()), centre)
        program.wait_output(HINT, self.deadline)
        place = self.desktop.window_place
        if place == "framed":
            window = wait_for(lambda: framed_window(self.session.env), self.deadline,
                              "the window at (0, 400), 320 x 320 with its frame")
        else:
            window = wait_for(lambda: placed_window(self.session.env), self.deadline,
                              "the window shown, 320 x 320")
            if place:
                # NOTE: a busy compositor may show the window before it has moved it there.
                try:
                    window = wait_for(lambda: window_at(self.session.env, place), self.deadline,
                                      "the window at %r, where it asks to be" % (place,))
                except AssertionError as error:
                    shown = placed_window(self.session.env) or {}
                    raise AssertionError("%s; it is at %r" % (error, shown.get("inside")))
        (x, y, width, height), props = window["inside"], window["props"]
        if self.desktop.keeps_above:
            self.assertRegex(props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")
        if self.desktop.title_bar and place == "framed":
            self.assertGreater(y, 400, "the compositor frames the window with a title bar")
        if not self.desktop.above_fullscreen:
            self.quit(program)
            return
        expected = enlarged("gradient", width, height)
        grab = os.path.join(self.session.tmp, "screen.ppm")

        def client_area():
            self.session.grab(grab)
            return [row[x:x + width] for row in read_ppm(grab)[y:y + height]] == expected
        # Above the fullscreen Wayland window, which is shown under it everywhere else.
        wait_for(client_area, 3 * self.deadline, "the spot five times enlarged in the window",
                 interval=0.2)
        self.quit(program)

    def test_q_ends_with_status_0_and_leaves_nothing_running(self):
        portal = self.desktop.portal
        before = {node["id"] for node in nodes(self.session)} if portal else set()
        program = self.start(Image(*self.size()), (640, 512))
        self.wait_reading(program, 0)
        if portal:
            cast = [node for node in nodes(self.session) if node["id"] not in before
                    and node["info"]["props"].get("node.name") != "rangemeter"]
            self.assertTrue(cast, "the desktop's side of the cast is a PipeWire node")
        self.quit(program)
        # Nothing more after the last reading.
        out = program.read()
        self.assertTrue(out.startswith(start_text(self.session)) and out.endswith(reading(0)), out)
        # Its process group is gone, and so is the desktop's side of the cast: the portal's
        # session was closed.
        with self.assertRaises(ProcessLookupError):
            os.killpg(program.process.pid, 0)
        if portal:
            wait_for(lambda: {node["id"] for node in nodes(self.session)} <= before,
                     self.deadline, "the cast's nodes gone")


for desktop in DESKTOPS:
    globals()[desktop.name] = type(desktop.name, (DesktopCases, OnDesktop),
                                   {"desktop": desktop, "__module__": __name__,
                                    "__doc__": "The desktop cases in a %s session." % desktop.name})
del desktop


if __name__ == "__main__":
    unittest.main()
