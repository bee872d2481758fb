"""The Linux program under real X11 window managers, started from an xterm as a user starts it:
the magnifier never takes the keyboard focus from the terminal, says whose window it is, and its
close button ends the program with one line and the terminal given back. Each window manager is
a row of WINDOW_MANAGERS; each runs on a private Xvfb display of its own.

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
from program_session import (RANGEMETER, TITLE, active_windows, focused_window, magnifier_window,
                             windows)
from x_display import Display

# (name, command, what it needs on the machine). mutter as an X11 window and compositing manager,
# with a session bus of its own, as GNOME on Xorg runs it.
WINDOW_MANAGERS = [
    ("openbox", ["openbox"], "openbox"),
    ("mutter", ["dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"],
     "mutter"),
]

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
        name, command, needs = cls.wm
        if not shutil.which(needs):
            raise unittest.SkipTest("%s is not installed" % name)
        if needs == "mutter" and b"--x11" not in subprocess.run(
                ["mutter", "--help"], capture_output=True, timeout=20).stdout:
            raise unittest.SkipTest("this mutter is a Wayland compositor only (as from GNOME 50)")
        cls.display = Display(WIDTH, HEIGHT)
        try:
            cls.manager = cls.display.start(command, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            wait_for(lambda: b"window id" in cls.display.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout, 30,
                "%s to manage the screen" % name)
        except BaseException:
            cls.display.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def run_in_xterm(self, centre=(500, 200)):
        """Starts an xterm whose shell runs the program once the xterm has the focus; returns the
        folder of SHELL's files."""
        self.display.paint(spot_image(centre, (0, 0, 0), (0, 0, 0), [((5, 5), (90, 90, 90))]))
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
        wait_for(lambda: focused_window(self.display.env) in terminal, 20,
                 "the xterm to have the focus")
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


if __name__ == "__main__":
    unittest.main()
