// The portal half of the screen cast over libdbus, which PipeWire's own modules load in any case
// (and which touches fewer of its pages than sd-bus does). Every wait on the desktop is a loop
// over the bus with a deadline that watches the portal's owner, the session and the bus itself,
// and looks at the keys between its steps.
#include "desktop/cast/cast-portal.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "desktop/cast/cast-token-file.h"
#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/terminal-keys.h"

namespace rangemeter {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
constexpr char kSessionToken[] = "rangemeter";
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorModeMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kResponseCancelled = 1;
constexpr int kNoDeadline = -1;
constexpr char kSpawnErrors[] = "org.freedesktop.DBus.Error.Spawn.";  // the bus could not start it

// The open portal session and what is known of its peer. A path is empty while there is none.
struct Portal {
  DBusConnection* bus;
  std::string owner;      // the unique name that owned the portal's name when first asked
  std::string session;    // the session's object, named before the session exists
  std::string request;    // the Request whose Response is awaited
  DBusMessage* response;  // its Response, once it came
  bool gone;              // the owner left the bus
  bool closed;            // the session's Closed came
};

Portal portal = {nullptr, "", "", "", nullptr, false, false};

// The Debian package of this desktop's portal backend, which provides its ScreenCast portal,
// from XDG_CURRENT_DESKTOP (a list split by colons, as "ubuntu:GNOME"); for another desktop, the
// packages of those it is tested on.
std::string BackendPackage() {
  struct Backend {
    const char* desktop;  // as XDG_CURRENT_DESKTOP names it
    const char* package;
  };
  constexpr Backend kBackends[] = {{"GNOME", "xdg-desktop-portal-gnome"},
                                   {"KDE", "xdg-desktop-portal-kde"}};
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  for (const char* at = desktops; at != nullptr && *at != '\0';) {
    size_t length = std::strcspn(at, ":");
    for (const Backend& backend : kBackends) {
      if (length == std::strlen(backend.desktop) && strncasecmp(at, backend.desktop, length) == 0) {
        return backend.package;
      }
    }
    at += length + (at[length] == ':' ? 1 : 0);
  }
  return "the portal backend of this desktop (xdg-desktop-portal-gnome on GNOME, "
         "xdg-desktop-portal-kde on KDE Plasma)";
}

// No portal on the bus, or one without the ScreenCast interface: its backend is not installed,
// or did not start.
[[noreturn]] void StopNoScreenCast(bool noPortal) {
  std::string line =
      noPortal ? "rangemeter: there is no desktop portal on the D-Bus session bus, so the screen "
                 "cannot be shared; install xdg-desktop-portal and " +
                     BackendPackage()
               : "rangemeter: the desktop portal has no ScreenCast interface, so the screen cannot "
                 "be shared; it comes with " +
                     BackendPackage() + ", which is not installed or did not start";
  Stop(line.c_str());
}

[[noreturn]] void StopTooOld(uint32_t version) {
  char line[256];
  std::snprintf(line, sizeof line,
                "rangemeter: the desktop's ScreenCast portal is version %u, and it gives the "
                "pointer with the screen only from version %u on, so there is nothing to measure",
                static_cast<unsigned>(version), kPortalMinVersion);
  Stop(line);
}

// NOTE: the portal reports the cursor modes that its backend gives: none at all while the
// backend is not answering. Debian 12's portal does so too when the backend is not installed.
[[noreturn]] void StopNoCursorModes() {
  std::string line =
      "rangemeter: the desktop's ScreenCast portal reports no cursor modes at all: its backend, " +
      BackendPackage() + ", is not installed or not answering, so the screen cannot be shared";
  Stop(line.c_str());
}

[[noreturn]] void StopUnsupported() {
  Stop(
      "rangemeter: this desktop does not let programs read the pointer (its ScreenCast portal "
      "offers no cursor position), so there is nothing to measure");
}

[[noreturn]] void StopBusClosed() {
  Stop("rangemeter: the D-Bus session bus closed while the desktop was asked to share the screen");
}

[[noreturn]] void StopPortalGone() {
  Stop("rangemeter: the desktop's portal went away while it was asked to share the screen");
}

bool Equals(const char* text, const std::string& expected) {
  return text != nullptr && !expected.empty() && expected == text;
}

// The portal's owner leaving the bus, its Responses and the session's end.
DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* message, void*) {
  const char* sender = dbus_message_get_sender(message);
  const char* path = dbus_message_get_path(message);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  bool fromPortal = Equals(sender, portal.owner);
  if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged") && sender != nullptr &&
      std::strcmp(sender, kBusName) == 0 &&
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                            DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
      std::strcmp(name, kPortalName) == 0 && Equals(oldOwner, portal.owner)) {
    portal.gone = true;
  } else if (fromPortal && dbus_message_is_signal(message, kRequest, "Response") &&
             portal.response == nullptr && Equals(path, portal.request)) {
    portal.response = dbus_message_ref(message);
  } else if (fromPortal && dbus_message_is_signal(message, kSession, "Closed") &&
             Equals(path, portal.session)) {
    portal.closed = true;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void OnReply(DBusPendingCall* pending, void* data) {
  *static_cast<DBusMessage**>(data) = dbus_pending_call_steal_reply(pending);
}

// Takes what has come, without waiting; false once the bus has closed.
bool TakeMessages() {
  dbus_connection_read_write(portal.bus, 0);
  while (dbus_connection_dispatch(portal.bus) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return dbus_connection_get_is_connected(portal.bus);
}

// Asks the portal to close an object of its (a Request or the Session); no answer is awaited.
void CloseObject(const std::string& path, const char* interface) {
  if (path.empty()) {
    return;
  }
  DBusMessage* message =
      dbus_message_new_method_call(kPortalName, path.c_str(), interface, "Close");
  if (message != nullptr) {
    dbus_message_set_no_reply(message, TRUE);
    dbus_connection_send(portal.bus, message, nullptr);
    dbus_message_unref(message);
  }
}

void ForgetSession() {
  if (portal.response != nullptr) {
    dbus_message_unref(portal.response);
  }
  dbus_connection_flush(portal.bus);
  dbus_connection_close(portal.bus);
  dbus_connection_unref(portal.bus);  // its matches go with it
  portal = {nullptr, "", "", "", nullptr, false, false};
}

// What ended a wait.
enum class Waited { kCame, kQuit };

// Waits until *held is set by the bus's callbacks, at most limitMs (kNoDeadline: as long as it
// takes), telling the user after noticeMs (-1: never) that the desktop asks them. The portal
// going away, the session closing, the bus closing or the time running out ends the program.
Waited Await(DBusMessage** held, const char* what, int limitMs, int noticeMs, bool (*quitTyped)()) {
  long long start = NowMs();
  for (;;) {
    if (!TakeMessages()) {
      StopBusClosed();
    }
    long long waited = NowMs() - start;
    if (noticeMs >= 0 && waited >= noticeMs) {
      PrintError(
          "rangemeter: the desktop is asking whether to share the screen with rangemeter: "
          "answer its dialog");
      noticeMs = -1;
    }
    // The quit key first: a desktop that fails or closes the cast as the user quits (as the
    // dialog goes) does not turn the quit into a failure.
    if (quitTyped()) {
      CloseObject(portal.request, kRequest);
      CloseCastSession();
      return Waited::kQuit;
    }
    if (*held != nullptr) {
      return Waited::kCame;
    }
    if (portal.gone) {
      StopPortalGone();
    }
    if (portal.closed) {
      Stop("rangemeter: the desktop closed the screen cast before it began");
    }
    if (limitMs != kNoDeadline && waited >= limitMs) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "rangemeter: the desktop's ScreenCast portal did not "
                    "answer %s within %d s",
                    what, kPortalCallTimeoutMs / 1000);
      Stop(line);
    }
    long long step = kKeyWaitMs;
    if (noticeMs >= 0) {
      step = std::min(step, noticeMs - waited);
    }
    if (limitMs != kNoDeadline) {
      step = std::min(step, limitMs - waited);
    }
    dbus_connection_read_write(portal.bus, static_cast<int>(std::max(step, 1LL)));
  }
}

