"""What only the wlroots desktops have, beyond the desktop cases they run (desktops_test.py): the
pointer before any exists, pointing devices that go and come (on sway and labwc), outputs added,
resized and removed while the program runs, outputs at scale 2, outputs turned, the compositor
gone, and an older sway (Debian 12's 1.7) that offers no copy of its outputs. Private headless
sway (and labwc) sessions (scripts/wlr_session.py).

Runs under /usr/bin/python3. The program is found through RANGEMETER, wlpaint through WLPAINT,
wlpointer through WLPOINTER, wlgrab through WLGRAB.
"""

import os
import subprocess
import tempfile
import time
import unittest

from desktop_cases import HEIGHT, LABWC, SWAY, WIDTH, start_text
from desktop_session import BARE_BUS, Painter, deadline, start_bus
from fake_portal import Portal, command_line
from pictures import Image, spot_image
from processes import wait_for
from program_session import Program, reading
from wlr_session import WlrSession, copy_offered, old_sway_runnable, sway_runnable

NO_POINTER = b"rangemeter: this desktop does not let programs read the pointer (its ScreenCast " \
             b"portal offers no cursor position), so there is nothing to measure\n"
GONE = b"rangemeter: the Wayland compositor closed the connection\n"


class OnSway(unittest.TestCase):
    """A headless sway session of its own for each case."""

    def session(self, **options):
        why = sway_runnable()
        if why:
            self.skipTest(why)
        session = WlrSession("sway", **options)
        self.addCleanup(session.close)
        self.deadline = deadline(session)
        return session

    def program(self, session):
        program = Program(session)
        self.addCleanup(program.close)
        return program

    def quit(self, program):
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr(), b"")

    def await_reading(self, program, value, what):
        """Waits until the program's last reading is value."""
        try:
            wait_for(lambda: program.readings()[-len(reading(value)):] == reading(value),
                     self.deadline, "%s: the reading %d" % (what, value))
        except AssertionError as error:
            raise AssertionError("%s; the readings end %r" % (error, program.readings()[-40:]))


class Pointer(OnSway):

    def test_the_start_goes_on_without_a_pointer_then_follows_it_once_one_enters(self):
        session = self.session(pointer=False)
        size = (session.width, session.height)
        # A headless session has no pointer until a virtual one exists: the spot is on no output,
        # all 255.
        odd = (700, 300)
        image = spot_image(odd, (50, 50, 50), size=size)
        image.set(odd[0], odd[1], (149, 0, 0))
        path = os.path.join(session.tmp, "picture.ppm")
        with open(path, "wb") as f:
            f.write(image.ppm())
        painter = session.processes.start([os.environ.get("WLPAINT", "wlpaint"), path],
                                          env=session.env, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE)
        self.assertEqual(painter.stdout.readline(), b"shown\n")
        program = self.program(session)
        program.wait_output(start_text(session) + reading(0), self.deadline)
        session.add_pointer()
        session.move_pointer(*odd)
        program.wait_output(start_text(session) + reading(0) + reading(99), self.deadline)
        self.quit(program)
        painter.stdin.close()


