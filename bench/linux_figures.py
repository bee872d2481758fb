"""Figures of the Linux program on a private Xvfb display (a benchmark, not a test):

1. one pass without the pause (cursor, copy, measure) beside its floor, the least an Xlib
   client does for it, from bench/x11_pass_bench.cc, on screens from 1024 x 768 to 7680 x 4320;
2. the running program's CPU use, its own and the X server's, and its resident memory, over
   60 s with the pointer still and over 60 s with the pointer moved to a new spot every pass;
3. beside a plain C Xlib magnifier doing the same job (bench/plain_magnifier.c), in the same run:
   resident memory once both have run a while, and exec -> window mapped (bench/map_clock.c),
   the two started in turn.

Run after building the dev preset: python3 bench/linux_figures.py
"""

import os
import statistics
import subprocess
import sys
import time

from figures_setup import BUILD, use_built

use_built("xpaint")

from pictures import HEIGHT, WIDTH, Image  # noqa: E402
from processes import cpu_ns, status_kib  # noqa: E402
from program_session import HINT, Program  # noqa: E402
from x_display import Display  # noqa: E402

SECONDS = 60
STARTS = 40  # of each program, in turn
BENCH_SIZES = [(1024, 768), (1920, 1080), (7680, 4320)]


def pattern():
    image = Image(WIDTH, HEIGHT)
    for y in range(0, HEIGHT, 8):
        for x in range(0, WIDTH, 8):
            grey = (x // 8 * 7 + y // 8 * 13) % 256
            image.rect(x, y, 8, 8, (grey, grey, grey))
    return image


def measure(display, program, moving):
    """CPU shares (of one core) of the program and of the X server, and the program's RSS."""
    points = [(200 + 40 * (k % 15), 150 + 30 * (k % 11)) for k in range(64)]
    start = time.monotonic()
    cpu = (cpu_ns(program.process.pid), cpu_ns(display.server.pid))
    k = 0
    largest_rss = 0
    while time.monotonic() - start < SECONDS:
        if moving:
            display.run(["xdotool", "mousemove", *map(str, points[k % len(points)])])
            k += 1
        largest_rss = max(largest_rss, status_kib(program.process.pid, "VmRSS"))
        program.read()  # so that the program never waits on a full terminal
        time.sleep(0.5)
    elapsed = time.monotonic() - start
    program_cpu = (cpu_ns(program.process.pid) - cpu[0]) / (elapsed * 1e9)
    server_cpu = (cpu_ns(display.server.pid) - cpu[1]) / (elapsed * 1e9)
    return program_cpu, server_cpu, largest_rss


def beside_plain(display):
    """Resident memory and start of rangemeter beside the plain magnifier, and their ratios."""
    programs = {"rangemeter": os.path.join(BUILD, "rangemeter"),
                "plain magnifier": os.path.join(BUILD, "plain_magnifier")}
    running = {name: display.start([path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
               for name, path in programs.items()}
    time.sleep(5)  # some ten passes each
    rss = {name: status_kib(process.pid, "VmRSS") for name, process in running.items()}
    for process in running.values():
        process.terminate()
        process.wait()
    starts = {name: [] for name in programs}
    for _ in range(STARTS):
        for name, path in programs.items():
            clock = display.run([os.path.join(BUILD, "map_clock"), path], stdin=subprocess.DEVNULL)
            starts[name].append(float(clock.stdout) / 1000)
    start = {name: statistics.median(times) for name, times in starts.items()}
    for name in programs:
        print("%-15s resident %.2f MiB, exec -> window mapped: median %.2f ms (%d starts)"
              % (name, rss[name] / 1024, start[name], STARTS))
    print("rangemeter resident %.2fx the plain magnifier's, start %.2fx"
          % (rss["rangemeter"] / rss["plain magnifier"],
             start["rangemeter"] / start["plain magnifier"]))


def main():
    for width, height in BENCH_SIZES:
        with Display(width, height) as display:
            display.move_pointer(500, 300)
            bench = display.run([os.path.join(BUILD, "x11_pass_bench")], timeout=600)
            print(bench.stdout.decode(), end="")
    with Display(WIDTH, HEIGHT) as display:
        display.paint(pattern())
        display.move_pointer(500, 300)
        beside_plain(display)

        program = Program(display, command=[os.path.join(BUILD, "rangemeter")])
        try:
            program.wait_output(HINT)
            display.move_pointer(500, 300)
            for moving in (False, True):
                program_cpu, server_cpu, rss = measure(display, program, moving)
                print("running %d s, pointer %s: rangemeter %.3f %% of a core, Xvfb %.3f %%, "
                      "rangemeter resident %.1f MiB (peak %.1f MiB)"
                      % (SECONDS, "moved every pass" if moving else "still", program_cpu * 100,
                         server_cpu * 100, rss / 1024,
                         status_kib(program.process.pid, "VmHWM") / 1024))
        finally:
            program.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
