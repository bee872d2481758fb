"""A private headless GNOME session for the Wayland end-to-end tests, built on what every private
desktop has (desktop_session.py: its own bus and runtime folder, PipeWire with WirePlumber):
mutter as a headless Wayland compositor with one virtual monitor or more (and Xwayland), and the
desktop portal with its GNOME backend. The pointer is moved through one RemoteDesktop session of
mutter kept for the whole session; whole-screen frames are grabbed from a ScreenCast stream of
mutter's; monitors are laid out through its DisplayConfig.

Needs Debian's python3-gi (Gio) and GStreamer's PipeWire source, so it runs under /usr/bin/python3.
"""

import glob
import os
import subprocess
import sys
import time
import uuid

from gi.repository import Gio, GLib

from desktop_session import (PrivateSession, accepts_clients, bus_config, connect, has_name,
                             make_x11_socket_folder, private_session, start_bus, start_pipewire,
                             xwayland_display)
from processes import Processes, end_group, wait_for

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

# What a GNOME session's bus starts when asked: the portal's permission store, its document
# portal and its GNOME and GTK backends.
GNOME_SERVICES = ("org.freedesktop.impl.portal.PermissionStore", "org.freedesktop.portal.Documents",
                  "org.freedesktop.impl.portal.desktop.gnome",
                  "org.freedesktop.impl.portal.desktop.gtk")


def mutter_major():
    """The major version of the mutter installed here (43 on Debian 12); None without one."""
    try:
        said = subprocess.run(["mutter", "--version"], capture_output=True, text=True,
                              timeout=20).stdout.split()
    except OSError:
        return None
    return int(said[1].split(".")[0]) if len(said) > 1 and said[0] == "mutter" else None


class XwaylandMissing(Exception):
    """mutter runs, or ran, without its Xwayland."""


def mutter_version():
    """The installed mutter's version, as a tuple of its numbers: (43, 8) for "mutter 43.8"."""
    said = subprocess.run(["mutter", "--version"], capture_output=True, text=True).stdout.split()
    if len(said) < 2:
        return ()
    return tuple(int(part) for part in said[1].split(".") if part.isdigit())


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
        self.mutter_log = os.path.join(self.tmp, "mutter.log")
        make_x11_socket_folder()
        start_pipewire(self.processes, env, deadline)
        with open(self.mutter_log, "wb") as log:
            self.mutter = self.processes.start(
                ["mutter", "--headless", "--wayland"]
                + ["--virtual-monitor", "%dx%d" % (self.width, self.height)] * self.monitors,
                stdout=subprocess.DEVNULL, stderr=log, env=env)
        wait_for(lambda: self.mutter.poll() is not None
                 or has_name(self.bus, MUTTER + ".ScreenCast")
                 and has_name(self.bus, MUTTER + ".RemoteDesktop"), deadline, "mutter on the bus")
        if self.mutter.poll() is not None:
            raise RuntimeError("mutter ended at its start")
        try:
            env["DISPLAY"], env["XAUTHORITY"] = wait_for(self._xwayland, deadline,
                                                         "mutter's Xwayland")
        except AssertionError as error:
            raise XwaylandMissing("%s; mutter said: %s" % (error, self.log_tail())) from None
        self._start_portal(deadline)
        self._pointer_session()

    def _start_portal(self, deadline):
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": self.env}
        self.portal = self.processes.start(["/usr/libexec/xdg-desktop-portal"], **quiet)
        wait_for(lambda: has_name(self.bus, "org.freedesktop.portal.Desktop"), deadline,
                 "the desktop portal")

    def cursor_modes(self):
        """The ScreenCast portal's AvailableCursorModes."""
        (modes,) = self._call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.freedesktop.portal.ScreenCast",
                                                    "AvailableCursorModes")), "(v)")
        return modes

    def restart_portal(self, deadline=60):
        """Ends the desktop portal and starts it again, as logging in again would: NOTE:
        xdg-desktop-portal 1.22 offers no cursor modes once its backend has gone, until then."""
        end_group(self.portal)
        wait_for(lambda: not has_name(self.bus, "org.freedesktop.portal.Desktop"), deadline,
                 "the desktop portal gone")
        self._start_portal(deadline)

    def log_tail(self):
        """The end of what mutter wrote."""
        with open(self.mutter_log, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def _xwayland(self):
        """DISPLAY and XAUTHORITY of the Xwayland that mutter started, once it accepts clients."""
        if self.mutter.poll() is not None:
            raise XwaylandMissing("mutter ended; it said: %s" % self.log_tail())
        display = xwayland_display(self.mutter.pid)
        auth = glob.glob(os.path.join(self.env["XDG_RUNTIME_DIR"], ".mutter-Xwaylandauth.*"))
        if display is None or not auth:
            return None
        if accepts_clients(dict(self.env, DISPLAY=display, XAUTHORITY=auth[0])):
            return display, auth[0]
        return None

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
        # The first move makes the seat's pointer, which clients started later then see (NOTE:
        # mutter 50 adds the session's virtual pointer only at its first motion event).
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
        self._store_grant(token, GLib.Variant("(suv)", ("GNOME", 1, monitor)))
        return token

    def grab(self, path):
        """Writes the whole monitor, as mutter composes it, to a binary PPM file."""
        (cast,) = self._call(MUTTER + ".ScreenCast", "/org/gnome/Mutter/ScreenCast",
                             MUTTER + ".ScreenCast", "CreateSession",
                             GLib.Variant("(a{sv})", ({},)), "(o)")
        (stream,) = self._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session",
                               "RecordMonitor",
                               GLib.Variant("(sa{sv})",
                                            ("", {"cursor-mode": GLib.Variant("u", 0)})), "(o)")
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
            subprocess.run([sys.executable, "-c", GRAB,
                            str(wait_for(node, 20, "the stream's node")), path],
                           env=self.env, check=True, timeout=60, capture_output=True)
        finally:
            self.bus.signal_unsubscribe(subscription)
            self._call(MUTTER + ".ScreenCast", cast, MUTTER + ".ScreenCast.Session", "Stop")
