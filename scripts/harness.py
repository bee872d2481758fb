"""What the end-to-end tests, the figure scripts and ./run's virtual desktop share: a private Xvfb
display with exact pixels painted and read back, the pointer moved, deadlines instead of sleeps,
the processes a run starts found and ended, pseudo-terminals read with the time each piece of
output came, and rangemeter on one as its controlling terminal. The Wine session beside it is in
wine_session.py.

Import it with this folder on the module path: CTest sets PYTHONPATH for the tests, ./run's
script sits beside it, the figure scripts add the folder themselves. xpaint (built beside the
program) is found through XPAINT, the Linux program through RANGEMETER.
"""

import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib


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


# Processes.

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


def cpu_ns(pid):
    """CPU time of all the process's threads so far, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def status_kib(pid, field):
    """One size field of /proc/PID/status, such as VmRSS, in KiB; 0 when it has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# The screen cast's module and the libraries it brings: the program maps them only in a Wayland
# session. GLib, GIO, GObject, PipeWire and its SPA plugins, and the D-Bus libraries.
CAST_LIBRARY = re.compile(r"/(rangemeter-cast\.so|lib(glib|gio|gobject|gmodule|gthread|pipewire|spa"
                          r"|systemd|dbus)-[^/]*|spa-0\.2/.*)$")


def cast_libraries(pid):
    """The files of the screen cast that the process maps, from /proc/PID/maps."""
    with open("/proc/%d/maps" % pid) as f:
        files = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    return sorted(path for path in files if CAST_LIBRARY.search(path))


def process_state(pid):
    """The one-letter state of /proc/PID/stat: R, S, T (stopped) and so on."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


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


# Pictures.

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


def ppm_pixels(path):
    """The width, the height and the RGB bytes of a binary PPM with 8-bit samples, as xpaint's and
    the Wayland sessions' grabs write it."""
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit binary PPM"
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[len(data) - width * height * 3:]


def read_ppm(path):
    """Rows of (r, g, b) of a binary PPM."""
    width, height, pixels = ppm_pixels(path)
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def ppm_to_png(ppm, png):
    """Turns a binary PPM into an RGB PNG."""
    width, height, pixels = ppm_pixels(ppm)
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


# The display.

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


# Pseudo-terminals and the program on one.

class Pty:
    """A pseudo-terminal and what its master side has shown so far, with the time each piece of
    it came. Nothing reads it in the background: read() takes what waits."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.output = b""
        self._arrivals = []  # (length of output after a piece, time.monotonic() when it came)

    def controlling(self):
        """A preexec_fn that makes this terminal the started process's controlling terminal, in
        a session of its own, as a terminal window does for its shell; no core files."""
        slave = self.slave

        def take():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        return take

    def read(self):
        """Everything the terminal has shown so far."""
        while self.master >= 0 and select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break  # every writer is gone
            if not chunk:
                break
            self.output += chunk
            self._arrivals.append((len(self.output), time.monotonic()))
        return self.output

    def arrival(self, end):
        """When the output's first end bytes were all there."""
        return next(at for length, at in self._arrivals if length >= end)

    def wait_output(self, text, timeout=10):
        """Waits until the terminal has shown text; returns when the text was complete."""
        try:
            wait_for(lambda: text in self.read(), timeout, "%r on the terminal" % text)
        except AssertionError as error:
            raise AssertionError("%s; it shows %r" % (error, self.output[-200:])) from None
        return self.arrival(self.output.index(text) + len(text))

    def type(self, keys):
        os.write(self.master, keys)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def hang_up(self):
        """Closes the terminal's master side, as when the terminal's window is closed."""
        os.close(self.master)
        self.master = -1

    def close(self):
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1


RANGEMETER = os.environ.get("RANGEMETER", "rangemeter")
WIDTH, HEIGHT = 1024, 768  # the displays of the Linux program's tests
HINT = b"\r\n\r\nq: quit\r\n"  # as the terminal shows it: each line feed after a carriage return
START = b"wx:%d,wy:%d\r\n" % (WIDTH, HEIGHT) + HINT
WINDOW = (0, 400, 320, 320)  # the magnifier's place and outer size
TITLE = "Hello, there!"  # the magnifier window's
PAUSE = 0.5  # the program's pause at the end of every pass, in seconds


