// The stream half of the screen cast: its PipeWire streams consumed on PipeWire's data thread,
// which keeps the newest frame of each monitor (in its buffer, or copied once the pointer moves)
// and the pointer's newest position for the passes to read. Everything it holds is in one struct.
#include "desktop/cast/cast-stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "desktop/cast/cast-frame.h"
#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

namespace {

// One monitor's stream, and what the PipeWire thread last took from it.
struct Monitor {
  uint32_t node;
  int x;  // the monitor's place on the screen
  int y;
  int portalWidth;  // its size as the portal gave it, 0 if not
  int portalHeight;
  pw_stream* stream;  // null for a monitor not followed
  spa_hook listener;
  spa_video_format format;  // of its frames (lock, and the loop's lock to change)
  int width;
  int height;
  pw_buffer* frame;  // the newest frame with pixels, held until the pointer moves (lock)
  // The newest frame once its buffer went back, copied (lock): rows of copyWidth * 4 bytes in
  // copyFormat; null while the frame is held. Mapped memory of its own, so that letting it go
  // gives it back to the system (the heap would keep a freed frame resident).
  unsigned char* copy;
  size_t copyBytes;
  spa_video_format copyFormat;
  int copyWidth;
  int copyHeight;
  bool lost;            // the stream failed or was taken away (lock, when written)
  bool resized;         // its frames' size changed since the first
  bool streamed;        // it has been streaming
  bool cursorSeen;      // its frames have carried cursor metadata (lock)
  bool pointerHere;     // the newest of it had the pointer on this monitor (lock)
  long long stoppedAt;  // when it last left streaming after that, in ms; -1 while it streams
};

// The streams, their thread loop and what the data thread wrote.
struct CastStreams {
  pw_thread_loop* loop;
  pw_context* context;
  pw_core* core;
  int monitorCount;
  int streamCount;  // of them connected
  Monitor monitors[kMaxCastMonitors];
  // The frames and the pointer are written on PipeWire's data thread, which the loop's lock
  // does not cover: lock guards each monitor's frame, pointer and pointerKnown.
  std::mutex lock;
  std::condition_variable changed;
  POINT pointer;      // lock
  bool pointerKnown;  // lock
  bool holdFrames;    // frames stay held until the next, never copied
  unsigned buffers;   // that the streams have brought since they opened (lock)
};

CastStreams streams;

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
          spa_pod_builder_rectangle(builder, static_cast<uint32_t>(v[k]),
                                    static_cast<uint32_t>(v[k + 1]));
          ++k;
          break;
        default:
          spa_pod_builder_fraction(builder, static_cast<uint32_t>(v[k]),
                                   static_cast<uint32_t>(v[k + 1]));
          ++k;
          break;
      }
    }
    spa_pod_builder_pop(builder, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &object));
}

// Called with streams.lock held.
void DropCopy(Monitor* monitor) {
  if (monitor->copy != nullptr) {
    munmap(monitor->copy, monitor->copyBytes);
  }
  monitor->copy = nullptr;
  monitor->copyBytes = 0;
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
  {
    // The data thread copies frames by these.
    std::lock_guard<std::mutex> hold(streams.lock);
    int width = static_cast<int>(info.size.width);
    int height = static_cast<int>(info.size.height);
    monitor->resized = monitor->width > 0 && (monitor->width != width || monitor->height != height);
    monitor->format = info.format;
    monitor->width = width;
    monitor->height = height;
    DropCopy(monitor);  // of the old format
  }
  streams.changed.notify_all();
  // A few buffers of plain memory (each carries room for a cursor bitmap, mapped into the
  // program, though only the position is read), the frame's header (to tell frames without
  // pixels) and the cursor. NOTE: mutter and KWin send cursor metadata only to a consumer whose
  // size range holds the largest bitmap they offer, and mutter writes its bitmap unbounded.
  unsigned char space[1024];
  spa_pod_builder builder = {};
  spa_pod_builder_init(&builder, space, sizeof space);
  int cursorSmallest = static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 4;
  int cursorLargest = cursorSmallest + (kCursorMetaMaxSide * kCursorMetaMaxSide - 1) * 4;
  const spa_pod* params[3] = {
      BuildObject(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
          {{SPA_PARAM_BUFFERS_buffers, kIntRange, {kCastBuffers, 2, kCastBuffers}},
           {SPA_PARAM_BUFFERS_dataType, kInt, {(1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)}}}),
      BuildObject(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                  {{SPA_PARAM_META_type, kId, {SPA_META_Header}},
                   {SPA_PARAM_META_size, kInt, {static_cast<int>(sizeof(spa_meta_header))}}}),
      BuildObject(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
          {{SPA_PARAM_META_type, kId, {SPA_META_Cursor}},
           {SPA_PARAM_META_size, kIntRange, {cursorLargest, cursorSmallest, cursorLargest}}}),
  };
  pw_stream_update_params(monitor->stream, params, 3);
}

