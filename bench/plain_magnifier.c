/* The plain magnifier the Linux program is weighed against: the same job in plain C on Xlib,
 * with nothing else. Every 500 ms it reads the pointer, takes the 64 x 64 spot around it with
 * XShmGetImage, enlarges it five times into a 320 x 320 window with XShmPutImage, and prints the
 * spot's range. It assumes a 32-bit TrueColor screen and shared memory; it ends when killed. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

enum { SIDE = 64, TIMES = 5, BIG = SIDE * TIMES };

static XImage* SharedImage(Display* display, XShmSegmentInfo* segment, int side) {
  int screen = DefaultScreen(display);
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                  (unsigned)DefaultDepth(display, screen), ZPixmap, NULL, segment,
                                  (unsigned)side, (unsigned)side);
  segment->shmid =
      shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)side, IPC_CREAT | 0600);
  segment->shmaddr = image->data = shmat(segment->shmid, NULL, 0);
  segment->readOnly = False;
  XShmAttach(display, segment);
  shmctl(segment->shmid, IPC_RMID, NULL);
  return image;
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "plain_magnifier: cannot open the X display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  int width = DisplayWidth(display, screen);
  int height = DisplayHeight(display, screen);
  Window window = XCreateSimpleWindow(display, root, 0, 400, BIG, BIG, 0, 0, 0);
  XStoreName(display, window, "plain magnifier");
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, NULL);
  XShmSegmentInfo spotSegment;
  XShmSegmentInfo bigSegment;
  XImage* spot = SharedImage(display, &spotSegment, SIDE);
  XImage* big = SharedImage(display, &bigSegment, BIG);
  for (;;) {
    Window r;
    Window child;
    int x;
    int y;
    int wx;
    int wy;
    unsigned buttons;
    XQueryPointer(display, root, &r, &child, &x, &y, &wx, &wy, &buttons);
    /* The spot kept on the screen, so that the request never fails. */
    int x0 = x - SIDE / 2 < 0 ? 0 : x - SIDE / 2 > width - SIDE ? width - SIDE : x - SIDE / 2;
    int y0 = y - SIDE / 2 < 0 ? 0 : y - SIDE / 2 > height - SIDE ? height - SIDE : y - SIDE / 2;
    XShmGetImage(display, root, spot, x0, y0, AllPlanes);
    int smallest = 255;
    int largest = 0;
    for (int i = 0; i < SIDE; ++i) {
      const unsigned* in = (const unsigned*)(spot->data + i * spot->bytes_per_line);
      for (int j = 0; j < SIDE; ++j) {
        unsigned p = in[j];
        int r8 = (int)(p >> 16 & 255);
        int g8 = (int)(p >> 8 & 255);
        int b8 = (int)(p & 255);
        int value = r8 > g8 ? (r8 > b8 ? r8 : b8) : (g8 > b8 ? g8 : b8);
        smallest = value < smallest ? value : smallest;
        largest = value > largest ? value : largest;
      }
      for (int k = 0; k < TIMES; ++k) {
        unsigned* out = (unsigned*)(big->data + (i * TIMES + k) * big->bytes_per_line);
        for (int j = 0; j < BIG; ++j) {
          out[j] = in[j / TIMES];
        }
      }
    }
    XShmPutImage(display, window, gc, big, 0, 0, 0, 0, BIG, BIG, False);
    XFlush(display);
    printf("%4d\r", largest - smallest);
    fflush(stdout);
    struct timespec pause = {0, 500000000L};
    nanosleep(&pause, NULL);
  }
}
