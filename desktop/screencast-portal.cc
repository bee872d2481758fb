// The screen and the pointer in a Wayland session: a ScreenCast portal session over GDBus (every
// monitor, the pointer as metadata, the user's permission kept as a restore token), its PipeWire
// streams consumed on PipeWire's data thread, which keeps the newest frame of each monitor (in its
// buffer, or copied once the pointer moves) and the pointer's newest position for the passes.
#include "desktop/screencast-portal.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorModeMetadata = 4;
constexpr guint32 kPersistUntilRevoked = 2;
constexpr guint32 kResponseCancelled = 1;

// One monitor's stream, and what the PipeWire thread last took from it.
struct Monitor {
  guint32 node;
  int x;  // the monitor's place on the screen
  int y;
  pw_stream* stream;
  spa_hook listener;
  spa_video_format format;
  int width;  // of its frames
  int height;
  pw_buffer* frame;  // the newest frame with pixels, held until the pointer moves (castLock)
  // The newest frame once its buffer went back, copied (castLock): rows of copyWidth * 4 bytes
  // in copyFormat; empty until then.
  std::vector<unsigned char> copy;
  spa_video_format copyFormat;
  int copyWidth;
  int copyHeight;
  bool lost;  // the stream failed or was taken away
};

GDBusConnection* bus = nullptr;
Monitor monitors[kMaxCastMonitors];
int monitorCount = 0;
pw_thread_loop* loop = nullptr;
pw_core* core = nullptr;
// The frames and the pointer, written on PipeWire's data thread: the loop's lock does not cover
// that thread.
std::mutex castLock;
std::condition_variable castChanged;
POINT pointer = {0, 0};  // castLock
bool pointerKnown = false;

// No callback may run while the process ends. Called with the loop unlocked: stopping it waits
// for its thread.
void StopScreencast() {
  if (loop != nullptr) {
    pw_thread_loop_stop(loop);
  }
}

[[noreturn]] void Fail(const char* line) {
  PrintError(line);
  std::exit(1);  // the console's exit handlers give the terminal back
}

[[noreturn]] void FailUnsupported() {
  Fail("rangemeter: this desktop does not let programs read the pointer (its ScreenCast portal "
       "offers no cursor position), so there is nothing to measure");
}

[[noreturn]] void FailWith(const char* what, GError* error) {
  char line[512];
  std::snprintf(line, sizeof line, "rangemeter: %s: %s", what,
                error != nullptr ? error->message : "no answer");
  Fail(line);
}

// The libraries' own messages never reach the terminal: only the program's texts go there.
GLogWriterOutput DropLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

std::string TokenPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return std::string(state) + "/rangemeter/screencast-token";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/rangemeter/screencast-token";
}

std::string ReadToken() {
  std::string token;
  FILE* f = std::fopen(TokenPath().c_str(), "r");
  if (f == nullptr) {
    return token;
  }
  char text[kTokenMaxBytes];
  size_t got = std::fread(text, 1, sizeof text, f);
  std::fclose(f);
  token.assign(text, got);
  token.erase(token.find_last_not_of("\n") + 1);
  return token;
}

// Written beside and renamed into place, so that a token file is never half written. A token
// that cannot be kept only means the question comes again at the next start.
void WriteToken(const char* token) {
  std::string path = TokenPath();
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  std::string part = path + ".new";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  size_t length = std::strlen(token);
  bool written = write(fd, token, length) == static_cast<ssize_t>(length);
  written = close(fd) == 0 && written;
  if (!written || rename(part.c_str(), path.c_str()) != 0) {
    unlink(part.c_str());
  }
}

