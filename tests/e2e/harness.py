"""End-to-end test harness: a private Xvfb display, exact pixels painted on its root window,
the pointer moved, screen pixels read back, deadlines instead of sleeps, and every process that a
test starts ended when it is done.

The tool xpaint (built beside the program) is found through the XPAINT environment variable.
"""

import os
import shutil
import signal
import subprocess
import struct
import tempfile
import time
import zlib


def processes_with(entry):
    """{pid: name} of the live processes whose environment holds entry (bytes, NAME=VALUE): those
    started for one purpose, wherever they were moved to since."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if entry not in f.read().split(b"\0"):
                    continue  # a zombie's environment reads empty
            with open("/proc/%s/comm" % pid) as f:
                found[int(pid)] = f.read().strip()
        except OSError:
            pass
    return found


def status_kib(pid, field):
    """One size field of /proc/PID/status, such as VmRSS, in KiB; 0 when it has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_for(condition, timeout, what, interval=0.02):
    """Returns condition()'s first true value; fails when none comes within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Processes:
    """Starts processes in their own sessions and ends them all, with their children, on close()."""

    def __init__(self):
        self._started = []

    def start(self, args, **kwargs):
        kwargs.setdefault("start_new_session", True)
        process = subprocess.Popen(args, **kwargs)
        self._started.append(process)
        return process

    def close(self):
        for process in reversed(self._started):
            end_group(process)
        self._started = []


def end_group(process, timeout=5):
    """Ends a process started in its own session, and whatever else runs in that session."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(timeout=timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(process.pid, signal.SIGKILL)  # stragglers the leader left behind
    except (ProcessLookupError, PermissionError):
        pass


class Image:
    """An RGB picture to paint on the screen, black unless painted."""

    def __init__(self, width, height, fill=(0, 0, 0)):
        self.width = width
        self.height = height
        self.pixels = bytearray(bytes(fill) * (width * height))

    def set(self, x, y, rgb):
        k = (y * self.width + x) * 3
        self.pixels[k:k + 3] = bytes(rgb)

    def rect(self, x, y, width, height, rgb):
        row = bytes(rgb) * width
        for yy in range(y, y + height):
            k = (yy * self.width + x) * 3
            self.pixels[k:k + width * 3] = row

    def ppm(self):
        return b"P6 %d %d 255\n" % (self.width, self.height) + bytes(self.pixels)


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
            raise RuntimeError("set XPAINT to the xpaint test tool")
        read_end, write_end = os.pipe()
        try:
            self.server = self.processes.start(
                ["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                 "-screen", "0", "%dx%dx%d" % (width, height, depth), *server_args],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            number = b""
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.server.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)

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
        return [[tuple(bytes.fromhex(p)) for p in line.split()] for line in out.decode().splitlines()]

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


def ppm_to_png(ppm, png):
    """Turns a binary PPM with 8-bit samples, as xpaint grab writes it, into an RGB PNG."""
    with open(ppm, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit binary PPM"
    width, height = int(fields[1]), int(fields[2])
    pixels = data[len(data) - width * height * 3:]
    stride = width * 3
    write_png(png, width, height,
              b"".join(b"\0" + pixels[y * stride:(y + 1) * stride] for y in range(height)))


def write_png(path, width, height, raw):
    """Writes an 8-bit RGB PNG from raw rows, each a filter byte 0 and its pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
                + chunk(b"IEND", b""))


def read_png(path):
    """Reads back a PNG that write_png wrote: rows of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    k, idat, width, height = 8, b"", 0, 0
    while k < len(data):
        length, kind = struct.unpack(">I4s", data[k:k + 8])
        body = data[k + 8:k + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
            assert body[8:10] == b"\x08\x02" and body[12] == 0, "not 8-bit RGB without interlace"
        elif kind == b"IDAT":
            idat += body
        k += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    rows = []
    for y in range(height):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "filtered rows are not read"
        rows.append([tuple(line[1 + 3 * x:4 + 3 * x]) for x in range(width)])
    return rows
