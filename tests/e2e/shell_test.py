"""The Linux program under an interactive bash with job control, on a pseudo-terminal that is the
shell's controlling terminal, as a terminal window runs it: started with & or in the foreground,
stopped with Ctrl+Z, continued with bg and fg in any order, it leaves the terminal to the shell
while in the background (its settings untouched, no reading written over the prompt, yet it goes
on measuring) and takes it again whenever it is in the foreground, so q always ends it; back in
the foreground it shows its reading again at once, as the shell's lines have taken its line.

The program is found through the RANGEMETER environment variable, xpaint through XPAINT.
"""

import os
import re
import termios
import time
import unittest

from pictures import spot_image
from processes import Pty, process_state, wait_for
from program_session import HINT, RANGEMETER, START, Session, reading

PROMPT = b"shell> "

# Steps in the shell, each followed by what it shows: "&" starts the program in the background,
# "run" in the foreground, then Ctrl+Z, bg and fg as a user types them; q ends every case.
CASES = [
    ("started with & then fg", ["&", "fg"]),
    ("Ctrl+Z, bg, fg", ["run", "^Z", "bg", "fg"]),
    ("& and every move there and back", ["&", "fg", "^Z", "bg", "fg", "^Z", "fg", "^Z", "bg",
                                         "fg"]),
]


def key_mode(mode):
    """True when the terminal's settings are the program's key mode: keys one by one, unechoed,
    and reads that never wait (VMIN 0; the shell's line editor waits for one byte)."""
    return mode[3] & (termios.ICANON | termios.ECHO) == 0 and mode[6][termios.VMIN] == 0


class InteractiveBash(Session):
    centre = (500, 200)

    def setUp(self):
        self.shell = Pty()
        self.addCleanup(self.shell.close)
        env = dict(self.display.env, PS1=PROMPT.decode(), TERM="xterm", HISTFILE="/dev/null")
        self.bash = self.display.start(["bash", "--norc", "--noprofile", "-i"],
                                       stdin=self.shell.slave, stdout=self.shell.slave,
                                       stderr=self.shell.slave, env=env, start_new_session=False,
                                       preexec_fn=self.shell.controlling())
        self.prompts = 0
        self.wait_prompt()
        self.command("stty -g")
        self.before = self.stty()

    def wait_prompt(self):
        """Waits for the shell's next prompt."""
        self.prompts += 1
        wait_for(lambda: self.shell.read().count(PROMPT) >= self.prompts, 20,
                 "prompt %d; the terminal shows %r" % (self.prompts, self.shell.output[-300:]))

    def command(self, line):
        """Types a line at the prompt and waits for the prompt after it."""
        self.shell.type(line.encode() + b"\n")
        self.wait_prompt()

    def since_prompt(self):
        """What the terminal has shown after the last prompt."""
        return self.shell.read().rsplit(PROMPT, 1)[-1]

    def stty(self):
        """The settings that the last `stty -g` printed."""
        out = self.shell.read().rsplit(PROMPT, 2)[-2]
        return re.findall(rb"[0-9a-f]+(?::[0-9a-f]+){8,}", out)[-1]

    def program_pid(self):
        """The program's pid while it runs under the shell (in the shell's session), else None."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    session = int(f.read().rsplit(")", 1)[1].split()[3])
                exe = os.readlink("/proc/%s/exe" % pid)
            except (OSError, ValueError, IndexError):
                continue
            if session == self.bash.pid and exe == os.path.realpath(RANGEMETER):
                found.append(int(pid))
        return found[0] if len(found) == 1 else None

    def paint(self, value):
        """Paints a spot whose range is value, and waits until the magnifier shows it: the
        program goes on with its passes."""
        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                      [((2, 2), (value, value, value))]))
        self.wait_window(2 * 5, 2 * 5, (value, value, value), "the spot of %d shown" % value)

    def test_q_ends_it_after_any_sequence_of_background_and_foreground(self):
        for name, steps in CASES:
            with self.subTest(name):
                self.display.paint(spot_image(self.centre, (0, 0, 0)))
                self.display.move_pointer(*self.centre)
                value = 10
                start = len(self.shell.read())
                for step in steps:
                    value += 1
                    if step in ("&", "bg"):
                        self.command('"$RANGEMETER" &' if step == "&" else "bg")
                        pid = wait_for(self.program_pid, 10, "the program")
                        self.paint(value)
                        self.assertNotEqual(process_state(pid), "T")
                        self.assertFalse(key_mode(self.shell.mode()))
                        # Nothing written over the prompt.
                        self.assertNotIn(reading(value), self.since_prompt())
                        self.assertNotIn(HINT, self.since_prompt())
                    elif step == "^Z":
                        self.shell.type(b"\x1a")
                        self.wait_prompt()
                        wait_for(lambda: process_state(pid) == "T", 10, "the program stopped")
                        self.assertFalse(key_mode(self.shell.mode()))
                    else:  # run, fg: the program in the foreground takes the terminal
                        self.shell.type(b'"$RANGEMETER"\n' if step == "run" else b"fg\n")
                        wait_for(lambda: key_mode(self.shell.mode()), 10, "key mode")
                        pid = wait_for(self.program_pid, 10, "the program")
                        self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                                      [((2, 2), (value, value, value))]))
                        self.shell.wait_output(reading(value))
                self.shell.type(b"q")
                self.wait_prompt()
                self.assertIsNone(self.program_pid())
                # Its first lines shown once, in the foreground: not lost while held back.
                self.assertEqual(self.shell.output[start:].count(START), 1)
                self.command("echo status=$?; stty -g")
                self.assertIn(b"status=0\r\n", self.shell.output.rsplit(PROMPT, 2)[-2])
                self.assertEqual(self.stty(), self.before)

    def test_fg_shows_the_unchanged_reading_again(self):
        # The spot stays as it is: only the return can bring the reading back.
        for name, steps in [("Ctrl+Z, fg", ["^Z"]), ("Ctrl+Z, bg, fg", ["^Z", "bg"])]:
            with self.subTest(name):
                self.display.paint(spot_image(self.centre, (0, 0, 0), (0, 0, 0),
                                              [((2, 2), (52, 52, 52))]))
                self.display.move_pointer(*self.centre)
                self.shell.type(b'"$RANGEMETER"\n')
                self.shell.wait_output(HINT + reading(52))
                pid = wait_for(self.program_pid, 10, "the program")
                for step in steps:
                    self.shell.type(b"\x1a" if step == "^Z" else b"bg\n")
                    self.wait_prompt()
                    if step == "^Z":
                        wait_for(lambda: process_state(pid) == "T", 10, "the program stopped")
                    else:
                        wait_for(lambda: process_state(pid) != "T", 10, "the program running")
                back = len(self.shell.read())
                typed = time.monotonic()
                self.shell.type(b"fg\n")
                wait_for(lambda: reading(52) in self.shell.read()[back:], 10,
                         "the reading shown again after fg; the terminal shows %r"
                         % self.shell.output[back:])
                shown = self.shell.arrival(self.shell.output.index(reading(52), back) + 5)
                print("%s: the reading again %.0f ms after fg" % (name, 1000 * (shown - typed)))
                # Shown after the shell's lines, on a line of its own.
                after = self.shell.output[back:]
                self.assertIn(b"\n" + reading(52), after)
                self.assertTrue(key_mode(self.shell.mode()))
                self.shell.type(b"q")
                self.wait_prompt()
                self.assertIsNone(self.program_pid())


if __name__ == "__main__":
    unittest.main()
