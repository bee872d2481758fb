"""A stand-in for the desktop portal on a private session bus, for the answers a real GNOME desktop
does not give: an older ScreenCast, one without cursor metadata (as wlroots desktops offer it),
and a Start that is refused or fails. Prints "ready" once it owns the portal's name.

    fake_portal.py VERSION CURSOR_MODES START_RESPONSE

Needs Debian's python3-gi (Gio): run it with /usr/bin/python3.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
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
</node>
"""


def main():
    version, cursor_modes, start_response = map(int, sys.argv[1:4])
    loop = GLib.MainLoop()

    def on_call(bus, sender, path, interface, method, parameters, invocation):
        options = parameters.unpack()[-1]
        request = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["handle_token"])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        response, results = 0, {}
        if method == "CreateSession":
            results = {"session_handle": GLib.Variant("s", "%s/session/fake/%s" % (
                PATH, options["session_handle_token"]))}
        elif method == "Start":
            response = start_response
        bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (response, results)))

    def on_get(bus, sender, path, interface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": cursor_modes,
                                  "version": version}[name])

    def on_bus(bus, name):
        info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
        bus.register_object(PATH, info, on_call, on_get, None)

    def on_name(bus, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
