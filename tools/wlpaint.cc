// Shows exact pixels on a Wayland desktop: a fullscreen window whose picture is a binary PPM, put
// on the screen through wl_shm. The Wayland counterpart of xpaint paint, for the end-to-end tests.
//   wlpaint FILE.ppm [X]  shows the picture, then prints "shown" once the compositor has it; each
//                         further line on standard input names another PPM to show in its place,
//                         answered by "shown" again. Ends when standard input closes. With X, on
//                         the monitor whose left edge is at X in the layout (xdg-output's, where
//                         offered: wlroots gives 0 as every wl_output's x); else where the
//                         compositor puts it.
//                         Where the pointer enters or moves over the picture, it prints
//                         "pointer X Y" in the picture's pixels. A window that the compositor
//                         resizes (its monitor's mode or scale changed) shows its picture again.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

wl_compositor* compositor = nullptr;
wl_shm* shm = nullptr;
xdg_wm_base* wmBase = nullptr;
zxdg_output_manager_v1* xdgOutputManager = nullptr;
wl_surface* surface = nullptr;
int width = 0;  // the size the compositor asked for, 0 until the first configure
int height = 0;
bool configured = false;
wl_seat* seat = nullptr;
wl_pointer* pointer = nullptr;
wl_output* outputs[16];
int outputX[16];
int outputCount = 0;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

bool ReadPpm(const char* path, Picture* picture) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  int maxValue = 0;
  bool ok = std::fscanf(f, "P6 %d %d %d", &picture->width, &picture->height, &maxValue) == 3 &&
            maxValue == 255 && std::fgetc(f) != EOF;
  if (ok) {
    picture->rgb.resize(static_cast<size_t>(picture->width) * picture->height * 3);
    ok = std::fread(picture->rgb.data(), 1, picture->rgb.size(), f) == picture->rgb.size();
  }
  std::fclose(f);
  return ok;
}

void OnGlobal(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    xdgOutputManager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 1));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && outputCount < 16) {
    outputs[outputCount++] =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {OnGlobal, OnGlobalRemove};

void OnOutputGeometry(void* data, wl_output*, int32_t x, int32_t, int32_t, int32_t, int32_t,
                      const char*, const char*, int32_t) {
  outputX[static_cast<wl_output**>(data) - outputs] = x;
}
void OnOutputMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}

const wl_output_listener outputListener = {OnOutputGeometry, OnOutputMode, nullptr,
                                           nullptr,          nullptr,      nullptr};

// It comes after the geometry, whose x it replaces.
void OnLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t) {
  outputX[static_cast<wl_output**>(data) - outputs] = x;
}
void OnLogicalSize(void*, zxdg_output_v1*, int32_t, int32_t) {}
void OnXdgOutputDone(void*, zxdg_output_v1*) {}

// Version 1: no name or description.
const zxdg_output_v1_listener xdgOutputListener = {OnLogicalPosition, OnLogicalSize,
                                                   OnXdgOutputDone, nullptr, nullptr};

void PrintPointer(wl_fixed_t x, wl_fixed_t y) {
  std::printf("pointer %d %d\n", wl_fixed_to_int(x), wl_fixed_to_int(y));
  std::fflush(stdout);
}
void OnPointerEnter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  PrintPointer(x, y);
}
void OnPointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void OnPointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  PrintPointer(x, y);
}
void OnPointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void OnPointerAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}

/// The pointer's listener: the events after axis left empty, however many the headers name
/// (wayland 1.26 added two).
wl_pointer_listener PointerListener() {
  wl_pointer_listener listener{};
  listener.enter = OnPointerEnter;
  listener.leave = OnPointerLeave;
  listener.motion = OnPointerMotion;
  listener.button = OnPointerButton;
  listener.axis = OnPointerAxis;
  return listener;
}

const wl_pointer_listener pointerListener = PointerListener();

void OnSeatCapabilities(void*, wl_seat*, uint32_t capabilities) {
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && pointer == nullptr) {
    pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(pointer, &pointerListener, nullptr);
  }
}
void OnSeatName(void*, wl_seat*, const char*) {}

const wl_seat_listener seatListener = {OnSeatCapabilities, OnSeatName};

void OnPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }

const xdg_wm_base_listener wmBaseListener = {OnPing};

void OnSurfaceConfigure(void*, xdg_surface* xdgSurface, uint32_t serial) {
  xdg_surface_ack_configure(xdgSurface, serial);
  configured = true;
}

const xdg_surface_listener surfaceListener = {OnSurfaceConfigure};

void OnToplevelConfigure(void*, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  if (w > 0 && h > 0) {
    width = w;
    height = h;
  }
}

void OnToplevelClose(void*, xdg_toplevel*) {}
void OnToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void OnToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}