bool IsError(DBusMessage* reply) { return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR; }

// A failed method call: the portal gone is told as such, whatever error the call brought.
[[noreturn]] void StopCall(const char* method, DBusMessage* reply) {
  if (!TakeMessages()) {
    StopBusClosed();
  }
  if (portal.gone) {
    StopPortalGone();
  }
  DBusError error;
  dbus_error_init(&error);
  dbus_set_error_from_message(&error, reply);
  char line[512];
  std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s: %s",
                method, error.message != nullptr ? error.message : "");
  Stop(line);
}

// Calls a method and waits for its reply, which comes back owned; null when the quit key came.
DBusMessage* Call(DBusMessage* call, const char* method, bool (*quitTyped)()) {
  DBusPendingCall* pending = nullptr;
  DBusMessage* reply = nullptr;
  // The deadline is the wait's own, which also watches the keys and the portal.
  if (call == nullptr ||
      !dbus_connection_send_with_reply(portal.bus, call, &pending, DBUS_TIMEOUT_INFINITE) ||
      pending == nullptr || !dbus_pending_call_set_notify(pending, OnReply, &reply, nullptr)) {
    StopBusClosed();
  }
  dbus_message_unref(call);
  if (Await(&reply, method, kPortalCallTimeoutMs, -1, quitTyped) == Waited::kQuit) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return nullptr;
  }
  dbus_pending_call_unref(pending);
  return reply;
}

DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method) {
  DBusMessage* call = dbus_message_new_method_call(destination, path, interface, method);
  if (call == nullptr) {
    StopBusClosed();
  }
  return call;
}

// One entry of an options dictionary: a string, a uint32 or a boolean.
struct Option {
  const char* key;
  int type;
  const char* text;
  uint32_t number;
};

// Appends the options' dictionary: the handle token, then the options given.
void AppendOptions(DBusMessageIter* arguments, const char* token,
                   std::initializer_list<Option> options) {
  DBusMessageIter dictionary;
  dbus_message_iter_open_container(arguments, DBUS_TYPE_ARRAY, "{sv}", &dictionary);
  auto append = [&dictionary](const Option& option) {
    DBusMessageIter entry;
    DBusMessageIter value;
    const char signature[2] = {static_cast<char>(option.type), '\0'};
    dbus_bool_t truth = option.number != 0;
    const void* at = option.type == DBUS_TYPE_STRING    ? static_cast<const void*>(&option.text)
                     : option.type == DBUS_TYPE_BOOLEAN ? static_cast<const void*>(&truth)
                                                        : &option.number;
    dbus_message_iter_open_container(&dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &option.key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &value);
    dbus_message_iter_append_basic(&value, option.type, at);
    dbus_message_iter_close_container(&entry, &value);
    dbus_message_iter_close_container(&dictionary, &entry);
  };
  append({"handle_token", DBUS_TYPE_STRING, token, 0});
  for (const Option& option : options) {
    append(option);
  }
  dbus_message_iter_close_container(arguments, &dictionary);
}

// Reads the a{sv} at the iterator: take is given each key and an iterator at its value.
// False when there is no such dictionary there.
template <typename Take>
bool ReadOptions(DBusMessageIter* at, Take take) {
  if (dbus_message_iter_get_arg_type(at) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(at) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  DBusMessageIter entries;
  dbus_message_iter_recurse(at, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    DBusMessageIter value;
    const char* key = nullptr;
    dbus_message_iter_recurse(&entries, &entry);
    dbus_message_iter_get_basic(&entry, &key);  // a{sv}: the key is a string, the value a variant
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &value);
    take(key, &value);
  }
  return true;
}

// A string or object path.
void ReadText(DBusMessageIter* at, std::string* text) {
  int type = dbus_message_iter_get_arg_type(at);
  if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
    const char* value = nullptr;
    dbus_message_iter_get_basic(at, &value);
    *text = value;
  }
}

// Two int32 in a struct, as a position or a size.
void ReadPair(DBusMessageIter* at, int* pair) {
  DBusMessageIter fields;
  if (dbus_message_iter_get_arg_type(at) != DBUS_TYPE_STRUCT) {
    return;
  }
  dbus_message_iter_recurse(at, &fields);
  for (int k = 0; k < 2 && dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32; ++k) {
    dbus_int32_t value = 0;
    dbus_message_iter_get_basic(&fields, &value);
    pair[k] = value;
    dbus_message_iter_next(&fields);
  }
}

// How a property of the ScreenCast interface was asked.
enum class Property {
  kRead,
  kNoPortal,      // nobody owns the portal's name, nor can the bus start it
  kNoScreenCast,  // the portal answered, without the ScreenCast interface or that property
  kQuit,          // the quit key came
};

