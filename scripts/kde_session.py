"""A private headless KDE Plasma session for the KDE end-to-end tests, built on what every private
desktop has (desktop_session.py: its own bus and runtime folder, PipeWire with WirePlumber): KWin
on its virtual backend with one output (and Xwayland), and the desktop portal with its KDE
backend. The pointer is moved through KWin's fake input protocol (the tool kwinpointer); the
screen's pixels come from KWin's ScreenShot2.

HACK: KWin 5.27's cast of a monitor sends frames only on the damage signals of its DRM and nested
backends, never on the virtual one (only cursor-only buffers come), so the grants that bring
frames here are of a window: the fullscreen painter's.

Runs under /usr/bin/python3 (python3-gi); finds kwinpointer through KWINPOINTER.
"""

import glob
import os
import shutil
import struct
import subprocess
import threading
import time
import uuid

from gi.repository import Gio, GLib

from desktop_session import (PrivateSession, accepts_clients, bus_config, connect, has_name,
                             make_x11_socket_folder, private_session, start_bus, start_pipewire,
                             xwayland_display)
from processes import Processes, wait_for

KWIN = "org.kde.KWin"
KWIN_BINARY = "/usr/bin/kwin_wayland"
# What a KDE session's bus starts when asked: the portal's permission store and its KDE backend.
KDE_SERVICES = ("org.freedesktop.impl.portal.PermissionStore",
                "org.freedesktop.impl.portal.desktop.kde")
# Prints the id and caption of every window, one line each, into KWin's log.
LIST_WINDOWS = """for (const window of workspace.clientList())
    print("rangemeter-window " + window.internalId + " " + window.caption);
"""


def kwin_runnable():
    """None when KWin can run here, else why not."""
    if not os.access(KWIN_BINARY, os.X_OK):
        return "kwin_wayland is not installed"
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "kwin-wayland"],
                             capture_output=True, text=True).stdout
    major = version.split(":")[-1].split(".")[0]
    # NOTE: KWin 6 without a GPU's render node composites with QPainter only, and then makes no
    # screen cast at all ("Unsupported compositing type"), on its virtual backend and nested in
    # mutter alike, with Mesa's software renderer too.
    if major != "5" and not glob.glob("/dev/dri/renderD*"):
        return "KWin %s casts nothing without a GPU's render node" % major
    return None


def qt_string(text):
    """A QString as QDataStream writes it: its UTF-16 length in bytes, then its UTF-16BE."""
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qt_string_list_map(entries):
    """A QVariantMap of QStringLists (a dict of lists of strings), as Qt 5's QDataStream writes
    it: the count, then each key and value (a QVariant: type 11, not null, the list)."""
    data = struct.pack(">I", len(entries))
    for key in sorted(entries, reverse=True):  # Qt 5 writes a QMap from its last key
        value = entries[key]
        data += qt_string(key) + struct.pack(">IBI", 11, 0, len(value))
        data += b"".join(qt_string(item) for item in value)
    return data


