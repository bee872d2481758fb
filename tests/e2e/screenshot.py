#!/usr/bin/env python3
"""The picture in the README: the magnifier over the sample scene, beside the terminal showing a
reading, on a private Xvfb display.

    python3 tests/e2e/screenshot.py [OUT.png]

Run after a build of the dev preset (it takes build/dev/rangemeter and build/dev/xpaint, or the
RANGEMETER and XPAINT environment variables); it writes doc/screenshot.png unless told otherwise.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
os.environ.setdefault("XPAINT", os.path.join(ROOT, "build", "dev", "xpaint"))

from processes import wait_for  # noqa: E402
from x_display import Display  # noqa: E402
from virtual_desktop import HEIGHT, WIDTH, paint_scene  # noqa: E402

RANGEMETER = os.environ.get("RANGEMETER", os.path.join(ROOT, "build", "dev", "rangemeter"))
TERMINAL = (600, 440)  # the terminal window's top-left corner on the screen
STOP = 3  # the tour's stop shown: the noisy patch


def take_screenshot(path):
    """Writes the picture and returns the reading the terminal shows in it."""
    with Display(WIDTH, HEIGHT, 24) as display:
        image, centres = paint_scene()
        display.paint(image)
        display.move_pointer(*centres[STOP])
        log = os.path.join(display.tmp, "terminal.log")
        x, y = TERMINAL
        # script(1) keeps a copy of what the terminal shows, so the picture is taken only once
        # the reading is there.
        display.start(["xterm", "-geometry", "40x8+%d+%d" % (x, y), "-fa", "DejaVu Sans Mono",
                       "-fs", "11", "-bg", "black", "-fg", "grey85", "-T", "rangemeter",
                       "-e", "script", "-q", "-f", "-c", RANGEMETER, log])

        def reading():
            try:
                with open(log, "rb") as f:
                    found = re.findall(rb"q: quit\r\n([ 0-9]{3}[0-9])\r", f.read())
            except OSError:
                return None
            return found and int(found[0])

        value = wait_for(reading, 20, "a reading on the terminal")
        # The terminal draws the text a moment after the program wrote it.
        wait_for(lambda: len({p for row in display.read(x, y, 200, 100) for p in row}) > 2, 10,
                 "the terminal's text drawn")
        display.screenshot(path)
        return value


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "doc", "screenshot.png")
    print("%s: the terminal reads %d" % (out, take_screenshot(out)))
