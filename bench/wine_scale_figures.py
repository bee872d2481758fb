#!/usr/bin/env python3
"""What rangemeter.exe sees under Wine at the display scales 100 %, 150 % and 200 % (LogPixels
96, 144 and 192) on a private 1280 x 1024 Xvfb display; printed, never asserted.

For each scale: the size the program prints, its reading on each painted spot beside the spot's
own range, the window's outer place and size, and how many of its client pixels differ from the
spot enlarged five times. A program unaware of the scale (no manifest) shows the fault here on
Wine 10; Wine 8 takes every program as aware of it.

    python3 bench/wine_scale_figures.py [RANGEMETER_EXE]

Run it after ./test (it takes winprobe.exe from build/windows and xpaint from build/dev).
"""

import os
import subprocess
import sys
import time

from figures_setup import ROOT, use_built

os.environ["RANGEMETER_EXE"] = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else \
    os.path.join(ROOT, "build/windows/rangemeter.exe")
use_built("winprobe.exe", build=os.path.join(ROOT, "build", "windows"))
use_built("xpaint")
from pictures import enlarged  # noqa: E402
from processes import wait_for  # noqa: E402
from x_display import Display  # noqa: E402
from wine_session import (WINE_HEIGHT, WINE_SPOTS, WINE_WIDTH, WineProgram,  # noqa: E402
                          WineSession, wine_screen)

SETTLE = 1.5  # seconds a reading must stay the same to count: three passes


def settled_reading(meter):
    """The reading once it has stayed the same for SETTLE seconds."""
    last, since = None, time.monotonic()
    while True:
        now = meter.reading()
        if now != last:
            last, since = now, time.monotonic()
        elif now is not None and time.monotonic() - since >= SETTLE:
            return now.strip()
        time.sleep(0.1)


def figures(log_pixels):
    with Display(WINE_WIDTH, WINE_HEIGHT) as display:
        wine = WineSession(display, log_pixels=log_pixels)
        try:
            display.paint(wine_screen())
            display.move_pointer(*WINE_SPOTS["grey"][0])
            meter = WineProgram(wine)
            wait_for(meter.reading, 30, "a reading")
            size = meter.console_facts()["rows"][0]
            print("LogPixels %d (dpi %d): prints %s, window outer %s, client %s" % (
                log_pixels, meter.window["dpi"][0], size, meter.window["outer"],
                meter.window["client"]))
            for spot in ("one-brighter", "one-white", "dark", "gradient", "rgb"):
                meter.point(spot)
                got = settled_reading(meter)
                x, y, width, height = meter.window["client"]
                # Only what the screen shows of it: a stretched window may reach past its edge.
                width, height = min(width, WINE_WIDTH - x), min(height, WINE_HEIGHT - y)
                shown = display.read(x, y, width, height)
                wanted = enlarged(spot, width, height)
                differ = sum(a != b for row, want in zip(shown, wanted)
                             for a, b in zip(row, want))
                print("  %-12s reads %3s (its range %3d); client pixels differing: %d of %d" % (
                    spot, got, WINE_SPOTS[spot][1], differ, width * height))
        finally:
            wine.close()


def main():
    version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout
    print("%s under %s" % (os.environ["RANGEMETER_EXE"], version.strip()))
    for log_pixels in (96, 144, 192):
        figures(log_pixels)


if __name__ == "__main__":
    main()
