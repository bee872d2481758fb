"""A private headless GNOME session for the Wayland end-to-end tests: its own D-Bus session bus
and XDG_RUNTIME_DIR, PipeWire with WirePlumber, mutter as a headless Wayland compositor with one
virtual monitor (and Xwayland), and the desktop portal with its GNOME backend. The pointer is
moved through one RemoteDesktop session of mutter kept for the whole session; whole-screen
frames are grabbed from a ScreenCast stream of mutter's; pictures are shown by the fullscreen
Wayland client wlpaint. Every process started carries an environment marker, and close() ends
them all.

Needs Debian's python3-gi (Gio) and GStreamer's PipeWire source, so it runs under /usr/bin/python3.
The tool wlpaint is found through the WLPAINT environment variable.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import Processes, processes_with, wait_for  # noqa: E402

MARK = "RANGEMETER_WAYLAND_TEST"
MUTTER = "org.gnome.Mutter"
BTN_LEFT = 0x110  # the left button's evdev code

# A whole frame of a mutter monitor stream, written as a binary PPM: GRAB NODE FILE.
GRAB = r"""
import sys
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
pipeline = Gst.parse_launch(
    "pipewiresrc path=%s always-copy=true ! videoconvert ! video/x-raw,format=RGB "
    "! appsink name=sink max-buffers=1 drop=true" % sys.argv[1])
pipeline.set_state(Gst.State.PLAYING)
sample = pipeline.get_by_name("sink").emit("try-pull-sample", 20 * Gst.SECOND)
if sample is None:
    sys.exit("no frame")
caps = sample.get_caps().get_structure(0)
width, height = caps.get_value("width"), caps.get_value("height")
data = sample.get_buffer().extract_dup(0, sample.get_buffer().get_size())
stride = len(data) // height
rows = b"".join(data[y * stride:y * stride + width * 3] for y in range(height))
with open(sys.argv[2], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (width, height) + rows)
pipeline.set_state(Gst.State.NULL)
"""

# A session bus that starts by itself only the services whose files are in its service folder
# (%s: none, or a <servicedir> line): the machine's other desktops' portal backends stay out.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
%s</busconfig>
"""
BARE_BUS = BUS_CONFIG % ""  # for the fake portals: starts nothing

# What a GNOME session's bus starts when asked: the portal's permission store, its document
# portal and its GNOME and GTK backends.
GNOME_SERVICES = ("org.freedesktop.impl.portal.PermissionStore", "org.freedesktop.portal.Documents",
                  "org.freedesktop.impl.portal.desktop.gnome",
                  "org.freedesktop.impl.portal.desktop.gtk")


def bus_config(folder, services):
    """Writes into folder a session bus configuration whose bus starts only the services named
    (by their D-Bus names, from the machine's own service files); returns its path."""
    services_dir = os.path.join(folder, "services")
    os.mkdir(services_dir)
    for name in services:
        shutil.copy(os.path.join("/usr/share/dbus-1/services", name + ".service"), services_dir)
    path = os.path.join(folder, "bus.conf")
    with open(path, "w") as f:
        f.write(BUS_CONFIG % ("  <servicedir>%s</servicedir>\n" % services_dir))
    return path


