"""What the screen cast's end-to-end tests share: the program's lines about the cast that more
than one file checks, GNOME's Screen Share dialog found and clicked, a process's command line."""

import os

from desktop_session import deadline
from pictures import read_ppm
from processes import wait_for

# The cast module's folder, relative to the prefix and to the program's folder in the build tree.
CAST_MODULE_DIR = os.environ.get("CAST_MODULE_DIR", "lib/rangemeter")

ASKING = b"rangemeter: the desktop is asking whether to share the screen with rangemeter: " \
         b"answer its dialog\n"
REFUSED = b"rangemeter: the screen was not shared (refused in the desktop's dialog), so there " \
          b"is nothing to measure\n"
PORTAL_GONE = b"rangemeter: the desktop's portal went away while it was asked to share the " \
              b"screen\n"
NO_CURSOR_MODES = b"rangemeter: the desktop's ScreenCast portal reports no cursor modes at all: " \
                  b"its backend, %s, is not installed or not answering, so the screen cannot be " \
                  b"shared\n"


def dialog_corners(session, left=0):
    """The dialog's top-left and top-right corners, once it is on the screen right of column
    left (the magnifier window, where it is up, stays left of it)."""
    grab = os.path.join(session.tmp, "screen.ppm")

    seen = []

    def corners():
        session.grab(grab)
        bright = [(x, y) for y, row in enumerate(read_ppm(grab)) for x, rgb in enumerate(row)
                  if x >= left and min(rgb) > 200]
        if bright:
            seen.append(((min(x for x, _ in bright), min(y for _, y in bright)),
                         (max(x for x, _ in bright), min(y for _, y in bright))))
        # Twice in the same place: done with its opening animation.
        return len(seen) >= 2 and seen[-1] == seen[-2] and seen[-1]
    return wait_for(corners, 3 * deadline(session), "the Screen Share dialog", interval=0.2)


def click_widget(session, x, y):
    """Points at (x, y), waits until the widget there shows that it is pointed at, and
    clicks."""
    grab = os.path.join(session.tmp, "screen.ppm")
    session.grab(grab)
    before = read_ppm(grab)[y][x]

    def hovered():
        session.grab(grab)
        return read_ppm(grab)[y][x] != before
    session.move_pointer(x, y)
    wait_for(hovered, deadline(session), "the widget at (%d, %d) pointed at" % (x, y),
             interval=0.2)
    session.click()


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []
