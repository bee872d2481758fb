"""What the private headless desktop sessions of the Wayland end-to-end tests share, whatever
the compositor (gnome_session.py: mutter; kde_session.py: KWin): their own D-Bus session bus that
starts only the services named, their own XDG_RUNTIME_DIR, home and state directory, PipeWire
with WirePlumber, the compositor's Xwayland found, grants put into the portal's permission store,
the program's restore token, the PipeWire nodes of the session, pictures shown fullscreen by the
Wayland client wlpaint (found through WLPAINT), and every process of the session ended. Each
process started carries an environment marker.

Needs Debian's python3-gi (Gio), so it runs under /usr/bin/python3.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from processes import processes_with, wait_for  # noqa: E402

MARK = "RANGEMETER_WAYLAND_TEST"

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


def accepts_clients(env):
    """True when the X server of env's DISPLAY answers a client: an Xwayland that has started."""
    return subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                          capture_output=True, timeout=20).returncode == 0


def deadline(session):
    """Seconds to wait for the program's start and its readings in that session: a session starts
    in about a second here, the program's start (portal, PipeWire, first frames) takes about as
    long."""
    return max(10, 10 * session.started_in)


def nodes(session, kind="Node"):
    """The PipeWire nodes of the session (or its objects of another kind, such as "Link"), as
    pw-dump gives them. NOTE: objects that change while it runs come in arrays of their own beside
    the dump's, an object removed as its id with "info" null (seen before the dump)."""
    dump = subprocess.run(["pw-dump"], env=session.env, capture_output=True, timeout=20,
                          check=True).stdout.decode()
    decoder, at, objects = json.JSONDecoder(), 0, {}
    while dump[at:].strip():
        at += len(dump[at:]) - len(dump[at:].lstrip())
        changes, at = decoder.raw_decode(dump, at)
        for change in changes:
            if change.get("info") is None:
                objects.pop(change["id"], None)
            else:
                objects[change["id"]] = change
    return [node for node in objects.values() if node.get("type") == "PipeWire:Interface:" + kind]


def program_streaming(session):
    """True once a stream of the program runs."""
    return any(node["info"]["props"].get("node.name") == "rangemeter"
               and node["info"]["state"] == "running" for node in nodes(session))


class PrivateSession:
    """What a private desktop session (a GnomeSession or a KdeSession, each with its processes,
    its mark, its temporary folder and its bus) does alike: calls on its bus, grants put into
    its permission store, and how it ends."""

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

    def _call(self, name, path, interface, method, args=None, reply=None, fds=None):
        """A call on the session's bus (self.bus), with descriptors when fds (a Gio.UnixFDList)
        is given; its reply unpacked."""
        result, _ = self.bus.call_with_unix_fd_list_sync(
            name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
            Gio.DBusCallFlags.NONE, 20000, fds, None)
        return result.unpack()

    def _store_grant(self, token, data):
        """Puts a screen cast grant, the backend's data of what it shares, into the portal's
        permission store under that restore token."""
        self._call("org.freedesktop.impl.portal.PermissionStore",
                   "/org/freedesktop/impl/portal/PermissionStore",
                   "org.freedesktop.impl.portal.PermissionStore", "Set",
                   GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, data)))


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
        """x: on the monitor whose left edge is there. The picture is in the pointer's pixels,
        the monitor's size."""
        self.session = session
        self.x = x or 0
        self.width, self.height = image.width, image.height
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
        self.move_pointer(self.x + self.width // 2, self.height // 2)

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
        step = 1 if x + 1 < self.x + self.width else -1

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
