// The portal over libdbus, which PipeWire's own modules load in any case (and which touches fewer
// of its pages than sd-bus does). Every wait on the desktop is a loop over the bus with a
// deadline that watches the portal's owner, the session and the bus itself, and looks at the
// keys between its steps. libdbus is called through a table filled from the library as the
// portal is opened: the wlroots module, which asks the portal one question, maps it only for that
// (linked in, it and its libraries made its resident set nearly twice the X11 build's). Plain C
// library calls, for the same module: it links no C++ library.
#include "desktop/cast/portal.h"

#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/terminal-keys.h"

namespace rangemeter {

namespace {

constexpr char kDbusLibrary[] = "libdbus-1.so.3";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
constexpr uint32_t kResponseCancelled = 1;
constexpr char kSpawnErrors[] = "org.freedesktop.DBus.Error.Spawn.";  // the bus could not start it

// libdbus's calls that the layer makes, looked up in the library as it is loaded.
struct Dbus {
  decltype(&dbus_address_escape_value) addressEscapeValue;
  decltype(&dbus_bus_add_match) busAddMatch;
  decltype(&dbus_bus_get_unique_name) busGetUniqueName;
  decltype(&dbus_bus_set_unique_name) busSetUniqueName;
  decltype(&dbus_connection_add_filter) connectionAddFilter;
  decltype(&dbus_connection_close) connectionClose;
  decltype(&dbus_connection_dispatch) connectionDispatch;
  decltype(&dbus_connection_flush) connectionFlush;
  decltype(&dbus_connection_get_is_connected) connectionGetIsConnected;
  decltype(&dbus_connection_open_private) connectionOpenPrivate;
  decltype(&dbus_connection_read_write) connectionReadWrite;
  decltype(&dbus_connection_send) connectionSend;
  decltype(&dbus_connection_send_with_reply) connectionSendWithReply;
  decltype(&dbus_connection_set_change_sigpipe) connectionSetChangeSigpipe;
  decltype(&dbus_connection_set_exit_on_disconnect) connectionSetExitOnDisconnect;
  decltype(&dbus_connection_unref) connectionUnref;
  decltype(&dbus_error_init) errorInit;
  decltype(&dbus_free) free;
  decltype(&dbus_message_append_args) messageAppendArgs;
  decltype(&dbus_message_get_args) messageGetArgs;
  decltype(&dbus_message_get_error_name) messageGetErrorName;
  decltype(&dbus_message_get_path) messageGetPath;
  decltype(&dbus_message_get_sender) messageGetSender;
  decltype(&dbus_message_get_type) messageGetType;
  decltype(&dbus_message_is_signal) messageIsSignal;
  decltype(&dbus_message_iter_append_basic) messageIterAppendBasic;
  decltype(&dbus_message_iter_close_container) messageIterCloseContainer;
  decltype(&dbus_message_iter_get_arg_type) messageIterGetArgType;
  decltype(&dbus_message_iter_get_basic) messageIterGetBasic;
  decltype(&dbus_message_iter_get_element_type) messageIterGetElementType;
  decltype(&dbus_message_iter_init) messageIterInit;
  decltype(&dbus_message_iter_next) messageIterNext;
  decltype(&dbus_message_iter_open_container) messageIterOpenContainer;
  decltype(&dbus_message_iter_recurse) messageIterRecurse;
  decltype(&dbus_message_new_method_call) messageNewMethodCall;
  decltype(&dbus_message_ref) messageRef;
  decltype(&dbus_message_set_no_reply) messageSetNoReply;
  decltype(&dbus_message_unref) messageUnref;
  decltype(&dbus_pending_call_cancel) pendingCallCancel;
  decltype(&dbus_pending_call_set_notify) pendingCallSetNotify;
  decltype(&dbus_pending_call_steal_reply) pendingCallStealReply;
  decltype(&dbus_pending_call_unref) pendingCallUnref;
  decltype(&dbus_set_error_from_message) setErrorFromMessage;
  decltype(&dbus_shutdown) shutdown;
};

constexpr const char* kDbusNames[] = {"dbus_address_escape_value",
                                      "dbus_bus_add_match",
                                      "dbus_bus_get_unique_name",
                                      "dbus_bus_set_unique_name",
                                      "dbus_connection_add_filter",
                                      "dbus_connection_close",
                                      "dbus_connection_dispatch",
                                      "dbus_connection_flush",
                                      "dbus_connection_get_is_connected",
                                      "dbus_connection_open_private",
                                      "dbus_connection_read_write",
                                      "dbus_connection_send",
                                      "dbus_connection_send_with_reply",
                                      "dbus_connection_set_change_sigpipe",
                                      "dbus_connection_set_exit_on_disconnect",
                                      "dbus_connection_unref",
                                      "dbus_error_init",
                                      "dbus_free",
                                      "dbus_message_append_args",
                                      "dbus_message_get_args",
                                      "dbus_message_get_error_name",
                                      "dbus_message_get_path",
                                      "dbus_message_get_sender",
                                      "dbus_message_get_type",
                                      "dbus_message_is_signal",
                                      "dbus_message_iter_append_basic",
                                      "dbus_message_iter_close_container",
                                      "dbus_message_iter_get_arg_type",
                                      "dbus_message_iter_get_basic",
                                      "dbus_message_iter_get_element_type",
                                      "dbus_message_iter_init",
                                      "dbus_message_iter_next",
                                      "dbus_message_iter_open_container",
                                      "dbus_message_iter_recurse",
                                      "dbus_message_new_method_call",
                                      "dbus_message_ref",
                                      "dbus_message_set_no_reply",
                                      "dbus_message_unref",
                                      "dbus_pending_call_cancel",
                                      "dbus_pending_call_set_notify",
                                      "dbus_pending_call_steal_reply",
                                      "dbus_pending_call_unref",
                                      "dbus_set_error_from_message",
                                      "dbus_shutdown"};
static_assert(sizeof kDbusNames / sizeof kDbusNames[0] * sizeof(void*) == sizeof(Dbus),
              "a name for each of libdbus's calls");

Dbus dbus;
void* library = nullptr;  // libdbus while the layer holds it
bool loadedHere = false;  // libdbus was loaded for the layer alone, and goes when it lets go

// The open connection and what is known of its peer. A path is null while there is none; each
// held string is the layer's own, from strdup.
struct Portal {
  DBusConnection* bus;
  const PortalUse* use;
  char* owner;            // the unique name that owned the portal's name when first asked
  char* session;          // the session's object, named before the session exists
  char* request;          // the Request whose Response is awaited
  DBusMessage* response;  // its Response, once it came
  bool gone;              // the owner left the bus
  bool closed;            // the session's Closed came
};

Portal portal = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false};

// Keeps a copy of text (null: none) in *held, in place of what was there.
void Hold(char** held, const char* text) {
  std::free(*held);
  *held = text != nullptr ? strdup(text) : nullptr;
}

// libdbus loaded and its calls looked up; false where it cannot be.
bool LoadDbus() {
  if (library != nullptr) {
    return true;
  }
  void* held = dlopen(kDbusLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  loadedHere = held == nullptr;
  library = held != nullptr ? held : dlopen(kDbusLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  void* entries[sizeof kDbusNames / sizeof kDbusNames[0]];
  bool found = true;
  for (size_t k = 0; k < sizeof kDbusNames / sizeof kDbusNames[0]; ++k) {
    entries[k] = dlsym(library, kDbusNames[k]);
    found = found && entries[k] != nullptr;
  }
  if (!found) {
    dlclose(library);
    library = nullptr;
    return false;
  }
  memcpy(&dbus, entries, sizeof dbus);
  return true;
}

// Lets go of libdbus; where it was loaded for the layer alone, what it keeps for the process goes
// first, before its code. Others' connections (PipeWire's, in the cast module) keep theirs.
void UnloadDbus() {
  if (library == nullptr) {
    return;
  }
  if (loadedHere) {
    dbus.shutdown();
  }
  dlclose(library);
  library = nullptr;
}

// Ends the program with "rangemeter: " and the line's two parts.
[[noreturn]] void StopWith(const char* first, const char* second) {
  char line[512];
  std::snprintf(line, sizeof line, "rangemeter: %s%s", first, second);
  Stop(line);
}

[[noreturn]] void StopBusClosed() {
  StopWith("the D-Bus session bus closed while the desktop was asked ", portal.use->asked);
}

[[noreturn]] void StopPortalGone() {
  StopWith("the desktop's portal went away while it was asked ", portal.use->asked);
}

bool Equals(const char* text, const char* expected) {
  return text != nullptr && expected != nullptr && strcmp(text, expected) == 0;
}

// The portal's owner leaving the bus, its Responses and the session's end.
DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* message, void*) {
  const char* sender = dbus.messageGetSender(message);
  const char* path = dbus.messageGetPath(message);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  bool fromPortal = Equals(sender, portal.owner);
  if (dbus.messageIsSignal(message, kBusName, "NameOwnerChanged") && Equals(sender, kBusName) &&
      dbus.messageGetArgs(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                          DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
      Equals(name, kPortalName) && Equals(oldOwner, portal.owner)) {
    portal.gone = true;
  } else if (fromPortal && dbus.messageIsSignal(message, kRequest, "Response") &&
             portal.response == nullptr && Equals(path, portal.request)) {
    portal.response = dbus.messageRef(message);
  } else if (fromPortal && dbus.messageIsSignal(message, kSession, "Closed") &&
             Equals(path, portal.session)) {
    portal.closed = true;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void OnReply(DBusPendingCall* pending, void* data) {
  *static_cast<DBusMessage**>(data) = dbus.pendingCallStealReply(pending);
}

// Takes what has come, without waiting; false once the bus has closed.
bool TakeMessages() {
  dbus.connectionReadWrite(portal.bus, 0);
  while (dbus.connectionDispatch(portal.bus) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return dbus.connectionGetIsConnected(portal.bus);
}

// Asks the portal to close an object of its (a Request or the Session); no answer is awaited.
void CloseObject(const char* path, const char* interface) {
  if (path == nullptr) {
    return;
  }
  DBusMessage* message = dbus.messageNewMethodCall(kPortalName, path, interface, "Close");
  if (message != nullptr) {
    dbus.messageSetNoReply(message, TRUE);
    dbus.connectionSend(portal.bus, message, nullptr);
    dbus.messageUnref(message);
  }
}

void AddMatch(const char* rule) {
  dbus.busAddMatch(portal.bus, rule, nullptr);  // not waited for: it comes first
}

// Closes the session, if any, and the connection; libdbus stays loaded, for the calls that end
// what was under way.
void CloseConnection() {
  if (portal.bus == nullptr) {
    return;
  }
  CloseObject(portal.session, kSession);
  if (portal.response != nullptr) {
    dbus.messageUnref(portal.response);
  }
  dbus.connectionFlush(portal.bus);
  dbus.connectionClose(portal.bus);
  dbus.connectionUnref(portal.bus);  // its matches go with it
  std::free(portal.owner);
  std::free(portal.session);
  std::free(portal.request);
  portal = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false};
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
      char line[256];
      std::snprintf(line, sizeof line,
                    "rangemeter: the desktop is asking whether %s with rangemeter: answer its "
                    "dialog",
                    portal.use->asked);
      PrintError(line);
      noticeMs = -1;
    }
    // The quit key first: a desktop that fails or closes the session as the user quits (as the
    // dialog goes) does not turn the quit into a failure.
    if (quitTyped()) {
      CloseObject(portal.request, kRequest);
      CloseConnection();
      return Waited::kQuit;
    }
    if (*held != nullptr) {
      return Waited::kCame;
    }
    if (portal.gone) {
      StopPortalGone();
    }
    if (portal.closed) {
      char line[256];
      std::snprintf(line, sizeof line, "rangemeter: the desktop closed %s before it began",
                    portal.use->session);
      Stop(line);
    }
    if (limitMs != kNoDeadline && waited >= limitMs) {
      char line[256];
      std::snprintf(line, sizeof line, "rangemeter: %s did not answer %s within %d s",
                    portal.use->portal, what, portal.use->callLimitMs / 1000);
      Stop(line);
    }
    long long step = kKeyWaitMs;
    if (noticeMs >= 0) {
      step = std::min(step, noticeMs - waited);
    }
    if (limitMs != kNoDeadline) {
      step = std::min(step, limitMs - waited);
    }
    dbus.connectionReadWrite(portal.bus, static_cast<int>(std::max(step, 1LL)));
  }
}

// Where the session bus is, as the reference implementation and sd-bus look for it: *given from
// the environment, else the socket in XDG_RUNTIME_DIR into socket (size bytes); false when there
// is none. libdbus's own lookup would start a bus of its own for an X display that has none.
bool FindSessionBus(const char** given, char* socket, size_t size) {
  *given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (*given != nullptr && (*given)[0] != '\0') {
    return true;
  }
  *given = nullptr;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  return runtime != nullptr && runtime[0] == '/' &&
         std::snprintf(socket, size, "%s/bus", runtime) < static_cast<int>(size) &&
         stat(socket, &info) == 0 && S_ISSOCK(info.st_mode);
}

// A private connection to the bus that FindSessionBus found; null where it cannot be opened.
DBusConnection* ConnectSessionBus(const char* given, const char* socket) {
  if (given != nullptr) {
    return dbus.connectionOpenPrivate(given, nullptr);
  }
  char* escaped = dbus.addressEscapeValue(socket);
  char address[8192];
  bool fits = escaped != nullptr && std::snprintf(address, sizeof address, "unix:path=%s",
                                                  escaped) < static_cast<int>(sizeof address);
  dbus.free(escaped);
  return fits ? dbus.connectionOpenPrivate(address, nullptr) : nullptr;
}

}  // namespace

// The hello is not blocked on, so that the keys are read meanwhile. No libdbus counts as no bus.
PortalBus OpenPortal(const PortalUse* use, bool (*quitTyped)()) {
  // Where there is no bus, libdbus is not loaded at all: what it leaves once let go is not small.
  const char* given = nullptr;
  char socket[4096];
  if (!FindSessionBus(&given, socket, sizeof socket) || !LoadDbus()) {
    return PortalBus::kNoBus;
  }
  // NOTE: libdbus otherwise ignores SIGPIPE for the whole process from its first connection
  // on (its own writes do not need that), and a reader gone from standard output must still
  // end the program as it does elsewhere.
  dbus.connectionSetChangeSigpipe(FALSE);
  portal.bus = ConnectSessionBus(given, socket);
  if (portal.bus == nullptr) {
    UnloadDbus();
    return PortalBus::kNoBus;
  }
  portal.use = use;
  dbus.connectionSetExitOnDisconnect(portal.bus, FALSE);
  if (!dbus.connectionAddFilter(portal.bus, OnSignal, nullptr, nullptr)) {
    StopBusClosed();
  }
  DBusMessage* reply =
      Call(NewCall(kBusName, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), "its hello", quitTyped);
  if (reply == nullptr) {
    return PortalBus::kQuit;
  }
  const char* unique = nullptr;
  if (IsError(reply) ||
      !dbus.messageGetArgs(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) ||
      !dbus.busSetUniqueName(portal.bus, unique)) {
    StopBusClosed();
  }
  dbus.messageUnref(reply);
  char rule[256];
  std::snprintf(rule, sizeof rule,
                "type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'",
                kBusName, DBUS_INTERFACE_DBUS, kPortalName);
  AddMatch(rule);
  return PortalBus::kOpen;
}

Property GetProperty(const char* interface, const char* name, uint32_t* value,
                     bool (*quitTyped)()) {
  DBusMessage* call = NewCall(kPortalName, kPortalPath, DBUS_INTERFACE_PROPERTIES, "Get");
  dbus.messageAppendArgs(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                         DBUS_TYPE_INVALID);
  DBusMessage* reply = Call(call, "its properties", quitTyped);
  if (reply == nullptr) {
    return Property::kQuit;
  }
  // The bus's own errors: no owner, and none it could start (a service file whose program fails).
  const char* error = IsError(reply) ? dbus.messageGetErrorName(reply) : nullptr;
  if (error != nullptr && (strcmp(error, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                           strcmp(error, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
                           strncmp(error, kSpawnErrors, sizeof kSpawnErrors - 1) == 0)) {
    dbus.messageUnref(reply);
    return Property::kNoPortal;
  }
  if (portal.owner == nullptr && !IsError(reply)) {
    Hold(&portal.owner, dbus.messageGetSender(reply));
  }
  DBusMessageIter arguments;
  DBusMessageIter variant;
  bool read = !IsError(reply) && dbus.messageIterInit(reply, &arguments) &&
              dbus.messageIterGetArgType(&arguments) == DBUS_TYPE_VARIANT;
  if (read) {
    dbus.messageIterRecurse(&arguments, &variant);
    read = dbus.messageIterGetArgType(&variant) == DBUS_TYPE_UINT32;
    if (read) {
      dbus.messageIterGetBasic(&variant, value);
    }
  }
  dbus.messageUnref(reply);
  return read ? Property::kRead : Property::kNoInterface;
}

void WatchPortalSignals() {
  struct Signal {
    const char* interface;
    const char* member;
  };
  for (const Signal& signal : {Signal{kRequest, "Response"}, Signal{kSession, "Closed"}}) {
    char rule[512];
    std::snprintf(rule, sizeof rule, "type='signal',sender='%s',interface='%s',member='%s'",
                  portal.owner != nullptr ? portal.owner : "", signal.interface, signal.member);
    AddMatch(rule);
  }
}

// The request's and session's object paths name the caller: its unique name without the
// colon, dots as underscores.
void PortalObject(const char* kind, const char* token, char* path) {
  const char* unique = dbus.busGetUniqueName(portal.bus);
  const char* sender = unique != nullptr ? unique + 1 : "";
  std::snprintf(path, kPortalObjectSize, "%s/%s/%s/%s", kPortalPath, kind, sender, token);
  size_t start = std::min(sizeof kPortalPath + strlen(kind) + 1, kPortalObjectSize - 1);
  size_t end = std::min(start + strlen(sender), kPortalObjectSize - 1);
  std::replace(path + start, path + end, '.', '_');
}

void SetPortalSession(const char* path) { Hold(&portal.session, path); }

const char* PortalSession() { return portal.session; }

DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method) {
  DBusMessage* call = dbus.messageNewMethodCall(destination, path, interface, method);
  if (call == nullptr) {
    StopBusClosed();
  }
  return call;
}

DBusMessage* Call(DBusMessage* call, const char* method, bool (*quitTyped)()) {
  DBusPendingCall* pending = nullptr;
  DBusMessage* reply = nullptr;
  // The deadline is the wait's own, which also watches the keys and the portal.
  if (call == nullptr ||
      !dbus.connectionSendWithReply(portal.bus, call, &pending, DBUS_TIMEOUT_INFINITE) ||
      pending == nullptr || !dbus.pendingCallSetNotify(pending, OnReply, &reply, nullptr)) {
    StopBusClosed();
  }
  dbus.messageUnref(call);
  if (Await(&reply, method, portal.use->callLimitMs, -1, quitTyped) == Waited::kQuit) {
    dbus.pendingCallCancel(pending);
    dbus.pendingCallUnref(pending);
    return nullptr;
  }
  dbus.pendingCallUnref(pending);
  return reply;
}

bool IsError(DBusMessage* reply) { return dbus.messageGetType(reply) == DBUS_MESSAGE_TYPE_ERROR; }

// The portal gone is told as such, whatever error the call brought.
void StopCall(const char* method, DBusMessage* reply) {
  if (!TakeMessages()) {
    StopBusClosed();
  }
  if (portal.gone) {
    StopPortalGone();
  }
  DBusError error;
  dbus.errorInit(&error);
  dbus.setErrorFromMessage(&error, reply);
  char line[512];
  std::snprintf(line, sizeof line, "rangemeter: %s failed at %s: %s", portal.use->portal, method,
                error.message != nullptr ? error.message : "");
  Stop(line);
}

void AppendOptions(DBusMessageIter* arguments, const char* token,
                   std::initializer_list<Option> options) {
  DBusMessageIter dictionary;
  dbus.messageIterOpenContainer(arguments, DBUS_TYPE_ARRAY, "{sv}", &dictionary);
  auto append = [&dictionary](const Option& option) {
    DBusMessageIter entry;
    DBusMessageIter value;
    const char signature[2] = {static_cast<char>(option.type), '\0'};
    dbus_bool_t truth = option.number != 0;
    const void* at = option.type == DBUS_TYPE_STRING    ? static_cast<const void*>(&option.text)
                     : option.type == DBUS_TYPE_BOOLEAN ? static_cast<const void*>(&truth)
                                                        : &option.number;
    dbus.messageIterOpenContainer(&dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus.messageIterAppendBasic(&entry, DBUS_TYPE_STRING, &option.key);
    dbus.messageIterOpenContainer(&entry, DBUS_TYPE_VARIANT, signature, &value);
    dbus.messageIterAppendBasic(&value, option.type, at);
    dbus.messageIterCloseContainer(&entry, &value);
    dbus.messageIterCloseContainer(&dictionary, &entry);
  };
  append({"handle_token", DBUS_TYPE_STRING, token, 0});
  for (const Option& option : options) {
    append(option);
  }
  dbus.messageIterCloseContainer(arguments, &dictionary);
}

// limitMs: kNoDeadline where the user may be asked. noticeMs: -1 for never. The results come
// back owned; null when the quit key came.
DBusMessage* CallRequest(DBusMessage* call, const char* method, const char* token, int limitMs,
                         int noticeMs, bool (*quitTyped)()) {
  char request[kPortalObjectSize];
  PortalObject("request", token, request);
  Hold(&portal.request, request);
  DBusMessage* reply = Call(call, method, quitTyped);
  if (reply == nullptr) {
    return nullptr;
  }
  if (IsError(reply)) {
    StopCall(method, reply);
  }
  const char* handle = nullptr;
  if (dbus.messageGetArgs(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
      !Equals(handle, portal.request)) {
    // NOTE: portals before version 0.9 chose the path themselves.
    Hold(&portal.request, handle);
    if (portal.response != nullptr) {
      dbus.messageUnref(portal.response);
      portal.response = nullptr;
    }
  }
  dbus.messageUnref(reply);
  if (Await(&portal.response, method, limitMs, noticeMs, quitTyped) == Waited::kQuit) {
    return nullptr;
  }
  DBusMessage* response = portal.response;
  portal.response = nullptr;
  Hold(&portal.request, nullptr);
  DBusMessageIter arguments;
  uint32_t code = 2;
  if (dbus.messageIterInit(response, &arguments) &&
      dbus.messageIterGetArgType(&arguments) == DBUS_TYPE_UINT32) {
    dbus.messageIterGetBasic(&arguments, &code);
  }
  if (code != 0 && quitTyped()) {
    // The dialog ended by the desktop as the quit key came: the quit wins.
    dbus.messageUnref(response);
    CloseConnection();
    return nullptr;
  }
  if (code == kResponseCancelled) {
    Stop(portal.use->refused);
  }
  if (code != 0) {
    char line[256];
    std::snprintf(line, sizeof line, "rangemeter: %s failed at %s", portal.use->portal, method);
    Stop(line);
  }
  return response;
}

void OpenResults(DBusMessage* response, const char* method, DBusMessageIter* entries) {
  DBusMessageIter arguments;
  if (!dbus.messageIterInit(response, &arguments) || !dbus.messageIterNext(&arguments) ||
      !OpenOptions(&arguments, entries)) {
    char line[256];
    std::snprintf(line, sizeof line, "rangemeter: %s failed at %s: its answer could not be read",
                  portal.use->portal, method);
    Stop(line);
  }
}

bool OpenOptions(DBusMessageIter* at, DBusMessageIter* entries) {
  if (dbus.messageIterGetArgType(at) != DBUS_TYPE_ARRAY ||
      dbus.messageIterGetElementType(at) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  dbus.messageIterRecurse(at, entries);
  return true;
}

bool NextOption(DBusMessageIter* entries, const char** key, DBusMessageIter* value) {
  if (dbus.messageIterGetArgType(entries) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  DBusMessageIter entry;
  dbus.messageIterRecurse(entries, &entry);
  dbus.messageIterGetBasic(&entry, key);  // a{sv}: the key is a string, the value a variant
  dbus.messageIterNext(&entry);
  dbus.messageIterRecurse(&entry, value);
  dbus.messageIterNext(entries);
  return true;
}

const char* ReadText(DBusMessageIter* at) {
  int type = dbus.messageIterGetArgType(at);
  const char* value = nullptr;
  if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
    dbus.messageIterGetBasic(at, &value);
  }
  return value;
}

void ReadPair(DBusMessageIter* at, int* pair) {
  DBusMessageIter fields;
  if (dbus.messageIterGetArgType(at) != DBUS_TYPE_STRUCT) {
    return;
  }
  dbus.messageIterRecurse(at, &fields);
  for (int k = 0; k < 2 && dbus.messageIterGetArgType(&fields) == DBUS_TYPE_INT32; ++k) {
    dbus_int32_t value = 0;
    dbus.messageIterGetBasic(&fields, &value);
    pair[k] = value;
    dbus.messageIterNext(&fields);
  }
}

bool PortalEnded() {
  if (portal.bus == nullptr) {
    return true;
  }
  // A closed bus has closed the session as well: the portal ends the sessions of a peer gone.
  return !TakeMessages() || portal.gone || portal.closed;
}

void ClosePortal() {
  CloseConnection();
  UnloadDbus();
}

}  // namespace rangemeter
