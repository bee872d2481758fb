"""A private Xvfb display for the end-to-end tests, the figure scripts and ./run's virtual
desktop: exact pixels painted and read back through the xpaint tool (built beside the program,
found through XPAINT), the screen grabbed, the pointer moved, and what runs on it ended with it.
"""

import os
import shutil
import subprocess
import tempfile
import time

from pictures import ppm_to_png
from processes import Processes, wait_for

# The first display number tried: above the :0 to :32 among which wlroots finds its Xwayland's.
FIRST_DISPLAY = 33


class Display:
    """A private Xvfb server; use as a context manager."""

    def __init__(self, width=1024, height=768, depth=24, server_args=()):
        """server_args: more Xvfb arguments, such as ("-extension", "MIT-SHM") to turn one off."""
        self.width = width
        self.height = height
        self.depth = depth
        self.processes = Processes()
        self.tmp = tempfile.mkdtemp(prefix="rangemeter-x-")
        self.xpaint = os.environ.get("XPAINT") or shutil.which("xpaint")
        if not self.xpaint:
            raise RuntimeError("set XPAINT to the xpaint tool")
        # NOTE: the host's and the roots' servers share the abstract sockets, and a wlroots
        # compositor that finds :0 to :32 taken starts no Xwayland: these servers keep out of
        # that range.
        for number in range(FIRST_DISPLAY, FIRST_DISPLAY + 1000):
            if self._serve(number, width, height, depth, server_args):
                break
        else:
            self.close()
            raise RuntimeError("Xvfb found no free display")
        self.name = ":%d" % number
        self.env = dict(os.environ, DISPLAY=self.name)

    def _serve(self, number, width, height, depth, server_args):
        """Starts Xvfb as display number; True once it serves, False when the number is taken."""
        read_end, write_end = os.pipe()
        try:
            self.server = self.processes.start(
                ["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-noreset", "-nolisten",
                 "tcp", "-screen", "0", "%dx%dx%d" % (width, height, depth), *server_args],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            told = b""
            deadline = time.monotonic() + 30
            while not told.endswith(b"\n"):
                if time.monotonic() > deadline:
                    raise RuntimeError("Xvfb did not start")
                chunk = os.read(read_end, 16)
                if not chunk:
                    # It ended without serving: the number is another server's.
                    self.server.wait(timeout=30)
                    return False
                told += chunk
            return True
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.processes.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, args, **kwargs):
        """Starts a process on this display; it is ended when the display closes."""
        kwargs.setdefault("env", self.env)
        return self.processes.start(args, **kwargs)

    def run(self, args, timeout=20, **kwargs):
        return subprocess.run(args, env=self.env, check=True, timeout=timeout,
                              capture_output=True, **kwargs)

    def paint(self, image):
        """Makes image the root window's picture, its top left at the screen's."""
        path = os.path.join(self.tmp, "paint.ppm")
        with open(path, "wb") as f:
            f.write(image.ppm())
        self.run([self.xpaint, "paint", path])

    def read(self, x, y, width, height):
        """The screen's pixels in that area, rows of (r, g, b)."""
        out = self.run([self.xpaint, "read", str(x), str(y), str(width), str(height)]).stdout
        return [[tuple(bytes.fromhex(p)) for p in line.split()]
                for line in out.decode().splitlines()]

    def grab(self, path):
        """Writes the whole screen, windows included, to a binary PPM file."""
        self.run([self.xpaint, "grab", path])

    def screenshot(self, path):
        """Writes the whole screen, windows included, to a PNG file."""
        ppm = os.path.join(self.tmp, "screenshot.ppm")
        self.grab(ppm)
        ppm_to_png(ppm, path)

    def focus(self, window):
        """Offers the keyboard focus to a top-level window (an X id) as a window manager would."""
        self.run([self.xpaint, "focus", str(window)])

    def pointer(self):
        out = self.run(["xdotool", "getmouselocation", "--shell"]).stdout.decode()
        fields = dict(line.split("=", 1) for line in out.split())
        return int(fields["X"]), int(fields["Y"])

    def move_pointer(self, x, y):
        """Moves the pointer and waits until the server reports it there."""
        self.run(["xdotool", "mousemove", str(x), str(y)])
        wait_for(lambda: self.pointer() == (x, y), 5, "the pointer at (%d, %d)" % (x, y))


def remove_server_files(display):
    """Removes the lock file and the socket that a killed X server leaves behind."""
    number = display.name.lstrip(":")
    for path in ("/tmp/.X%s-lock" % number, "/tmp/.X11-unix/X%s" % number):
        try:
            os.unlink(path)
        except OSError:
            pass
