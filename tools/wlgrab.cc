// Reads back what a wlroots compositor (sway, labwc) shows, for the end-to-end tests: its first
// output copied once through ext-image-copy-capture, without the pointer.
//   wlgrab FILE.ppm  writes the output's pixels as a binary PPM.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"

namespace {

// Bound by OnGlobal during the first roundtrip in main; one still null after that is a global the
// compositor did not announce.
wl_shm* shm = nullptr;
wl_output* output = nullptr;
ext_image_copy_capture_manager_v1* copyManager = nullptr;
ext_output_image_capture_source_manager_v1* sourceManager = nullptr;
int width = 0;
int height = 0;
uint32_t format = 0;
// Kept apart from format because WL_SHM_FORMAT_ARGB8888 is itself 0, so a format of 0 cannot mean
// that none was offered.
bool formatFound = false;
bool constraintsDone = false;
// Stays -1 while undecided, which is what both dispatch loops in main wait on; the session's stop
// and the frame's failure both end them with 0.
int result = -1;  // 1 once copied, 0 once failed

void OnGlobal(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && output == nullptr) {
    output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
  } else if (std::strcmp(interface, ext_image_copy_capture_manager_v1_interface.name) == 0) {
    copyManager = static_cast<ext_image_copy_capture_manager_v1*>(
        wl_registry_bind(registry, name, &ext_image_copy_capture_manager_v1_interface, 1));
  } else if (std::strcmp(interface, ext_output_image_capture_source_manager_v1_interface.name) ==
             0) {
    sourceManager = static_cast<ext_output_image_capture_source_manager_v1*>(
        wl_registry_bind(registry, name, &ext_output_image_capture_source_manager_v1_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {OnGlobal, OnGlobalRemove};

void OnBufferSize(void*, ext_image_copy_capture_session_v1*, uint32_t w, uint32_t h) {
  width = static_cast<int>(w);
  height = static_cast<int>(h);
}
// XRGB8888 wins in whatever order the formats come: ARGB8888 then XRGB8888 ends as XRGB8888, and
// the reverse keeps it. Both have blue, green and red in the same bytes, so the writing loop need
// not know which was taken.
void OnShmFormat(void*, ext_image_copy_capture_session_v1*, uint32_t f) {
  if (f == WL_SHM_FORMAT_XRGB8888 || (!formatFound && f == WL_SHM_FORMAT_ARGB8888)) {
    format = f;
    formatFound = true;
  }
}
// Events of no use here still need a handler, since libwayland aborts on an event whose listener
// entry is null.
void OnDmabufDevice(void*, ext_image_copy_capture_session_v1*, wl_array*) {}
void OnDmabufFormat(void*, ext_image_copy_capture_session_v1*, uint32_t, wl_array*) {}
// Ends the batch of size and format events; before it, width, height and format may be incomplete.
void OnDone(void*, ext_image_copy_capture_session_v1*) { constraintsDone = true; }
void OnStopped(void*, ext_image_copy_capture_session_v1*) { result = 0; }

const ext_image_copy_capture_session_v1_listener sessionListener = {
    OnBufferSize, OnShmFormat, OnDmabufDevice, OnDmabufFormat, OnDone, OnStopped};

// The transform is not applied: the PPM gets the buffer's rows and columns as they lie.
void OnTransform(void*, ext_image_copy_capture_frame_v1*, uint32_t) {}
void OnDamage(void*, ext_image_copy_capture_frame_v1*, int32_t, int32_t, int32_t, int32_t) {}
void OnPresentationTime(void*, ext_image_copy_capture_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void OnReady(void*, ext_image_copy_capture_frame_v1*) { result = 1; }
void OnFailed(void*, ext_image_copy_capture_frame_v1*, uint32_t) { result = 0; }

const ext_image_copy_capture_frame_v1_listener frameListener = {
    OnTransform, OnDamage, OnPresentationTime, OnReady, OnFailed};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wlgrab FILE.ppm\n");
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "wlgrab: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip(display);
  if (shm == nullptr || output == nullptr || copyManager == nullptr || sourceManager == nullptr) {
    std::fprintf(stderr, "wlgrab: the compositor offers no copy of its outputs\n");
    return 1;
  }
  ext_image_capture_source_v1* source =
      ext_output_image_capture_source_manager_v1_create_source(sourceManager, output);
  // Options 0 leaves out the paint-cursors flag, which keeps the pointer out of the copy.
  ext_image_copy_capture_session_v1* session =
      ext_image_copy_capture_manager_v1_create_session(copyManager, source, 0);
  ext_image_copy_capture_session_v1_add_listener(session, &sessionListener, nullptr);
  // Each dispatch runs the session handlers above. The loop also ends on a stop or a broken
  // connection, so the check below tests the values themselves.
  while (!constraintsDone && result < 0 && wl_display_dispatch(display) >= 0) {
  }
  if (!formatFound || width <= 0 || height <= 0) {
    std::fprintf(stderr, "wlgrab: no XRGB8888 or ARGB8888 copy offered\n");
    return 1;
  }
  // Both accepted formats take 4 bytes a pixel: 1280 x 1024 gives a stride of 5120 and 5242880
  // bytes.
  int stride = width * 4;
  size_t bytes = static_cast<size_t>(stride) * height;
  int fd = memfd_create("wlgrab", MFD_CLOEXEC);
  // A new memfd is empty, so it must be given its full length before it is mapped or shared as a
  // pool.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    return 1;
  }
  // Reading is enough, as the compositor does the writing; MAP_SHARED is what makes its writes
  // visible here.
  auto* data = static_cast<unsigned char*>(mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0));
  if (data == MAP_FAILED) {
    return 1;
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(bytes));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  ext_image_copy_capture_frame_v1* frame = ext_image_copy_capture_session_v1_create_frame(session);
  ext_image_copy_capture_frame_v1_add_listener(frame, &frameListener, nullptr);
  // The buffer and its damage must be set before the capture request. The damage covers the whole
  // buffer because a new one holds nothing of the picture yet.
  ext_image_copy_capture_frame_v1_attach_buffer(frame, buffer);
  ext_image_copy_capture_frame_v1_damage_buffer(frame, 0, 0, width, height);
  ext_image_copy_capture_frame_v1_capture(frame);
  while (result < 0 && wl_display_dispatch(display) >= 0) {
  }
  // Also catches a lost connection, which leaves result at -1.
  if (result != 1) {
    std::fprintf(stderr, "wlgrab: the copy failed\n");
    return 1;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    return 1;
  }
  std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* pixel = data + y * stride + x * 4;  // B, G, R, X in memory
      // PPM wants red first, so the bytes are swapped and the fourth dropped. At 1280 wide, pixel
      // (2, 1) starts at byte 5120 + 8 = 5128.
      unsigned char rgb[3] = {pixel[2], pixel[1], pixel[0]};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  // fclose writes out what is still buffered, so its failure has to reach the exit status.
  return std::fclose(out) == 0 ? 0 : 1;
}