# What both builds answer on the command line, without a display or the terminal: (arguments,
# status, standard output, standard error), each line ending in a line feed (Windows writes a
# carriage return before it). None for --help's text, which help_faults() looks at.
def option_cases(version):
    tail = b"'; try 'rangemeter --help'\n"
    return [
        (["--help"], 0, None, b""),
        (["--version"], 0, b"rangemeter %s\n" % version.encode(), b""),
        (["--frobnicate"], 2, b"", b"rangemeter: unknown option '--frobnicate" + tail),
        (["-h"], 2, b"", b"rangemeter: unknown option '-h" + tail),
        (["--help", "extra"], 2, b"", b"rangemeter: unknown option 'extra" + tail),
        # Outside input: a format directive is only text, control characters come out escaped.
        (["%s%n\x1b]0;x\x07"], 2, b"",
         b"rangemeter: unknown option '%s%n\\x1B]0;x\\x07" + tail),
    ]


def help_faults(text):
    """What --help's text (bytes, lines ending in a line feed) lacks; empty when it is whole."""
    wanted = [b"Usage: rangemeter [--help | --version]\n", b"brightness range", b"q      quit",
              b"space  freeze", b"$XDG_STATE_HOME/rangemeter/screencast-token", b"Exit status:",
              b"  0  ", b"  1  ", b"  2  an unknown option", b"See rangemeter(1).\n"]
    faults = [piece for piece in wanted if piece not in text]
    if not text.startswith(wanted[0]) or not text.endswith(wanted[-1]):
        faults.append(b"the usage line first and the manual page last")
    faults += [line for line in text.split(b"\n") if len(line) > 80]  # one terminal's width
    return faults


def magnifier_window(env):
    """The magnifier window as the X server of env's DISPLAY has it, found by its title: a dict
    of its inside's place and size on the screen ("inside", x, y, width, height), "mapped", the
    frame a window manager gave it ("frame", left, right, top, bottom; None without one), the
    outer place and size with the frame ("outer") and all of xprop's text of it ("props"); None
    while there is no such window."""
    def run(args):
        return subprocess.run(args, env=env, capture_output=True, timeout=20).stdout.decode()
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", run(["xwininfo", "-name", TITLE]),
                             re.M))
    if "Width" not in fields:
        return None
    props = run(["xprop", "-name", TITLE])
    extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", props)
    x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    width, height = int(fields["Width"]), int(fields["Height"])
    frame = tuple(map(int, extents.groups())) if extents else None
    left, right, top, bottom = frame or (0, 0, 0, 0)
    return {"inside": (x, y, width, height), "mapped": fields.get("Map State") == "IsViewable",
            "frame": frame, "outer": (x - left, y - top, width + left + right,
                                      height + top + bottom), "props": props}


def framed_window(env):
    """The magnifier window once a window manager has framed it and its outer place and size are
    WINDOW; None before."""
    window = magnifier_window(env)
    return window if window and window["frame"] and window["outer"] == WINDOW else None


def reading(value):
    """A reading as the terminal shows it."""
    return b"%4d\r" % value


# Painted spots that the tests of every platform read, each with its range; spot_pixel() gives
# their pixels.
GREY = (128, 128, 128)
SPOTS = {
    "grey": 0,            # uniform grey
    "dark": 0,            # uniform dark grey
    "one-brighter": 72,   # grey 128 with one pixel of value 200
    "one-white": 255,     # black with one white pixel
    "far-corner": 255,    # black with a white last pixel, bottom right: the spot's far corner
    "rgb": 0,             # pure red, green and blue pixels only
    "gradient": 84,       # every pixel a different color, values 171 to 255
}