def start_bus(processes, env, config):
    """Starts a private session bus in env with that configuration file; returns its address."""
    read_end, write_end = os.pipe()
    args = ["dbus-daemon", "--nofork", "--print-address=%d" % write_end, "--config-file=" + config]
    processes.start(args, env=env, pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    os.close(write_end)
    address = b""
    deadline = time.monotonic() + 20
    while not address.endswith(b"\n"):
        if time.monotonic() > deadline:
            raise RuntimeError("dbus-daemon did not report its address")
        chunk = os.read(read_end, 256)
        if not chunk:
            raise RuntimeError("dbus-daemon ended")
        address += chunk
    os.close(read_end)
    return address.decode().strip()


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def has_name(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def make_x11_socket_folder():
    """NOTE: mutter makes /tmp/.X11-unix for its Xwayland under the umask (mode 1755 then) and
    refuses it at once as not writable by all, so on a machine where no X server has run yet it
    is made here as X servers and systemd-tmpfiles make it; one that is there is left as it is."""
    try:
        os.mkdir("/tmp/.X11-unix")
    except FileExistsError:
        return
    os.chmod("/tmp/.X11-unix", 0o1777)


def private_session(desktop):
    """A new session's temporary folder, its mark and the environment of what runs in it: its own
    XDG_RUNTIME_DIR, home and state directory, desktop as XDG_CURRENT_DESKTOP, the mark set."""
    tmp = tempfile.mkdtemp(prefix="rangemeter-%s-" % desktop.lower())
    mark = "%d.%s" % (os.getpid(), uuid.uuid4().hex[:8])
    runtime = os.path.join(tmp, "runtime")
    home = os.path.join(tmp, "home")
    os.mkdir(runtime, 0o700)
    os.mkdir(home)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
        "XDG_RUNTIME_DIR": runtime, "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_CURRENT_DESKTOP": desktop,
        "XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-0", MARK: mark,
    }
    return tmp, mark, env


def start_pipewire(processes, env, deadline):
    """Starts PipeWire in env, and WirePlumber once PipeWire's socket is there."""
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    processes.start(["pipewire"], **quiet)
    wait_for(lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0")),
             deadline, "PipeWire's socket")
    processes.start(["wireplumber"], **quiet)


def xwayland_display(pid):
    """The display (":N") of the Xwayland that the compositor pid started; None while there is
    none. NOTE: taken from the Xwayland's command line, not from the /tmp/.X*-lock file holding
    pid: killed compositors leave their lock files behind, and once pids wrap around a new
    compositor's pid may be in one of them, naming another X server."""
    for child in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % child) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % child, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if int(fields[1]) == pid and os.path.basename(args[0]) == b"Xwayland" and \
                args[1:2] and args[1].startswith(b":"):
            return args[1].decode()
    return None


def marked(mark):
    """{pid: name} of the live processes of the session marked so, those its bus started on its
    own too (the permission store, the portal's backend)."""
    return processes_with(("%s=%s" % (MARK, mark)).encode())


class PrivateSession:
    """How a private desktop session (a GnomeSession or a KdeSession, each with its processes,
    its mark and its temporary folder) ends."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Ends every process of the session and waits until they are gone; removes its
        temporary folder."""
        self.processes.close()
        for pid in marked(self.mark):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        wait_for(lambda: not marked(self.mark), 10, "every process of the session ended")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def left_running(self):
        return marked(self.mark)


class XwaylandMissing(Exception):
    """mutter runs, or ran, without its Xwayland."""


