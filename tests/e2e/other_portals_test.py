"""The answers a GNOME desktop does not give, from a stand-in portal (fake_portal.py) on a private
session bus, with Xvfb as the X server: an older ScreenCast, one without cursor metadata, no
portal at all, a refusal and a failure, a portal that misbehaves, no session bus; and the
modules that cannot be loaded, the restore token's file.

Runs under /usr/bin/python3 (python3-gi). The program is found through RANGEMETER.
"""

import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

from desktop_cases import HEIGHT, WIDTH
from desktop_session import BARE_BUS, BUS_CONFIG, bus_config, start_bus
from fake_portal import Portal, command_line
from processes import Processes, wait_for
from program_session import HINT, RANGEMETER, Program
from screencast import (ASKING, CAST_MODULE_DIR, NO_CURSOR_MODES, PORTAL_GONE, REFUSED,
                        command_of)
from x_display import Display

NO_ANSWER = b"rangemeter: the desktop's ScreenCast portal did not answer %s within 10 s\n"
NO_BUS = b"rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to " \
         b"share the screen\n"
BUS_GONE = b"rangemeter: the D-Bus session bus closed while the desktop was asked to share the " \
           b"screen\n"
FOLDER = rb"^rangemeter: \S+/rangemeter/screencast-token is a folder"  # where the token goes
TOKEN = b"token-of-the-stand-in-portal"  # the stand-in portal's restore token
NO_PORTAL = b"rangemeter: there is no desktop portal on the D-Bus session bus, so the screen " \
            b"cannot be shared; install xdg-desktop-portal and %s\n"
NO_SCREENCAST = b"rangemeter: the desktop portal has no ScreenCast interface, so the screen " \
                b"cannot be shared; it comes with %s, which is not installed or did not start\n"
# The backends named on a desktop other than GNOME and KDE Plasma.
OTHER_BACKENDS = b"the portal backend of this desktop (xdg-desktop-portal-gnome on GNOME, " \
                 b"xdg-desktop-portal-kde on KDE Plasma)"
NO_POINTER = b"rangemeter: this desktop does not let programs read the pointer (its ScreenCast " \
             b"portal offers no cursor position), so there is nothing to measure\n"


