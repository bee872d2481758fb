// Moves the pointer of a KWin Wayland session through KWin's fake input protocol, the KDE
// end-to-end tests' counterpart of mutter's RemoteDesktop.
//   kwinpointer  reads lines "X Y" from standard input, moves the pointer there (in the desktop's
//                pixels) and prints "moved" once KWin has taken the request. Ends when standard
//                input closes, or with status 1 when KWin offers no fake input of version 3.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* fakeInput = nullptr;

void OnGlobal(void*, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  // pointer_motion_absolute came with version 3.
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
    fakeInput = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {OnGlobal, OnGlobalRemove};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kwinpointer: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip(display);
  if (fakeInput == nullptr) {
    std::fprintf(stderr, "kwinpointer: the compositor offers no org_kde_kwin_fake_input 3\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fakeInput, "rangemeter tests", "to move the pointer");
  int x = 0;
  int y = 0;
  while (std::scanf("%d %d", &x, &y) == 2) {
    org_kde_kwin_fake_input_pointer_motion_absolute(fakeInput, wl_fixed_from_int(x),
                                                    wl_fixed_from_int(y));
    if (wl_display_roundtrip(display) < 0) {
      std::fprintf(stderr, "kwinpointer: the Wayland connection failed\n");
      return 1;
    }
    std::printf("moved\n");
    std::fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