class GnomeSession(PrivateSession):
    """The headless session; use as a context manager. env is the environment for programs run
    in it (WAYLAND_DISPLAY, DISPLAY and XAUTHORITY of its Xwayland, its bus, its own state
    directory); started_in the seconds its start took, the measure of this machine's pace for
    the deadlines of what runs in it."""

    def __init__(self, width=1280, height=1024, monitors=1, deadline=60, scaled=False):
        """monitors: how many virtual monitors of width x height, side by side; scaled: mutter
        lays them out in logical pixels (scale-monitor-framebuffer), as set_scale then scales."""
        self.width, self.height, self.monitors = width, height, monitors
        self.scaled = scaled
        began = time.monotonic()
        # NOTE: on a busy machine with many X servers mutter's Xwayland has once failed to come
        # up; a second session is started then, and a second failure says what mutter said.
        for attempt in range(2):
            self._prepare()
            try:
                self._start(deadline)
                break
            except XwaylandMissing:
                self.close()
                if attempt == 1:
                    raise
            except BaseException:
                self.close()
                raise
        self.started_in = time.monotonic() - began

    def _prepare(self):
        self.processes = Processes()
        self.tmp, self.mark, self.env = private_session("GNOME")
        self.env.update(GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GTK_A11Y="none")
        if self.scaled:
            # Settings that mutter reads at its start: the keyfile backend, in the session's home.
            folder = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
            os.makedirs(folder)
            with open(os.path.join(folder, "keyfile"), "w") as f:
                f.write("[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n")
            self.env["GSETTINGS_BACKEND"] = "keyfile"

    def _start(self, deadline):
        env = self.env
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(self.processes, env,
                                                    bus_config(self.tmp, GNOME_SERVICES))
        self.bus = connect(env["DBUS_SESSION_BUS_ADDRESS"])
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
        self.mutter_log = os.path.join(self.tmp, "mutter.log")
        make_x11_socket_folder()
        start_pipewire(self.processes, env, deadline)
        with open(self.mutter_log, "wb") as log:
            self.mutter = self.processes.start(
                ["mutter", "--headless", "--wayland"]
                + ["--virtual-monitor", "%dx%d" % (self.width, self.height)] * self.monitors,
                stdout=subprocess.DEVNULL, stderr=log, env=env)
        wait_for(lambda: self.mutter.poll() is not None or has_name(self.bus, MUTTER + ".ScreenCast")
                 and has_name(self.bus, MUTTER + ".RemoteDesktop"), deadline, "mutter on the bus")
        if self.mutter.poll() is not None:
            raise RuntimeError("mutter ended at its start")
        try:
            env["DISPLAY"], env["XAUTHORITY"] = wait_for(self._xwayland, deadline,
                                                         "mutter's Xwayland")
        except AssertionError as error:
            raise XwaylandMissing("%s; mutter said: %s" % (error, self._mutter_said())) from None
        self.processes.start(["/usr/libexec/xdg-desktop-portal"], **quiet)
        wait_for(lambda: has_name(self.bus, "org.freedesktop.portal.Desktop"), deadline,
                 "the desktop portal")
        self._pointer_session()

    def _mutter_said(self):
        with open(self.mutter_log, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def _xwayland(self):
        """DISPLAY and XAUTHORITY of the Xwayland that mutter started, once it accepts clients."""
        if self.mutter.poll() is not None:
            raise XwaylandMissing("mutter ended; it said: %s" % self._mutter_said())
        display = xwayland_display(self.mutter.pid)
        auth = glob.glob(os.path.join(self.env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*"))
        if display is None or not auth:
            return None
        env = dict(self.env, DISPLAY=display, XAUTHORITY=auth[0])
        if subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                          capture_output=True, timeout=20).returncode == 0:
            return display, auth[0]
        return None

    def _call(self, name, path, interface, method, args=None, reply=None):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 20000, None).unpack()

    def _pointer_session(self):
        """One RemoteDesktop session for the whole run: a client shown after it ends would get
        no pointer events from a later one."""
        (self.remote,) = self._call(MUTTER + ".RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                    MUTTER + ".RemoteDesktop", "CreateSession", None, "(o)")
        (session_id,) = self._call(MUTTER + ".RemoteDesktop", self.remote,
                                   "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (MUTTER + ".RemoteDesktop.Session",
                                                         "SessionId")), "(v)")
        (cast,) = self._call(MUTTER + ".ScreenCast", "/org/gnome/Mutter/ScreenCast",
                             MUTTER + ".ScreenCast", "CreateSession",
                             GLib.Variant("(a{sv})", ({"remote-desktop-session-id":
                                                       GLib.Variant("s", session_id)},)), "(o)")
        (self.pointer_stream,) = self._call(MUTTER + ".ScreenCast", cast,
                                            MUTTER + ".ScreenCast.Session", "RecordMonitor",
                                            GLib.Variant("(sa{sv})", ("", {})), "(o)")
        self._call(MUTTER + ".RemoteDesktop", self.remote, MUTTER + ".RemoteDesktop.Session",
                   "Start")
        # The first move makes the seat's pointer, which clients started later then see.
        self.move_pointer(self.width // 2, self.height // 2)

    def display_state(self):
        """mutter's DisplayConfig GetCurrentState: serial, monitors, logical monitors, layout."""
        return self._call(MUTTER + ".DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                          MUTTER + ".DisplayConfig", "GetCurrentState")

    def apply_monitors(self, layout):
        """Lays out the monitors for now (not kept): layout lists (x, y, scale, k) for each
        monitor k shown, the first the primary; those not listed are switched off."""
        serial, monitors, _, _ = self.display_state()
        config = [(x, y, scale, 0, n == 0, [(monitors[k][0][0], monitors[k][1][0][0], {})])
                  for n, (x, y, scale, k) in enumerate(layout)]
        self._call(MUTTER + ".DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                   MUTTER + ".DisplayConfig", "ApplyMonitorsConfig",
                   GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, config, {})))

    def move_pointer(self, x, y):
        self._call(MUTTER + ".RemoteDesktop", self.remote, MUTTER + ".RemoteDesktop.Session",
                   "NotifyPointerMotionAbsolute",
                   GLib.Variant("(sdd)", (self.pointer_stream, float(x), float(y))))

    def click(self):
        """A click of the left button where the pointer is."""
        for pressed in (True, False):
            self._call(MUTTER + ".RemoteDesktop", self.remote, MUTTER + ".RemoteDesktop.Session",
                       "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))

    def grant_screencast(self, monitors=None, token=None):
        """Puts a grant for the cast of the first monitors virtual monitors (all by default) into
        the permission store, so that the portal starts without its dialog; returns the restore
        token that names it (token: that one's grant replaced)."""
        token = token or str(uuid.uuid4())
        monitor = GLib.Variant("(xxa(uuv))", (0, 0, [(k, 1, GLib.Variant(
            "s", "MetaVendor:MetaVirtualMonitor:0x%02x" % k)) for k in range(
                monitors or self.monitors)]))
        data = GLib.Variant("(suv)", ("GNOME", 1, monitor))
        self._call("org.freedesktop.impl.portal.PermissionStore",
                   "/org/freedesktop/impl/portal/PermissionStore",
                   "org.freedesktop.impl.portal.PermissionStore", "Set",
                   GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, data)))
        return token

    def grab(self, path):
        """Writes the whole monitor, as mutter composes it, to a binary PPM file."""
        (cast,) = self._call(MUTTER + ".ScreenCast", "/org/gnome/Mutter/ScreenCast",
                             MUTTER + ".ScreenCast", "CreateSession",
                             GLib.Variant("(a{sv})", ({},)), "(o)")
        (stream,) = self._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session",
                               "RecordMonitor",
                               GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})),
                               "(o)")
        nodes = []
        context = GLib.MainContext.default()
        subscription = self.bus.signal_subscribe(
            MUTTER + ".ScreenCast", MUTTER + ".ScreenCast.Stream", "PipeWireStreamAdded", stream,
            None, Gio.DBusSignalFlags.NONE, lambda *a: nodes.append(a[5].unpack()[0]))
        try:
            self._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Start")

            def node():
                context.iteration(False)
                return nodes[0] if nodes else None
            subprocess.run([sys.executable, "-c", GRAB, str(wait_for(node, 20, "the stream's node")),
                            path], env=self.env, check=True, timeout=60, capture_output=True)
        finally:
            self.bus.signal_unsubscribe(subscription)
            self._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Stop")