GVariant* GetScreenCastProperty(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kPortalCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) {
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

bool OffersCursorMetadata() {
  GVariant* version = GetScreenCastProperty("version");
  GVariant* modes = GetScreenCastProperty("AvailableCursorModes");
  bool offered = version != nullptr && modes != nullptr &&
                 g_variant_is_of_type(version, G_VARIANT_TYPE_UINT32) &&
                 g_variant_is_of_type(modes, G_VARIANT_TYPE_UINT32) &&
                 g_variant_get_uint32(version) >= kPortalMinVersion &&
                 (g_variant_get_uint32(modes) & kCursorModeMetadata) != 0;
  for (GVariant* value : {version, modes}) {
    if (value != nullptr) {
      g_variant_unref(value);
    }
  }
  return offered;
}

// A portal request: the method is called with a handle token, and its outcome comes as the
// Response signal of the request object that the token names.
struct Request {
  bool answered;
  guint32 response;
  GVariant* results;
};

void OnResponse(GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, gpointer data) {
  Request* request = static_cast<Request*>(data);
  g_variant_get(parameters, "(u@a{sv})", &request->response, &request->results);
  request->answered = true;
}

gboolean OnDialogLikely(gpointer) {
  PrintError("rangemeter: the desktop is asking whether to share the screen with rangemeter: "
             "answer its dialog");
  return G_SOURCE_REMOVE;
}

// Calls a ScreenCast method whose last argument is its options, and waits for its Response.
// notice: the milliseconds after which the user is told that the desktop asks them; -1 never.
GVariant* CallRequest(const char* method, const char* session, GVariantBuilder* options,
                      int notice) {
  static int serial = 0;
  char token[32];
  std::snprintf(token, sizeof token, "rangemeter%d", ++serial);
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without its ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  Request request = {false, 0, nullptr};
  // Subscribed before the call, so that a quick answer is not missed.
  guint subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      OnResponse, &request, nullptr);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token));
  GVariant* arguments;
  if (session == nullptr) {
    arguments = g_variant_new("(a{sv})", options);
  } else if (std::strcmp(method, "Start") == 0) {
    arguments = g_variant_new("(osa{sv})", session, "", options);
  } else {
    arguments = g_variant_new("(oa{sv})", session, options);
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kScreenCast, method,
                                                arguments, G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs,
                                                nullptr, &error);
  if (reply == nullptr) {
    FailWith("the desktop's ScreenCast portal failed", error);
  }
  g_variant_unref(reply);
  GSource* timer = nullptr;
  if (notice >= 0) {
    timer = g_timeout_source_new(static_cast<guint>(notice));
    g_source_set_callback(timer, OnDialogLikely, nullptr, nullptr);
    g_source_attach(timer, g_main_context_get_thread_default());
  }
  // The user may take their time over the dialog: no deadline here.
  while (!request.answered) {
    g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
  }
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (request.response == kResponseCancelled) {
    Fail("rangemeter: the screen was not shared (refused in the desktop's dialog), so there is "
         "nothing to measure");
  }
  if (request.response != 0) {
    g_variant_unref(request.results);
    char line[128];
    std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s",
                  method);
    Fail(line);
  }
  return request.results;
}

// One property of a PipeWire parameter: a single value, or a choice with its default first.
enum ValueKind { kInt, kId, kIntRange, kIdEnum, kRectangleRange, kFractionRange };
struct Property {
  uint32_t key;
  ValueKind kind;
  std::vector<int> values;  // a rectangle or fraction as two in a row
};

