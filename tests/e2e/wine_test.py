"""rangemeter.exe under Wine on a private Xvfb display: known pixels painted on the screen, the
pointer moved, keys typed at the program's console, and what it prints and shows checked.

The program runs in wineconsole, whose console is a window on the display. What the console shows
is read back by winprobe.exe, which attaches to the same console; keys are typed into the console
window with xdotool after it has been offered the focus (there is no window manager).

Needs RANGEMETER_EXE, WINPROBE and XPAINT in the environment. One Wine prefix serves the whole run.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Display, Image, wait_for  # noqa: E402

EXE = os.environ.get("RANGEMETER_EXE", "")
PROBE = os.environ.get("WINPROBE", "")

WIDTH, HEIGHT = 1280, 1024
GREY = (128, 128, 128)
TITLE = "Hello, there!"
STARTUP = b"wx:%d,wy:%d\r\n\r\n\r\nq: quit\r\n" % (WIDTH, HEIGHT)
READING_ROW = 4  # the start-up texts fill rows 0 to 3


def stripes(x, y):
    return ((255, 0, 0), (0, 255, 0), (0, 0, 255))[(x + 2 * y) % 3]


# The painted spots, each with its range and the pointer position that centres the spot on it:
# all lie right of the console window (top left) and clear of the magnifier, (0, 400)-(319, 719).
SPOTS = {
    "grey": ((832, 132), 0),           # the grey background itself
    "dark": ((1032, 132), 0),          # a uniform dark grey square
    "one-brighter": ((832, 332), 72),  # grey 128 with one pixel of value 200
    "one-white": ((1032, 332), 255),   # black with one white pixel
    "rgb": ((832, 532), 0),            # pure red, green and blue pixels only
    "gradient": ((1032, 532), 84),     # every pixel a different colour
}


def spot_pixel(name, x, y):
    """The painted colour at column x, row y of the named spot (0..63 from its top left)."""
    if name == "grey":
        return GREY
    if name == "dark":
        return (60, 60, 60)
    if name == "one-brighter":
        return (200, 50, 0) if (x, y) == (32, 32) else GREY
    if name == "one-white":
        return (255, 255, 255) if (x, y) == (32, 32) else (0, 0, 0)
    if name == "rgb":
        return stripes(x, y)
    return (4 * x, 4 * y, 255 - 2 * x)  # gradient: values 171 to 255


def painted_screen(changes=None):
    """The screen picture: grey, with every spot painted (or the spots given in changes, a
    dict of spot name to the name of the pattern painted there instead)."""
    image = Image(WIDTH, HEIGHT, GREY)
    for name, ((cx, cy), _) in SPOTS.items():
        pattern = (changes or {}).get(name, name)
        for y in range(64):
            for x in range(64):
                image.set(cx - 32 + x, cy - 32 + y, spot_pixel(pattern, x, y))
    return image


class Session:
    """The display, the Wine prefix and the programs of one test run."""

    def __init__(self):
        self.display = Display(WIDTH, HEIGHT)
        self.prefix = tempfile.mkdtemp(prefix="rangemeter-wine-")
        try:
            # No Mono or Gecko download dialogs, no menu entries; Wine's debug output off.
            self.env = dict(self.display.env, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")
            self.run(["wineboot", "-i"], timeout=180)
        except BaseException:
            self.close()
            raise

    def run(self, args, timeout=30, **kwargs):
        return subprocess.run(args, env=self.env, timeout=timeout, capture_output=True, **kwargs)

    def end_wine(self):
        """Ends every Wine process of the prefix and waits until they are gone."""
        self.run(["wineserver", "-k"])
        self.run(["wineserver", "-w"])

    def close(self):
        try:
            self.end_wine()
        finally:
            self.display.close()
            shutil.rmtree(self.prefix, ignore_errors=True)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Meter:
    """rangemeter.exe started in a new wineconsole, with a command line for cmd or on its own."""

    def __init__(self, session, shell=None):
        self.session = session
        self.display = session.display
        args = ["cmd", "/c", shell % windows_path(EXE)] if shell else [windows_path(EXE)]
        self.process = self.display.start(["wineconsole"] + args, env=session.env,
                                          cwd=self.display.tmp, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        self.console = wait_for(self.console_window, 30, "the console window")
        self.window = wait_for(self.window_facts, 30, "the magnifier window")

    def console_window(self):
        out = self.session.run(["xdotool", "search", "--onlyvisible", "--class",
                                "conhost.exe"]).stdout.split()
        return out[0].decode() if len(out) == 1 else None

    def probe(self, *args):
        """winprobe's lines as {first word: the rest}, the rows as a list; None when it finds
        nothing."""
        result = self.session.run(["wine", PROBE] + list(args), text=True)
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

    def window_facts(self):
        facts = self.probe("window", TITLE)
        if facts is None:
            return None
        return {name: tuple(int(v) for v in value.split())
                for name, value in facts.items() if name != "rows"}

    def console_facts(self):
        return self.probe("console", os.path.basename(EXE))

    def reading(self):
        """The reading on the console, read only when the cursor is back at the start of its line
        and two looks agree, so that a reading is never caught half-written."""
        first = self.console_facts()
        if first is None or first["cursor"] != "0 %d" % READING_ROW:
            return None
        if self.console_facts() != first:
            return None
        return first["rows"][READING_ROW]

    def wait_reading(self, value, timeout=15):
        wait_for(lambda: self.reading() == "%4d" % value, timeout, "the reading %d" % value,
                 interval=0.1)

    def type(self, *keys, text=None):
        """Types named keys (xdotool key names), or text, into the console window, and waits
        until they have reached the console."""
        # What waits at the console before typing is only key releases, now dropped: the
        # releases of the new keys then stay behind when the program takes them.
        wait_for(lambda: self.probe("clear", os.path.basename(EXE)) is not None, 30,
                 "the earlier keys taken", interval=0.1)
        self.display.focus(self.console)
        wait_for(lambda: self.session.run(["xdotool", "getwindowfocus"]).stdout.decode().strip()
                 == self.console, 5, "the focus on the console")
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
        self.display.move_pointer(*SPOTS[spot][0])

    def shows(self, pattern):
        """True when the magnifier's client area shows the pattern enlarged five times, cut at
        the right and the bottom."""
        x, y, width, height = self.window["client"]
        pixels = self.display.read(x, y, width, height)
        return all(pixels[v][u] == spot_pixel(pattern, u // 5, v // 5)
                   for v in range(height) for u in range(width))

    def wait_shows(self, pattern):
        wait_for(lambda: self.shows(pattern), 15, "the magnifier showing " + pattern,
                 interval=0.1)

    def running(self):
        return self.process.poll() is None

    def wait_status(self, timeout=15):
        return self.process.wait(timeout=timeout)


class WineTest(unittest.TestCase):
    session = None

    @classmethod
    def setUpClass(cls):
        if not (EXE and PROBE):
            raise RuntimeError("set RANGEMETER_EXE and WINPROBE to the Windows programs")
        cls.session = Session()

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            cls.session.close()

    def setUp(self):
        self.session.display.paint(painted_screen())
        self.meters = []
        self.addCleanup(self.end_meters)

    def end_meters(self):
        if any(meter.running() for meter in self.meters):
            self.session.end_wine()
        for meter in self.meters:
            meter.process.wait(timeout=15)
        # The next test must not find this console window.
        wait_for(lambda: not self.session.run(["xdotool", "search", "--onlyvisible", "--class",
                                               "conhost.exe"]).stdout.split(),
                 15, "the console window closed")

    def start(self, spot, shell=None):
        """Starts the program with the pointer on a spot."""
        self.session.display.move_pointer(*SPOTS[spot][0])
        meter = Meter(self.session, shell)
        self.meters.append(meter)
        return meter

    def test_start_up_texts_and_readings_of_painted_spots(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        self.assertEqual(meter.console_facts()["rows"][:READING_ROW],
                         ["wx:%d,wy:%d" % (WIDTH, HEIGHT), "", "", "q: quit"])
        for spot in ("one-brighter", "rgb", "one-white", "dark", "gradient", "grey"):
            with self.subTest(spot=spot):
                meter.point(spot)
                meter.wait_reading(SPOTS[spot][1])

    def test_only_lower_case_q_quits_and_ends_with_status_0(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        meter.type(text="Q")
        meter.wait_keys_taken()
        meter.point("one-brighter")
        meter.wait_reading(72)  # still running, still following the pointer
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_space_freezes_the_spot_and_a_second_space_follows_again(self):
        meter = self.start("one-brighter")
        meter.wait_reading(72)
        meter.type("space")
        meter.wait_keys_taken()
        meter.point("grey")
        # The frozen spot is still measured: a change of the screen under it shows.
        self.session.display.paint(painted_screen({"one-brighter": "one-white"}))
        meter.wait_reading(255)
        meter.wait_shows("one-white")
        meter.type("space")
        meter.wait_reading(0)
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_grey_extended_keys_neither_quit_nor_freeze(self):
        meter = self.start("grey")
        meter.wait_reading(0)
        # NOTE: Wine's _kbhit sees these keys only once a character key waits behind them.
        meter.type("Up", "Left", "Home", "Delete", "Next", "x")
        meter.wait_keys_taken()
        meter.point("one-white")
        meter.wait_reading(255)
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_standard_output_to_a_file_gets_the_exact_bytes(self):
        out = os.path.join(self.session.display.tmp, "out.txt")
        meter = self.start("grey", shell="%s > out.txt")
        # Nothing shows on the console: each spot is left once the magnifier shows it, which its
        # pass does before measuring it. The dark spot reads 0 like the grey one before it.
        for spot in ("grey", "dark", "one-brighter", "one-white", "rgb"):
            meter.point(spot)
            meter.wait_shows(spot)
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), STARTUP + b"   0\r  72\r 255\r   0\r")

    def test_standard_output_that_cannot_be_written_ends_with_one_line_and_status_1(self):
        # Wine's drive Z: reaches /dev/full, a disk that is always full.
        meter = self.start("grey", shell="%s > Z:\\dev\\full 2> err.txt")
        meter.wait_shows("grey")
        meter.type("q")
        self.assertEqual(meter.wait_status(), 1)
        with open(os.path.join(self.session.display.tmp, "err.txt"), "rb") as f:
            self.assertEqual(f.read(),
                             b"rangemeter: cannot write the readings: No space left on device\r\n")

    def test_standard_input_from_a_file_is_not_read(self):
        with open(os.path.join(self.session.display.tmp, "q.txt"), "wb") as f:
            f.write(b"q\r\nq\r\n")
        meter = self.start("grey", shell="%s < q.txt")
        meter.wait_reading(0)
        meter.point("one-brighter")
        meter.wait_reading(72)
        self.assertTrue(meter.running())
        meter.type("q")
        self.assertEqual(meter.wait_status(), 0)

    def test_magnifier_window_is_topmost_at_its_place_and_shows_the_spot_enlarged(self):
        meter = self.start("gradient")
        self.assertEqual(meter.window["outer"], (0, 400, 320, 720))
        self.assertEqual(meter.window["topmost"], (1,))
        x, y, width, height = meter.window["client"]
        # The frame and the caption lie inside the outer size: the client area is smaller.
        self.assertTrue(0 <= x and x + width <= 320 and 400 <= y and y + height <= 720)
        self.assertTrue(0 < width < 320 and 0 < height < 320)
        self.assertTrue(meter.display.run(["xdotool", "search", "--name", TITLE]).stdout)
        meter.wait_shows("gradient")
        meter.point("rgb")
        meter.wait_shows("rgb")


if __name__ == "__main__":
    unittest.main(verbosity=2)
