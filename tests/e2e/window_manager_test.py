"""The Linux program under real X11 window managers, started from an xterm as a user starts it:
the magnifier never takes the keyboard focus from the terminal, says whose window it is, keeps
size hints the window manager takes, leaves the stacking to it, stays above an active fullscreen
window where the window manager allows it, and its close button ends the program with one line
and the terminal given back. Each window manager is a row of
WINDOW_MANAGERS; each runs on a private Xvfb display of its own. With no window manager at all,
the magnifier keeps itself above the windows mapped over it.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from pictures import HEIGHT, WIDTH, spot_image
from processes import end_group, wait_for
from program_session import (HINT, RANGEMETER, TITLE, WINDOW, Session, active_windows,
                             Program, focused_window, magnifier_window, reading, windows)
from x_display import Display

# (name, command, what it needs on the machine, whether it composites, painting its own picture
# over the root's). mutter as an X11 window and compositing manager, and the others that need
# one with a session bus of their own, as their desktops run them. Each keeps the magnifier above
# an active fullscreen window and shows it again when that is minimized; not rows: jwm, which
# stacks such a window above every other, its transients too, and marco, which keeps the
# magnifier minimized with it.
WINDOW_MANAGERS = [
    ("openbox", ["openbox"], "openbox", False),
    ("mutter", ["dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"],
     "mutter", True),
    ("fvwm", ["fvwm"], "fvwm", False),
    ("icewm", ["icewm"], "icewm", False),
    ("fluxbox", ["fluxbox"], "fluxbox", False),
    ("kwin_x11", ["dbus-run-session", "--", "kwin_x11", "--replace"], "kwin_x11", True),
    ("xfwm4", ["dbus-run-session", "--", "xfwm4", "--replace"], "xfwm4", True),
]

# What a window manager says on its output of a window's size hints it finds broken (fvwm: "has
# broken size hints (inconsistent with current size)").
BROKEN_HINTS = re.compile(rb"size hints|WM_NORMAL_HINTS", re.I)

# The case a user meets: keys typed this long after the magnifier shows, time enough for the
# window manager to have focused it.
SETTLE = 1.5

# Run in the xterm: waits for the word to start (so the terminal is focused first), runs the
# program and leaves its status and the terminal's settings before and after in files.
SHELL = r"""
cd "$1"
stty -g > before
while [ ! -e go ]; do sleep 0.05; done
"$2" 2> errors
status=$?
stty -g > after
echo $status > status.new && mv status.new status
"""


class WindowManagerCase:
    """One window manager's row: a display with it running, an xterm on it focused."""

    wm = None  # the row of WINDOW_MANAGERS

    @classmethod
    def setUpClass(cls):
        name, command, needs = cls.wm[:3]
        if not shutil.which(needs):
            raise unittest.SkipTest("%s is not installed" % name)
        if needs == "mutter" and b"--x11" not in subprocess.run(
                ["mutter", "--help"], capture_output=True, timeout=20).stdout:
            raise unittest.SkipTest("this mutter is a Wayland compositor only (as from GNOME 50)")
        cls.display = Display(WIDTH, HEIGHT)
        try:
            cls.said = os.path.join(cls.display.tmp, "%s.log" % name)
            with open(cls.said, "wb") as log:
                cls.manager = cls.display.start(command, stdout=log, stderr=log)
            wait_for(lambda: b"window id" in cls.display.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout, 30,
                "%s to manage the screen" % name)
        except BaseException:
            cls.display.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def run_in_xterm(self, centre=(500, 200), spot=(90, 90, 90)):
        """Starts an xterm whose shell runs the program once the xterm has the focus; returns the
        folder of SHELL's files."""
        self.display.paint(spot_image(centre, (0, 0, 0), (0, 0, 0), [((5, 5), spot)]))
        self.display.move_pointer(*centre)
        folder = os.path.join(self.display.tmp, "xterm-%d" % time.monotonic_ns())
        os.mkdir(folder)
        xterm = self.display.start(
            # Over part of where the magnifier shows: a window manager that stacks a window
            # denied the focus below the focused one, or flags it, does so only where they meet.
            ["xterm", "-geometry", "60x10+200+300", "-fa", "DejaVu Sans Mono", "-T", "terminal",
             "-e", "sh", "-c", SHELL, "sh", folder, RANGEMETER])
        self.addCleanup(end_group, xterm)
        terminal = wait_for(lambda: windows(self.display.env, "--pid", str(xterm.pid)), 20,
                            "the xterm")
        # As a user's click would, where the focus follows the pointer (fvwm) or the window
        # manager mapped the xterm unfocused.
        self.activate(terminal, "the xterm")
        open(os.path.join(folder, "go"), "w").close()
        return folder

    def magnifier(self):
        """The magnifier once it shows, framed by the window manager."""
        window = wait_for(lambda: (lambda w: w if w and w["mapped"] and w["frame"] else None)(
            magnifier_window(self.display.env)), 20, "the magnifier framed and shown")
        return window, {window["id"]}

    def ended(self, folder):
        """The program's status, standard error and whether the xterm's terminal has its own
        settings back, once it has ended."""
        path = os.path.join(folder, "status")
        wait_for(lambda: os.path.exists(path), 10, "the program to end")

        def read(name):
            with open(os.path.join(folder, name), "rb") as f:
                return f.read()
        return int(read("status")), read("errors"), read("after") == read("before")

    def test_q_typed_to_the_focus_reaches_the_terminal(self):
        folder = self.run_in_xterm()
        _, magnifier = self.magnifier()
        time.sleep(SETTLE)
        self.assertNotIn(focused_window(self.display.env), magnifier)
        self.assertFalse(active_windows(self.display.env) & magnifier)
        # Nor taken for a window denied the focus: no taskbar entry flashing, no notice.
        self.assertNotIn("_NET_WM_STATE_DEMANDS_ATTENTION", magnifier_window(self.display.env)[
            "props"])
        self.display.run(["xdotool", "key", "q"])
        self.assertEqual(self.ended(folder), (0, b"", True))

    def test_framed_320_outside_with_hints_the_window_manager_takes(self):
        folder = self.run_in_xterm()

        def fitted():
            # Framed 320 x 320 outside, and the hints then name the inside's size alone.
            window = magnifier_window(self.display.env)
            if not window or not window["frame"] or window["outer"] != WINDOW:
                return None
            fixed = (r"program specified minimum size: %d by %d\n.*"
                     r"program specified maximum size: %d by %d" % (window["inside"][2:] * 2))
            return window if re.search(fixed, window["props"], re.S) else None
        wait_for(fitted, 20, "the framed window at (0, 400), 320 x 320 outside, its hints fixed")
        with open(self.said, "rb") as f:
            self.assertEqual(BROKEN_HINTS.findall(f.read()), [])
        self.display.run(["xdotool", "key", "q"])
        self.assertEqual(self.ended(folder)[0], 0)

    def test_a_window_raised_over_it_is_left_there(self):
        # Without its above state the window manager stacks the terminal raised over it: the
        # program leaves that so for passes after.
        if self.wm[3]:
            self.skipTest("%s composites its own picture over the root's painted pixels, so the "
                          "passes cannot be seen" % self.wm[0])
        folder = self.run_in_xterm(spot=(90, 90, 90))
        _, magnifier = self.magnifier()
        self.display.run(["wmctrl", "-r", TITLE, "-b", "remove,above"])
        try:
            # None while the window manager frames it anew: not yet.
            wait_for(lambda: (lambda w: w is not None and "_NET_WM_STATE_ABOVE" not in w["props"])(
                magnifier_window(self.display.env)), 5, "the above state taken away")
        except AssertionError:
            self.skipTest("%s keeps the above state that wmctrl asks to take away" % self.wm[0])
        terminal = windows(self.display.env, "--name", "^terminal$")

        def terminal_above():
            return stacked_above(self.display.env, max(terminal), max(magnifier))
        for window in terminal:  # raised as a click on it would: activated, though focused
            self.display.run(["wmctrl", "-i", "-a", str(window)])
            self.display.run(["xdotool", "windowraise", str(window)])
        wait_for(terminal_above, 10, "the terminal above the magnifier")
        for grey in (60, 90, 60):  # a pass drawn for each
            self.display.paint(spot_image((500, 200), (0, 0, 0), (0, 0, 0),
                                          [((5, 5), (grey,) * 3)]))
            wait_for(lambda: self.magnifier_shows(5 * 5 + 2, 5 * 5 + 2, (grey,) * 3), 10,
                     "the window drawn with grey %d" % grey)
            self.assertTrue(terminal_above(), stacked(self.display.env))
        self.display.run(["xdotool", "key", "q"])
        self.assertEqual(self.ended(folder)[0], 0)

    def test_kept_above_an_active_fullscreen_window_without_the_focus(self):
        folder = self.run_in_xterm()
        _, magnifier = self.magnifier()
        terminal = windows(self.display.env, "--name", "^terminal$")
        picture = self.display.start(["xterm", "-fullscreen", "-T", "picture"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, picture)
        shown = wait_for(lambda: windows(self.display.env, "--onlyvisible", "--pid",
                                         str(picture.pid)), 20, "the fullscreen xterm")
        self.activate(shown, "the fullscreen xterm")
        self.assertIn("_NET_WM_STATE_FULLSCREEN", self.display.run(
            ["xprop", "-id", str(max(shown)), "_NET_WM_STATE"]).stdout.decode())

        def above():
            return stacked_above(self.display.env, max(magnifier), max(shown))
        wait_for(above, 10, "the magnifier above the active fullscreen window")
        self.assertIn(focused_window(self.display.env), shown)
        # Minimized, the fullscreen window takes its transients with it: the magnifier comes back.
        self.display.run(["xdotool", "windowminimize", str(max(shown))])
        wait_for(lambda: (magnifier_window(self.display.env) or {}).get("mapped"), 10,
                 "the magnifier shown again")
        self.activate(terminal, "the terminal")
        self.display.run(["xdotool", "key", "q"])
        self.assertEqual(self.ended(folder)[0], 0)

    def activate(self, ids, what):
        """Activates the window as a user's click would, until it has the focus."""
        def focused():
            if focused_window(self.display.env) in ids:
                return True
            for window in ids:
                subprocess.run(["xdotool", "windowactivate", str(window)], env=self.display.env,
                               capture_output=True, timeout=20)
            return False
        wait_for(focused, 20, "%s to have the focus" % what, interval=0.2)

    def magnifier_shows(self, x, y, rgb):
        """Whether the magnifier's inside shows that color at (x, y)."""
        inside = magnifier_window(self.display.env)["inside"]
        return self.display.read(inside[0] + x, inside[1] + y, 1, 1) == [[rgb]]

    def test_closing_the_window_ends_with_one_line_and_status_1(self):
        folder = self.run_in_xterm()
        self.magnifier()
        self.display.run(["wmctrl", "-c", TITLE])
        self.assertEqual(self.ended(folder),
                         (1, b"rangemeter: the magnifier window was closed\n", True))

    def test_the_window_says_whose_it_is(self):
        folder = self.run_in_xterm()
        window, magnifier = self.magnifier()
        props = window["props"]
        self.assertIn('WM_CLASS(STRING) = "rangemeter", "Rangemeter"', props)
        self.assertIn('WM_CLIENT_MACHINE(STRING) = "%s"' % socket.gethostname(), props)
        pid = int(re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props).group(1))
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(RANGEMETER))
        self.assertEqual(windows(self.display.env, "--class", "rangemeter") & magnifier, magnifier)
        self.assertRegex(props, r"WM_PROTOCOLS\(ATOM\): protocols {2}WM_DELETE_WINDOW\n")
        self.display.run(["xdotool", "key", "q"])
        self.assertEqual(self.ended(folder)[0], 0)


