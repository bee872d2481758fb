// The portal half of the screen cast, over GDBus: a ScreenCast portal session (every monitor,
// the pointer as metadata, the user's permission kept as a restore token), ending at the
// PipeWire descriptor and the streams it names.
#include "desktop/cast-portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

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

// The open session, and the connection it is on.
struct CastPortal {
  GDBusConnection* bus;
  GMainContext* context;
  std::string session;  // its object path; empty when none is open
  guint closedSignal;   // the subscription to the session's Closed
  bool closed;          // the desktop closed the session, or the bus went away
};

CastPortal portal = {};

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
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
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
      portal.bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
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
  std::string sender = g_dbus_connection_get_unique_name(portal.bus) + 1;  // without its ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  Request request = {false, 0, nullptr};
  // Subscribed before the call, so that a quick answer is not missed.
  guint subscription = g_dbus_connection_signal_subscribe(
      portal.bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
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
  GVariant* reply = g_dbus_connection_call_sync(portal.bus, kPortalName, kPortalPath, kScreenCast,
                                                method,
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
  g_dbus_connection_signal_unsubscribe(portal.bus, subscription);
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

// The monitors the session casts: each stream's PipeWire node and the monitor's place.
void TakeStreams(GVariant* results, CastGrant* grant) {
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr) {
    FailWith("the desktop's ScreenCast portal failed", nullptr);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, streams);
  guint32 node;
  GVariant* properties;
  grant->streamCount = 0;
  while (grant->streamCount < kMaxCastMonitors &&
         g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
    CastStream& stream = grant->streams[grant->streamCount++];
    stream = {};
    stream.node = node;
    g_variant_lookup(properties, "position", "(ii)", &stream.x, &stream.y);
    g_variant_lookup(properties, "size", "(ii)", &stream.width, &stream.height);
    g_variant_unref(properties);
  }
  g_variant_unref(streams);
}

int OpenPipeWireRemote(const char* session) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      portal.bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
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

void OnSessionClosed(GDBusConnection*, const char*, const char*, const char*, const char*,
                     GVariant*, gpointer) {
  portal.closed = true;
}

void OnBusClosed(GDBusConnection*, gboolean, GError*, gpointer) { portal.closed = true; }

}  // namespace

// NOTE: this GDBus version waits without a deadline for the user's answer and does not watch
// for the quit key meanwhile.
CastStart StartCastSession(CastGrant* grant, bool (*)()) {
  if (portal.context == nullptr) {
    g_log_set_writer_func(DropLog, nullptr, nullptr);  // GLib allows this once a process
    portal.context = g_main_context_new();
    g_main_context_push_thread_default(portal.context);
  }
  if (portal.bus == nullptr) {
    portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (portal.bus == nullptr) {
      FailUnsupported();
    }
    g_dbus_connection_set_exit_on_close(portal.bus, FALSE);
    g_signal_connect(portal.bus, "closed", G_CALLBACK(OnBusClosed), nullptr);
  }
  if (!OffersCursorMetadata()) {
    FailUnsupported();
  }

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string("rangemeter"));
  GVariant* results = CallRequest("CreateSession", nullptr, &options, -1);
  const char* handle = nullptr;
  if (!g_variant_lookup(results, "session_handle", "&s", &handle)) {
    FailWith("the desktop's ScreenCast portal failed", nullptr);
  }
  portal.session = handle;
  g_variant_unref(results);
  portal.closed = false;
  portal.closedSignal = g_dbus_connection_signal_subscribe(
      portal.bus, kPortalName, "org.freedesktop.portal.Session", "Closed", portal.session.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSessionClosed, nullptr, nullptr);

  std::string token = ReadToken();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode",
                        g_variant_new_uint32(kCursorModeMetadata));
  g_variant_builder_add(&options, "{sv}", "persist_mode",
                        g_variant_new_uint32(kPersistUntilRevoked));
  if (!token.empty()) {
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  }
  g_variant_unref(CallRequest("SelectSources", portal.session.c_str(), &options, -1));

  // Without a token the dialog comes for sure; with one, only if the desktop no longer knows it.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  results = CallRequest("Start", portal.session.c_str(), &options,
                        token.empty() ? 0 : kDialogNoticeMs);
  const char* newToken = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &newToken)) {
    WriteToken(newToken);
  }
  TakeStreams(results, grant);
  g_variant_unref(results);
  if (grant->streamCount == 0) {
    Fail("rangemeter: the desktop shared no monitor, so there is nothing to measure");
  }
  grant->fd = OpenPipeWireRemote(portal.session.c_str());
  return CastStart::kStarted;
}

bool CastSessionClosed() {
  while (g_main_context_iteration(portal.context, FALSE)) {
  }
  return portal.closed;
}

void CloseCastSession() {
  if (portal.session.empty()) {
    return;
  }
  g_dbus_connection_signal_unsubscribe(portal.bus, portal.closedSignal);
  if (!portal.closed) {
    GVariant* reply = g_dbus_connection_call_sync(
        portal.bus, kPortalName, portal.session.c_str(), "org.freedesktop.portal.Session",
        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr,
        nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
  }
  portal.session.clear();
}

}  // namespace rangemeter