class KdeSession(PrivateSession):
    """The headless session; use as a context manager. env is the environment for programs run
    in it (WAYLAND_DISPLAY, DISPLAY of its Xwayland, its bus, its own state directory);
    started_in the seconds its start took, the measure of this machine's pace for the deadlines
    of what runs in it."""

    def __init__(self, width=1280, height=1024, deadline=60):
        self.width, self.height = width, height
        began = time.monotonic()
        self.processes = Processes()
        self.tmp, self.mark, self.env = private_session("KDE")
        try:
            self._start(deadline)
        except BaseException:
            self.close()
            raise
        self.started_in = time.monotonic() - began

    def _start(self, deadline):
        env = self.env
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(self.processes, env,
                                                    bus_config(self.tmp, KDE_SERVICES))
        self.bus = connect(env["DBUS_SESSION_BUS_ADDRESS"])
        start_pipewire(self.processes, env, deadline)
        make_x11_socket_folder()
        # HACK: kwin_wayland carries the file capability cap_sys_resource, which a container's
        # bounding set may lack, and exec of it then fails; a plain copy runs without it.
        kwin = os.path.join(self.tmp, "kwin_wayland")
        shutil.copy(KWIN_BINARY, kwin)
        self.kwin_log = os.path.join(self.tmp, "kwin.log")
        kwin_env = dict(env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1",
                        KWIN_WAYLAND_NO_PERMISSION_CHECKS="1",
                        QT_LOGGING_RULES="kwin_scripting.debug=true")
        with open(self.kwin_log, "wb") as log:
            self.kwin = self.processes.start(
                [kwin, "--virtual", "--xwayland", "--socket", env["WAYLAND_DISPLAY"],
                 "--width", str(self.width), "--height", str(self.height)],
                stdout=log, stderr=log, env=kwin_env)
        wait_for(lambda: self.kwin.poll() is not None or has_name(self.bus, KWIN), deadline,
                 "KWin on the bus")
        if self.kwin.poll() is not None:
            raise RuntimeError("KWin ended at its start; it said: %s" % self.log_tail())
        env["DISPLAY"] = wait_for(self._xwayland, deadline, "KWin's Xwayland")
        self.pointer = self.processes.start([os.environ.get("KWINPOINTER", "kwinpointer")],
                                            env=env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        # The KDE backend is a Qt program: on this desktop's Wayland display.
        self.processes.start(["/usr/libexec/xdg-desktop-portal"],
                             env=dict(env, QT_QPA_PLATFORM="wayland"), **quiet)
        wait_for(lambda: has_name(self.bus, "org.freedesktop.portal.Desktop"), deadline,
                 "the desktop portal")
        self.move_pointer(self.width // 2, self.height // 2)

    def log_tail(self):
        """The end of what KWin wrote."""
        with open(self.kwin_log, "rb") as f:
            return f.read()[-1500:].decode(errors="replace")

    def _xwayland(self):
        """The DISPLAY of KWin's Xwayland, once it accepts clients."""
        if self.kwin.poll() is not None:
            raise RuntimeError("KWin ended; it said: %s" % self.log_tail())
        display = xwayland_display(self.kwin.pid)
        if display and accepts_clients(dict(self.env, DISPLAY=display)):
            return display
        return None

    def move_pointer(self, x, y):
        """Moves the pointer; returns once KWin has taken the move."""
        self.pointer.stdin.write(b"%d %d\n" % (x, y))
        self.pointer.stdin.flush()
        if self.pointer.stdout.readline() != b"moved\n":
            raise RuntimeError("kwinpointer ended")

    def windows(self):
        """{caption: KWin's internal id} of the windows on the desktop, from a KWin script."""
        path = os.path.join(self.tmp, "windows-%s.js" % uuid.uuid4().hex[:8])
        with open(path, "w") as f:
            f.write(LIST_WINDOWS)
        with open(self.kwin_log, "rb") as f:
            start = len(f.read())
        self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                   GLib.Variant("(ss)", (path, os.path.basename(path))), "(i)")
        self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "start")

        def listed():
            with open(self.kwin_log, "rb") as f:
                lines = f.read()[start:].decode(errors="replace").splitlines()
            found = [line.split("rangemeter-window ", 1)[1].split(" ", 1) for line in lines
                     if "rangemeter-window " in line]
            return found and {caption: window for window, caption in found}
        try:
            return wait_for(listed, 20, "the KWin script's list of windows")
        finally:
            self._call(KWIN, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       GLib.Variant("(s)", (os.path.basename(path),)), "(b)")

    def _grant(self, outputs, windows):
        token = str(uuid.uuid4())
        chosen = qt_string_list_map({"outputs": outputs, "windows": windows})
        self._store_grant(token, GLib.Variant("(suv)", ("KDE", 1, GLib.Variant("ay", chosen))))
        return token

    def grant_window(self, caption):
        """Puts a grant for the cast of the window of that caption into the permission store, so
        that the portal starts without its dialog; returns the restore token that names it."""
        return self._grant([], [self.windows()[caption]])

    def grant_monitor(self):
        """The same for the cast of the output (named by its place, "XxY")."""
        return self._grant(["0x0"], [])

    def grab(self, path):
        """Writes the whole screen, as KWin composes it, to a binary PPM file."""
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList.new_from_array([write_end])
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(
            lambda: os.read(read_end, 1 << 20), b"")), daemon=True)
        reader.start()
        try:
            (results,) = self._call(KWIN, "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                    "CaptureActiveScreen",
                                    GLib.Variant("(a{sv}h)", ({}, 0)), "(a{sv})", fds)
        finally:
            for fd in fds.steal_fds():  # the end of the pipe once KWin has written it
                os.close(fd)
        reader.join(20)
        os.close(read_end)
        data = b"".join(chunks)
        width, height, stride = results["width"], results["height"], results["stride"]
        # QImage's 32-bit formats hold a pixel as 0xAARRGGBB: B, G, R, A in memory.
        rows = []
        for y in range(height):
            row = data[y * stride:y * stride + width * 4]
            rows.append(bytes(b for k in range(0, len(row), 4)
                              for b in (row[k + 2], row[k + 1], row[k])))
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height) + b"".join(rows))