// Built with the builder's functions: its macros are C, not C++.
const spa_pod* BuildObject(spa_pod_builder* builder, uint32_t type, uint32_t id,
                           std::initializer_list<Property> properties) {
  spa_pod_frame object;
  spa_pod_builder_push_object(builder, &object, type, id);
  for (const Property& property : properties) {
    spa_pod_builder_prop(builder, property.key, 0);
    const std::vector<int>& v = property.values;
    if (property.kind == kInt) {
      spa_pod_builder_int(builder, v[0]);
      continue;
    }
    if (property.kind == kId) {
      spa_pod_builder_id(builder, static_cast<uint32_t>(v[0]));
      continue;
    }
    spa_pod_frame choice;
    spa_pod_builder_push_choice(builder, &choice,
                                property.kind == kIdEnum ? SPA_CHOICE_Enum : SPA_CHOICE_Range, 0);
    for (size_t k = 0; k < v.size(); ++k) {
      switch (property.kind) {
        case kIntRange: spa_pod_builder_int(builder, v[k]); break;
        case kIdEnum: spa_pod_builder_id(builder, static_cast<uint32_t>(v[k])); break;
        case kRectangleRange:
          spa_pod_builder_rectangle(builder, static_cast<uint32_t>(v[k]), static_cast<uint32_t>(v[k + 1]));
          ++k;
          break;
        default:
          spa_pod_builder_fraction(builder, static_cast<uint32_t>(v[k]), static_cast<uint32_t>(v[k + 1]));
          ++k;
          break;
      }
    }
    spa_pod_builder_pop(builder, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
  Monitor* monitor = static_cast<Monitor*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) {
    return;
  }
  spa_video_info_raw info = {};
  if (spa_format_video_raw_parse(param, &info) < 0) {
    return;
  }
  monitor->format = info.format;
  monitor->width = static_cast<int>(info.size.width);
  monitor->height = static_cast<int>(info.size.height);
  // A few buffers of plain memory (each carries room for a cursor bitmap of up to 4 MiB, mapped
  // into the program), the frame's header (to tell frames without pixels) and the cursor. NOTE:
  // mutter sends cursor metadata only to a consumer whose size range holds large cursor bitmaps.
  unsigned char space[1024];
  spa_pod_builder builder = {};
  spa_pod_builder_init(&builder, space, sizeof space);
  int cursorSmallest = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 4;
  int cursorLargest = cursorSmallest + (kCursorMetaMaxSide * kCursorMetaMaxSide - 1) * 4;
  const spa_pod* params[3] = {
      BuildObject(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                  {{SPA_PARAM_BUFFERS_buffers, kIntRange, {kCastBuffers, 2, kCastBuffers}},
                   {SPA_PARAM_BUFFERS_dataType, kInt, {(1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)}}}),
      BuildObject(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                  {{SPA_PARAM_META_type, kId, {SPA_META_Header}},
                   {SPA_PARAM_META_size, kInt, {static_cast<int>(sizeof(spa_meta_header))}}}),
      BuildObject(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                  {{SPA_PARAM_META_type, kId, {SPA_META_Cursor}},
                   {SPA_PARAM_META_size, kIntRange, {cursorLargest, cursorSmallest, cursorLargest}}}),
  };
  pw_stream_update_params(monitor->stream, params, 3);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    static_cast<Monitor*>(data)->lost = true;
  }
}

bool HasPixels(const spa_buffer* buffer) {
  auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
    return false;
  }
  const spa_data& plane = buffer->datas[0];
  bool reachable = plane.type == SPA_DATA_MemFd ? plane.fd >= 0 : plane.data != nullptr;
  return buffer->n_datas > 0 && reachable && plane.chunk->size > 0 &&
         (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
}

// The held frame's pixels copied into the monitor's own memory; false when they cannot be read.
// A frame in shared memory is mapped only while it is copied.
bool CopyFrame(Monitor* monitor) {
  const spa_data& plane = monitor->frame->buffer->datas[0];
  size_t stride = static_cast<size_t>(plane.chunk->stride);
  size_t rowBytes = static_cast<size_t>(monitor->width) * 4;
  size_t height = static_cast<size_t>(monitor->height);
  if (stride < rowBytes || plane.chunk->offset > plane.maxsize ||
      stride * height > plane.maxsize - plane.chunk->offset) {
    return false;  // a frame smaller than its format says
  }
  const unsigned char* rows = static_cast<const unsigned char*>(plane.data);
  void* mapped = MAP_FAILED;
  size_t mappedBytes = 0;
  if (plane.type == SPA_DATA_MemFd) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t first = plane.mapoffset + plane.chunk->offset;
    size_t start = first / page * page;
    mappedBytes = first + stride * height - start;
    mapped = mmap(nullptr, mappedBytes, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd),
                  static_cast<off_t>(start));
    if (mapped == MAP_FAILED) {
      return false;
    }
    rows = static_cast<const unsigned char*>(mapped) + (first - start);
  } else {
    rows += plane.chunk->offset;
  }
  monitor->copy.resize(rowBytes * height);
  for (size_t y = 0; y < height; ++y) {
    std::memcpy(monitor->copy.data() + y * rowBytes, rows + y * stride, rowBytes);
  }
  if (mapped != MAP_FAILED) {
    munmap(mapped, mappedBytes);
  }
  monitor->copyFormat = monitor->format;
  monitor->copyWidth = monitor->width;
  monitor->copyHeight = monitor->height;
  return true;
}

