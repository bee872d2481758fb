"""A private headless session of a wlroots compositor (sway or labwc) for the Wayland end-to-end
tests, built on what every private desktop has (desktop_session.py): its own runtime folder and
home, the compositor on the headless backend with the pixman renderer and one output, with
Xwayland. No bus, no PipeWire, no portal: the program reads these desktops through
ext-image-copy-capture, which they give every client. The pointer is moved through a virtual
pointer (the tool wlpointer: the headless backend has no pointer until one exists), which can be
unplugged and plugged in again, or made for each move alone; the screen's pixels come from the
tool wlgrab.

Finds wlpointer through WLPOINTER and wlgrab through WLGRAB.
"""

import os
import pwd
import re
import shutil
import subprocess
import time

from desktop_session import PrivateSession, accepts_clients, make_x11_socket_folder, \
    private_session
from processes import Processes, wait_for

SWAY_CONFIG = """xwayland force
output HEADLESS-1 mode %(width)dx%(height)d position 0 0
exec env > %(env_file)s
"""
# labwc keeps the headless backend's output size (1280 x 720), which the session then has.
LABWC_RC = """<?xml version="1.0"?>
<labwc_config><core><xwaylandPersistence>yes</xwaylandPersistence></core></labwc_config>
"""


NOBODY = pwd.getpwnam("nobody")


def version(program):
    """The (major, minor) version that program --version tells; None where it is not installed."""
    if not shutil.which(program):
        return None
    said = subprocess.run([program, "--version"], capture_output=True, timeout=20).stdout.decode()
    found = re.search(r"(\d+)\.(\d+)", said)
    return tuple(map(int, found.groups())) if found else None


def refuses_root():
    """True when this sway refuses to run as root (before 1.8)."""
    return version("sway") < (1, 8)


def sway_runnable():
    """None when a sway that offers ext-image-copy-capture (1.11 and later, on wlroots 0.19) can
    run here, else why not."""
    found = version("sway")
    if found is None:
        return "sway is not installed"
    return None if found >= (1, 11) else "sway %d.%d offers no ext-image-copy-capture" % found


def old_sway_runnable():
    """None when a sway that offers no ext-image-copy-capture can run here, else why not."""
    found = version("sway")
    if found is None:
        return "sway is not installed"
    return None if found < (1, 11) else "sway %d.%d offers ext-image-copy-capture" % found


def labwc_runnable():
    """None when a labwc that offers ext-image-copy-capture (0.9 and later) can run here, else
    why not."""
    found = version("labwc")
    if found is None:
        return "labwc is not installed"
    return None if found >= (0, 9) else "labwc %d.%d offers no ext-image-copy-capture" % found


def copy_offered(env):
    """True when the compositor of env offers what the program reads a wlroots desktop by."""
    return subprocess.run([os.environ.get("WLGRAB", "wlgrab"), os.devnull], env=env,
                          capture_output=True, timeout=20).returncode == 0