// One uint32 property of the ScreenCast interface.
Property GetProperty(const char* name, uint32_t* value, bool (*quitTyped)()) {
  DBusMessage* call = NewCall(kPortalName, kPortalPath, DBUS_INTERFACE_PROPERTIES, "Get");
  const char* interface = kScreenCast;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                           DBUS_TYPE_INVALID);
  DBusMessage* reply = Call(call, "its properties", quitTyped);
  if (reply == nullptr) {
    return Property::kQuit;
  }
  // The bus's own errors: no owner, and none it could start (a service file whose program fails).
  const char* error = IsError(reply) ? dbus_message_get_error_name(reply) : nullptr;
  if (error != nullptr && (std::strcmp(error, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                           std::strcmp(error, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
                           std::strncmp(error, kSpawnErrors, sizeof kSpawnErrors - 1) == 0)) {
    dbus_message_unref(reply);
    return Property::kNoPortal;
  }
  if (portal.owner.empty() && !IsError(reply) && dbus_message_get_sender(reply) != nullptr) {
    portal.owner = dbus_message_get_sender(reply);
  }
  DBusMessageIter arguments;
  DBusMessageIter variant;
  bool read = !IsError(reply) && dbus_message_iter_init(reply, &arguments) &&
              dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_VARIANT;
  if (read) {
    dbus_message_iter_recurse(&arguments, &variant);
    read = dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32;
    if (read) {
      dbus_message_iter_get_basic(&variant, value);
    }
  }
  dbus_message_unref(reply);
  return read ? Property::kRead : Property::kNoScreenCast;
}

// The request's and session's object paths name the caller: its unique name without the
// colon, dots as underscores.
std::string PortalObject(const char* kind, const char* token) {
  const char* unique = dbus_bus_get_unique_name(portal.bus);
  std::string sender = unique != nullptr ? unique + 1 : "";
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
}

// Calls a ScreenCast method that answers with a Request, and waits for its Response; its
// results come back owned, null when the quit key came. limitMs: kNoDeadline where the user
// may be asked. noticeMs: as Await takes it, from the method's reply on.
DBusMessage* CallRequest(DBusMessage* call, const char* method, const char* token, int limitMs,
                         int noticeMs, bool (*quitTyped)()) {
  portal.request = PortalObject("request", token);
  DBusMessage* reply = Call(call, method, quitTyped);
  if (reply == nullptr) {
    return nullptr;
  }
  if (IsError(reply)) {
    StopCall(method, reply);
  }
  const char* handle = nullptr;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
      portal.request != handle) {
    // NOTE: portals before version 0.9 chose the path themselves.
    portal.request = handle;
    if (portal.response != nullptr) {
      dbus_message_unref(portal.response);
      portal.response = nullptr;
    }
  }
  dbus_message_unref(reply);
  if (Await(&portal.response, method, limitMs, noticeMs, quitTyped) == Waited::kQuit) {
    return nullptr;
  }
  DBusMessage* response = portal.response;
  portal.response = nullptr;
  portal.request.clear();
  DBusMessageIter arguments;
  uint32_t code = 2;
  if (dbus_message_iter_init(response, &arguments) &&
      dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_UINT32) {
    dbus_message_iter_get_basic(&arguments, &code);
  }
  if (code != 0 && quitTyped()) {
    // The dialog ended by the desktop as the quit key came: the quit wins.
    dbus_message_unref(response);
    CloseCastSession();
    return nullptr;
  }
  if (code == kResponseCancelled) {
    Stop(
        "rangemeter: the screen was not shared (refused in the desktop's dialog), so there is "
        "nothing to measure");
  }
  if (code != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s",
                  method);
    Stop(line);
  }
  return response;
}

// The results' dictionary of a Response: take is given each entry, as ReadOptions does.
template <typename Take>
void ReadResults(DBusMessage* response, const char* method, Take take) {
  DBusMessageIter arguments;
  if (!dbus_message_iter_init(response, &arguments) || !dbus_message_iter_next(&arguments) ||
      !ReadOptions(&arguments, take)) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "rangemeter: the desktop's ScreenCast portal failed at %s: "
                  "its answer could not be read",
                  method);
    Stop(line);
  }
  dbus_message_unref(response);
}

