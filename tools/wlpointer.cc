// Moves the pointer of a wlroots compositor (sway, labwc) through a virtual pointer, for the
// end-to-end tests; a headless compositor has no pointer until one exists.
//   wlpointer WIDTH HEIGHT  makes the virtual pointer, then prints "ready"; each line "X Y" on
//                           standard input moves the pointer to (X, Y) of the layout, WIDTH x
//                           HEIGHT pixels from its top-left corner, answered by "moved" once the
//                           compositor has it; a line "X Y WIDTH HEIGHT" gives the layout's size
//                           anew, as outputs come and go. A line "-" destroys the virtual
//                           pointer (the device goes), "+" makes it again, each answered by
//                           "done" once the compositor has it; "once X Y WIDTH HEIGHT [MS]" makes
//                           a pointer for that one move and destroys it after, as `wlrctl pointer
//                           move` does (MS milliseconds after, 0 unless given), answered by
//                           "moved". Ends when standard input closes.
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

zwlr_virtual_pointer_manager_v1* manager = nullptr;
wl_seat* seat = nullptr;

void OnGlobal(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {OnGlobal, OnGlobalRemove};

// A pointing device of the seat's, once the compositor has it.
zwlr_virtual_pointer_v1* MakePointer(wl_display* display) {
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  return wl_display_roundtrip(display) < 0 ? nullptr : pointer;
}

bool DestroyPointer(wl_display* display, zwlr_virtual_pointer_v1* pointer) {
  zwlr_virtual_pointer_v1_destroy(pointer);
  return wl_display_roundtrip(display) >= 0;
}

bool Move(wl_display* display, zwlr_virtual_pointer_v1* pointer, unsigned x, unsigned y,
          unsigned width, unsigned height) {
  static unsigned time = 0;
  zwlr_virtual_pointer_v1_motion_absolute(pointer, ++time, x, y, width, height);
  zwlr_virtual_pointer_v1_frame(pointer);
  return wl_display_roundtrip(display) >= 0;
}

bool Say(const char* word) {
  std::printf("%s\n", word);
  return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wlpointer WIDTH HEIGHT\n");
    return 2;
  }
  unsigned width = static_cast<unsigned>(std::atoi(argv[1]));
  unsigned height = static_cast<unsigned>(std::atoi(argv[2]));
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wlpointer: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip(display);
  if (manager == nullptr) {
    std::fprintf(stderr, "wlpointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = MakePointer(display);
  if (pointer == nullptr) {
    return 1;
  }
  Say("ready");
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned x = 0;
    unsigned y = 0;
    unsigned holdMs = 0;
    bool done;
    if (std::strcmp(line, "-\n") == 0 && pointer != nullptr) {
      done = DestroyPointer(display, pointer) && Say("done");
      pointer = nullptr;
    } else if (std::strcmp(line, "+\n") == 0 && pointer == nullptr) {
      pointer = MakePointer(display);
      done = pointer != nullptr && Say("done");
    } else if (int fields =
                   std::sscanf(line, "once %u %u %u %u %u", &x, &y, &width, &height, &holdMs);
               fields == 4 || fields == 5) {
      zwlr_virtual_pointer_v1* once = MakePointer(display);
      done = once != nullptr && Move(display, once, x, y, width, height);
      timespec hold = {static_cast<time_t>(holdMs / 1000),
                       static_cast<long>(holdMs % 1000) * 1000000};
      nanosleep(&hold, nullptr);
      done = done && DestroyPointer(display, once) && Say("moved");
    } else if (int moves = std::sscanf(line, "%u %u %u %u", &x, &y, &width, &height);
               (moves == 2 || moves == 4) && pointer != nullptr) {
      done = Move(display, pointer, x, y, width, height) && Say("moved");
    } else {
      std::fprintf(stderr,
                   "wlpointer: not X Y [WIDTH HEIGHT], -, + or once X Y WIDTH HEIGHT [MS]: %s",
                   line);
      return 1;
    }
    if (!done) {
      return 1;
    }
  }
  if (pointer != nullptr) {
    DestroyPointer(display, pointer);
  }
  return 0;
}