def token_path(env):
    """Where the program keeps its restore token in a session of that environment."""
    return os.path.join(env["XDG_STATE_HOME"], "rangemeter", "screencast-token")


def write_token(env, token, mode=0o600):
    """Gives the program a grant's restore token, as its last start would have left it."""
    os.makedirs(os.path.dirname(token_path(env)), exist_ok=True)
    with open(token_path(env), "w") as f:
        f.write(token)
    os.chmod(token_path(env), mode)


class Painter:
    """wlpaint showing pictures fullscreen in the session, and telling where the pointer is over
    them."""

    def __init__(self, session, image, x=None):
        """x: on the monitor whose left edge is there."""
        self.session = session
        self.x = x or 0
        self.path = os.path.join(session.tmp, "paint-%s.ppm" % uuid.uuid4().hex[:8])
        self.lines = []
        self.shown = 0
        self._write(image)
        self.process = session.processes.start(
            [os.environ.get("WLPAINT", "wlpaint"), self.path] + ([str(x)] if x is not None else []),
            env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self._wait_shown(1)
        # Its first pointer event, at its middle: from then on it sees the pointer's moves.
        self.move_pointer(self.x + session.width // 2, session.height // 2)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode().split())

    def _write(self, image):
        with open(self.path, "wb") as f:
            f.write(image.ppm())

    def _wait_shown(self, count):
        wait_for(lambda: self.process.poll() is not None or
                 sum(line == ["shown"] for line in self.lines) >= count, 30, "wlpaint's picture")
        if self.process.poll() is not None:
            raise RuntimeError("wlpaint ended")

    def paint(self, image):
        self._write(image)
        count = sum(line == ["shown"] for line in self.lines) + 1
        self.process.stdin.write(self.path.encode() + b"\n")
        self.process.stdin.flush()
        self._wait_shown(count)

    def pointer(self):
        """Where the pointer was last seen over the picture, on the screen."""
        seen = [line for line in self.lines if line[0] == "pointer"]
        return (int(seen[-1][1]) + self.x, int(seen[-1][2])) if seen else None

    def move_pointer(self, x, y):
        """Moves the pointer over this picture and waits until the picture's client has seen it
        there: the desktop has then taken the move."""
        self.session.move_pointer(x, y)
        step = 1 if x + 1 < self.x + self.session.width else -1

        def seen():
            if self.pointer() == (x, y):
                return True
            # NOTE: mutter may tell a new window nothing of the pointer until it moves over it
            # once more: a step aside and back.
            self.session.move_pointer(x + step, y)
            self.session.move_pointer(x, y)
            return False
        wait_for(seen, 20, "the pointer at (%d, %d)" % (x, y), interval=0.2)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
