"""Soak of the Linux binding on a private Xvfb display: the x11_soak tool (found through X11_SOAK)
repeats the per-pass work for about two minutes after its warm-up, as many passes as its
warm-up's pace gives and never fewer than its floor, and fails when memory, descriptors or the X
resources held by its connection grow. Once with the server's shared memory and once without, as the
binding captures the spot differently then."""

import os
import subprocess
import sys
import unittest

from x_display import Display

X11_SOAK = os.environ.get("X11_SOAK", "x11_soak")


class Soak(unittest.TestCase):
    def soak(self, server_args):
        with Display(1024, 768, 24, server_args) as display:
            result = subprocess.run([X11_SOAK], env=display.env, capture_output=True, timeout=600)
        sys.stdout.write(result.stdout.decode())
        sys.stdout.write(result.stderr.decode())
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())

    def test_with_shared_memory(self):
        self.soak(())

    def test_without_shared_memory(self):
        self.soak(("-extension", "MIT-SHM"))


if __name__ == "__main__":
    unittest.main()
