#!/usr/bin/env python3
"""Runs a program on a virtual X display with a sample scene, for a machine without a desktop.

    virtual_desktop.py XPAINT SCREENSHOT.png PROGRAM [ARG...]
    virtual_desktop.py --wine WINPROBE XPAINT SCREENSHOT.png PROGRAM.exe

The program stays attached to this terminal, so its readings show here and its keys work as they
always do. Meanwhile the pointer tours the scene, each stop announced in one line. When the program
ends, by its own quit key or a signal, the last picture of the display (magnifier included) is
written to SCREENSHOT.png and every process started here is ended. The exit status is the
program's.

With --wine, the Windows program runs under Wine in wineconsole, whose console is a window on the
virtual display, in the Wine prefix that WINEPREFIX names (made ready when new). Its console's
text is echoed to this terminal (read by winprobe.exe, which attaches to that console), and keys
typed here are typed into the console window; the terminal is set to pass them on one at a time
without echo, and put back as it was on the way out. Every Wine process of the prefix is ended
with the program.
"""

import os
import random
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import tty

from pictures import HEIGHT, WIDTH, Image, ppm_pixels, ppm_to_png
from program_session import TITLE
from x_display import Display
from wine_session import WINE_HEIGHT, WINE_WIDTH, WineSession, windows_path

# Under Wine the display is larger, so that the console window fits below the scene's right part.
CONSOLE_AT = (620, 600)   # clear of the patches, the white patch and the magnifier
PATCH = 160   # side of each patch; the spot is 64, so a stop at a patch's centre sees only it
TOP = 40      # the patches' row, clear of the magnifier window below y = 400
WINDOW_AREA = (0, 380, 340, 740)  # left, top, right, bottom of the window's place, frame and all
HOLD = 4.0    # seconds at each stop: about eight readings
GLIDE = 1.0   # seconds to glide from one stop to the next
GLIDE_STEPS = 10  # pointer moves a glide takes
UNDER_WINDOW = (24, 24, 64)  # the scene where the magnifier window opens, so a picture shows it

# What each stop shows, in tour order; the reading it gives is announced with it, taken from the
# scene as the program takes it.
STOPS = ("flat patch",
         "soft gradient",
         "stripes, like black text on white",
         "noisy patch",
         "pure red, green and blue, each of value 255",
         "flat white patch")


# Tour labels and echoed console text share this terminal; each write goes out whole.
OUTPUT = threading.Lock()


def say(text):
    with OUTPUT:
        sys.stdout.write(text)
        sys.stdout.flush()


def paint_scene(width=WIDTH, height=HEIGHT):
    """The sample scene, and the centre of each patch in tour order."""
    image = Image(width, height, (48, 48, 48))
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


def spot_range(image, centre):
    """The reading of the spot that the pointer at centre measures on image: the largest minus the
    smallest of max(R, G, B) over the 64 x 64 pixels around it."""
    values = [max(image.pixels[k:k + 3])
              for y in range(centre[1] - 32, centre[1] + 32)
              for k in range((y * image.width + centre[0] - 32) * 3,
                             (y * image.width + centre[0] + 32) * 3, 3)]
    return max(values) - min(values)


def stop_labels(image, centres):
    """Each stop's announcement: what it shows and what the program reads there."""
    return ["%s (reads %d)" % (name, spot_range(image, centre))
            for name, centre in zip(STOPS, centres)]


def window_area(ppm):
    """The bytes of a grab where the magnifier window is placed, its frame included."""
    width, height, pixels = ppm_pixels(ppm)
    left, top, right, bottom = WINDOW_AREA
    return b"".join(pixels[(y * width + left) * 3:(y * width + right) * 3]
                    for y in range(top, min(bottom, height)))


