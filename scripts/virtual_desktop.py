#!/usr/bin/env python3
"""Runs a program on a virtual X display with a sample scene, for a machine without a desktop.

    virtual_desktop.py XPAINT SCREENSHOT.png PROGRAM [ARG...]

The program stays attached to this terminal, so its readings show here and its keys work as they
always do. Meanwhile the pointer tours the scene, each stop announced in one line. When the program
ends, by its own quit key or a signal, the last picture of the display (magnifier included) is
written to SCREENSHOT.png and every process started here is ended. The exit status is the
program's.
"""

import os
import random
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Display, Image, ppm_to_png  # noqa: E402

WIDTH, HEIGHT = 1024, 768
PATCH = 160   # side of each patch; the spot is 64, so a stop at a patch's centre sees only it
TOP = 40      # the patches' row, clear of the magnifier window below y = 400
HOLD = 4.0    # seconds at each stop: about eight readings
GLIDE = 1.0   # seconds to glide from one stop to the next
UNDER_WINDOW = (24, 24, 64)  # the scene where the magnifier window opens, so a picture shows it

# What each stop shows, with the reading it gives, in tour order.
STOPS = ("flat patch (reads 0)",
         "soft gradient (a small range, about 16)",
         "stripes, like black text on white (255)",
         "noisy patch (about 40)",
         "pure red, green and blue (0: each has value 255)",
         "flat white patch (0)")


def PaintScene():
    """The sample scene, and the centre of each patch in tour order."""
    image = Image(WIDTH, HEIGHT, (48, 48, 48))
    image.rect(0, 400, 320, 320, UNDER_WINDOW)
    lefts = [40 + k * (PATCH + 40) for k in range(5)]
    image.rect(lefts[0], TOP, PATCH, PATCH, (128, 128, 128))
    for x in range(PATCH):
        grey = 100 + x * 40 // PATCH   # 40 units over the patch, 16 over the spot's 64 columns
        image.rect(lefts[1] + x, TOP, 1, PATCH, (grey, grey, grey))
    image.rect(lefts[2], TOP, PATCH, PATCH, (255, 255, 255))
    for x in range(0, PATCH, 8):
        image.rect(lefts[2] + x, TOP, 3, PATCH, (0, 0, 0))
    noise = random.Random(7)
    for y in range(TOP, TOP + PATCH):
        for x in range(lefts[3], lefts[3] + PATCH):
            grey = 128 + noise.randint(-20, 20)
            image.set(x, y, (grey, grey, grey))
    for x in range(PATCH):
        image.rect(lefts[4] + x, TOP, 1, PATCH, ((255, 0, 0), (0, 255, 0), (0, 0, 255))[x % 3])
    image.rect(400, 440, PATCH, PATCH, (255, 255, 255))
    centres = [(left + PATCH // 2, TOP + PATCH // 2) for left in lefts] + [(480, 520)]
    return image, centres


def WindowShown(display):
    return subprocess.run(["xdotool", "search", "--name", "^Hello, there!$"], env=display.env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def Tour(display, centres, stop):
    """Once the magnifier shows, glides the pointer from stop to stop until told to stop."""
    while not WindowShown(display):
        if stop.wait(0.1):
            return
    x, y = centres[-1]
    while not stop.is_set():
        for label, (cx, cy) in zip(STOPS, centres):
            sys.stdout.write("\n-- under the spot: %s\n" % label)
            sys.stdout.flush()
            steps = 10
            for k in range(1, steps + 1):
                if stop.wait(GLIDE / steps):
                    return
                try:
                    display.run(["xdotool", "mousemove", str(x + (cx - x) * k // steps),
                                 str(y + (cy - y) * k // steps)])
                except (OSError, subprocess.SubprocessError):
                    return  # the display is going away
            x, y = cx, cy
            if stop.wait(HOLD):
                return


def main():
    xpaint, screenshot, program = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.environ["XPAINT"] = xpaint
    with Display(WIDTH, HEIGHT, 24) as display:
        image, centres = PaintScene()
        display.paint(image)
        display.run(["xdotool", "mousemove", str(centres[-1][0]), str(centres[-1][1])])
        # The program shares this terminal and its foreground process group, so that it reads
        # the keys; signals typed there reach it directly, and those sent to this script alone
        # are passed on.
        child = subprocess.Popen(program, env=display.env)

        def PassOn(signum, frame):
            if child.poll() is None:
                child.send_signal(signum)

        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(signum, PassOn)

        stop = threading.Event()
        tour = threading.Thread(target=Tour, args=(display, centres, stop), daemon=True)
        tour.start()
        # Keep the latest picture taken while the program still ran: its window goes with it.
        latest = os.path.join(display.tmp, "latest.ppm")
        grabbing = os.path.join(display.tmp, "grabbing.ppm")
        while True:
            try:
                status = child.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            try:
                display.grab(grabbing)
            except (OSError, subprocess.SubprocessError):
                continue
            if child.poll() is None:
                os.replace(grabbing, latest)
        stop.set()
        tour.join(timeout=5)
        if os.path.exists(latest):
            ppm_to_png(latest, screenshot)
            sys.stdout.write("\nrangemeter: screenshot of the virtual display: %s\n" % screenshot)
        sys.stdout.flush()
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
