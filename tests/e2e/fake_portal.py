"""A stand-in for the desktop portal on a private session bus, for the answers a real GNOME desktop
does not give: an older ScreenCast, one without cursor metadata (as wlroots desktops offer it),
a Start that is refused or fails, and portals that misbehave. Prints "ready" once it owns the
portal's name, then a line for each thing a test looks for: "call METHOD" for each call,
"restore_token TOKEN" (or "-") as SelectSources was given it, and "close INTERFACE PATH" for each
Close called on its objects, and "answered" once a Response held back (see "late") has been
sent and the bus has taken it.

    fake_portal.py [--version=N] [--cursor-modes=N] [--start-response=N]
                   [--misbehaving=HOW --at=METHOD]

The options are the fields of Portal, which a test gives to command_line(). A
successful Start shares one monitor and gives RESTORE_TOKEN; OpenPipeWireRemote is not there.

Needs Debian's python3-gi (Gio): run it with /usr/bin/python3.
"""

import argparse
import dataclasses
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
RESTORE_TOKEN = "token-of-the-stand-in-portal"

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>
"""


@dataclasses.dataclass(frozen=True)
class Portal:
    """How the stand-in answers: a portal that does all a program asks, unless told otherwise."""
    version: int = 4  # the ScreenCast interface's version
    cursor_modes: int = 7  # AvailableCursorModes: 1 hidden, 2 embedded, 4 as metadata
    start_response: int = 0  # Start's Response: 0 shared, 1 refused, 2 failed
    # At the method at: "silent" never sends its Response, "mute" never answers the call, "close"
    # sends the session's Closed signal instead of the Response, "late" sends the Response only
    # on SIGUSR1, as a desktop that answers while the user quits. "absent" (at "ScreenCast")
    # leaves the ScreenCast interface out, as a portal without a backend for it.
    misbehaving: str = ""
    at: str = ""


def command_line(portal):
    """The stand-in's command line, answering as portal says."""
    options = ["--%s=%s" % (field.name.replace("_", "-"), getattr(portal, field.name))
               for field in dataclasses.fields(portal)
               if getattr(portal, field.name) != field.default]
    return ["/usr/bin/python3", os.path.abspath(__file__)] + options


def parse(args):
    """The Portal that command_line() gave as args."""
    parser = argparse.ArgumentParser(description="A stand-in for the desktop portal.")
    for field in dataclasses.fields(Portal):
        parser.add_argument("--" + field.name.replace("_", "-"), type=field.type,
                            default=field.default)
    return Portal(**vars(parser.parse_args(args)))


def main():
    portal = parse(sys.argv[1:])
    loop = GLib.MainLoop()
    infos = {info.name: info for info in Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces}
    sessions = {}
    held = []  # invocations never answered, kept so that GDBus does not answer them itself

    def say(*words):
        print(*words, flush=True)

    def on_close(bus, sender, path, interface, method, parameters, invocation):
        say("close", interface.rsplit(".", 1)[1], path)
        invocation.return_value(None)

    def on_call(bus, sender, path, interface, method, parameters, invocation):
        say("call", method)
        options = parameters.unpack()[-1]
        unique = sender[1:].replace(".", "_")
        request = "%s/request/%s/%s" % (PATH, unique, options["handle_token"])
        bus.register_object(request, infos["org.freedesktop.portal.Request"], on_close)
        if method == "SelectSources":
            say("restore_token", options.get("restore_token", "-"))
        if portal.misbehaving == "mute" and method == portal.at:
            held.append(invocation)
            return
        invocation.return_value(GLib.Variant("(o)", (request,)))
        response, results = 0, {}
        if method == "CreateSession":
            session = "%s/session/%s/%s" % (PATH, unique, options["session_handle_token"])
            sessions[sender] = session
            bus.register_object(session, infos["org.freedesktop.portal.Session"], on_close)
            results = {"session_handle": GLib.Variant("s", session)}
        elif method == "Start":
            response = portal.start_response
            if response == 0:
                results = {"restore_token": GLib.Variant("s", RESTORE_TOKEN),
                           "streams": GLib.Variant("a(ua{sv})", [(42, {
                               "position": GLib.Variant("(ii)", (0, 0)),
                               "size": GLib.Variant("(ii)", (1280, 1024))})])}
        if method == portal.at and portal.misbehaving == "silent":
            return
        if method == portal.at and portal.misbehaving == "close":
            bus.emit_signal(sender, sessions[sender], "org.freedesktop.portal.Session", "Closed",
                            GLib.Variant("(a{sv})", ({},)))
            return
        answer = GLib.Variant("(ua{sv})", (response, results))
        if method == portal.at and portal.misbehaving == "late":
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, answer_late, bus, sender,
                                 request, answer)
            return
        bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response", answer)

    def answer_late(bus, sender, request, answer):
        bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response", answer)
        # The bus daemon handles a peer's messages in order: once it has answered this call it
        # has passed the Response on.
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetId", None, None, Gio.DBusCallFlags.NONE, -1, None)
        say("answered")
        return GLib.SOURCE_REMOVE

    def on_get(bus, sender, path, interface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": 1,
                                  "AvailableCursorModes": portal.cursor_modes,
                                  "version": portal.version}[name])

    def on_bus(bus, name):
        if portal.misbehaving == "absent":
            bus.register_object(PATH, infos["org.freedesktop.portal.Settings"], None, None, None)
            return
        bus.register_object(PATH, infos["org.freedesktop.portal.ScreenCast"], on_call, on_get,
                            None)

    def on_name(bus, name):
        say("ready")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