// The streams of Start's results into the grant: each one's node, and its monitor's place and
// size.
void ReadStreams(DBusMessageIter* at, CastGrant* grant) {
  if (dbus_message_iter_get_arg_type(at) != DBUS_TYPE_ARRAY) {
    return;
  }
  DBusMessageIter streams;
  dbus_message_iter_recurse(at, &streams);
  for (; dbus_message_iter_get_arg_type(&streams) == DBUS_TYPE_STRUCT &&
         grant->streamCount < kMaxCastMonitors;
       dbus_message_iter_next(&streams)) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&streams, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32) {
      continue;
    }
    CastStream stream = {0, 0, 0, 0, 0};
    dbus_message_iter_get_basic(&fields, &stream.node);
    dbus_message_iter_next(&fields);
    ReadOptions(&fields, [&stream](const char* key, DBusMessageIter* value) {
      if (std::strcmp(key, "position") == 0) {
        ReadPair(value, &stream.x);
      } else if (std::strcmp(key, "size") == 0) {
        ReadPair(value, &stream.width);
      }
    });
    grant->streams[grant->streamCount++] = stream;
  }
}

// The folder the token is kept in; -1, after a line when it is unsafe, when none is kept.
// Told once a run: the cast starts anew as monitors change.
int OpenStateFolder() {
  static bool told = false;
  std::string path = TokenFolderPath();
  TokenFolder state;
  int folder = OpenTokenFolder(path, &state);
  char line[512];
  if (state == TokenFolder::kUnsafe) {
    std::snprintf(line, sizeof line,
                  "rangemeter: %s is not a folder of the user's own that "
                  "only they can write to, so the permission to share the screen is not kept",
                  path.c_str());
  } else if (state == TokenFolder::kTokenIsFolder) {
    std::snprintf(line, sizeof line,
                  "rangemeter: %s/screencast-token is a folder, so the permission to share the "
                  "screen is not kept",
                  path.c_str());
  }
  if (!told && (state == TokenFolder::kUnsafe || state == TokenFolder::kTokenIsFolder)) {
    PrintError(line);
    told = true;
  }
  return folder;
}

// The session bus's address, from the environment or, as the reference implementation and
// sd-bus look for it, the socket in XDG_RUNTIME_DIR; empty when there is none. libdbus's own
// lookup would start a bus of its own for an X display that has none.
std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  if (runtime == nullptr || runtime[0] != '/' ||
      stat((std::string(runtime) + "/bus").c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return "";
  }
  char* escaped = dbus_address_escape_value((std::string(runtime) + "/bus").c_str());
  std::string found = escaped != nullptr ? std::string("unix:path=") + escaped : "";
  dbus_free(escaped);
  return found;
}

void AddMatch(const std::string& rule) {
  dbus_bus_add_match(portal.bus, rule.c_str(), nullptr);  // not waited for: it comes first
}

// Connects to the session bus, said hello to without blocking, and watches the portal's name.
// False when the quit key came.
bool WatchPortal(bool (*quitTyped)()) {
  // NOTE: libdbus otherwise ignores SIGPIPE for the whole process from its first connection
  // on (its own writes do not need that), and a reader gone from standard output must still
  // end the program as it does elsewhere.
  dbus_connection_set_change_sigpipe(FALSE);
  std::string address = SessionBusAddress();
  portal.bus = address.empty() ? nullptr : dbus_connection_open_private(address.c_str(), nullptr);
  if (portal.bus == nullptr) {
    Stop(
        "rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to "
        "share the screen");
  }
  dbus_connection_set_exit_on_disconnect(portal.bus, FALSE);
  if (!dbus_connection_add_filter(portal.bus, OnSignal, nullptr, nullptr)) {
    StopBusClosed();
  }
  DBusMessage* reply =
      Call(NewCall(kBusName, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), "its hello", quitTyped);
  if (reply == nullptr) {
    return false;
  }
  const char* unique = nullptr;
  if (IsError(reply) ||
      !dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) ||
      !dbus_bus_set_unique_name(portal.bus, unique)) {
    StopBusClosed();
  }
  dbus_message_unref(reply);
  AddMatch(std::string("type='signal',sender='") + kBusName + "',interface='" +
           DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kPortalName + "'");
  return true;
}

