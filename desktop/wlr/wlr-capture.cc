// The wlroots desktops' copy of the screen (wlr-module.h): each output is an image capture source
// whose frames ext-image-copy-capture copies into two wl_shm buffers of the program's, and a
// cursor session on each output says where the pointer is. A turned output (a monitor on its
// side) is copied as its buffer has it, and read through the copy's transform as shown. One
// connection of its own to the compositor, read only when the program calls in: no thread.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "desktop/cast/cast-portal.h"
#include "desktop/cast/portal.h"
#include "desktop/linux-common.h"
#include "desktop/wlr/wlr-module.h"
#include "desktop/wlr/wlr-pixels.h"
#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace rangemeter {

namespace {

// A rectangle of a buffer; empty when right <= left.
struct Rect {
  int left;
  int top;
  int right;
  int bottom;
};

constexpr Rect kNoRect = {0, 0, 0, 0};

// One buffer the compositor copies an output into, mapped for reading.
struct Buffer {
  wl_buffer* buffer;
  unsigned char* data;
  size_t bytes;
  int width;
  int height;
  int stride;
  uint32_t format;
  uint32_t transform;  // the wl_output transform of its last copy: how the output is turned in it
  Rect stale;          // what changed on the output since this buffer was last copied into
  int keptTop;         // the rows whose pages may be in the program's mapping: the spot's last
  int keptBottom;
};

// One output: where the layout has it, its copy and its cursor session.
struct Output {
  bool used;
  uint32_t name;   // its registry global's
  uint32_t order;  // when it was listed: the first listed is the primary one off (0, 0)
  wl_output* output;
  zxdg_output_v1* xdgOutput;
  int x;  // its layout position, in logical pixels
  int y;
  int logicalWidth;  // its size in the layout, 0 until known
  int logicalHeight;
  ext_image_capture_source_v1* source;
  ext_image_copy_capture_session_v1* session;
  // The buffer constraints: the batch being sent, then the one in force from its done.
  int pendingWidth;
  int pendingHeight;
  uint32_t pendingFormat;
  int width;
  int height;
  uint32_t format;  // 0 (ARGB8888 is also 0) with formatKnown false: none the module reads
  bool formatKnown;
  bool pendingFormatKnown;
  ext_image_copy_capture_frame_v1* frame;  // in flight, into buffers[1 - front]
  Rect frameDamage;
  uint32_t frameTransform;
  Buffer buffers[2];
  int front;  // the buffer of the last copy, -1 before the first
  // NOTE: wlroots' cursor session follows the output's cursor once made, whatever becomes of the
  // pointer it was made with: it is kept while no pointing device is there.
  ext_image_copy_capture_cursor_session_v1* cursor;
  bool seen;        // the pointer's position on it is known
  uint32_t enters;  // the pointer's enters so far, the count when it last entered, 0 before
  int pointerX;     // the pointer's hotspot, in the output's pixels as shown (turned)
  int pointerY;
};

struct Wlr {
  const WlrHost* host;
  wl_display* display;
  wl_registry* registry;
  wl_shm* shm;
  wl_seat* seat;
  wl_pointer* pointer;
  ext_image_copy_capture_manager_v1* copyManager;
  ext_output_image_capture_source_manager_v1* sourceManager;
  zxdg_output_manager_v1* xdgOutputManager;
  Output outputs[kMaxWlrOutputs];
  uint32_t listed;  // outputs listed so far
  uint32_t enters;  // the pointer's enters so far, on any output
  long long openedMs;
  size_t page;  // the system's page size
};

Wlr wlr = {};

Rect Union(Rect a, Rect b) {
  if (a.right <= a.left) {
    return b;
  }
  if (b.right <= b.left) {
    return a;
  }
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// Lets go of the buffer's pages that hold none of the rows [top, bottom), those the spot reads
// now: they stay in the shared memory, only the program's mapping of them goes, so that what is
// resident of the copies is the spot's rows alone, wherever the pointer has been.
void KeepRows(Buffer* buffer, int top, int bottom) {
  if (buffer->buffer == nullptr || (top == buffer->keptTop && bottom == buffer->keptBottom)) {
    return;
  }
  size_t beforeEnd;
  size_t afterBegin;
  size_t afterEnd;
  PagesBesideRows(top, bottom, buffer->stride, buffer->bytes, wlr.page, &beforeEnd, &afterBegin,
                  &afterEnd);
  if (beforeEnd > 0) {
    madvise(buffer->data, beforeEnd, MADV_DONTNEED);
  }
  if (afterEnd > afterBegin) {
    madvise(buffer->data + afterBegin, afterEnd - afterBegin, MADV_DONTNEED);
  }
  buffer->keptTop = top;
  buffer->keptBottom = bottom;
}

void DestroyBuffer(Buffer* buffer) {
  if (buffer->buffer != nullptr) {
    wl_buffer_destroy(buffer->buffer);
    munmap(buffer->data, buffer->bytes);
  }
  *buffer = {};
}

// A buffer of the output's constraints; false where shared memory could not be had.
bool CreateBuffer(const Output& output, Buffer* buffer) {
  int stride = output.width * 4;
  size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(output.height);
  int fd = memfd_create("rangemeter-wlr", MFD_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  void* data = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    // Only the spot's rows are ever read, so only they become resident (KeepRows).
    data = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  if (data == MAP_FAILED) {
    close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(wlr.shm, fd, static_cast<int32_t>(bytes));
  buffer->buffer =
      wl_shm_pool_create_buffer(pool, 0, output.width, output.height, stride, output.format);
  wl_shm_pool_destroy(pool);
  close(fd);
  buffer->data = static_cast<unsigned char*>(data);
  buffer->bytes = bytes;
  buffer->width = output.width;
  buffer->height = output.height;
  buffer->stride = stride;
  buffer->format = output.format;
  buffer->stale = {0, 0, output.width, output.height};
  return true;
}

void DestroyFrame(Output* output) {
  if (output->frame != nullptr) {
    ext_image_copy_capture_frame_v1_destroy(output->frame);
    output->frame = nullptr;
  }
}

void OnFrameTransform(void* data, ext_image_copy_capture_frame_v1*, uint32_t transform) {
  // One that no wl_output transform names read as none, never past the buffer's end.
  bool named = transform <= WL_OUTPUT_TRANSFORM_FLIPPED_270;
  static_cast<Output*>(data)->frameTransform =
      named ? transform : static_cast<uint32_t>(WL_OUTPUT_TRANSFORM_NORMAL);
}

void OnFrameDamage(void* data, ext_image_copy_capture_frame_v1*, int32_t x, int32_t y,
                   int32_t width, int32_t height) {
  auto* output = static_cast<Output*>(data);
  output->frameDamage = Union(output->frameDamage, {x, y, x + width, y + height});
}

void OnFramePresentationTime(void*, ext_image_copy_capture_frame_v1*, uint32_t, uint32_t,
                             uint32_t) {}

// The copy is in the back buffer, which becomes the front one; the other buffer lacks what
// changed in this frame.
void OnFrameReady(void* data, ext_image_copy_capture_frame_v1*) {
  auto* output = static_cast<Output*>(data);
  DestroyFrame(output);
  int back = output->front < 0 ? 0 : 1 - output->front;
  output->front = back;
  output->buffers[back].transform = output->frameTransform;
  Buffer& other = output->buffers[1 - back];
  other.stale = Union(other.stale, output->frameDamage);
  KeepRows(&other, 0, 0);  // not read until it is the front one again
}

// The next pass tries again; a buffer of constraints that changed is made anew then.
void OnFrameFailed(void* data, ext_image_copy_capture_frame_v1*, uint32_t) {
  auto* output = static_cast<Output*>(data);
  DestroyFrame(output);
  Buffer& back = output->buffers[output->front < 0 ? 0 : 1 - output->front];
  back.stale = {0, 0, back.width, back.height};
}

const ext_image_copy_capture_frame_v1_listener frameListener = {
    OnFrameTransform, OnFrameDamage, OnFramePresentationTime, OnFrameReady, OnFrameFailed};

// Asks for the output's next copy into its back buffer, unless one is in flight; the compositor
// sends it once the output's content changes (the first one at once).
void RequestCopy(Output* output) {
  if (output->session == nullptr || output->frame != nullptr || !output->formatKnown ||
      output->width <= 0 || output->height <= 0) {
    return;
  }
  Buffer& back = output->buffers[output->front < 0 ? 0 : 1 - output->front];
  if (back.width != output->width || back.height != output->height ||
      back.format != output->format || back.buffer == nullptr) {
    DestroyBuffer(&back);
    if (!CreateBuffer(*output, &back)) {
      return;
    }
  }
  output->frame = ext_image_copy_capture_session_v1_create_frame(output->session);
  ext_image_copy_capture_frame_v1_add_listener(output->frame, &frameListener, output);
  ext_image_copy_capture_frame_v1_attach_buffer(output->frame, back.buffer);
  const Rect& stale = back.stale;
  if (stale.right > stale.left) {
    ext_image_copy_capture_frame_v1_damage_buffer(
        output->frame, stale.left, stale.top, stale.right - stale.left, stale.bottom - stale.top);
  }
  ext_image_copy_capture_frame_v1_capture(output->frame);
  back.stale = kNoRect;
  output->frameDamage = kNoRect;
  output->frameTransform = WL_OUTPUT_TRANSFORM_NORMAL;  // where the compositor sends none
}

void OnBufferSize(void* data, ext_image_copy_capture_session_v1*, uint32_t width, uint32_t height) {
  auto* output = static_cast<Output*>(data);
  output->pendingWidth = static_cast<int>(width);
  output->pendingHeight = static_cast<int>(height);
  output->pendingFormatKnown = false;  // the batch's formats follow
}

// The first readable format offered, XRGB8888 before the others.
void OnShmFormat(void* data, ext_image_copy_capture_session_v1*, uint32_t format) {
  auto* output = static_cast<Output*>(data);
  if (Readable(format) && (!output->pendingFormatKnown || format == WL_SHM_FORMAT_XRGB8888)) {
    output->pendingFormat = format;
    output->pendingFormatKnown = true;
  }
}

void OnDmabufDevice(void*, ext_image_copy_capture_session_v1*, wl_array*) {}
void OnDmabufFormat(void*, ext_image_copy_capture_session_v1*, uint32_t, wl_array*) {}

// A new batch of constraints: an output resized. The front buffer is read as it is until the
// next copy comes in a buffer of the new size.
void OnSessionDone(void* data, ext_image_copy_capture_session_v1*) {
  auto* output = static_cast<Output*>(data);
  output->width = output->pendingWidth;
  output->height = output->pendingHeight;
  output->format = output->pendingFormat;
  output->formatKnown = output->pendingFormatKnown;
}

void OnSessionStopped(void* data, ext_image_copy_capture_session_v1*) {
  auto* output = static_cast<Output*>(data);
  DestroyFrame(output);
  ext_image_copy_capture_session_v1_destroy(output->session);
  output->session = nullptr;
}

const ext_image_copy_capture_session_v1_listener sessionListener = {
    OnBufferSize, OnShmFormat, OnDmabufDevice, OnDmabufFormat, OnSessionDone, OnSessionStopped};

void OnCursorEnter(void* data, ext_image_copy_capture_cursor_session_v1*) {
  static_cast<Output*>(data)->enters = ++wlr.enters;
}

// The pointer stays where it was last seen: a compositor hides it when the last pointing device
// goes (sway does), and the next device moves it on from there. Another output's enter, later,
// takes it there.
void OnCursorLeave(void*, ext_image_copy_capture_cursor_session_v1*) {}

void OnCursorPosition(void* data, ext_image_copy_capture_cursor_session_v1*, int32_t x, int32_t y) {
  auto* output = static_cast<Output*>(data);
  output->pointerX = x;
  output->pointerY = y;
  output->seen = true;
}

// The position is the hotspot's already.
void OnCursorHotspot(void*, ext_image_copy_capture_cursor_session_v1*, int32_t, int32_t) {}

const ext_image_copy_capture_cursor_session_v1_listener cursorListener = {
    OnCursorEnter, OnCursorLeave, OnCursorPosition, OnCursorHotspot};

void OnLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* output = static_cast<Output*>(data);
  output->x = x;
  output->y = y;
}

void OnLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* output = static_cast<Output*>(data);
  output->logicalWidth = width;
  output->logicalHeight = height;
}
void OnXdgOutputDone(void*, zxdg_output_v1*) {}
void OnXdgOutputName(void*, zxdg_output_v1*, const char*) {}
void OnXdgOutputDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener xdgOutputListener = {
    OnLogicalPosition, OnLogicalSize, OnXdgOutputDone, OnXdgOutputName, OnXdgOutputDescription};

// What the output still lacks of its layout position, its copy and its cursor session, as far
// as the globals bound so far allow.
void SetUpOutput(Output* output) {
  if (output->xdgOutput == nullptr && wlr.xdgOutputManager != nullptr) {
    output->xdgOutput = zxdg_output_manager_v1_get_xdg_output(wlr.xdgOutputManager, output->output);
    zxdg_output_v1_add_listener(output->xdgOutput, &xdgOutputListener, output);
  }
  if (output->source == nullptr && wlr.sourceManager != nullptr) {
    output->source =
        ext_output_image_capture_source_manager_v1_create_source(wlr.sourceManager, output->output);
  }
  if (output->source == nullptr || wlr.copyManager == nullptr) {
    return;
  }
  if (output->session == nullptr && output->front < 0) {
    output->session =
        ext_image_copy_capture_manager_v1_create_session(wlr.copyManager, output->source, 0);
    ext_image_copy_capture_session_v1_add_listener(output->session, &sessionListener, output);
  }
  if (output->cursor == nullptr && wlr.pointer != nullptr) {
    output->cursor = ext_image_copy_capture_manager_v1_create_pointer_cursor_session(
        wlr.copyManager, output->source, wlr.pointer);
    ext_image_copy_capture_cursor_session_v1_add_listener(output->cursor, &cursorListener, output);
  }
}

void ForgetOutput(Output* output) {
  DestroyFrame(output);
  if (output->cursor != nullptr) {
    ext_image_copy_capture_cursor_session_v1_destroy(output->cursor);
  }
  if (output->session != nullptr) {
    ext_image_copy_capture_session_v1_destroy(output->session);
  }
  if (output->source != nullptr) {
    ext_image_capture_source_v1_destroy(output->source);
  }
  if (output->xdgOutput != nullptr) {
    zxdg_output_v1_destroy(output->xdgOutput);
  }
  wl_output_destroy(output->output);
  DestroyBuffer(&output->buffers[0]);
  DestroyBuffer(&output->buffers[1]);
  *output = {};
}

void ReleasePointer() {
  if (wl_pointer_get_version(wlr.pointer) >= WL_POINTER_RELEASE_SINCE_VERSION) {
    wl_pointer_release(wlr.pointer);
  } else {
    wl_pointer_destroy(wlr.pointer);
  }
  wlr.pointer = nullptr;
}

// The seat's pointer follows its pointing devices: released when the last one goes (a mouse
// unplugged, a virtual pointer made for one move), asked for anew when one comes, for the cursor
// sessions of the outputs that came meanwhile. Headless compositors have a pointer only once a
// (virtual) pointing device exists.
void OnSeatCapabilities(void*, wl_seat*, uint32_t capabilities) {
  bool pointing = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  if (!pointing && wlr.pointer != nullptr) {
    ReleasePointer();
  } else if (pointing && wlr.pointer == nullptr) {
    wlr.pointer = wl_seat_get_pointer(wlr.seat);
    for (Output& output : wlr.outputs) {
      if (output.used) {
        SetUpOutput(&output);
      }
    }
  }
}

void OnSeatName(void*, wl_seat*, const char*) {}

const wl_seat_listener seatListener = {OnSeatCapabilities, OnSeatName};

template <typename T>
T* Bind(uint32_t name, const wl_interface* interface, uint32_t version) {
  return static_cast<T*>(wl_registry_bind(wlr.registry, name, interface, version));
}

void OnGlobal(void*, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    Output* output = std::find_if(std::begin(wlr.outputs), std::end(wlr.outputs),
                                  [](const Output& o) { return !o.used; });
    if (output == std::end(wlr.outputs)) {
      return;  // more outputs than followed
    }
    *output = {};
    output->used = true;
    output->name = name;
    output->order = wlr.listed++;
    output->front = -1;
    output->output = Bind<wl_output>(name, &wl_output_interface, 1);
    SetUpOutput(output);
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    wlr.shm = Bind<wl_shm>(name, &wl_shm_interface, 1);
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && wlr.seat == nullptr) {
    wlr.seat = Bind<wl_seat>(name, &wl_seat_interface,
                             std::min<uint32_t>(version, WL_POINTER_RELEASE_SINCE_VERSION));
    wl_seat_add_listener(wlr.seat, &seatListener, nullptr);
  } else if (std::strcmp(interface, ext_image_copy_capture_manager_v1_interface.name) == 0) {
    wlr.copyManager = Bind<ext_image_copy_capture_manager_v1>(
        name, &ext_image_copy_capture_manager_v1_interface, 1);
  } else if (std::strcmp(interface, ext_output_image_capture_source_manager_v1_interface.name) ==
             0) {
    wlr.sourceManager = Bind<ext_output_image_capture_source_manager_v1>(
        name, &ext_output_image_capture_source_manager_v1_interface, 1);
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    wlr.xdgOutputManager = Bind<zxdg_output_manager_v1>(name, &zxdg_output_manager_v1_interface,
                                                        std::min<uint32_t>(version, 2));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t name) {
  for (Output& output : wlr.outputs) {
    if (output.used && output.name == name) {
      ForgetOutput(&output);
    }
  }
}

const wl_registry_listener registryListener = {OnGlobal, OnGlobalRemove};

// Reads and handles what the compositor has sent, waiting up to that many milliseconds for
// something to come; the compositor gone ends the program.
void ReadEvents(int milliseconds) {
  while (wl_display_prepare_read(wlr.display) != 0) {
    wl_display_dispatch_pending(wlr.display);
  }
  wl_display_flush(wlr.display);
  pollfd poller = {wl_display_get_fd(wlr.display), POLLIN, 0};
  if (poll(&poller, 1, milliseconds) > 0) {
    wl_display_read_events(wlr.display);
  } else {
    wl_display_cancel_read(wlr.display);
  }
  wl_display_dispatch_pending(wlr.display);
  if (wl_display_get_error(wlr.display) != 0) {
    Stop("rangemeter: the Wayland compositor closed the connection");
  }
}

void RequestCopies() {
  for (Output& output : wlr.outputs) {
    if (output.used) {
      RequestCopy(&output);
    }
  }
  wl_display_flush(wlr.display);
}

// What the probe's lines, were the bus to close as it asks, say of its question; it opens no
// session.
const PortalUse probe = {"the desktop's ScreenCast portal", "whether it gives the pointer", nullptr,
                         nullptr, kPortalProbeMs};

long long probeDeadline = 0;

// The probe's deadline, which the layer's waits take as the quit key: a portal that does not
// answer in time is closed and counts as one that gives no pointer, never as a failure.
bool ProbeOver() { return NowMs() >= probeDeadline; }

// True where the session bus's ScreenCast portal answers within kPortalProbeMs that it gives the
// pointer as metadata. libdbus is mapped for the question alone (see portal.cc).
bool PortalGivesPointer() {
  probeDeadline = NowMs() + kPortalProbeMs;
  uint32_t modes = 0;
  bool gives = OpenPortal(&probe, ProbeOver) == PortalBus::kOpen &&
               GetProperty(kScreenCastInterface, "AvailableCursorModes", &modes, ProbeOver) ==
                   Property::kRead &&
               (modes & kCursorModeMetadata) != 0;
  ClosePortal();
  return gives;
}

// Every proxy destroyed, as closing the connection frees none of them, and back to the state
// before Open, the host kept.
void Disconnect() {
  for (Output& output : wlr.outputs) {
    if (output.used) {
      ForgetOutput(&output);
    }
  }
  if (wlr.pointer != nullptr) {
    ReleasePointer();
  }
  if (wlr.seat != nullptr) {
    wl_seat_destroy(wlr.seat);
  }
  if (wlr.shm != nullptr) {
    wl_shm_destroy(wlr.shm);
  }
  if (wlr.copyManager != nullptr) {
    ext_image_copy_capture_manager_v1_destroy(wlr.copyManager);
  }
  if (wlr.sourceManager != nullptr) {
    ext_output_image_capture_source_manager_v1_destroy(wlr.sourceManager);
  }
  if (wlr.xdgOutputManager != nullptr) {
    zxdg_output_manager_v1_destroy(wlr.xdgOutputManager);
  }
  wl_registry_destroy(wlr.registry);
  wl_display_disconnect(wlr.display);
  const WlrHost* host = wlr.host;
  wlr = {};
  wlr.host = host;
}

bool Open() {
  wlr.page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  wlr.display = wl_display_connect(nullptr);
  if (wlr.display == nullptr) {
    return false;
  }
  wlr.registry = wl_display_get_registry(wlr.display);
  wl_registry_add_listener(wlr.registry, &registryListener, nullptr);
  wl_display_roundtrip(wlr.display);
  if (wlr.shm == nullptr || wlr.seat == nullptr || wlr.copyManager == nullptr ||
      wlr.sourceManager == nullptr) {
    Disconnect();
    return false;
  }
  // The outputs listed before the managers that they need.
  for (Output& output : wlr.outputs) {
    if (output.used) {
      SetUpOutput(&output);
    }
  }
  wlr.openedMs = NowMs();
  return true;
}

// The output's place in the screen of physical pixels (Place).
// NOTE: outputs of mixed scales keep each its own pixels exact, but the seam between two of them
// may show a gap or an overlap: the layout sets logical pixels side by side, and no one screen of
// physical pixels does that for two scales.
POINT PlaceOf(const Output& output) {
  return Place(output.x, output.y, output.width, output.height, output.logicalWidth,
               output.logicalHeight);
}

const Output* PointerOutput() {
  const Output* on = nullptr;
  for (const Output& output : wlr.outputs) {
    if (output.used && output.seen && output.enters != 0 &&
        (on == nullptr || output.enters > on->enters)) {
      on = &output;
    }
  }
  return on;
}

bool WaitForScreen(int milliseconds) {
  long long deadline = NowMs() + milliseconds;
  for (;;) {
    RequestCopies();
    bool copied = true;
    bool any = false;
    for (const Output& output : wlr.outputs) {
      any = any || output.used;
      copied = copied && (!output.used || output.session == nullptr || output.front >= 0);
    }
    long long now = NowMs();
    bool pointerSeen = PointerOutput() != nullptr;
    long long pointerGivenUp = wlr.openedMs + kPointerWaitMs;
    if (any && copied && (pointerSeen || now >= pointerGivenUp)) {
      return true;
    }
    if (now >= deadline) {
      return false;
    }
    // Woken at the latest when the wait for the pointer ends.
    long long until =
        pointerSeen || now >= pointerGivenUp ? deadline : std::min(deadline, pointerGivenUp);
    ReadEvents(static_cast<int>(until - now));
  }
}

POINT ReadPointer() {
  ReadEvents(0);
  const Output* on = PointerOutput();
  if (on == nullptr) {
    return {kNowhere, kNowhere};
  }
  POINT place = PlaceOf(*on);
  return {place.x + on->pointerX, place.y + on->pointerY};
}

void CaptureSpot(int x0, int y0, COLORREF* pixels) {
  ReadEvents(0);
  std::fill_n(pixels, kSpotSide * kSpotSide, kInvalidColor);
  for (Output& output : wlr.outputs) {
    if (!output.used || output.front < 0) {
      continue;
    }
    Buffer& front = output.buffers[output.front];
    POINT place = PlaceOf(output);
    int width;
    int height;
    ShownSize(front.transform, front.width, front.height, &width, &height);
    int left = std::max(x0, place.x);
    int top = std::max(y0, place.y);
    int right = std::min(x0 + kSpotSide, place.x + width);
    int bottom = std::min(y0 + kSpotSide, place.y + height);
    if (right <= left || bottom <= top) {
      KeepRows(&front, 0, 0);
      continue;
    }
    int rowsTop;
    int rowsBottom;
    BufferRows(front.transform, width, height, left - place.x, top - place.y, right - place.x,
               bottom - place.y, &rowsTop, &rowsBottom);
    KeepRows(&front, rowsTop, rowsBottom);
    for (int y = top; y < bottom; ++y) {
      COLORREF* out = pixels + (y - y0) * kSpotSide;
      for (int x = left; x < right; ++x) {
        int bx;
        int by;
        ToBuffer(front.transform, width, height, x - place.x, y - place.y, &bx, &by);
        out[x - x0] = ToColor(
            front.data + static_cast<size_t>(by) * front.stride + static_cast<size_t>(bx) * 4,
            front.format);
      }
    }
  }
  // The next pass reads what changed meanwhile.
  RequestCopies();
}

bool PrimarySize(int* width, int* height) {
  const Output* primary = nullptr;
  for (const Output& output : wlr.outputs) {
    if (!output.used || output.width <= 0) {
      continue;
    }
    bool atOrigin = output.x == 0 && output.y == 0;
    bool primaryAtOrigin = primary != nullptr && primary->x == 0 && primary->y == 0;
    if (primary == nullptr || (atOrigin && !primaryAtOrigin) ||
        (atOrigin == primaryAtOrigin && output.order < primary->order)) {
      primary = &output;
    }
  }
  if (primary == nullptr) {
    return false;
  }
  if (primary->front >= 0) {
    const Buffer& front = primary->buffers[primary->front];
    ShownSize(front.transform, front.width, front.height, width, height);
  } else {
    *width = primary->width;
    *height = primary->height;
  }
  return true;
}

void Close() {
  if (wlr.display != nullptr) {
    Disconnect();
  }
}

const WlrModule module = {PortalGivesPointer, Open,        WaitForScreen, ReadPointer,
                          CaptureSpot,        PrimarySize, Close};

}  // namespace

// The module's errors through the program's output, as the rest of the binding writes them
// (desktop/linux-common.h's Stop).
void PrintError(const char* line) { wlr.host->printError(line); }

}  // namespace rangemeter

extern "C" __attribute__((visibility("default"))) const rangemeter::WlrModule* GetWlrModule(
    const rangemeter::WlrHost* host) {
  rangemeter::wlr.host = host;
  return &rangemeter::module;
}
