// Moves the pointer of a wlroots compositor (sway, labwc) through a virtual pointer, for the
// end-to-end tests; a headless compositor has no pointer until one exists.
//   wlpointer WIDTH HEIGHT  makes the virtual pointer, then prints "ready"; each line "X Y" on
//                           standard input moves the pointer to (X, Y) of the layout, WIDTH x
//                           HEIGHT pixels from its top-left corner, answered by "moved" once the
//                           compositor has it; a line "X Y WIDTH HEIGHT" gives the layout's size
//                           anew, as outputs come and go. Ends when standard input closes.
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
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  if (wl_display_roundtrip(display) < 0) {
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[256];
  unsigned time = 0;
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned x = 0;
    unsigned y = 0;
    int fields = std::sscanf(line, "%u %u %u %u", &x, &y, &width, &height);
    if (fields != 2 && fields != 4) {
      std::fprintf(stderr, "wlpointer: not X Y [WIDTH HEIGHT]: %s", line);
      return 1;
    }
    zwlr_virtual_pointer_v1_motion_absolute(pointer, ++time, x, y, width, height);
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0) {
      return 1;
    }
    std::printf("moved\n");
    std::fflush(stdout);
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  return 0;
}