def refusing_compositor(path):
    """A Wayland socket at path that takes each connection and closes it, as a compositor that
    offers nothing; it is there for the rest of the test process."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)

    def serve():
        while True:
            listener.accept()[0].close()
    threading.Thread(target=serve, daemon=True).start()


class OtherPortals(unittest.TestCase):
    """A Wayland session whose portal cannot give the pointer, refuses, fails or misbehaves, that
    has no session bus, or where the program cannot load its screen cast: the stand-in portal on a
    private bus, with Xvfb as the X server."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display(WIDTH, HEIGHT)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, portal, env=None, bus=True, command=None, prepare=None, desktop=None,
              services=None):
        """The stand-in portal answering as portal (a fake_portal.Portal; None: none) on a bus of
        its own, and the program; returns both. env: changes to the program's environment, a
        value of None taking that variable away; command: the program's own; prepare: called once
        the state folder's path (self.state, not made yet) is known, before the program starts;
        desktop: XDG_CURRENT_DESKTOP, for the bus and its services too; services: a function of a
        folder that writes the bus's configuration there, with the services it may start, and
        returns its path (a bus that starts nothing by default)."""
        processes = Processes()
        self.addCleanup(processes.close)
        tmp = tempfile.mkdtemp(dir=self.display.tmp)
        self.state = os.path.join(tmp, "state")
        base = dict(self.display.env, WAYLAND_DISPLAY="wayland-test", XDG_STATE_HOME=self.state,
                    XDG_RUNTIME_DIR=tmp)
        # A Wayland session's socket that takes connections: without one the session is X11's.
        refusing_compositor(os.path.join(tmp, "wayland-test"))
        base.pop("XDG_CURRENT_DESKTOP", None)
        if desktop:
            base["XDG_CURRENT_DESKTOP"] = desktop
        self.bus_config = os.path.join(tmp, "bus.conf")
        with open(self.bus_config, "w") as f:
            f.write(BARE_BUS)
        if services:
            self.bus_config = services(tmp)
        if bus:
            base["DBUS_SESSION_BUS_ADDRESS"] = start_bus(processes, base, self.bus_config)
        fake = None
        if portal is not None:
            fake = processes.start(command_line(portal), env=base, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
            self.addCleanup(fake.stdout.close)
            wait_for(lambda: "ready" in fake_lines(fake) or fake.poll() is not None, 20,
                     "the stand-in portal on the bus")
        for name, value in (env or {}).items():
            base.pop(name, None) if value is None else base.update({name: value})
        if prepare:
            prepare()
        program = Program(self.display, env=base, command=command)
        self.addCleanup(program.close)
        return program, fake

    def lines_at_end(self, fake):
        """What the stand-in portal has told, once it has ended."""
        fake.kill()
        fake.wait()
        return fake_lines(fake)

    def test_a_portal_that_cannot_give_the_pointer_is_told_with_what_to_install(self):
        def failing_portal(folder):
            # The portal's service file there, its program failing at once.
            services_dir = os.path.join(folder, "services")
            os.mkdir(services_dir)
            with open(os.path.join(services_dir, "org.freedesktop.portal.Desktop.service"),
                      "w") as f:
                f.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n")
            path = os.path.join(folder, "bus.conf")
            with open(path, "w") as f:
                f.write(BUS_CONFIG % ("  <servicedir>%s</servicedir>\n" % services_dir))
            return path

        def real_portal(folder):
            # Debian's own portal, started by the bus, and its GNOME backend, which cannot start
            # without GNOME Shell.
            return bus_config(folder, ["org.freedesktop.portal.Desktop",
                                       "org.freedesktop.impl.portal.desktop.gnome"])

        cases = [
            ("no portal on the bus", None, "GNOME", None, NO_PORTAL % b"xdg-desktop-portal-gnome"),
            ("a portal whose service fails to start", None, "KDE", failing_portal,
             NO_PORTAL % b"xdg-desktop-portal-kde"),
            # Debian 12's portal then offers a ScreenCast without cursor modes.
            ("Debian's portal without its GNOME backend", None, "ubuntu:GNOME", real_portal,
             NO_CURSOR_MODES % b"xdg-desktop-portal-gnome"),
            ("no ScreenCast interface on another desktop",
             Portal(misbehaving="absent", at="ScreenCast"), "sway", None,
             NO_SCREENCAST % OTHER_BACKENDS),
            ("ScreenCast before version 4", Portal(version=3), "GNOME", None,
             b"rangemeter: the desktop's ScreenCast portal is version 3, and it gives the pointer "
             b"with the screen only from version 4 on, so there is nothing to measure\n"),
            ("no cursor modes at all: its backend not answering", Portal(cursor_modes=0), "KDE",
             None, NO_CURSOR_MODES % b"xdg-desktop-portal-kde"),
            ("no cursor modes on another desktop", Portal(cursor_modes=0), None, None,
             NO_CURSOR_MODES % OTHER_BACKENDS),
            ("no cursor metadata, as on wlroots", Portal(cursor_modes=3), "sway", None, NO_POINTER),
        ]
        for name, portal, desktop, services, line in cases:
            with self.subTest(name):
                program, _ = self.start(portal, desktop=desktop, services=services)
                self.assertEqual(program.wait_exit(30), 1)
                self.assertEqual(program.stderr(), line)
                self.assertEqual(program.mode(), program.before)
                self.assertNotIn(HINT, program.read(), "no readings")
                program.close()

    def test_ends_with_status_1_and_one_line(self):
        cases = [
            ("refused", Portal(start_response=1), ASKING + REFUSED),
            ("failed", Portal(start_response=2),
             ASKING + b"rangemeter: the desktop's ScreenCast portal failed at Start\n"),
            ("CreateSession's Response never sent",
             Portal(misbehaving="silent", at="CreateSession"), NO_ANSWER % b"CreateSession"),
            ("SelectSources's Response never sent",
             Portal(misbehaving="silent", at="SelectSources"), NO_ANSWER % b"SelectSources"),
            ("SelectSources never answered", Portal(misbehaving="mute", at="SelectSources"),
             NO_ANSWER % b"SelectSources"),
            ("the session closed while the desktop asks", Portal(misbehaving="close", at="Start"),
             ASKING + b"rangemeter: the desktop closed the screen cast before it began\n"),
        ]
        for name, portal, lines in cases:
            with self.subTest(name):
                program, _ = self.start(portal)
                # A wait without an answer ends after the program's 10 s.
                self.assertEqual(program.wait_exit(30), 1)
                self.assertEqual(program.stderr(), lines)
                self.assertEqual(program.mode(), program.before)
                self.assertNotIn(HINT, program.read(), "no readings")

    def test_a_module_that_cannot_be_loaded_ends_with_status_1_and_the_line_naming_it(self):
        folder = tempfile.mkdtemp(prefix="rangemeter-unloadable-")
        self.addCleanup(shutil.rmtree, folder, True)
        built = os.path.join(os.path.dirname(RANGEMETER), CAST_MODULE_DIR)

        def copy(name, broken, module=None):
            """The program in a tree of its own, with the other module as built and the broken
            one's file made by module, or none."""
            modules = os.path.join(folder, name, CAST_MODULE_DIR)
            os.makedirs(os.path.join(folder, name, "bin"))
            os.makedirs(modules)
            shutil.copy(RANGEMETER, os.path.join(folder, name, "bin"))
            for other in ("rangemeter-cast.so", "rangemeter-wlr.so"):
                if other != broken:
                    shutil.copy(os.path.join(built, other), modules)
            path = os.path.join(modules, broken)
            if module is not None:
                module(path)
            return os.path.join(folder, name, "bin", "rangemeter"), path

        def text(path):
            with open(path, "w") as f:
                f.write("not a library\n")

        def needing_a_missing_library(path):
            # Linked against a stand-in that is then taken away.
            stand_in = os.path.join(folder, "libgone-for-test.so")
            subprocess.run(["g++", "-shared", "-fPIC", "-Wl,-soname,libgone-for-test.so", "-x",
                            "c++", "/dev/null", "-o", stand_in], check=True)
            subprocess.run(["g++", "-shared", "-fPIC", "-x", "c++", "/dev/null", "-x", "none",
                            "-Wl,--no-as-needed", stand_in, "-o", path], check=True)
            os.remove(stand_in)

        # The wlroots desktops' copy is loaded first, in every Wayland session; the cast where
        # the compositor offers no copy, as here.
        for module, what_for in (("rangemeter-cast.so", b"the screen cast"),
                                 ("rangemeter-wlr.so", b"the screen copy")):
            missing, where = copy("missing-" + module, module)
            cases = [
                ("no module", missing, b"%s: cannot open shared object file: No such file or "
                                       b"directory" % where.encode()),
                ("a module that is no library", copy("text-" + module, module, text)[0],
                 b"file too short"),
                ("a library the module needs is missing",
                 copy("gone-" + module, module, needing_a_missing_library)[0],
                 b"libgone-for-test.so: cannot open shared object file: No such file or "
                 b"directory"),
            ]
            for name, path, what in cases:
                with self.subTest(name, module=module):
                    program, _ = self.start(None, command=[path])
                    self.assertEqual(program.wait_exit(20), 1)
                    lines = program.stderr()
                    self.assertTrue(lines.startswith(b"rangemeter: cannot load %s: " % what_for),
                                    lines)
                    self.assertTrue(lines.endswith(what + b"\n"), lines)
                    self.assertEqual(lines.count(b"\n"), 1, lines)
                    self.assertEqual(program.mode(), program.before)
                    self.assertNotIn(HINT, program.read(), "no readings")

    def test_no_session_bus(self):
        for name, env in [("no address, no bus in the runtime folder",
                           {"DBUS_SESSION_BUS_ADDRESS": None}),
                          ("an address where no bus listens",
                           {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})]:
            with self.subTest(name):
                program, _ = self.start(None, env, bus=False)
                self.assertEqual(program.wait_exit(20), 1)
                self.assertEqual(program.stderr(), NO_BUS)
                self.assertEqual(program.mode(), program.before)

    def test_what_ends_the_wait_for_the_desktop(self):
        def kill_bus():
            option = b"--config-file=" + self.bus_config.encode()
            for pid in map(int, filter(str.isdigit, os.listdir("/proc"))):
                if option in command_of(pid):
                    os.kill(pid, signal.SIGKILL)
        closes = ["close Request", "close Session"]
        cases = [
            ("q while the dialog is up", "Start", ASKING, lambda p, f: p.type(b"q"), 0,
             b"", closes),
            ("q before the desktop asks", "CreateSession", b"", lambda p, f: p.type(b"q"),
             0, b"", closes),
            ("Ctrl+C while the dialog is up", "Start", ASKING,
             lambda p, f: p.type(b"\x03"), -signal.SIGINT, b"", []),
            ("the portal killed while the dialog is up", "Start", ASKING,
             lambda p, f: f.kill(), 1, PORTAL_GONE, []),
            ("the session bus gone while the dialog is up", "Start", ASKING,
             lambda p, f: kill_bus(), 1, BUS_GONE, []),
        ]
        for name, at, first, act, status, last, closed in cases:
            with self.subTest(name):
                program, fake = self.start(Portal(misbehaving="silent", at=at))
                if first:
                    wait_for(lambda: program.stderr() == first, 20,
                             "the line that the desktop asks")
                else:
                    wait_for(lambda: "call " + at in fake_lines(fake), 20,
                             "the portal called")
                act(program, fake)
                self.assertEqual(program.wait_exit(20), status)
                self.assertEqual(program.stderr(), first + last)
                self.assertEqual(program.mode(), program.before)
                if closed:
                    wait_for(lambda: sum(line.startswith("close") for line in fake_lines(fake))
                             >= len(closed), 20, "the portal's objects closed")
                    self.assertEqual([line.rsplit(" ", 1)[0] for line in fake_lines(fake)
                                      if line.startswith("close")], closed)

    def test_q_wins_over_the_answer_the_desktop_gives_meanwhile(self):
        # The program stopped while q is typed and the portal answers, so that it finds both at
        # once when it goes on.
        for name, response in [("failed", 2), ("refused", 1)]:
            with self.subTest(name):
                program, fake = self.start(Portal(start_response=response, misbehaving="late",
                                                  at="Start"))
                wait_for(lambda: program.stderr() == ASKING, 20, "the line that the desktop asks")
                os.kill(program.process.pid, signal.SIGSTOP)
                try:
                    program.type(b"q")
                    fake.send_signal(signal.SIGUSR1)
                    wait_for(lambda: "answered" in fake_lines(fake), 20, "the portal's answer")
                finally:
                    os.kill(program.process.pid, signal.SIGCONT)
                self.assertEqual(program.wait_exit(20), 0)
                self.assertEqual(program.stderr(), ASKING)
                self.assertEqual(program.mode(), program.before)
                wait_for(lambda: "close Session" in [line.rsplit(" ", 1)[0]
                                                     for line in fake_lines(fake)],
                         20, "the portal's session closed")

    def test_the_token_file(self):
        victim_text = b"a file the token must never be written into\n"

        def folder(mode=0o700):
            path = os.path.join(self.state, "rangemeter")
            os.makedirs(path)
            os.chmod(path, mode)
            return path

        def victim():
            path = os.path.join(self.display.tmp, "victim-%d" % len(os.listdir(self.display.tmp)))
            with open(path, "wb") as f:
                f.write(victim_text)
            os.chmod(path, 0o600)
            return path

        def keep(path, text=b"old-token", mode=0o600):
            with open(path, "wb") as f:
                f.write(text)
            os.chmod(path, mode)

        def planted_link(mode):
            def plant():
                place = folder(mode)
                keep(os.path.join(place, "screencast-token"))
                target = victim()
                os.symlink(target, os.path.join(place, "screencast-token.new"))
                return [target]
            return plant

        def leftover():
            place = folder()
            keep(os.path.join(place, "screencast-token"))
            keep(os.path.join(place, "screencast-token.new"), b"leftover", 0o666)
            return []

        def fifo():
            os.mkfifo(os.path.join(folder(), "screencast-token"))
            return []

        def token_link():
            target = victim()
            os.symlink(target, os.path.join(folder(), "screencast-token"))
            return [target]

        def stowed(mode):
            def link():
                target = os.path.join(self.display.tmp, "stowed-%d" % len(os.listdir(
                    self.display.tmp)))
                os.mkdir(target)
                os.chmod(target, mode)
                keep(os.path.join(target, "screencast-token"))
                os.makedirs(self.state, exist_ok=True)
                os.symlink(target, os.path.join(self.state, "rangemeter"))
                return []
            return link

        def token_folder():
            os.mkdir(os.path.join(folder(), "screencast-token"))
            return []

        def others_folder():
            place = folder()
            keep(os.path.join(place, "screencast-token"))
            os.chown(place, 65534, 65534)
            return []

        # (name, what is put there first, the token the portal is given, whether it is kept)
        cases = [
            ("a link planted as screencast-token.new", planted_link(0o700), "old-token", True),
            ("a leftover screencast-token.new of mode 0666", leftover, "old-token", True),
            ("the token a FIFO", fifo, "-", True),
            ("the token a link", token_link, "-", True),
            ("no folder yet", lambda: [], "-", True),
            ("a folder others can write to, with a link planted", planted_link(0o777), "-", False),
            ("the folder a link of the user's own, as stow makes", stowed(0o700), "old-token",
             True),
            ("the folder a link to a folder others can write to", stowed(0o777), "-", False),
            ("a folder where the token goes", token_folder, "-", FOLDER),
        ]
        if os.getuid() == 0:
            cases.append(("a folder of another user's", others_folder, "-", False))
        for name, prepare, given, kept in cases:
            with self.subTest(name):
                # Prepared before the program starts: it may open the folder at once.
                targets = []
                program, fake = self.start(Portal(), prepare=lambda: targets.extend(prepare()))
                self.check_token_run(program, fake, given, kept)
                for target in targets:
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), victim_text, "the link's target unchanged")
                token = os.path.join(self.state, "rangemeter", "screencast-token")
                if kept is True:
                    self.assertEqual(os.stat(os.path.dirname(token)).st_mode & 0o777, 0o700)
                    self.assertTrue(stat.S_ISREG(os.lstat(token).st_mode))
                    self.assertEqual(stat.S_IMODE(os.lstat(token).st_mode), 0o600)
                    with open(token, "rb") as f:
                        self.assertEqual(f.read(), TOKEN)
                elif os.path.isfile(token):
                    with open(token, "rb") as f:
                        self.assertEqual(f.read(), b"old-token", "the token left as it was")

    def test_the_token_kept_at_home_without_home_in_the_environment(self):
        home = pwd.getpwuid(os.getuid()).pw_dir
        token = os.path.join(home, ".local", "state", "rangemeter", "screencast-token")
        made = [path for path in (os.path.join(home, ".local"),
                                  os.path.join(home, ".local", "state"),
                                  os.path.dirname(token)) if not os.path.exists(path)]
        saved = None
        if os.path.exists(token):
            with open(token, "rb") as f:
                saved = f.read()

        def restore():
            if saved is not None:
                with open(token, "wb") as f:
                    f.write(saved)
                return
            removals = [(os.unlink, token)] + [(os.rmdir, path) for path in reversed(made)]
            for remove, path in removals:
                try:
                    remove(path)
                except OSError:
                    pass  # not made by the program
        self.addCleanup(restore)
        program, fake = self.start(Portal(), {"HOME": None, "XDG_STATE_HOME": None})
        self.check_token_run(program, fake, saved.decode().strip() if saved else "-", True)
        with open(token, "rb") as f:
            self.assertEqual(f.read(), TOKEN)
        self.assertFalse(home != "/" and os.path.exists("/.local/state/rangemeter"))

    def check_token_run(self, program, fake, given, kept):
        """The program's run up to OpenPipeWireRemote, which the stand-in portal does not have:
        the lines of a run given that token, and of one whose token cannot be kept (kept False:
        an unsafe folder; FOLDER: a folder where the token goes)."""
        self.assertEqual(program.wait_exit(20), 1)
        lines = program.stderr()
        if kept is not True:
            self.assertRegex(lines, (kept or rb"^rangemeter: \S+/rangemeter is not a folder of the "
                                     rb"user's own that only they can write to") +
                             rb", so the permission to share the screen is not kept\n")
            lines = lines[lines.index(b"\n") + 1:]
        self.assertRegex(lines, (ASKING if given == "-" else b"") + re.escape(
            b"rangemeter: the desktop's ScreenCast portal failed at OpenPipeWireRemote: ")
            + rb"[^\n]+\n$")
        self.assertEqual(program.mode(), program.before)
        self.assertIn("restore_token %s" % given, self.lines_at_end(fake))


def fake_lines(fake):
    """The stand-in portal's lines so far."""
    if not hasattr(fake, "text"):
        fake.text = b""
        os.set_blocking(fake.stdout.fileno(), False)
    while select.select([fake.stdout], [], [], 0)[0]:
        chunk = os.read(fake.stdout.fileno(), 4096)
        if not chunk:
            break
        fake.text += chunk
    return fake.text.decode().split("\n")[:-1]


if __name__ == "__main__":
    unittest.main()
