"""The Linux program's session for the end-to-end tests and the figure scripts: rangemeter (found
through RANGEMETER) on a pseudo-terminal that is its controlling terminal, what it shows there
and in its window, what it answers on the command line, the shell's job control around it, and a
test class with one Xvfb display whose spots are painted anew to count passes. The Wine session
beside it is in wine_session.py.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

from pictures import HEIGHT, WIDTH, spot_image
from processes import Pty, end_group, wait_for
from x_display import Display

RANGEMETER = os.environ.get("RANGEMETER", "rangemeter")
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
        (["--help", "--help"], 0, None, b""),
        (["--help", "extra"], 2, b"", b"rangemeter: unexpected argument 'extra" + tail),
        (["--", "--help"], 2, b"", b"rangemeter: unexpected argument '--help" + tail),
        # Outside input: a format directive is only text, control characters come out escaped.
        (["%s%n\x1b]0;x\x07"], 2, b"",
         b"rangemeter: unexpected argument '%s%n\\x1B]0;x\\x07" + tail),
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


# The class the program gives its window, as xprop shows it.
OWN_CLASS = 'WM_CLASS(STRING) = "rangemeter", "Rangemeter"'


def magnifier_window(env):
    """The magnifier window as the X server of env's DISPLAY has it, found by its title: a dict
    of its inside's place and size on the screen ("inside", x, y, width, height), "mapped", the
    frame a window manager gave it ("frame", left, right, top, bottom; None without one), the
    outer place and size with the frame ("outer"), all of xprop's text of it ("props") and its id
    ("id"); None while there is no such window."""
    def run(args):
        return subprocess.run(args, env=env, capture_output=True, timeout=20).stdout.decode()
    # NOTE: window managers may give other windows the same title (mutter 44 and later frame an
    # X11 window in a window of a client of its own, and labwc's frame is listed before it):
    # the program's own window is the one with its class.
    for window in run(["xdotool", "search", "--name", "^%s$" % re.escape(TITLE)]).split():
        props = run(["xprop", "-id", window])
        if OWN_CLASS in props:
            break
    else:
        return None
    fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(\S+)", run(["xwininfo", "-id", window]),
                             re.M))
    if "Width" not in fields:
        return None
    extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", props)
    x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    width, height = int(fields["Width"]), int(fields["Height"])
    frame = tuple(map(int, extents.groups())) if extents else None
    left, right, top, bottom = frame or (0, 0, 0, 0)
    return {"inside": (x, y, width, height), "mapped": fields.get("Map State") == "IsViewable",
            "frame": frame, "outer": (x - left, y - top, width + left + right,
                                      height + top + bottom), "props": props, "id": int(window)}


def windows(env, *search):
    """The ids of the top-level windows that `xdotool search` finds on env's DISPLAY."""
    out = subprocess.run(["xdotool", "search", *search], env=env, capture_output=True,
                         text=True, timeout=20).stdout
    return {int(word) for word in out.split()}


def focused_window(env):
    """The top-level window that has the keyboard focus on env's DISPLAY; None when no X window
    has it (a Wayland window has it, say)."""
    out = subprocess.run(["xdotool", "getwindowfocus"], env=env, capture_output=True, text=True,
                         timeout=20).stdout
    return int(out.split()[0]) if out.strip() else None


def active_windows(env):
    """The ids that the window manager's _NET_ACTIVE_WINDOW names on env's DISPLAY."""
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=env, capture_output=True,
                         text=True, timeout=20).stdout
    return {int(word, 16) for word in re.findall(r"0x[0-9a-f]+", out)}


def start_terminal(processes, env):
    """An xterm on env's DISPLAY, as the terminal a user starts the program from, given the focus;
    up at the right, clear of the magnifier and of the spots the tests read. Returns the process
    (started in a session of its own) and its window's ids."""
    xterm = processes.start(["xterm", "-geometry", "30x3+900+40", "-fa", "DejaVu Sans Mono",
                             "-T", "terminal"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ids = wait_for(lambda: windows(env, "--pid", str(xterm.pid)), 20, "the xterm's window")

    def focused():
        if focused_window(env) in ids:
            return True
        # Activated as a user's click would, past a window manager's focus stealing prevention;
        # again until it has the focus, as a window manager drops the request for a window that
        # it has not mapped yet.
        for window in ids:
            subprocess.run(["xdotool", "windowactivate", str(window)], env=env,
                           capture_output=True, timeout=20)
        return False
    wait_for(focused, 20, "the xterm to have the focus", interval=0.2)
    return xterm, ids


def framed_window(env):
    """The magnifier window once a window manager has framed it and its outer place and size are
    WINDOW; None before."""
    window = magnifier_window(env)
    return window if window and window["frame"] and window["outer"] == WINDOW else None


def reading(value):
    """A reading as the terminal shows it."""
    return b"%4d\r" % value


# The Wayland sources' modules and the libraries they bring: the program maps them only in a
# Wayland session. The screen cast's GLib, GIO, GObject, PipeWire and its SPA plugins, and the
# D-Bus libraries; the wlroots desktops' copy's Wayland client library.
CAST_LIBRARY = re.compile(r"/(rangemeter-(cast|wlr)\.so|lib(glib|gio|gobject|gmodule|gthread"
                          r"|pipewire|spa|systemd|dbus)-[^/]*|libwayland-client\.so[^/]*"
                          r"|spa-0\.2/.*)$")


def cast_libraries(pid):
    """The files of the screen cast that the process maps, from /proc/PID/maps."""
    with open("/proc/%d/maps" % pid) as f:
        files = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    return sorted(path for path in files if CAST_LIBRARY.search(path))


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
