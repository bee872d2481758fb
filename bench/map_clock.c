/* How long a program takes from exec to its window mapped, on the X display named by DISPLAY:
 *   map_clock PROGRAM [ARGUMENT...]
 * starts the program with its standard output on /dev/null, waits for the first top-level window
 * mapped on the screen, prints the time since just before the exec in microseconds, then ends the
 * program. For a display with no window manager, where the MapNotify comes from the root. */
#include <X11/Xlib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL || argc < 2) {
    fprintf(stderr, "usage: map_clock PROGRAM [ARGUMENT...], on an X display\n");
    return 2;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child == 0) {
    if (freopen("/dev/null", "w", stdout) == NULL) {
      _exit(127);
    }
    execv(argv[1], argv + 1);
    _exit(127);
  }
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != MapNotify);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%.0f\n", (double)(now.tv_sec - start.tv_sec) * 1e6 + (now.tv_nsec - start.tv_nsec) / 1e3);
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  return 0;
}