def spot_pixel(name, x, y):
    """The color at column x, row y of the named spot (0..63 from its top left)."""
    if name == "grey":
        return GREY
    if name == "dark":
        return (60, 60, 60)
    if name == "one-brighter":
        return (200, 50, 0) if (x, y) == (32, 32) else GREY
    if name == "one-white":
        return (255, 255, 255) if (x, y) == (32, 32) else (0, 0, 0)
    if name == "far-corner":
        return (255, 255, 255) if (x, y) == (63, 63) else (0, 0, 0)
    if name == "rgb":
        return ((255, 0, 0), (0, 255, 0), (0, 0, 255))[(x + 2 * y) % 3]
    return (4 * x, 4 * y, 255 - 2 * x)  # gradient


def paint_spot(image, name, centre):
    """Paints the named spot on image, centred where the pointer centres the spot at centre."""
    for y in range(64):
        for x in range(64):
            image.set(centre[0] - 32 + x, centre[1] - 32 + y, spot_pixel(name, x, y))


def spot_screen(name, centre, size=(WIDTH, HEIGHT)):
    """A black screen (of size, the Linux tests' displays unless given) with the named spot
    painted around centre: a spot taken a pixel off reads otherwise."""
    image = Image(size[0], size[1])
    paint_spot(image, name, centre)
    return image


