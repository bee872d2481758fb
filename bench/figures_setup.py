"""What the figure scripts share: the checkout's paths, the fixtures of scripts/ importable, and
the tools they start named in the environment, as the tests name them."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "dev")
sys.path.insert(0, os.path.join(ROOT, "scripts"))


def use_built(*tools, build=BUILD):
    """Names each tool's path in build in the variable of its name in capitals (WLPAINT for
    wlpaint, RANGEMETER_EXE for rangemeter.exe), unless the environment names it already."""
    for tool in tools:
        name = tool.upper().replace(".", "_")
        os.environ.setdefault(name, os.path.join(build, tool))


def pid_of(session, name):
    """The pid of the session's process of that name."""
    return next(pid for pid, comm in session.left_running().items() if comm == name)