// On the loop's thread. A stream that has streamed and leaves it (its node or its link removed,
// the desktop's side paused) is told by CheckStreams once that has lasted.
void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  Monitor* monitor = static_cast<Monitor*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    std::lock_guard<std::mutex> hold(streams.lock);  // also read by GetCastMonitorSize's wait
    monitor->lost = true;
    streams.changed.notify_all();
  } else if (state == PW_STREAM_STATE_STREAMING) {
    monitor->streamed = true;
    monitor->stoppedAt = -1;
  } else if (monitor->streamed && monitor->stoppedAt < 0) {
    monitor->stoppedAt = NowMs();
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

// Bytes first..end of a frame's plane (from the start of its data), readable at rows: a plane
// in shared memory is mapped for them alone, and unmapped again by UnmapFrameRows.
struct FrameRows {
  const unsigned char* rows;
  void* mapped;  // MAP_FAILED where the plane's memory is the program's own
  size_t mappedBytes;
};

bool MapFrameRows(const spa_data& plane, size_t first, size_t end, FrameRows* frame) {
  frame->mapped = MAP_FAILED;
  frame->mappedBytes = 0;
  if (plane.type != SPA_DATA_MemFd) {
    frame->rows = static_cast<const unsigned char*>(plane.data) + first;
    return true;
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t start = (plane.mapoffset + first) / page * page;
  frame->mappedBytes = plane.mapoffset + end - start;
  frame->mapped = mmap(nullptr, frame->mappedBytes, PROT_READ, MAP_SHARED,
                       static_cast<int>(plane.fd), static_cast<off_t>(start));
  if (frame->mapped == MAP_FAILED) {
    return false;
  }
  frame->rows =
      static_cast<const unsigned char*>(frame->mapped) + (plane.mapoffset + first - start);
  return true;
}

void UnmapFrameRows(const FrameRows& frame) {
  if (frame.mapped != MAP_FAILED) {
    munmap(frame.mapped, frame.mappedBytes);
  }
}

// The held frame's pixels copied into memory of the monitor's own (which has none yet), by the
// format it came in (called with streams.lock held); false when they cannot be read. A frame in
// shared memory is mapped only while it is copied.
bool CopyFrame(Monitor* monitor) {
  const spa_data& plane = monitor->frame->buffer->datas[0];
  size_t stride = static_cast<size_t>(plane.chunk->stride);
  size_t rowBytes = static_cast<size_t>(monitor->width) * 4;
  size_t height = static_cast<size_t>(monitor->height);
  if (stride < rowBytes || plane.chunk->offset > plane.maxsize ||
      stride * height > plane.maxsize - plane.chunk->offset) {
    return false;  // a frame smaller than its format says
  }
  FrameRows frame;
  if (!MapFrameRows(plane, plane.chunk->offset, plane.chunk->offset + stride * height, &frame)) {
    return false;
  }
  const unsigned char* rows = frame.rows;
  void* copy =
      mmap(nullptr, rowBytes * height, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy != MAP_FAILED) {
    monitor->copy = static_cast<unsigned char*>(copy);
    monitor->copyBytes = rowBytes * height;
    for (size_t y = 0; y < height; ++y) {
      std::memcpy(monitor->copy + y * rowBytes, rows + y * stride, rowBytes);
    }
  }
  UnmapFrameRows(frame);
  if (copy == MAP_FAILED) {
    return false;
  }
  monitor->copyFormat = monitor->format;
  monitor->copyWidth = monitor->width;
  monitor->copyHeight = monitor->height;
  return true;
}

// On PipeWire's data thread, within the cycle that brought the buffers. NOTE: without
// PW_STREAM_FLAG_RT_PROCESS a buffer given back reaches the desktop only in a later cycle, one a
// cycle, and mutter drops a pointer move for which it finds no free buffer. Every buffer that
// came is looked at for the pointer; the newest with pixels is kept (and the copy of an older
// one let go), the one it replaces and those without pixels go back at once. NOTE: KWin drops
// every N-th pointer move of a stream of N buffers while one is held, so a pointer-only buffer
// makes the held frame a copy and sends its buffer back too; a still pointer costs no copy
// however often the screen changes. mutter's followed stream keeps its frame held instead: it has
// the other buffers for the pointer's moves, and a copy of each frame cost the program 6.5 % of a
// core with the screen repainted 20 times a second.
void OnProcess(void* data) {
  Monitor* monitor = static_cast<Monitor*>(data);
  std::lock_guard<std::mutex> hold(streams.lock);
  bool pointerOnly = false;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(monitor->stream)) {
    ++streams.buffers;
    auto* cursor = static_cast<const spa_meta_cursor*>(
        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (cursor != nullptr && spa_meta_cursor_is_valid(cursor)) {
      streams.pointer = {monitor->x + cursor->position.x, monitor->y + cursor->position.y};
      streams.pointerKnown = true;
    }
    if (cursor != nullptr) {
      // mutter's cursor metadata of a pointer on another monitor is not valid
      monitor->cursorSeen = true;
      monitor->pointerHere = spa_meta_cursor_is_valid(cursor);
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
    DropCopy(monitor);
    pointerOnly = false;
  }
  if (pointerOnly && monitor->frame != nullptr && !streams.holdFrames) {
    if (!CopyFrame(monitor)) {
      DropCopy(monitor);
    }
    pw_stream_queue_buffer(monitor->stream, monitor->frame);
    monitor->frame = nullptr;
  }
  streams.changed.notify_all();
}

// A held frame goes with the buffers it is one of.
void OnRemoveBuffer(void* data, pw_buffer* buffer) {
  Monitor* monitor = static_cast<Monitor*>(data);
  std::lock_guard<std::mutex> hold(streams.lock);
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
  monitor->stream =
      pw_stream_new(streams.core, "rangemeter",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(monitor->stream, &monitor->listener, &streamEvents, monitor);
  unsigned char space[1024];
  spa_pod_builder builder = {};
  spa_pod_builder_init(&builder, space, sizeof space);
  // NOTE: mutter holds its frames to the maximum framerate agreed, not to the framerate, which it
  // gives as 0/1 (frames as the screen changes).
  int most = streams.holdFrames        ? kCastMaxFramerateFollowed
             : streams.streamCount > 1 ? kCastMaxFramerate
                                       : kCastMaxFramerateAlone;
  const spa_pod* format =
      BuildObject(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                  {{SPA_FORMAT_mediaType, kId, {SPA_MEDIA_TYPE_video}},
                   {SPA_FORMAT_mediaSubtype, kId, {SPA_MEDIA_SUBTYPE_raw}},
                   {SPA_FORMAT_VIDEO_format,
                    kIdEnum,
                    {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                     SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA}},
                   {SPA_FORMAT_VIDEO_size, kRectangleRange, {1920, 1080, 1, 1, 16384, 16384}},
                   {SPA_FORMAT_VIDEO_framerate, kFractionRange, {0, 1, 0, 1, 1000, 1}},
                   {SPA_FORMAT_VIDEO_maxFramerate, kFractionRange, {most, 1, 1, 1, most, 1}}});
  int result = pw_stream_connect(
      monitor->stream, PW_DIRECTION_INPUT, monitor->node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_RT_PROCESS), &format,
      1);
  if (result < 0) {
    char line[256];
    std::snprintf(line, sizeof line, "rangemeter: cannot take the screen from PipeWire: %s",
                  std::strerror(-result));
    pw_thread_loop_unlock(streams.loop);
    Stop(line);
  }
}

// Called with streams.lock held.
bool FramesReady() {
  for (int k = 0; k < streams.monitorCount; ++k) {
    const Monitor& monitor = streams.monitors[k];
    if (monitor.stream != nullptr && monitor.frame == nullptr && monitor.copy == nullptr) {
      return false;
    }
  }
  return streams.pointerKnown;
}

// Called with the loop locked: a stream failed or taken away, or one that left streaming and
// has not come back within kCastStallMs.
bool AnyStreamStopped() {
  long long now = NowMs();
  for (int k = 0; k < streams.monitorCount; ++k) {
    const Monitor& monitor = streams.monitors[k];
    if (monitor.lost || (monitor.stoppedAt >= 0 && now - monitor.stoppedAt >= kCastStallMs)) {
      return true;
    }
  }
  return false;
}

// Called with the loop locked, which it gives back before it ends the program when a stream
// is gone.
void CheckStreams() {
  if (AnyStreamStopped()) {
    pw_thread_loop_unlock(streams.loop);
    Stop("rangemeter: the desktop stopped sharing the screen");
  }
}

FrameOrder FrameOrderOf(spa_video_format format) {
  return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA ? FrameOrder::kRgb
                                                                            : FrameOrder::kBgr;
}

// The part of the spot on the monitor, from the copy of its newest frame (streams.lock held).
void CaptureFromCopy(const Monitor& monitor, int x0, int y0, COLORREF* pixels) {
  if (monitor.copy == nullptr) {
    return;
  }
  FrameView copy = {monitor.copy,
                    static_cast<size_t>(monitor.copyWidth) * 4,
                    0,
                    monitor.copyHeight,
                    monitor.x,
                    monitor.y,
                    monitor.copyWidth,
                    monitor.copyHeight,
                    FrameOrderOf(monitor.copyFormat)};
  CaptureFromFrame(copy, x0, y0, pixels);
}

}  // namespace

void OpenCastStreams(const CastGrant* grant) {
  streams.monitorCount = grant->streamCount;
  for (int k = 0; k < grant->streamCount; ++k) {
    Monitor& monitor = streams.monitors[k];
    monitor = {};
    monitor.node = grant->streams[k].node;
    monitor.x = grant->streams[k].x;
    monitor.y = grant->streams[k].y;
    monitor.portalWidth = grant->streams[k].width;
    monitor.portalHeight = grant->streams[k].height;
    monitor.stoppedAt = -1;
  }
  streams.streamCount = 0;
  for (int k = 0; k < grant->streamCount; ++k) {
    streams.streamCount += grant->followed >> k & 1;
  }
  streams.holdFrames = grant->followed != kEveryStream;
  // NOTE: PipeWire reads its log level from PIPEWIRE_DEBUG at its start and again for each
  // context; the program's own setting is the only one.
  setenv("PIPEWIRE_DEBUG", "0", 1);
  pw_init(nullptr, nullptr);
  pw_log_set_level(SPA_LOG_LEVEL_NONE);
  streams.loop = pw_thread_loop_new("rangemeter-cast", nullptr);
  streams.context = pw_context_new(pw_thread_loop_get_loop(streams.loop), nullptr, 0);
  streams.pointerKnown = false;
  streams.buffers = 0;
  pw_thread_loop_lock(streams.loop);
  pw_thread_loop_start(streams.loop);
  streams.core = pw_context_connect_fd(streams.context, grant->fd, nullptr, 0);
  if (streams.core == nullptr) {
    pw_thread_loop_unlock(streams.loop);
    Stop("rangemeter: cannot take the screen from PipeWire: the desktop's connection failed");
  }
  for (int k = 0; k < streams.monitorCount; ++k) {
    if ((grant->followed >> k & 1) != 0) {
      ConnectStream(&streams.monitors[k]);
    }
  }
  pw_thread_loop_unlock(streams.loop);
}

// A stream lost while it waits is told by the next call: the callers wait in short steps.
bool WaitForCastFrames(int milliseconds) {
  pw_thread_loop_lock(streams.loop);
  CheckStreams();
  pw_thread_loop_unlock(streams.loop);
  std::unique_lock<std::mutex> hold(streams.lock);
  return streams.changed.wait_for(hold, std::chrono::milliseconds(milliseconds), FramesReady);
}

bool GetCastMonitorSize(int x, int y, int milliseconds, int* width, int* height) {
  const Monitor* monitor = &streams.monitors[0];
  for (int k = 0; k < streams.monitorCount; ++k) {
    if (streams.monitors[k].x == x && streams.monitors[k].y == y) {
      monitor = &streams.monitors[k];
      break;
    }
  }
  if (monitor->stream == nullptr && monitor->portalWidth > 0) {
    *width = monitor->portalWidth;  // not followed: its frames' size is not known
    *height = monitor->portalHeight;
    return true;
  }
  std::unique_lock<std::mutex> hold(streams.lock);
  if (!streams.changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                [monitor] { return monitor->width > 0 || monitor->lost; }) ||
      monitor->width == 0) {
    return false;
  }
  *width = monitor->width;
  *height = monitor->height;
  return true;
}

bool CastStreamsLost() {
  pw_thread_loop_lock(streams.loop);
  bool lost = AnyStreamStopped();
  pw_thread_loop_unlock(streams.loop);
  return lost;
}

bool CastPointerAway() {
  std::lock_guard<std::mutex> hold(streams.lock);
  bool away = true;
  for (int k = 0; k < streams.monitorCount; ++k) {
    const Monitor& monitor = streams.monitors[k];
    away = away && (monitor.stream == nullptr || (monitor.cursorSeen && !monitor.pointerHere));
  }
  return away;
}

bool CastStreamsResized() {
  std::lock_guard<std::mutex> hold(streams.lock);
  bool resized = false;
  for (int k = 0; k < streams.monitorCount; ++k) {
    resized = resized || streams.monitors[k].resized;
  }
  return resized;
}

unsigned CastBuffers() {
  std::lock_guard<std::mutex> hold(streams.lock);
  return streams.buffers;
}

POINT ReadCastPointer() {
  pw_thread_loop_lock(streams.loop);
  streams.lock.lock();
  POINT at = streams.pointer;
  streams.lock.unlock();
  pw_thread_loop_unlock(streams.loop);
  return at;
}

void CaptureCastSpot(int x0, int y0, COLORREF* pixels) {
  std::fill_n(pixels, kSpotSide * kSpotSide, kInvalidColor);
  pw_thread_loop_lock(streams.loop);
  streams.lock.lock();  // the frame stays held while it is read
  for (int k = 0; k < streams.monitorCount; ++k) {
    const Monitor& monitor = streams.monitors[k];
    if (monitor.frame == nullptr) {
      CaptureFromCopy(monitor, x0, y0, pixels);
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
    FrameRows frame;
    if (!MapFrameRows(plane, plane.chunk->offset + static_cast<size_t>(top - monitor.y) * stride,
                      plane.chunk->offset + static_cast<size_t>(bottom - monitor.y) * stride,
                      &frame)) {
      continue;
    }
    FrameView view = {frame.rows,         stride,         top - monitor.y,
                      bottom - monitor.y, monitor.x,      monitor.y,
                      monitor.width,      monitor.height, FrameOrderOf(monitor.format)};
    CaptureFromFrame(view, x0, y0, pixels);
    UnmapFrameRows(frame);
  }
  streams.lock.unlock();  // before the loop's lock, in the order they were taken
  pw_thread_loop_unlock(streams.loop);
}

void ReleaseCastStreams() {
  pw_thread_loop_lock(streams.loop);
  for (int k = 0; k < streams.monitorCount; ++k) {
    if (streams.monitors[k].stream != nullptr) {
      pw_stream_destroy(streams.monitors[k].stream);  // its frame goes back with its buffers
    }
    DropCopy(&streams.monitors[k]);
  }
  pw_core_disconnect(streams.core);
  pw_thread_loop_unlock(streams.loop);
  pw_thread_loop_stop(streams.loop);
  pw_context_destroy(streams.context);
  pw_thread_loop_destroy(streams.loop);
  streams.loop = nullptr;
  streams.monitorCount = 0;
}

// Called with the loop unlocked: stopping it waits for its thread.
void CloseCastStreams() {
  if (streams.loop != nullptr) {
    pw_thread_loop_stop(streams.loop);
  }
}

}  // namespace rangemeter