class WlrSession(PrivateSession):
    """The headless session; use as a context manager. compositor is "sway" or "labwc". env is
    the environment for programs run in it (WAYLAND_DISPLAY, DISPLAY of its Xwayland);
    started_in the seconds its start took, the measure of this machine's pace for the deadlines
    of what runs in it."""

    def __init__(self, compositor, width=1280, height=1024, deadline=60, pointer=True):
        """pointer: whether the session has a pointer from its start; else add_pointer makes
        it."""
        self.compositor = compositor
        self.pointer = None
        # The layout's width and height in its own (logical) pixels, where they are not the one
        # output's: what the pointer's moves are in.
        self.layout = None
        self.as_nobody = None  # the command prefix that runs a command as the compositor's user
        self.width, self.height = width, height
        began = time.monotonic()
        self.processes = Processes()
        self.tmp, self.mark, self.env = private_session(compositor)
        del self.env["WAYLAND_DISPLAY"]  # the compositor picks its socket's name
        try:
            self._start(deadline, pointer)
        except BaseException:
            self.close()
            raise
        self.started_in = time.monotonic() - began

    def _start(self, deadline, pointer):
        make_x11_socket_folder()
        env_file = os.path.join(self.tmp, "session.env")
        compositor_env = dict(self.env, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                              WLR_LIBINPUT_NO_DEVICES="1")
        if self.compositor == "sway":
            config = os.path.join(self.tmp, "sway.conf")
            with open(config, "w") as f:
                f.write(SWAY_CONFIG % {"width": self.width, "height": self.height,
                                       "env_file": env_file})
            args = ["sway", "-c", config]
        else:
            config = os.path.join(self.tmp, "labwc")
            os.mkdir(config)
            with open(os.path.join(config, "rc.xml"), "w") as f:
                f.write(LABWC_RC)
            args = ["labwc", "-C", config, "-s", "sh -c 'env > %s'" % env_file]
            compositor_env["WLR_HEADLESS_OUTPUTS"] = "1"
        if self.compositor == "sway" and os.geteuid() == 0 and refuses_root():
            # NOTE: sway before 1.8 refuses to run as root: it runs as nobody, its session's
            # folders made its own; the programs run as root reach its sockets all the same.
            for folder, _, files in os.walk(self.tmp):
                for path in [folder] + [os.path.join(folder, name) for name in files]:
                    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
            self.as_nobody = ["setpriv", "--reuid=%d" % NOBODY.pw_uid,
                              "--regid=%d" % NOBODY.pw_gid, "--clear-groups", "--"]
            args = self.as_nobody + args
        self.log = os.path.join(self.tmp, "compositor.log")
        with open(self.log, "wb") as log:
            self.process = self.processes.start(args, env=compositor_env, stdout=log, stderr=log)

        def started():
            if self.process.poll() is not None:
                raise RuntimeError("%s ended; it said: %s" % (self.compositor, self.log_tail()))
            try:
                with open(env_file) as f:
                    told = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            except OSError:
                return None
            return told if "WAYLAND_DISPLAY" in told and "DISPLAY" in told else None
        try:
            told = wait_for(started, deadline, "%s's start" % self.compositor)
        except AssertionError as error:
            raise AssertionError("%s; it said: %s" % (error, self.log_tail())) from None
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK"):
            if name in told:
                self.env[name] = told[name]
        if self.as_nobody:
            # Its Xwayland lets in only its own user's clients until told otherwise.
            wait_for(lambda: subprocess.run(
                self.as_nobody + ["xhost", "+si:localuser:root"], env=self.env,
                capture_output=True, timeout=20).returncode == 0, deadline,
                "%s's Xwayland letting root in" % self.compositor)
        wait_for(lambda: accepts_clients(self.env), deadline, "%s's Xwayland" % self.compositor)
        if copy_offered(self.env):
            self.width, self.height = self.output_size()
        if pointer:
            self.add_pointer()

    def add_pointer(self):
        """Makes the session's pointer, a virtual one, and puts it in the output's middle."""
        self.pointer = self.processes.start(
            [os.environ.get("WLPOINTER", "wlpointer"), str(self.width), str(self.height)],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.pointer.stdout.readline() != b"ready\n":
            raise RuntimeError("wlpointer ended at its start")
        self.move_pointer(self.width // 2, self.height // 2)

    def log_tail(self):
        """The end of what the compositor wrote."""
        with open(self.log, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def move_pointer(self, x, y, layout=None):
        """Moves the pointer to (x, y) of the layout, whose width and height are those of the
        session's output unless given or set in layout; returns once the compositor has taken
        the move."""
        width, height = layout or self.layout or (self.width, self.height)
        self.pointer.stdin.write(b"%d %d %d %d\n" % (x, y, width, height))
        self.pointer.stdin.flush()
        if self.pointer.stdout.readline() != b"moved\n":
            raise RuntimeError("wlpointer ended")

    def move_pointer_once(self, x, y, layout=None, hold=0):
        """Moves the pointer as move_pointer does, through a pointing device made for that move
        alone and destroyed after it, as `wlrctl pointer move` does (hold seconds after)."""
        width, height = layout or self.layout or (self.width, self.height)
        self.pointer.stdin.write(b"once %d %d %d %d %d\n" % (x, y, width, height, int(hold * 1000)))
        self.pointer.stdin.flush()
        if self.pointer.stdout.readline() != b"moved\n":
            raise RuntimeError("wlpointer ended")

    def plug_pointer(self, plugged):
        """Destroys the session's pointing device (plugged False: a mouse unplugged) or makes it
        again (True); returns once the compositor has it."""
        self.pointer.stdin.write(b"+\n" if plugged else b"-\n")
        self.pointer.stdin.flush()
        if self.pointer.stdout.readline() != b"done\n":
            raise RuntimeError("wlpointer ended")

    def output_size(self):
        """The output's width and height, as a copy of it has them."""
        path = os.path.join(self.tmp, "size.ppm")
        self.grab(path)
        with open(path, "rb") as f:
            _, width, height = f.readline().split() + f.readline().split()
        return int(width), int(height)

    def grab(self, path):
        """Writes the whole output, as the compositor composes it, to a binary PPM file."""
        subprocess.run([os.environ.get("WLGRAB", "wlgrab"), path], env=self.env, check=True,
                       timeout=60, capture_output=True)

    def swaymsg(self, *command):
        """A command to sway over its IPC socket."""
        subprocess.run(["swaymsg", *command], env=self.env, check=True, timeout=20,
                       capture_output=True)

    def end_compositor(self):
        """Ends the compositor, as a desktop that goes away, and waits until it has."""
        self.process.terminate()
        self.process.wait(timeout=20)
