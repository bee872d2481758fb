"""The Wayland desktops that the end-to-end tests run the program on, as a table: a row is a
private headless session class and what its compositor does its own way. desktops_test.py runs
one set of cases on every row; the gnome_*_test.py files and kde_test.py hold what only one
desktop has.
A new desktop is a new row: its session class (built on scripts/desktop_session.py), how it
grants the cast, and its capabilities.

OnDesktop is the set-up the cases share: one session for the class, the painter in it shown
fullscreen, a grant in the permission store so that the portal asks nothing, a program per case.
"""

import collections
import functools
import unittest

from desktop_session import Painter, deadline, program_streaming, write_token
from gnome_session import GnomeSession, mutter_major
from kde_session import KdeSession, kwin_runnable
from pictures import Image
from wlr_session import WlrSession, labwc_runnable, sway_runnable
from processes import wait_for
from program_session import HINT, Program

WIDTH, HEIGHT = 1280, 1024  # the desktops' one monitor, where the compositor lets it be set
START = b"wx:%d,wy:%d\r\n" % (WIDTH, HEIGHT) + HINT


def start_text(session):
    """What the program prints at its start in that session, with its monitor's size."""
    return b"wx:%d,wy:%d\r\n" % (session.width, session.height) + HINT


Desktop = collections.namedtuple("Desktop", [
    "name",  # the test class's name on this desktop
    "session",  # the session class, called with the monitor's width and height
    "runnable",  # None when the desktop can run here, else why not
    "grant",  # puts the cast's grant into the session's permission store; returns its token
    # Whether its cast of a monitor sends frames. When not, the grant is of the painter's window,
    # and the painter shows its picture once more once the program's stream runs: HACK: KWin
    # 5.27's window cast at times sends no first frame until the window changes.
    "monitor_frames",
    # How the pointer is moved: True when each single motion reaches the client under it (KWin's
    # fake input); False when a client may see a move only after a step aside and back (mutter's
    # RemoteDesktop), which the painter's move_pointer makes.
    "single_moves",
    "title_bar",  # whether the compositor frames the X11 window with a title bar above it
    # Whether the screen comes through the ScreenCast portal and PipeWire: a restore token kept,
    # the cast's nodes. The wlroots desktops give their outputs' copy to every client instead.
    "portal",
    # Where the compositor puts the window: "framed" at (0, 400) as asked, its frame included
    # (_NET_FRAME_EXTENTS); else the inside's top-left corner that it gives, None where it centres
    # the window.
    "window_place",
    "keeps_above",  # whether the compositor keeps the window's _NET_WM_STATE_ABOVE
    "above_fullscreen",  # whether the window is shown above the fullscreen painter
    # Whether a terminal can be given the focus beside the fullscreen painter: sway ends a
    # fullscreen window's fullscreen when another window of its workspace takes the focus.
    "terminal_beside_fullscreen",
    # Where the Screen Share dialog lists the monitor to click, from its top-left corner; None
    # where the dialog comes with its only monitor chosen.
    "dialog_monitor",
    # Whether Xwayland's screen is in logical pixels in a scaled layout (mutter 50 scales
    # Xwayland itself: its screen is in physical pixels there).
    "xwayland_logical",
])


def mutter_runnable(major):
    """The runnable of a GNOME row: mutter of that major version."""
    def runnable():
        here = mutter_major()
        return None if here == major else "this GNOME row is mutter %d's; mutter %s here" % (
            major, here or "is not installed")
    return runnable


def gnome_row(major, dialog_monitor, xwayland_logical):
    return Desktop("Gnome%d" % major, GnomeSession, mutter_runnable(major),
                   lambda session: session.grant_screencast(), monitor_frames=True,
                   single_moves=False, title_bar=True, portal=True, window_place="framed",
                   keeps_above=True, above_fullscreen=True, terminal_beside_fullscreen=True,
                   dialog_monitor=dialog_monitor, xwayland_logical=xwayland_logical)


DESKTOPS = [
    gnome_row(43, dialog_monitor=(60, 170), xwayland_logical=True),  # Debian 12
    gnome_row(48, dialog_monitor=None, xwayland_logical=True),  # Debian 13
    gnome_row(50, dialog_monitor=None, xwayland_logical=False),  # Debian testing
    Desktop("Kde", KdeSession, kwin_runnable, lambda session: session.grant_window("wlpaint"),
            monitor_frames=False, single_moves=True, title_bar=False, portal=True,
            window_place="framed", keeps_above=True, above_fullscreen=True,
            terminal_beside_fullscreen=True, dialog_monitor=None, xwayland_logical=True),
    # sway floats the fixed-size window, centred on the output, above the tiled windows but under
    # a fullscreen one; it clears the window's states (floating windows are above).
    Desktop("Sway", functools.partial(WlrSession, "sway"), sway_runnable, lambda session: None,
            monitor_frames=True, single_moves=True, title_bar=False, portal=False,
            window_place=None, keeps_above=False, above_fullscreen=False,
            terminal_beside_fullscreen=False, dialog_monitor=None, xwayland_logical=True),
    # labwc puts the window at (0, 400) with its border on the screen, its title bar above; it
    # clears the window's states.
    Desktop("Labwc", functools.partial(WlrSession, "labwc"), labwc_runnable,
            lambda session: None, monitor_frames=True, single_moves=True, title_bar=True,
            portal=False, window_place=(1, 400), keeps_above=False, above_fullscreen=True,
            terminal_beside_fullscreen=True, dialog_monitor=None, xwayland_logical=True),
]
# The GNOME row of this system's mutter, for the tests that only GNOME runs.
GNOME = next((row for row in DESKTOPS[:3] if row.runnable() is None), DESKTOPS[0])
KDE, SWAY, LABWC = DESKTOPS[3:]


class OnDesktop(unittest.TestCase):
    """One headless session of the desktop (a row of DESKTOPS) for the class; a program per
    case."""

    desktop = None

    @classmethod
    def setUpClass(cls):
        why = cls.desktop.runnable()
        if why:
            raise unittest.SkipTest(why)
        cls.session = cls.desktop.session(WIDTH, HEIGHT)
        try:
            cls.painter = Painter(cls.session, Image(cls.session.width, cls.session.height))
            cls.token = cls.desktop.grant(cls.session)
        except BaseException:
            cls.session.close()
            raise
        cls.deadline = deadline(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.painter.close()
        cls.session.close()  # fails unless every process of the session has ended

    def setUp(self):
        if self.desktop.portal:
            write_token(self.session.env, self.token)

    def move_pointer(self, x, y):
        """Moves the pointer by one motion where the desktop passes each on, and returns once the
        painter has seen it there."""
        if self.desktop.single_moves:
            self.session.move_pointer(x, y)
            wait_for(lambda: self.painter.pointer() == (x, y), self.deadline,
                     "the painter seeing the pointer at (%d, %d)" % (x, y))
        else:
            self.painter.move_pointer(x, y)

    def start(self, image, pointer, env=None, command=None):
        self.painter.paint(image)
        self.painter.move_pointer(*pointer)
        program = Program(self.session, env=env, command=command)
        self.addCleanup(program.close)
        if not self.desktop.monitor_frames:
            wait_for(lambda: program_streaming(self.session), self.deadline,
                     "the program's stream running", interval=0.1)
            self.painter.paint(image)
        return program

    def quit(self, program):
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.mode(), program.before)
        self.assertEqual(program.stderr(), b"")