class Openbox(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[0]


class Mutter(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[1]


class Fvwm(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[2]


class Icewm(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[3]


class Fluxbox(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[4]


class KwinX11(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[5]


class Xfwm4(WindowManagerCase, unittest.TestCase):
    wm = WINDOW_MANAGERS[6]


def top_level(env, window):
    """The top-level window (a window manager's frame, or the window itself) that holds window;
    None where a window on the way up has just gone (a window manager framing it anew)."""
    while True:
        run = subprocess.run(["xwininfo", "-id", str(window), "-tree"], env=env,
                             capture_output=True, text=True, timeout=20)
        if run.returncode != 0:
            return None
        out = run.stdout
        parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)
        if parent == int(re.search(r"Root window id: (0x[0-9a-f]+)", out).group(1), 16):
            return window
        window = parent


def stacked_above(env, upper, lower):
    """Whether the top-level window that holds upper is stacked above the one that holds lower;
    False while either is being framed anew."""
    order = stacked(env)  # from the top down
    frames = [top_level(env, upper), top_level(env, lower)]
    return all(frame in order for frame in frames) and order.index(frames[0]) < order.index(
        frames[1])


def stacked(env):
    """The top-level windows' ids from the top down, as the X server stacks them."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                         text=True, timeout=20, check=True).stdout
    return [int(word, 16) for word in re.findall(r"^\s+(0x[0-9a-f]+) ", out, re.M)]


class NoWindowManager(Session):
    """No window manager (a kiosk, a VNC or Xvfb display): a window mapped over the magnifier is
    covered by it again; another magnifier over it is left there, so that two never take turns."""

    centre = (500, 200)

    def cover(self):
        """An xterm mapped over most of the magnifier; its window's id once it shows."""
        xterm = self.display.start(["xterm", "-geometry", "80x30+20+450", "-fa",
                                    "DejaVu Sans Mono", "-T", "cover"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, xterm)
        return wait_for(lambda: windows(self.display.env, "--onlyvisible", "--pid",
                                        str(xterm.pid)), 20, "the xterm shown").pop()

    def test_a_window_mapped_over_it_is_covered_again(self):
        program = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                        [((20, 20), (90, 90, 90))]), self.centre)
        program.wait_output(HINT + reading(90))
        magnifier = magnifier_window(self.display.env)["id"]
        cover = self.cover()
        wait_for(lambda: stacked(self.display.env).index(magnifier) <
                 stacked(self.display.env).index(cover), 10, "the magnifier above the xterm")
        # Shown again where the xterm covered it.
        self.wait_window(20 * 5 + 2, 20 * 5 + 2, (90, 90, 90), "the grey pixel in the window")
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)

    def test_two_magnifiers_never_take_turns(self):
        first = self.start(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                      [((20, 20), (90, 90, 90))]), self.centre)
        first.wait_output(HINT + reading(90))
        mine = magnifier_window(self.display.env)["id"]
        second = Program(self.display)
        self.addCleanup(second.close)
        second.wait_output(HINT + reading(90))
        both = wait_for(lambda: (lambda ids: ids if len(ids) == 2 else None)(
            windows(self.display.env, "--onlyvisible", "--class", "^rangemeter$")), 10,
            "both magnifiers shown")
        cover = self.cover()
        # Both above the xterm, and then each left where it is, pass after pass.
        wait_for(lambda: stacked(self.display.env)[:3].index(cover) == 2, 10,
                 "both magnifiers above the xterm")
        order = stacked(self.display.env)
        self.assertEqual(set(order[:2]), both | {mine})
        for _ in range(3):
            self.steps(first, 1)
            self.steps(second, 1)
            self.assertEqual(stacked(self.display.env), order)
        for program in (first, second):
            program.type(b"q")
            self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