def enlarged(name, width, height):
    """What the magnifier's top-left width x height pixels show of the named spot: each of its
    pixels five times over on both axes."""
    return [[spot_pixel(name, u // 5, v // 5) for u in range(width)] for v in range(height)]


def spot_image(centre, fill, spot_fill=None, pixels=(), size=(WIDTH, HEIGHT)):
    """A screen of one color (of size, the Linux tests' displays unless given) with the spot
    around centre filled and some of its pixels set, given by their column and row in the spot."""
    image = Image(size[0], size[1], fill)
    x0, y0 = centre[0] - 32, centre[1] - 32
    if spot_fill is not None:
        image.rect(x0, y0, 64, 64, spot_fill)
    for (j, i), rgb in pixels:
        image.set(x0 + j, y0 + i, rgb)
    return image


# Runs the program as a shell with job control would: the launcher leads the terminal's session
# and puts the program in a process group of its own; a foreground job's group is given the
# terminal. The program is started only once that is done: a child that runs first would
# otherwise exec before its group was set, and the launcher's setpgid would then fail (EACCES).
# Prints the program's pid. A background job runs on a terminal with tostop set; a line on the
# launcher's standard input is then fg: the group is given the terminal and continued.
LAUNCHER = r"""
import os, signal, sys, termios
background = sys.argv[1] == "background"
tty = os.open(sys.argv[2], os.O_RDWR)  # a session leader's first terminal becomes its own
if background:
    mode = termios.tcgetattr(tty)
    mode[3] |= termios.TOSTOP
    termios.tcsetattr(tty, termios.TCSANOW, mode)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
ready_read, ready_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(ready_write)
    os.read(ready_read, 1)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    for fd in (0, 1):
        os.dup2(tty, fd)
    os.execv(sys.argv[3], sys.argv[3:])
os.setpgid(pid, pid)
if not background:
    os.tcsetpgrp(tty, pid)
os.close(ready_write)
print(pid, flush=True)
if background:
    sys.stdin.readline()
    os.tcsetpgrp(tty, pid)
    os.killpg(pid, signal.SIGCONT)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def launch(display, terminal, background=False):
    """Starts rangemeter on display under LAUNCHER, on terminal (a Pty) as a foreground or a
    background job; returns the launcher and the program's pid. The launcher is ended when the
    display closes; its standard error is in the failure should it end before the pid."""
    errors = tempfile.TemporaryFile()
    process = display.start(
        [sys.executable, "-c", LAUNCHER, "background" if background else "foreground",
         os.ttyname(terminal.slave), RANGEMETER],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    with errors:
        line = process.stdout.readline()
        if not line.strip().isdigit():
            process.stdout.close()
            status = process.wait(timeout=10)
            errors.seek(0)
            raise AssertionError("the launcher ended with status %d before the program's pid: %s"
                                 % (status, errors.read().decode(errors="replace")))
    return process, int(line)


def remove_server_files(display):
    """Removes the lock file and the socket that a killed X server leaves behind."""
    number = display.name.lstrip(":")
    for path in ("/tmp/.X%s-lock" % number, "/tmp/.X11-unix/X%s" % number):
        try:
            os.unlink(path)
        except OSError:
            pass


def open_descriptors(pid):
    """What the process's descriptors refer to, by number."""
    fds = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            fds[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            pass
    return fds


class Program(Pty):
    """rangemeter (or command, a list ending with the program, such as Valgrind's) started on a
    pseudo-terminal that is its controlling terminal, in a session of its own.

    stdin and stdout are the terminal unless open files are given for them; standard error goes
    to a file that stderr() reads. On a display it is ended when the display closes."""

    def __init__(self, display=None, stdin=None, stdout=None, env=None, command=None, cwd=None,
                 stderr=None):
        super().__init__()
        self.errors = tempfile.TemporaryFile()
        start = display.processes.start if display else subprocess.Popen
        self.process = start(
            command or [RANGEMETER], env=env or display.env, cwd=cwd, stdin=stdin or self.slave,
            stdout=stdout or self.slave, stderr=stderr or self.errors, pass_fds=(self.slave,),
            start_new_session=False, preexec_fn=self.controlling())

    def readings(self):
        """The text after the key hint."""
        out = self.read()
        return out[out.index(HINT) + len(HINT):] if HINT in out else b""

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def wait_exit(self, timeout=10):
        """The exit status, read as it comes: the terminal is drained meanwhile."""
        def ended():
            self.read()
            return self.process.poll() is not None
        wait_for(ended, timeout, "the program to end", interval=0.05)
        return self.process.returncode

    def close(self):
        if self.slave < 0:
            return
        end_group(self.process)
        super().close()
        self.errors.close()


class Session(unittest.TestCase):
    """One Xvfb display for the class; a program per test, ended when the test ends."""

    depth = 24
    server_args = ()
    centre = (500, 200)  # where steps() paints

    @classmethod
    def setUpClass(cls):
        cls.display = Display(WIDTH, HEIGHT, cls.depth, cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, image, pointer, **kwargs):
        self.display.paint(image)
        self.display.move_pointer(*pointer)
        program = Program(self.display, **kwargs)
        self.addCleanup(program.close)
        return program

    def window_shows(self, x, y, rgb):
        """True when the window's pixel (x, y) has that color."""
        return self.display.read(WINDOW[0] + x, WINDOW[1] + y, 1, 1) == [[rgb]]

    def wait_window(self, x, y, rgb, what):
        wait_for(lambda: self.window_shows(x, y, rgb), 10, what)

    def steps(self, program, count, timeout=10):
        """Waits for count more passes, each seen by a reading that only a new pass can show: the
        spot at centre is painted anew, its range alternating between 10 and 20. Returns how long
        each step took, from one reading to the next."""
        took = []
        last = time.monotonic()
        for step in range(count):
            # Read before painting: a slow paint may see the pass that shows it finish first.
            text = program.readings()
            value = 20 if text.endswith(reading(10)) else 10
            self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                          [((3, 3), (value, value, value))]))
            wait_for(lambda: program.readings() != text and program.readings().endswith(
                reading(value)), timeout, "a reading of %d" % value)
            came = program.arrival(len(program.output))
            took.append(came - last)
            last = came
        return took

    def pass_time(self, program):
        """One pass of the running program, pause included, measured here and now in steps()
        (the program's spot at centre): the median of a few steps."""
        return statistics.median(self.steps(program, 5)[1:])


def make_package(generator, folder):
    """Runs CPack on the build tree that BUILD_DIR names, into folder, and returns the one package
    it made."""
    subprocess.run(["cpack", "--config", os.path.join(os.environ["BUILD_DIR"], "CPackConfig.cmake"),
                    "-G", generator, "-B", folder], check=True, capture_output=True, timeout=240)
    made = [name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name))]
    assert len(made) == 1, made
    return os.path.join(folder, made[0])