// The portal's version and cursor modes: one that cannot give the pointer ends the program,
// with one line telling what is missing. False when the quit key came.
bool CheckPortal(bool (*quitTyped)()) {
  uint32_t version = 0;
  uint32_t modes = 0;
  Property got = GetProperty("version", &version, quitTyped);
  if (got == Property::kRead) {
    got = GetProperty("AvailableCursorModes", &modes, quitTyped);
  }
  if (got == Property::kQuit) {
    return false;
  }
  if (got != Property::kRead) {
    StopNoScreenCast(got == Property::kNoPortal);
  }
  // NOTE: xdg-desktop-portal 1.22 without its backend reports version 0 as well as no cursor
  // modes, and no modes once its backend has gone, until the portal itself starts again.
  if (modes == 0) {
    StopNoCursorModes();
  }
  if (version < kPortalMinVersion) {
    StopTooOld(version);
  }
  if ((modes & kCursorModeMetadata) == 0) {
    StopUnsupported();
  }
  // The portal's signals, from the owner that answered, matched before anything is asked.
  for (const char* signal : {"interface='org.freedesktop.portal.Request',member='Response'",
                             "interface='org.freedesktop.portal.Session',member='Closed'"}) {
    AddMatch("type='signal',sender='" + portal.owner + "'," + signal);
  }
  return true;
}

// The portal's session, named in portal.session. False when the quit key came.
bool CallCreateSession(bool (*quitTyped)()) {
  portal.session = PortalObject("session", kSessionToken);
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCast, "CreateSession");
  DBusMessageIter arguments;
  dbus_message_iter_init_append(call, &arguments);
  AppendOptions(&arguments, "rangemeter1",
                {{"session_handle_token", DBUS_TYPE_STRING, kSessionToken, 0}});
  DBusMessage* results =
      CallRequest(call, "CreateSession", "rangemeter1", kPortalCallTimeoutMs, -1, quitTyped);
  if (results == nullptr) {
    return false;
  }
  std::string session;
  ReadResults(results, "CreateSession", [&session](const char* key, DBusMessageIter* value) {
    if (std::strcmp(key, "session_handle") == 0) {
      ReadText(value, &session);
    }
  });
  if (session.empty() || !dbus_validate_path(session.c_str(), nullptr)) {
    Stop(
        "rangemeter: the desktop's ScreenCast portal failed at CreateSession: it named no "
        "session");
  }
  portal.session = session;
  return true;
}

// Every monitor with the pointer as metadata, kept until revoked, restored by the token where
// there is one. False when the quit key came.
bool CallSelectSources(const std::string& token, bool (*quitTyped)()) {
  const char* sessionPath = portal.session.c_str();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCast, "SelectSources");
  DBusMessageIter arguments;
  dbus_message_iter_init_append(call, &arguments);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_OBJECT_PATH, &sessionPath);
  Option restore = {"restore_token", DBUS_TYPE_STRING, token.c_str(), 0};
  Option select[] = {{"types", DBUS_TYPE_UINT32, nullptr, kSourceMonitor},
                     {"multiple", DBUS_TYPE_BOOLEAN, nullptr, 1},
                     {"cursor_mode", DBUS_TYPE_UINT32, nullptr, kCursorModeMetadata},
                     {"persist_mode", DBUS_TYPE_UINT32, nullptr, kPersistUntilRevoked}};
  if (token.empty()) {
    AppendOptions(&arguments, "rangemeter2", {select[0], select[1], select[2], select[3]});
  } else {
    AppendOptions(&arguments, "rangemeter2", {select[0], select[1], select[2], select[3], restore});
  }
  DBusMessage* results =
      CallRequest(call, "SelectSources", "rangemeter2", kPortalCallTimeoutMs, -1, quitTyped);
  if (results == nullptr) {
    return false;
  }
  dbus_message_unref(results);
  return true;
}

// The cast started: the grant's streams, and the token the desktop gave for the next start, if
// any, in *newToken. Without a token the dialog comes for sure; with one, only if the desktop no
// longer knows it. Either way the user may take their time over it: no deadline. False when the
// quit key came.
bool CallStart(const std::string& token, CastGrant* grant, std::string* newToken,
               bool (*quitTyped)()) {
  const char* sessionPath = portal.session.c_str();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCast, "Start");
  const char* parent = "";
  DBusMessageIter arguments;
  dbus_message_iter_init_append(call, &arguments);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_OBJECT_PATH, &sessionPath);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &parent);
  AppendOptions(&arguments, "rangemeter3", {});
  DBusMessage* results = CallRequest(call, "Start", "rangemeter3", kNoDeadline,
                                     token.empty() ? 0 : kDialogNoticeMs, quitTyped);
  if (results == nullptr) {
    return false;
  }
  grant->streamCount = 0;
  ReadResults(results, "Start", [grant, newToken](const char* key, DBusMessageIter* value) {
    if (std::strcmp(key, "restore_token") == 0) {
      ReadText(value, newToken);
    } else if (std::strcmp(key, "streams") == 0) {
      ReadStreams(value, grant);
    }
  });
  return true;
}