// On PipeWire's data thread, within the cycle that brought the buffers. NOTE: without
// PW_STREAM_FLAG_RT_PROCESS a buffer given back reaches the desktop only in a later cycle, one a
// cycle, and mutter drops a pointer move for which it finds no free buffer. Every buffer that
// came is looked at for the pointer; the newest with pixels is kept, the one it replaces and
// those without pixels go back at once. NOTE: KWin drops every N-th pointer move of a stream of
// N buffers while one is held, so a pointer-only buffer makes the held frame a copy and sends its
// buffer back too; a still pointer costs no copy however often the screen changes.
void OnProcess(void* data) {
  Monitor* monitor = static_cast<Monitor*>(data);
  std::lock_guard<std::mutex> hold(castLock);
  bool pointerOnly = false;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(monitor->stream)) {
    auto* cursor = static_cast<const spa_meta_cursor*>(
        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (cursor != nullptr && spa_meta_cursor_is_valid(cursor)) {
      pointer = {monitor->x + cursor->position.x, monitor->y + cursor->position.y};
      pointerKnown = true;
    }
    if (!HasPixels(buffer->buffer)) {
      pw_stream_queue_buffer(monitor->stream, buffer);
      pointerOnly = true;
      continue;
    }
    if (monitor->frame != nullptr) {
      pw_stream_queue_buffer(monitor->stream, monitor->frame);
    }
    monitor->frame = buffer;
    pointerOnly = false;
  }
  if (pointerOnly && monitor->frame != nullptr) {
    if (!CopyFrame(monitor)) {
      monitor->copy.clear();
    }
    pw_stream_queue_buffer(monitor->stream, monitor->frame);
    monitor->frame = nullptr;
  }
  castChanged.notify_all();
}

// A held frame goes with the buffers it is one of.
void OnRemoveBuffer(void* data, pw_buffer* buffer) {
  Monitor* monitor = static_cast<Monitor*>(data);
  std::lock_guard<std::mutex> hold(castLock);
  if (monitor->frame == buffer) {
    monitor->frame = nullptr;
  }
}

const pw_stream_events streamEvents = [] {
  pw_stream_events events = {};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStateChanged;
  events.param_changed = OnParamChanged;
  events.remove_buffer = OnRemoveBuffer;
  events.process = OnProcess;
  return events;
}();

// Called with the loop locked.
void ConnectStream(Monitor* monitor) {
  monitor->stream = pw_stream_new(core, "rangemeter",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                    "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(monitor->stream, &monitor->listener, &streamEvents, monitor);
  unsigned char space[1024];
  spa_pod_builder builder = {};
  spa_pod_builder_init(&builder, space, sizeof space);
  const spa_pod* format = BuildObject(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
      {{SPA_FORMAT_mediaType, kId, {SPA_MEDIA_TYPE_video}},
       {SPA_FORMAT_mediaSubtype, kId, {SPA_MEDIA_SUBTYPE_raw}},
       {SPA_FORMAT_VIDEO_format, kIdEnum,
        {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
         SPA_VIDEO_FORMAT_RGBA}},
       {SPA_FORMAT_VIDEO_size, kRectangleRange, {1920, 1080, 1, 1, 16384, 16384}},
       {SPA_FORMAT_VIDEO_framerate, kFractionRange, {0, 1, 0, 1, 1000, 1}}});
  int result = pw_stream_connect(
      monitor->stream, PW_DIRECTION_INPUT, monitor->node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_RT_PROCESS),
      &format, 1);
  if (result < 0) {
    char line[256];
    std::snprintf(line, sizeof line, "rangemeter: cannot take the screen from PipeWire: %s",
                  std::strerror(-result));
    pw_thread_loop_unlock(loop);
    Fail(line);
  }
}

// The monitors the session casts: each stream's PipeWire node and the monitor's place.
void TakeStreams(GVariant* results) {
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr) {
    FailWith("the desktop's ScreenCast portal failed", nullptr);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, streams);
  guint32 node;
  GVariant* properties;
  while (monitorCount < kMaxCastMonitors && g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
    Monitor& monitor = monitors[monitorCount++];
    monitor = {};
    monitor.node = node;
    g_variant_lookup(properties, "position", "(ii)", &monitor.x, &monitor.y);
    g_variant_unref(properties);
  }
  g_variant_unref(streams);
}