const xdg_toplevel_listener toplevelListener = {OnToplevelConfigure, OnToplevelClose,
                                                OnToplevelBounds, OnToplevelCapabilities};

// The picture at the window's top left, black where it does not reach, as XRGB8888.
bool Show(wl_display* display, const Picture& picture) {
  int stride = width * 4;
  size_t bytes = static_cast<size_t>(stride) * height;
  int fd = memfd_create("wlpaint", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    return false;
  }
  auto* data =
      static_cast<unsigned char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (data == MAP_FAILED) {
    close(fd);
    return false;
  }
  std::memset(data, 0, bytes);
  for (int y = 0; y < height && y < picture.height; ++y) {
    for (int x = 0; x < width && x < picture.width; ++x) {
      const unsigned char* in = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
      unsigned char* out = data + y * stride + x * 4;
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 0xFF;
    }
  }
  munmap(data, bytes);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(bytes));
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  wl_surface_commit(surface);
  // Once the new buffer is committed, the one shown before is no longer the compositor's.
  static wl_buffer* previous = nullptr;
  if (previous != nullptr) {
    wl_buffer_destroy(previous);
  }
  previous = buffer;
  return wl_display_roundtrip(display) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: wlpaint FILE.ppm [X]\n");
    return 2;
  }
  Picture picture;
  if (!ReadPpm(argv[1], &picture)) {
    std::fprintf(stderr, "wlpaint: cannot read %s\n", argv[1]);
    return 1;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wlpaint: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip(display);
  if (compositor == nullptr || shm == nullptr || wmBase == nullptr) {
    std::fprintf(stderr, "wlpaint: the compositor lacks wl_shm or xdg_wm_base\n");
    return 1;
  }
  for (int k = 0; k < outputCount; ++k) {
    wl_output_add_listener(outputs[k], &outputListener, &outputs[k]);
    if (xdgOutputManager != nullptr) {
      zxdg_output_v1_add_listener(
          zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, outputs[k]), &xdgOutputListener,
          &outputs[k]);
    }
  }
  if (seat != nullptr) {
    wl_seat_add_listener(seat, &seatListener, nullptr);
  }
  wl_display_roundtrip(display);
  wl_output* output = nullptr;
  for (int k = 0; k < outputCount && argc == 3; ++k) {
    if (outputX[k] == std::atoi(argv[2])) {
      output = outputs[k];
    }
  }
  if (argc == 3 && output == nullptr) {
    std::fprintf(stderr, "wlpaint: no monitor at %s\n", argv[2]);
    return 1;
  }
  xdg_wm_base_add_listener(wmBase, &wmBaseListener, nullptr);
  surface = wl_compositor_create_surface(compositor);
  xdg_surface* xdgSurface = xdg_wm_base_get_xdg_surface(wmBase, surface);
  xdg_surface_add_listener(xdgSurface, &surfaceListener, nullptr);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdgSurface);
  xdg_toplevel_add_listener(toplevel, &toplevelListener, nullptr);
  xdg_toplevel_set_title(toplevel, "wlpaint");
  xdg_toplevel_set_fullscreen(toplevel, output);
  wl_surface_commit(surface);
  while (!configured) {
    if (wl_display_dispatch(display) < 0) {
      return 1;
    }
  }
  // NOTE: sway gives a fullscreen window its size only once it has a buffer: until then the
  // picture's own size, and the picture again in the size that the compositor then asks for.
  if (width == 0) {
    width = picture.width;
    height = picture.height;
  }
  int shownWidth = 0;
  int shownHeight = 0;
  while (shownWidth != width || shownHeight != height) {
    shownWidth = width;
    shownHeight = height;
    if (!Show(display, picture) || wl_display_roundtrip(display) < 0) {
      return 1;
    }
  }
  std::printf("shown\n");
  std::fflush(stdout);

  // Lines on standard input, and the compositor's pings, until standard input closes.
  std::string line;
  for (;;) {
    wl_display_flush(display);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      return 1;
    }
    if (fds[1].revents != 0 && wl_display_dispatch(display) < 0) {
      return 1;
    }
    if (width != shownWidth || height != shownHeight) {
      shownWidth = width;
      shownHeight = height;
      if (!Show(display, picture)) {
        return 1;
      }
    }
    if (fds[0].revents == 0) {
      continue;
    }
    char chunk[4096];
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) {
      return 0;
    }
    line.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = line.find('\n')) != std::string::npos) {
      std::string path = line.substr(0, end);
      line.erase(0, end + 1);
      shownWidth = width;
      shownHeight = height;
      if (!ReadPpm(path.c_str(), &picture) || !Show(display, picture)) {
        std::fprintf(stderr, "wlpaint: cannot show %s\n", path.c_str());
        return 1;
      }
      std::printf("shown\n");
      std::fflush(stdout);
    }
  }
}