class PointingDevices:
    """The seat's pointing device unplugged and plugged in again, or one made for each move
    alone: the pointer stays where it was while no device is there, and is followed again when one
    moves it. Mixed into a test class of a row of desktop_cases.DESKTOPS."""

    desktop = None
    # How long a device made for one move lives after it. NOTE: sway hides the pointer as soon as
    # its last device goes, and wlroots tells a cursor session where the pointer is only as an
    # output's frame shows it: a device that goes before the output's next frame, as
    # `wlrctl pointer move`'s, moves sway's pointer unseen.
    HOLD = 0
    # Pixels of their own values on grey 50, each far from the others and from the output's
    # middle, where the session's pointer starts.
    ODD = {(300, 200): 150, (900, 500): 170, (600, 120): 190}

    def start(self, device=True):
        """The session, its picture shown, and the program started in it, with the session's
        pointing device or (device False) without one."""
        why = self.desktop.runnable()
        if why:
            self.skipTest(why)
        session = self.desktop.session(WIDTH, HEIGHT)
        self.addCleanup(session.close)
        self.deadline = deadline(session)
        picture = Image(session.width, session.height, (50, 50, 50))
        for (x, y), value in self.ODD.items():
            picture.set(x, y, (value,) * 3)
        painter = Painter(session, picture)
        self.addCleanup(painter.close)
        if not device:
            session.plug_pointer(False)
        program = Program(session)
        self.addCleanup(program.close)
        program.wait_output(start_text(session) + reading(0), self.deadline)
        return session, program

    def await_at(self, program, place, what):
        """Waits until the last reading is that of the odd pixel at place."""
        value = self.ODD[place] - 50
        try:
            wait_for(lambda: program.readings().endswith(reading(value)), self.deadline,
                     "%s: the reading %d" % (what, value))
        except AssertionError as error:
            raise AssertionError("%s; the readings end %r" % (error, program.readings()[-40:]))

    def quit(self, program):
        program.type(b"q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.stderr(), b"")

    def test_a_device_made_for_each_move_is_followed(self):
        session, program = self.start()
        session.plug_pointer(False)
        for place in (*self.ODD, (300, 200)):
            session.move_pointer_once(*place, hold=self.HOLD)
            self.await_at(program, place, "a device made for the move to %r" % (place,))
        self.quit(program)

    def test_a_device_gone_before_the_program_heard_of_it_leaves_the_next_one_followed(self):
        # No device at the start (the spot on no output reads 0); one comes and goes before the
        # program has heard of it, then one comes to stay.
        session, program = self.start(device=False)
        session.plug_pointer(True)
        session.plug_pointer(False)
        session.plug_pointer(True)
        for place in ((600, 120), (900, 500)):
            session.move_pointer(*place)
            self.await_at(program, place, "the device that stays, the pointer at %r" % (place,))
        self.quit(program)

    def test_a_device_gone_for_2_s_is_followed_again_once_it_is_back(self):
        session, program = self.start()
        session.move_pointer(300, 200)
        self.await_at(program, (300, 200), "before the device goes")
        session.plug_pointer(False)
        # The 2 s without a device are the case itself, not a wait for something: the reading
        # stays that of the spot where the pointer stays.
        time.sleep(2)
        self.assertTrue(program.readings().endswith(reading(100)), program.readings()[-40:])
        session.plug_pointer(True)
        for place in ((900, 500), (600, 120)):
            session.move_pointer(*place)
            self.await_at(program, place, "the device back, the pointer at %r" % (place,))
        self.quit(program)


class PointingDevicesOnSway(PointingDevices, unittest.TestCase):
    desktop = SWAY
    HOLD = 0.25  # a few of its frames


class PointingDevicesOnLabwc(PointingDevices, unittest.TestCase):
    desktop = LABWC


class Outputs(OnSway):

    def test_outputs_added_resized_and_removed_are_followed(self):
        session = self.session()
        width, height = session.width, session.height
        painter = Painter(session, Image(width, height, (50, 50, 50)))
        self.addCleanup(painter.close)
        program = self.program(session)
        session.move_pointer(width // 2, height // 2)
        program.wait_output(start_text(session) + reading(0), self.deadline)

        def read(value, what):
            self.await_reading(program, value, what)
        # A second output to the right, 640 x 480, which shows sway's black background: a spot
        # across the edge reads both outputs (50), not one output and nothing (255 - 50).
        session.swaymsg("create_output")
        session.swaymsg("output", "HEADLESS-2", "mode", "640x480", "position", "%d" % width, "0")
        layout = (width + 640, height)
        session.move_pointer(width, 200, layout)
        read(50, "a spot across both outputs")
        # Across the new output's bottom edge: its black and nothing; then, the output made
        # taller, its black only.
        session.move_pointer(width + 320, 480, layout)
        read(255, "a spot across the second output's bottom edge")
        session.swaymsg("output", "HEADLESS-2", "mode", "640x720")
        read(0, "the second output made taller")
        # The output removed: across the first one's right edge, the grey and nothing. NOTE: sway
        # moves an unplugged output's workspace to another output, and shows it there (empty,
        # black) if it had the focus, which follows the pointer: the pointer goes back first.
        session.move_pointer(width - 1, 200, layout)
        read(50, "a spot across both outputs again")
        session.swaymsg("output", "HEADLESS-2", "unplug")
        read(205, "a spot across the edge where the second output was")
        self.quit(program)

    def test_a_device_made_for_each_move_is_followed_across_two_outputs(self):
        session = self.session()
        width, height = session.width, session.height
        picture = Image(width, height, (50, 50, 50))
        picture.set(300, 200, (150, 150, 150))
        painter = Painter(session, picture)
        self.addCleanup(painter.close)
        session.swaymsg("create_output")
        session.swaymsg("output", "HEADLESS-2", "mode", "640x480", "position", "%d" % width, "0")
        session.layout = (width + 640, height)
        program = self.program(session)
        program.wait_output(start_text(session) + reading(0), self.deadline)
        session.plug_pointer(False)
        # The odd pixel on the first output, a spot across the second one's bottom edge (its
        # black and nothing), and back: each output's enter takes the pointer there, though the
        # other's cursor session last saw it on its own.
        for place, value in (((300, 200), 100), ((width + 320, 480), 255), ((300, 200), 100)):
            session.move_pointer_once(*place, hold=PointingDevicesOnSway.HOLD)
            self.await_reading(program, value, "a device made for the move to %r" % (place,))
        self.quit(program)


class ScaledOutputs(OnSway):
    """Outputs of scale 2 (a HiDPI monitor's), whose layout is in logical pixels: the screen is
    in the outputs' own (physical) pixels, each output's place its layout position times its
    scale."""

    def test_two_outputs_at_scale_2_side_by_side_then_at_scale_1(self):
        session = self.session()
        width, height = session.width, session.height
        session.swaymsg("output", "HEADLESS-1", "scale", "2")
        session.swaymsg("create_output")
        session.swaymsg("output", "HEADLESS-2", "mode", "%dx%d" % (width, height), "position",
                        "%d" % (width // 2), "0", "scale", "2")

        def pictures(scale):
            """The two outputs' pictures in the layout's pixels, which sway shows scale times as
            large (nearest at an integer scale): the left one grey 30 in its left half and 50 in
            its right half with a pixel of 149 at (1200, 200), the right one grey 100 with a
            pixel of 249 at (80, 200), in the outputs' pixels."""
            left = Image(width // scale, height // scale, (50, 50, 50))
            left.rect(0, 0, width // 2 // scale, height // scale, (30, 30, 30))
            left.set(1200 // scale, 200 // scale, (149, 149, 149))
            right = Image(width // scale, height // scale, (100, 100, 100))
            right.set(80 // scale, 200 // scale, (249, 249, 249))
            return left, right
        session.layout = (width, height // 2)
        left, right = pictures(2)
        painters = Painter(session, left, 0), Painter(session, right, width // 2)
        for painter in painters:
            self.addCleanup(painter.close)
        program = self.program(session)
        # The size printed is the first output's in its own pixels.
        program.wait_output(start_text(session) + reading(0), self.deadline)

        def read_at(x, y, scale, value, what):
            """The reading value with the pointer at (x, y) of the screen of the outputs'
            pixels."""
            session.move_pointer(x // scale, y // scale)
            self.await_reading(program, value, "%s at scale %d" % (what, scale))

        def read_both(scale):
            # Laid out at scale 2 in logical pixels, the right output's place would be (640, 0):
            # it would cover the left one's right half, and the spot across the seam would read
            # the left one's middle (30) beside the right one.
            read_at(1200, 200, scale, 99, "the left output's pixel")
            read_at(width + 80, 200, scale, 149, "the right output's pixel")
            read_at(width, 600, scale, 50, "a spot across the seam")
        read_both(2)
        # Both made scale 1 while the program runs, the right one then at (1280, 0).
        session.swaymsg("output", "HEADLESS-1", "scale", "1")
        session.swaymsg("output", "HEADLESS-2", "scale", "1", "position", "%d" % width, "0")
        session.layout = (2 * width, height)
        for painter, picture in zip(painters, pictures(1)):
            painter.paint(picture)
        read_both(1)
        self.quit(program)


class TurnedOutputs(OnSway):
    """An output turned (a monitor on its side, or mirrored): the compositor copies it in its
    buffer's orientation, the layout and the pointer have it as shown."""

    TRANSFORMS = ["90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"]

    def test_each_transform_reads_the_output_as_shown(self):
        session = self.session()
        width, height = session.width, session.height
        program = None
        for k, transform in enumerate(self.TRANSFORMS):
            session.swaymsg("output", "HEADLESS-1", "transform", transform)
            turned = transform.endswith(("90", "270"))
            shown = (height, width) if turned else (width, height)
            session.layout = shown
            # A pixel near the top-left corner, of a value of each transform's own: read in the
            # buffer's orientation, the spot there would be on the grey of another corner.
            picture = Image(shown[0], shown[1], (50, 50, 50))
            picture.set(40, 60, (150 + 10 * k,) * 3)
            painter = Painter(session, picture)
            self.addCleanup(painter.close)
            if program is None:
                # The size printed is the output's as shown.
                session.width, session.height = shown
                program = self.program(session)
                program.wait_output(start_text(session) + reading(0), self.deadline)

            def read_at(x, y, value, what):
                painter.move_pointer(x, y)
                self.await_reading(program, value, "%s, transform %s" % (what, transform))
            read_at(40, 60, 100 + 10 * k, "the pixel near the corner")
            read_at(shown[0] - 1, 200, 205, "a spot across the right edge")
            read_at(200, shown[1] - 1, 205, "a spot across the bottom edge")
            painter.close()
        self.quit(program)


class CompositorGone(OnSway):

    def test_ends_with_status_1_and_one_line(self):
        session = self.session()
        painter = Painter(session, Image(session.width, session.height))
        program = self.program(session)
        program.wait_output(start_text(session) + reading(0), self.deadline)
        session.end_compositor()
        self.assertEqual(program.wait_exit(self.deadline), 1)
        painter.process.wait(timeout=10)
        # Xwayland goes with sway: whichever connection the program finds closed first, it says
        # so in one line.
        self.assertRegex(program.stderr(), rb"^(%s|rangemeter: lost the connection to X display "
                                           rb"[^\n]*\n)$" % GONE)
        self.assertEqual(program.mode(), program.before)


class PortalChoice(OnSway):
    """The desktop's portal is preferred where it gives the pointer: it asks the user."""

    def bus(self, session, in_runtime=False):
        """A bus of the session's own; returns the environment with its address. in_runtime: it
        listens at XDG_RUNTIME_DIR's bus socket, and the program is given no address (the
        environment of the returned pair has it, for the stand-in)."""
        env = dict(session.env)
        config = os.path.join(tempfile.mkdtemp(dir=session.tmp), "bus.conf")
        listen = "unix:path=" + os.path.join(env["XDG_RUNTIME_DIR"], "bus")
        with open(config, "w") as f:
            f.write(BARE_BUS.replace("unix:tmpdir=/tmp", listen) if in_runtime else BARE_BUS)
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session.processes, env, config)
        return env, session.env if in_runtime else env

    def portal(self, session, cursor_modes, in_runtime=False):
        """The stand-in portal, with those cursor modes, on a bus of the session's own; returns
        it and the program's environment with the bus."""
        env, program_env = self.bus(session, in_runtime)
        fake = session.processes.start(command_line(Portal(cursor_modes=cursor_modes)), env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(fake.stdout.close)
        self.assertEqual(fake.stdout.readline().strip(), b"ready")
        return fake, program_env

    def test_a_portal_without_the_pointer_leaves_the_copy(self):
        # A portal without cursor metadata, and a bus where nobody has the portal's name (the
        # environment's, and the one found only as XDG_RUNTIME_DIR's socket): the copy starts,
        # and nothing is printed.
        why = sway_runnable()
        if why:
            self.skipTest(why)
        for cursor_modes, in_runtime in ((3, False), (None, False), (None, True)):
            with self.subTest(cursor_modes=cursor_modes, in_runtime=in_runtime):
                session = self.session()
                painter = Painter(session, Image(session.width, session.height))
                self.addCleanup(painter.close)
                if cursor_modes is None:
                    fake, env = None, self.bus(session, in_runtime)[1]
                else:
                    fake, env = self.portal(session, cursor_modes, in_runtime)
                program = Program(session, env=env)
                self.addCleanup(program.close)
                program.wait_output(start_text(session) + reading(0), deadline(session))
                self.quit(program)
                if fake:
                    fake.kill()
                    self.assertNotIn(b"call CreateSession", fake.stdout.read())

    def test_a_portal_with_the_pointer_is_asked(self):
        # On the bus that the environment names, and on the one found only as XDG_RUNTIME_DIR's
        # socket, which the cast would use too.
        why = sway_runnable()
        if why:
            self.skipTest(why)
        for in_runtime in (False, True):
            with self.subTest(in_runtime=in_runtime):
                session = self.session()
                fake, env = self.portal(session, 7, in_runtime)
                self.assertEqual("DBUS_SESSION_BUS_ADDRESS" in env, not in_runtime)
                program = Program(session, env=env)
                self.addCleanup(program.close)
                # The stand-in shares a monitor but has no PipeWire remote to give: the cast then
                # fails.
                self.assertEqual(program.wait_exit(30), 1)
                fake.kill()
                self.assertIn(b"call CreateSession", fake.stdout.read())


class OlderSway(unittest.TestCase):
    """A sway that offers no ext-image-copy-capture (1.7, on wlroots 0.15): the program goes to
    the screen cast, whose portal (here the stand-in, as xdg-desktop-portal-wlr) gives no pointer,
    and ends with the line that says so."""

    def test_ends_with_status_1_and_the_line_that_the_pointer_cannot_be_read(self):
        why = old_sway_runnable()
        if why:
            self.skipTest(why)
        session = WlrSession("sway")
        self.addCleanup(session.close)
        self.assertFalse(copy_offered(session.env))
        env = dict(session.env)
        config = os.path.join(tempfile.mkdtemp(dir=session.tmp), "bus.conf")
        with open(config, "w") as f:
            f.write(BARE_BUS)
        env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(session.processes, env, config)
        fake = session.processes.start(command_line(Portal(cursor_modes=3)), env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(fake.stdout.close)
        self.assertEqual(fake.stdout.readline().strip(), b"ready")
        program = Program(session, env=env)
        self.addCleanup(program.close)
        self.assertEqual(program.wait_exit(30), 1)
        self.assertEqual(program.stderr(), NO_POINTER)
        self.assertEqual(program.mode(), program.before)


if __name__ == "__main__":
    unittest.main()
