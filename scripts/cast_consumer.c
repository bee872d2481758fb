/* The smallest PipeWire consumer of a video node, for reproducing compositor faults without
 * rangemeter: cast_consumer NODE [FD] connects to NODE (through the descriptor FD of a portal's
 * OpenPipeWireRemote, or to the user's PipeWire without one), negotiates raw BGRx/BGRA frames
 * and gives every buffer back as it comes. The environment tunes what it asks:
 *   CURSOR  the largest cursor metadata asked, in bytes (0: none; default 4 MiB)
 *   BUFFERS how many buffers (default 5)
 *   MAX_FRAMERATE the most frames a second asked (its maxFramerate; default: none asked)
 *   EACH    1: a line for each buffer, "pixels" or "no pixels" (a cursor-only buffer)
 * It prints "state NAME" on each change of its stream, "frame N" at the first frame and every
 * 50th, and "cursor X Y" for each cursor position the frames carry. */
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <stdio.h>
#include <stdlib.h>

static struct pw_stream* stream;
static struct spa_hook listener;
static int frames;

static int Setting(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != NULL ? atoi(value) : fallback;
}

static void OnParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
  (void)data;
  if (param == NULL || id != SPA_PARAM_Format) {
    return;
  }
  uint8_t space[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  const struct spa_pod* params[3];
  int n = 0;
  int buffers = Setting("BUFFERS", 5);
  int cursor = Setting("CURSOR", 4 << 20);
  params[n++] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(buffers, 2, buffers), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  params[n++] =
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(sizeof(struct spa_meta_header)));
  if (cursor > 0) {
    int smallest = sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + 4;
    params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                             SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                                             SPA_PARAM_META_size,
                                             SPA_POD_CHOICE_RANGE_Int(cursor, smallest, cursor));
  }
  pw_stream_update_params(stream, params, n);
}

static void OnStateChanged(void* data, enum pw_stream_state old, enum pw_stream_state state,
                           const char* error) {
  (void)data;
  (void)old;
  printf("state %s %s\n", pw_stream_state_as_string(state), error != NULL ? error : "");
  fflush(stdout);
}

static void OnProcess(void* data) {
  (void)data;
  struct pw_buffer* buffer;
  while ((buffer = pw_stream_dequeue_buffer(stream)) != NULL) {
    struct spa_meta_cursor* cursor =
        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Cursor, sizeof *cursor);
    if (cursor != NULL && spa_meta_cursor_is_valid(cursor)) {
      printf("cursor %d %d\n", cursor->position.x, cursor->position.y);
    }
    if (Setting("EACH", 0) != 0) {
      const struct spa_data* plane = &buffer->buffer->datas[0];
      int pixels = plane->chunk->size > 0 && (plane->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
      printf("%s\n", pixels ? "pixels" : "no pixels");
    }
    if (++frames % 50 == 1) {
      printf("frame %d\n", frames);
    }
    fflush(stdout);
    pw_stream_queue_buffer(stream, buffer);
  }
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = OnStateChanged,
    .param_changed = OnParamChanged,
    .process = OnProcess,
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s NODE [FD]\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  struct pw_main_loop* loop = pw_main_loop_new(NULL);
  struct pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), NULL, 0);
  struct pw_core* core = argc > 2 ? pw_context_connect_fd(context, atoi(argv[2]), NULL, 0)
                                  : pw_context_connect(context, NULL, 0);
  if (core == NULL) {
    fprintf(stderr, "cannot connect to PipeWire\n");
    return 1;
  }
  stream = pw_stream_new(core, "cast-consumer",
                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Screen", NULL));
  pw_stream_add_listener(stream, &listener, &events, NULL);
  uint8_t space[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  struct spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(
      &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1),
                                     &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(0, 1), &SPA_FRACTION(0, 1),
                                    &SPA_FRACTION(1000, 1)),
      0);
  int most = Setting("MAX_FRAMERATE", 0);
  if (most > 0) {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(most, 1), &SPA_FRACTION(1, 1),
                                                      &SPA_FRACTION(most, 1)),
                        0);
  }
  const struct spa_pod* format = spa_pod_builder_pop(&b, &object);
  if (pw_stream_connect(stream, PW_DIRECTION_INPUT, (uint32_t)atoi(argv[1]),
                        PW_STREAM_FLAG_AUTOCONNECT, &format, 1) < 0) {
    fprintf(stderr, "cannot connect the stream\n");
    return 1;
  }
  pw_main_loop_run(loop);
  return 0;
}