int OpenPipeWireRemote(const char* session) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session, nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kPortalCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    FailWith("the desktop's ScreenCast portal failed", error);
  }
  gint32 handle = 0;
  g_variant_get(reply, "(h)", &handle);
  g_variant_unref(reply);
  int fd = g_unix_fd_list_get(fds, handle, &error);
  g_object_unref(fds);
  if (fd < 0) {
    FailWith("the desktop's ScreenCast portal failed", error);
  }
  return fd;
}

// Called with castLock held.
bool FramesReady() {
  for (int k = 0; k < monitorCount; ++k) {
    if (monitors[k].frame == nullptr && monitors[k].copy.empty()) {
      return false;
    }
  }
  return pointerKnown;
}

// Called with the loop locked, which it gives back before it ends the program when a stream is
// gone.
void CheckStreams() {
  for (int k = 0; k < monitorCount; ++k) {
    if (monitors[k].lost) {
      pw_thread_loop_unlock(loop);
      Fail("rangemeter: the desktop stopped sharing the screen");
    }
  }
}

inline COLORREF ToColorref(spa_video_format format, const unsigned char* at) {
  if (format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA) {
    return static_cast<COLORREF>(at[0]) | static_cast<COLORREF>(at[1]) << 8 |
           static_cast<COLORREF>(at[2]) << 16;
  }
  return static_cast<COLORREF>(at[2]) | static_cast<COLORREF>(at[1]) << 8 |
         static_cast<COLORREF>(at[0]) << 16;
}

// The part of the spot on the monitor, from the copy of its newest frame.
void CopySpotFromCopy(const Monitor& monitor, int x0, int y0, COLORREF* pixels) {
  int left = std::max(x0, monitor.x);
  int top = std::max(y0, monitor.y);
  int right = std::min(x0 + kSpotSide, monitor.x + monitor.copyWidth);
  int bottom = std::min(y0 + kSpotSide, monitor.y + monitor.copyHeight);
  size_t rowBytes = static_cast<size_t>(monitor.copyWidth) * 4;
  for (int y = top; y < bottom; ++y) {
    const unsigned char* in = monitor.copy.data() + static_cast<size_t>(y - monitor.y) * rowBytes;
    COLORREF* out = pixels + (y - y0) * kSpotSide - x0;
    for (int x = left; x < right; ++x) {
      out[x] = ToColorref(monitor.copyFormat, in + (x - monitor.x) * 4);
    }
  }
}

}  // namespace

bool InWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && display[0] != '\0';
}

void OpenScreencast() {
  g_log_set_writer_func(DropLog, nullptr, nullptr);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr || !OffersCursorMetadata()) {
    FailUnsupported();
  }

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("rangemeter"));
  GVariant* results = CallRequest("CreateSession", nullptr, &options, -1);
  const char* handle = nullptr;
  if (!g_variant_lookup(results, "session_handle", "&s", &handle)) {
    FailWith("the desktop's ScreenCast portal failed", nullptr);
  }
  std::string session = handle;
  g_variant_unref(results);

  std::string token = ReadToken();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorModeMetadata));
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
  if (!token.empty()) {
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  }
  g_variant_unref(CallRequest("SelectSources", session.c_str(), &options, -1));

  // Without a token the dialog comes for sure; with one, only if the desktop no longer knows it.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  results = CallRequest("Start", session.c_str(), &options, token.empty() ? 0 : kDialogNoticeMs);
  const char* newToken = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &newToken)) {
    WriteToken(newToken);
  }
  TakeStreams(results);
  g_variant_unref(results);
  if (monitorCount == 0) {
    Fail("rangemeter: the desktop shared no monitor, so there is nothing to measure");
  }

  int fd = OpenPipeWireRemote(session.c_str());
  // NOTE: PipeWire reads its log level from PIPEWIRE_DEBUG at its start and again for each
  // context; the program's own setting is the only one.
  setenv("PIPEWIRE_DEBUG", "0", 1);
  pw_init(nullptr, nullptr);
  pw_log_set_level(SPA_LOG_LEVEL_NONE);
  loop = pw_thread_loop_new("rangemeter-cast", nullptr);
  pw_context* pipewire = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_lock(loop);
  pw_thread_loop_start(loop);
  std::atexit(StopScreencast);
  core = pw_context_connect_fd(pipewire, fd, nullptr, 0);
  if (core == nullptr) {
    pw_thread_loop_unlock(loop);
    Fail("rangemeter: cannot take the screen from PipeWire: the desktop's connection failed");
  }
  for (int k = 0; k < monitorCount; ++k) {
    ConnectStream(&monitors[k]);
  }
  pw_thread_loop_unlock(loop);
}