// The token folder locked for this program alone, until it is closed. NOTE: the portal takes a
// restore token for one start and gives a new one with it: of instances started together that
// read the same token, all but the first would get the dialog again, so each reads the token
// only once the one before has kept its new one. A folder that cannot be locked is used
// unlocked. False when the quit key came meanwhile; the session is closed then.
bool LockTokens(int folder, bool (*quitTyped)()) {
  while (flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return true;
    }
    if (quitTyped()) {
      CloseCastSession();
      return false;
    }
    poll(nullptr, 0, kKeyWaitMs);
  }
  return true;
}

// The sources selected and the cast started, with the token kept in the folder (-1: none is
// kept), and the token the desktop gives back kept there. False when the quit key came.
bool SelectAndStart(int folder, CastGrant* grant, bool (*quitTyped)()) {
  if (folder >= 0 && !LockTokens(folder, quitTyped)) {
    return false;
  }
  std::string token = folder >= 0 ? ReadToken(folder, kTokenFileName) : "";
  std::string newToken;
  if (!CallSelectSources(token, quitTyped) || !CallStart(token, grant, &newToken, quitTyped)) {
    return false;
  }
  // A token that cannot be kept only means the question comes again at the next start.
  if (folder >= 0 && !newToken.empty()) {
    WriteToken(folder, newToken, kTokenFileName);
  }
  return true;
}

// The PipeWire remote of the started cast, into the grant. False when the quit key came.
bool CallOpenPipeWireRemote(CastGrant* grant, bool (*quitTyped)()) {
  const char* sessionPath = portal.session.c_str();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote");
  DBusMessageIter arguments;
  dbus_message_iter_init_append(call, &arguments);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_OBJECT_PATH, &sessionPath);
  DBusMessageIter none;
  dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &none);
  dbus_message_iter_close_container(&arguments, &none);
  DBusMessage* reply = Call(call, "OpenPipeWireRemote", quitTyped);
  if (reply == nullptr) {
    return false;
  }
  if (IsError(reply)) {
    StopCall("OpenPipeWireRemote", reply);
  }
  // libdbus hands out a descriptor of the caller's own, closed on exec.
  int fd = -1;
  if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
    Stop(
        "rangemeter: the desktop's ScreenCast portal failed at OpenPipeWireRemote: it gave no "
        "PipeWire descriptor");
  }
  dbus_message_unref(reply);
  grant->fd = fd;
  return true;
}

}  // namespace

// The portal's steps in order, as it asks for them; the token's folder is open, and locked, only
// around the two that read and keep the token.
CastStart StartCastSession(CastGrant* grant, bool (*quitTyped)()) {
  if (!WatchPortal(quitTyped) || !CheckPortal(quitTyped) || !CallCreateSession(quitTyped)) {
    return CastStart::kQuit;
  }
  int folder = OpenStateFolder();
  bool started = SelectAndStart(folder, grant, quitTyped);
  if (folder >= 0) {
    close(folder);
  }
  if (!started) {
    return CastStart::kQuit;
  }
  if (grant->streamCount == 0) {
    Stop("rangemeter: the desktop shared no monitor, so there is nothing to measure");
  }
  if (!CallOpenPipeWireRemote(grant, quitTyped)) {
    return CastStart::kQuit;
  }
  return CastStart::kStarted;
}

bool CastSessionClosed() {
  if (portal.bus == nullptr) {
    return true;
  }
  // A closed bus has closed the session as well: the portal ends the sessions of a peer gone.
  return !TakeMessages() || portal.gone || portal.closed;
}

void CloseCastSession() {
  if (portal.bus != nullptr) {
    CloseObject(portal.session, kSession);
    ForgetSession();
  }
}

}  // namespace rangemeter
