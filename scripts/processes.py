"""Processes and pseudo-terminals for the end-to-end tests, the figure scripts and ./run's
virtual desktop: deadlines instead of sleeps, the processes a run starts found, measured and
ended, and pseudo-terminals read with the time each piece of output came.

Import it with this folder on the module path: CTest sets PYTHONPATH for the tests, ./run's
script sits beside it, the figure scripts add the folder themselves.
"""

import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time


def wait_for(condition, timeout, what, interval=0.02):
    """Returns condition()'s first true value; fails when none comes within timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# Processes.

def processes_with(entry):
    """{pid: name} of the live processes whose environment holds entry (bytes, NAME=VALUE): those
    started for one purpose, wherever they were moved to since."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if entry not in f.read().split(b"\0"):
                    continue  # a zombie's environment reads empty
            with open("/proc/%s/comm" % pid) as f:
                found[int(pid)] = f.read().strip()
        except OSError:
            pass
    return found


def cpu_ns(pid):
    """CPU time of all the process's threads so far, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


def status_kib(pid, field):
    """One size field of /proc/PID/status, such as VmRSS, in KiB; 0 when it has none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def process_state(pid):
    """The one-letter state of /proc/PID/stat: R, S, T (stopped) and so on."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Processes:
    """Starts processes in their own sessions and ends them all, with their children, on close()."""

    def __init__(self):
        self._started = []

    def start(self, args, **kwargs):
        kwargs.setdefault("start_new_session", True)
        process = subprocess.Popen(args, **kwargs)
        self._started.append(process)
        return process

    def close(self):
        for process in reversed(self._started):
            end_group(process)
            for pipe in (process.stdin, process.stdout, process.stderr):
                if pipe is not None:
                    pipe.close()
        self._started = []


def end_group(process, timeout=5):
    """Ends a process started in its own session, and whatever else runs in that session."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(timeout=timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(process.pid, signal.SIGKILL)  # stragglers the leader left behind
    except (ProcessLookupError, PermissionError):
        pass


def open_descriptors(pid):
    """What the process's descriptors refer to, by number."""
    fds = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            fds[int(name)] = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            pass
    return fds


# Pseudo-terminals.

class Pty:
    """A pseudo-terminal and what its master side has shown so far, with the time each piece of
    it came. Nothing reads it in the background: read() takes what waits."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.output = b""
        self._arrivals = []  # (length of output after a piece, time.monotonic() when it came)

    def controlling(self):
        """A preexec_fn that makes this terminal the started process's controlling terminal, in
        a session of its own, as a terminal window does for its shell; no core files."""
        slave = self.slave

        def take():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        return take

    def read(self):
        """Everything the terminal has shown so far."""
        while self.master >= 0 and select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break  # every writer is gone
            if not chunk:
                break
            self.output += chunk
            self._arrivals.append((len(self.output), time.monotonic()))
        return self.output

    def arrival(self, end):
        """When the output's first end bytes were all there."""
        return next(at for length, at in self._arrivals if length >= end)

    def wait_output(self, text, timeout=10):
        """Waits until the terminal has shown text; returns when the text was complete."""
        try:
            wait_for(lambda: text in self.read(), timeout, "%r on the terminal" % text)
        except AssertionError as error:
            raise AssertionError("%s; it shows %r" % (error, self.output[-200:])) from None
        return self.arrival(self.output.index(text) + len(text))

    def type(self, keys):
        os.write(self.master, keys)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def hang_up(self):
        """Closes the terminal's master side, as when the terminal's window is closed."""
        os.close(self.master)
        self.master = -1

    def close(self):
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1