def window_shown(display):
    return subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE], env=display.env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def glide(start, end):
    """The pointer's positions on a glide from start to end, end included."""
    (x, y), (cx, cy) = start, end
    return [(x + (cx - x) * k // GLIDE_STEPS, y + (cy - y) * k // GLIDE_STEPS)
            for k in range(1, GLIDE_STEPS + 1)]


def tour(display, centres, labels, stop, ready=None):
    """Once the magnifier shows (and ready is set, when given), glides the pointer from stop to
    stop, starting at the last, each announced by its label, until told to stop."""
    while not window_shown(display) or (ready and not ready.is_set()):
        if stop.wait(0.1):
            return
    at = centres[-1]
    while not stop.is_set():
        for label, centre in zip(labels, centres):
            say("\n-- under the spot: %s\n" % label)
            for x, y in glide(at, centre):
                if stop.wait(GLIDE / GLIDE_STEPS):
                    return
                try:
                    display.run(["xdotool", "mousemove", str(x), str(y)])
                except (OSError, subprocess.SubprocessError):
                    return  # the display is going away
            at = centre
            if stop.wait(HOLD):
                return


class WineConsole:
    """The Windows program in wineconsole on the display, its console echoed to this terminal
    and this terminal's keys typed into its console window."""

    def __init__(self, display, winprobe, program):
        self.display = display
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        self.wine = WineSession(display, prefix, winprobe)
        self.name = os.path.basename(program)
        self.program = program
        self.process = None
        self.console = None
        self.started = threading.Event()  # set once the start-up texts and a reading are echoed

    def start(self):
        """Starts the program in wineconsole."""
        self.process = self.wine.start_console([windows_path(self.program)])
        return self.process

    def run(self, args, timeout=30):
        return self.wine.run(args, timeout=timeout)

    def find_console(self, stop):
        """Waits for the console window, moves it clear of the scene and gives it the focus."""
        while not stop.wait(0.1) and self.process.poll() is None:
            self.console = self.wine.console_window()
            if self.console:
                self.run(["xdotool", "windowmove", self.console] + [str(v) for v in CONSOLE_AT])
                self.focus()
                return True
        return False

    def focus(self):
        # NOTE: with no window manager the magnifier takes the focus when it opens.
        self.wine.bring_forward(self.console, self.name)

    def echo(self, stop):
        """Writes what the program writes on its console, as it would on a terminal."""
        shown, reading = 0, None
        while not stop.wait(0.2):
            facts = self.wine.settled_console(self.name)
            if facts is None:
                continue
            rows = facts["rows"]
            # The rows above the cursor's are whole lines; the cursor's row holds the reading.
            if len(rows) - 1 > shown:
                say("".join(row + "\n" for row in rows[shown:-1]))
                shown = len(rows) - 1
            if rows[-1] and rows[-1] != reading:
                reading = rows[-1]
                say(reading + "\r")
                self.started.set()

    def type(self, key):
        """Types one byte read from the terminal into the console window."""
        self.focus()
        if key == b" ":
            self.run(["xdotool", "key", "space"])
        elif key in (b"\r", b"\n"):
            self.run(["xdotool", "key", "Return"])
        elif 33 <= key[0] <= 126:
            self.run(["xdotool", "type", "--", key.decode()])

    def forward(self, stop):
        """Passes the keys typed at this terminal on to the console window; escape sequences
        (arrows, function keys) are dropped whole."""
        fd = sys.stdin.fileno()
        while not stop.is_set():
            if not select.select([fd], [], [], 0.2)[0]:
                continue
            key = os.read(fd, 1)
            if not key:
                return  # end of input
            if key == b"\x1b":
                while select.select([fd], [], [], 0.05)[0]:
                    os.read(fd, 64)
            elif self.console:
                self.type(key)

    def end(self):
        """Ends every Wine process of the prefix and waits until they are gone."""
        self.wine.end()


def main():
    args = sys.argv[1:]
    winprobe = None
    if args[0] == "--wine":
        winprobe, args = args[1], args[2:]
    xpaint, screenshot, program = args[0], args[1], args[2:]
    os.environ["XPAINT"] = xpaint
    # The demo's program reads the virtual display, never the cast of a Wayland desktop around it.
    os.environ.pop("WAYLAND_DISPLAY", None)
    width, height = (WINE_WIDTH, WINE_HEIGHT) if winprobe else (WIDTH, HEIGHT)
    terminal = None
    if winprobe and sys.stdin.isatty():
        # Keys one at a time and without echo; Ctrl+C still interrupts.
        terminal = termios.tcgetattr(sys.stdin)
        tty.setcbreak(sys.stdin)
    try:
        with Display(width, height, 24) as display:
            return run_on(display, width, height, screenshot, program, winprobe)
    finally:
        if terminal:
            termios.tcsetattr(sys.stdin, termios.TCSADRAIN, terminal)


def run_on(display, width, height, screenshot, program, winprobe):
    image, centres = paint_scene(width, height)
    display.paint(image)
    display.run(["xdotool", "mousemove", str(centres[-1][0]), str(centres[-1][1])])
    stop = threading.Event()
    signalled = []
    wine = None
    ended = False
    helpers = []
    if winprobe:
        # Wine's processes are in sessions of their own: a signal typed at the terminal or sent
        # here ends them all, once they are started.
        def stop_all(signum, frame):
            signalled.append(signum)
            stop.set()

        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(signum, stop_all)
        wine = WineConsole(display, winprobe, program[0])
        try:
            child = wine.start()
            if wine.find_console(stop):
                helpers += [threading.Thread(target=wine.echo, args=(stop,), daemon=True),
                            threading.Thread(target=wine.forward, args=(stop,), daemon=True)]
        except BaseException:
            wine.end()
            raise
    else:
        # The program shares this terminal and its foreground process group, so that it reads
        # the keys; signals typed there reach it directly, and those sent to this script alone
        # are passed on.
        child = subprocess.Popen(program, env=display.env)

        def pass_on(signum, frame):
            if child.poll() is None:
                child.send_signal(signum)

        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(signum, pass_on)

    # Under Wine the tour waits for the echo, so that its first label comes after the texts.
    helpers.append(threading.Thread(target=tour, args=(display, centres,
                                                       stop_labels(image, centres), stop,
                                                       wine and wine.started), daemon=True))
    for helper in helpers:
        helper.start()
    try:
        # Keep the pictures taken while the program still ran: its window goes with it. Only a
        # grab whose window is as in the one before counts, as a grab may catch it half drawn;
        # of those, the one before the latest is what is kept at the end, as the program may
        # already have begun to end (its window still there, no longer drawn) while the latest
        # was taken.
        latest = os.path.join(display.tmp, "latest.ppm")
        steady = os.path.join(display.tmp, "steady.ppm")
        previous = os.path.join(display.tmp, "previous.ppm")
        grabbing = os.path.join(display.tmp, "grabbing.ppm")
        while True:
            if signalled and wine and not ended:
                wine.end()  # the program goes with Wine's processes
                ended = True
            try:
                status = child.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                pass
            try:
                display.grab(grabbing)
            except (OSError, subprocess.SubprocessError):
                continue
            # Under Wine the console outlives the program a moment: the window must still be
            # there after the grab for the grab to hold it.
            if child.poll() is None and window_shown(display):
                if os.path.exists(latest) and window_area(grabbing) == window_area(latest):
                    if os.path.exists(steady):
                        os.replace(steady, previous)
                    shutil.copyfile(grabbing, steady)
                os.replace(grabbing, latest)
    finally:
        stop.set()
        for helper in helpers:
            helper.join(timeout=5)
        if wine:
            wine.end()
    if signalled:
        status = -signalled[0]
    kept = next((path for path in (previous, steady, latest) if os.path.exists(path)), latest)
    if os.path.exists(kept):
        ppm_to_png(kept, screenshot)
        say("\nrangemeter: screenshot of the virtual display: %s\n" % screenshot)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
