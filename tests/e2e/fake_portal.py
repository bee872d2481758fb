"""A stand-in for the desktop portal on a private session bus, for the answers a real GNOME desktop
does not give: an older ScreenCast, one without cursor metadata (as wlroots desktops offer it),
a Start that is refused or fails, and portals that misbehave. Prints "ready" once it owns the
portal's name, then a line for each thing a test looks for: "call METHOD" for each call,
"restore_token TOKEN" (or "-") as SelectSources was given it, and "close INTERFACE PATH" for each
Close called on its objects.

    fake_portal.py VERSION CURSOR_MODES START_RESPONSE [HOW:METHOD]

A successful Start shares one monitor and gives RESTORE_TOKEN; OpenPipeWireRemote is not there.
HOW:METHOD makes the portal misbehave at that method: "silent" never sends its Response, "mute"
never answers the call, "close" sends the session's Closed signal instead of the Response.
"absent:ScreenCast" leaves the ScreenCast interface out, as a portal without a backend for it.

Needs Debian's python3-gi (Gio): run it with /usr/bin/python3.
"""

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


def main():
    version, cursor_modes, start_response = map(int, sys.argv[1:4])
    how, at = sys.argv[4].split(":") if len(sys.argv) > 4 else (None, None)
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
        if how == "mute" and method == at:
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
            response = start_response
            if response == 0:
                results = {"restore_token": GLib.Variant("s", RESTORE_TOKEN),
                           "streams": GLib.Variant("a(ua{sv})", [(42, {
                               "position": GLib.Variant("(ii)", (0, 0)),
                               "size": GLib.Variant("(ii)", (1280, 1024))})])}
        if method == at and how == "silent":
            return
        if method == at and how == "close":
            bus.emit_signal(sender, sessions[sender], "org.freedesktop.portal.Session", "Closed",
                            GLib.Variant("(a{sv})", ({},)))
            return
        bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (response, results)))

    def on_get(bus, sender, path, interface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": cursor_modes,
                                  "version": version}[name])

    def on_bus(bus, name):
        if how == "absent":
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