// A stream lost while it waits is told by the next call: the callers wait in short steps.
bool WaitForScreencastFrames(int milliseconds) {
  pw_thread_loop_lock(loop);
  CheckStreams();
  pw_thread_loop_unlock(loop);
  std::unique_lock<std::mutex> hold(castLock);
  return castChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), FramesReady);
}

POINT ReadScreencastPointer() {
  pw_thread_loop_lock(loop);
  CheckStreams();
  castLock.lock();
  POINT at = pointer;
  castLock.unlock();
  pw_thread_loop_unlock(loop);
  return at;
}

void CaptureScreencastSpot(int x0, int y0, COLORREF* pixels) {
  std::fill_n(pixels, kSpotSide * kSpotSide, kInvalidColor);
  pw_thread_loop_lock(loop);
  CheckStreams();
  castLock.lock();  // the frame stays held while it is read
  for (int k = 0; k < monitorCount; ++k) {
    const Monitor& monitor = monitors[k];
    if (monitor.frame == nullptr) {
      CopySpotFromCopy(monitor, x0, y0, pixels);
      continue;
    }
    const spa_data& plane = monitor.frame->buffer->datas[0];
    size_t stride = static_cast<size_t>(plane.chunk->stride);
    // The part of the spot on this monitor, in the frame's pixels.
    int left = std::max(x0, monitor.x);
    int top = std::max(y0, monitor.y);
    int right = std::min(x0 + kSpotSide, monitor.x + monitor.width);
    int bottom = std::min(y0 + kSpotSide, monitor.y + monitor.height);
    if (left >= right || top >= bottom ||
        stride * static_cast<size_t>(monitor.height) > plane.maxsize - plane.chunk->offset) {
      continue;  // not on this monitor, or a frame smaller than its format says
    }
    // Only the spot's rows of a frame in shared memory are mapped, for this pass: mapping whole
    // frames would make the program's resident set a few frames large.
    size_t first = plane.chunk->offset + static_cast<size_t>(top - monitor.y) * stride;
    size_t end = plane.chunk->offset + static_cast<size_t>(bottom - monitor.y) * stride;
    const unsigned char* rows = static_cast<const unsigned char*>(plane.data);
    void* mapped = MAP_FAILED;
    size_t mappedBytes = 0;
    if (plane.type == SPA_DATA_MemFd) {
      size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      size_t start = (plane.mapoffset + first) / page * page;
      mappedBytes = plane.mapoffset + end - start;
      mapped = mmap(nullptr, mappedBytes, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd),
                    static_cast<off_t>(start));
      if (mapped == MAP_FAILED) {
        continue;
      }
      rows = static_cast<const unsigned char*>(mapped) + (plane.mapoffset + first - start);
    } else {
      rows += first;
    }
    for (int y = top; y < bottom; ++y) {
      const unsigned char* in = rows + static_cast<size_t>(y - top) * stride;
      COLORREF* out = pixels + (y - y0) * kSpotSide - x0;
      for (int x = left; x < right; ++x) {
        out[x] = ToColorref(monitor.format, in + (x - monitor.x) * 4);
      }
    }
    if (mapped != MAP_FAILED) {
      munmap(mapped, mappedBytes);
    }
  }
  castLock.unlock();  // before the loop's lock, in the order they were taken
  pw_thread_loop_unlock(loop);
}

}  // namespace rangemeter
