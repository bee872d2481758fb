"""Wine on a private display, for the Windows program's end-to-end tests, its figures and ./run
windows: a prefix made ready, wineconsole started, winprobe's look from inside Wine at the
console and the window, and the test screen of painted spots.

    python3 wine_session.py env PREFIX
prints the Wine environment for that prefix as shell words, for ./run to export.
"""

import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from pictures import GREY, SPOTS, Image, enlarged, paint_spot
from processes import wait_for
from program_session import TITLE

WINE_WIDTH, WINE_HEIGHT = 1280, 1024  # the Windows program's displays: its console fits beside
CONSOLE_COLUMNS, CONSOLE_ROWS = 40, 25  # the test consoles' window: the start-up texts fit


def wine_env(env, prefix):
    """env with the Wine prefix, and no Mono or Gecko download dialogs, no menu entries and
    Wine's debug output off."""
    # NOTE: Debian's Wine 10 wineserver aborts when TMPDIR is set.
    return dict({name: value for name, value in env.items() if name != "TMPDIR"},
                WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineSession:
    """Wine on a display, in a prefix (a private one when none is given, removed on close()),
    made ready when new, at a display scale (log_pixels: 96 is 100 %, 144 is 150 %); the console
    windows it opens, and winprobe's look at them."""

    def __init__(self, display, prefix=None, winprobe=None, log_pixels=None):
        self.display = display
        self.private = prefix is None
        self.prefix = prefix or tempfile.mkdtemp(prefix="rangemeter-wine-")
        self.winprobe = winprobe or os.environ.get("WINPROBE_EXE", "")
        self.env = wine_env(display.env, self.prefix)
        try:
            if not os.path.exists(os.path.join(self.prefix, "system.reg")):
                self.run(["wineboot", "-i"], timeout=300)
            if log_pixels is not None:
                # The scale of Windows' display settings, read by each program as it starts, and
                # consoles 40 columns wide, as at 200 % the 80 of a console would cover the test
                # screen's spots.
                self.set_number(r"HKCU\Control Panel\Desktop", "LogPixels", log_pixels)
                self.set_number(r"HKCU\Console", "WindowSize", CONSOLE_ROWS << 16 | CONSOLE_COLUMNS)
        except BaseException:
            self.close()
            raise

    def run(self, args, timeout=30, **kwargs):
        return subprocess.run(args, env=self.env, timeout=timeout, stdin=subprocess.DEVNULL,
                              capture_output=True, **kwargs)

    def set_number(self, key, name, value):
        """Sets a registry value of type REG_DWORD in the prefix."""
        self.run(["wine", "reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value),
                  "/f"], check=True)

    def start_console(self, args, **kwargs):
        """Starts wineconsole with args (a Windows command line) on the display."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        return self.display.start(["wineconsole"] + args, env=self.env, stdin=subprocess.DEVNULL,
                                  **kwargs)

    def console_windows(self):
        """The X ids of the visible console windows."""
        return [window.decode() for window in self.run(
            ["xdotool", "search", "--onlyvisible", "--class", "conhost.exe"]).stdout.split()]

    def console_window(self):
        """The one visible console window's X id, or None."""
        found = self.console_windows()
        return found[0] if len(found) == 1 else None

    def bring_forward(self, console, name):
        """Makes the console window (an X id) of the program file name Windows' foreground
        window and gives it the X focus, as a click on it would; true once it has both."""
        # NOTE: Wine 10 no longer takes the X focus as the Win32 activation (keys typed into a
        # console window that has the one but not the other never reach the console), and it
        # neither takes the focus when offered nor sets it for the foreground window itself.
        forward = self.run(["wine", self.winprobe, "foreground", name]).returncode == 0
        self.display.focus(console)  # offered, as Wine 8 takes it
        self.run(["xdotool", "windowfocus", console])  # set, for Wine 10
        return forward and self.run(["xdotool", "getwindowfocus"]).stdout.decode().strip() \
            == console

    def probe(self, *args):
        """winprobe's lines as {first word: the rest}, the rows as a list; None when it finds
        nothing."""
        result = self.run(["wine", self.winprobe] + list(args), text=True)
        if result.returncode != 0:
            return None
        facts = {"rows": []}
        for line in result.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "row":
                facts["rows"].append(rest)
            else:
                facts[word] = rest
        return facts

    def settled_console(self, name):
        """The console of the program file name, once its cursor is at the start of a line (no
        reading is half-written) and two looks agree; None otherwise."""
        first = self.probe("console", name)
        if first is None or not first["cursor"].startswith("0 "):
            return None
        return first if self.probe("console", name) == first else None

    def end(self):
        """Ends every Wine process of the prefix and waits until they are gone."""
        self.run(["wineserver", "-k"])
        self.run(["wineserver", "-w"])

    def close(self):
        self.end()
        if self.private:
            shutil.rmtree(self.prefix, ignore_errors=True)


# The Windows program's test screen: grey, with the painted spots, each at the pointer position
# that centres it there, and its range. All lie right of the console window (top left) and clear
# of the magnifier, (0, 400)-(319, 719).
WINE_SPOT_CENTRES = {
    "grey": (832, 132), "dark": (1032, 132), "one-brighter": (832, 332), "one-white": (1032, 332),
    "rgb": (832, 532), "gradient": (1032, 532), "far-corner": (832, 732),
}
WINE_SPOTS = {name: (WINE_SPOT_CENTRES[name], value) for name, value in SPOTS.items()}


def wine_screen(changes=None):
    """The screen picture: grey, with every spot painted (or the spots given in changes, a
    dict of spot name to the name of the pattern painted there instead)."""
    image = Image(WINE_WIDTH, WINE_HEIGHT, GREY)
    for name, centre in WINE_SPOT_CENTRES.items():
        paint_spot(image, (changes or {}).get(name, name), centre)
    return image


READING_ROW = 4  # the console row of the readings: the start-up texts fill rows 0 to 3


class WineProgram:
    """rangemeter.exe (RANGEMETER_EXE) started in a new wineconsole, with a command line for cmd
    or on its own; its console and its window looked at with winprobe."""

    def __init__(self, wine, shell=None, exe=None):
        self.wine = wine
        self.display = wine.display
        self.exe = exe or os.environ.get("RANGEMETER_EXE", "")
        args = ["cmd", "/c", shell % windows_path(self.exe)] if shell else [windows_path(self.exe)]
        self.process = wine.start_console(args, cwd=self.display.tmp)
        self.console = wait_for(wine.console_window, 30, "the console window")
        self.window = wait_for(self.window_facts, 30, "the magnifier window")

    def window_facts(self):
        facts = self.wine.probe("window", TITLE)
        if facts is None:
            return None
        return {name: tuple(int(v) for v in value.split())
                for name, value in facts.items() if name != "rows"}

    def console_facts(self):
        return self.wine.probe("console", os.path.basename(self.exe))

    def reading(self):
        """The reading on the console, never caught half-written."""
        facts = self.wine.settled_console(os.path.basename(self.exe))
        if facts is None or facts["cursor"] != "0 %d" % READING_ROW:
            return None
        return facts["rows"][READING_ROW]

    def wait_reading(self, value, timeout=15):
        wait_for(lambda: self.reading() == "%4d" % value, timeout, "the reading %d" % value,
                 interval=0.1)

    def type(self, *keys, text=None):
        """Types named keys (xdotool key names), or text, into the console window, and waits
        until they have reached the console."""
        # What waits at the console before typing is only key releases, now dropped: the
        # releases of the new keys then stay behind when the program takes them.
        wait_for(lambda: self.wine.probe("clear", os.path.basename(self.exe)) is not None, 30,
                 "the earlier keys taken", interval=0.1)
        wait_for(lambda: self.wine.bring_forward(self.console, os.path.basename(self.exe)), 15,
                 "the focus on the console")
        if text is not None:
            self.display.run(["xdotool", "type", "--delay", "50", text])
        else:
            self.display.run(["xdotool", "key", "--delay", "50"] + list(keys))
        wait_for(lambda: not self.running() or
                 (self.console_facts() or {}).get("events", "0") != "0", 5,
                 "the keys at the console")

    def wait_keys_taken(self, timeout=30):
        """Waits until the program has taken every key press waiting at its console."""
        wait_for(lambda: (self.console_facts() or {}).get("presses") == "0", timeout,
                 "the keys taken", interval=0.1)

    def point(self, spot):
        self.display.move_pointer(*WINE_SPOTS[spot][0])

    def pass_time(self):
        """A bound on one pass, pause included, measured here and now: the median time from the
        pointer's move to another spot until the console shows that spot's reading (a pass at
        most, and the looks at the console)."""
        took = []
        for spot in ("one-white", "grey") * 2:
            began = time.monotonic()
            self.point(spot)
            self.wait_reading(WINE_SPOTS[spot][1])
            took.append(time.monotonic() - began)
        return statistics.median(took)

    def shows(self, pattern):
        """True when the magnifier's client area shows the pattern enlarged five times, cut at
        the right and the bottom."""
        x, y, width, height = self.window["client"]
        return self.display.read(x, y, width, height) == enlarged(pattern, width, height)

    def wait_shows(self, pattern):
        wait_for(lambda: self.shows(pattern), 15, "the magnifier showing " + pattern,
                 interval=0.1)

    def running(self):
        return self.process.poll() is None

    def wait_status(self, timeout=15):
        return self.process.wait(timeout=timeout)


if __name__ == "__main__":
    if sys.argv[1:2] != ["env"] or len(sys.argv) != 3:
        sys.exit("usage: wine_session.py env PREFIX")
    print(" ".join("%s=%s" % (name, shlex.quote(value))
                   for name, value in wine_env({}, sys.argv[2]).items()))
