// The portal over libdbus, which PipeWire's own modules load in any case (and which touches fewer
// of its pages than sd-bus does). Every wait on the desktop is a loop over the bus with a
// deadline that watches the portal's owner, the session and the bus itself, and looks at the
// keys between its steps.
#include "desktop/cast/portal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/terminal-keys.h"

namespace rangemeter {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
constexpr uint32_t kResponseCancelled = 1;
constexpr char kSpawnErrors[] = "org.freedesktop.DBus.Error.Spawn.";  // the bus could not start it

// The open connection and what is known of its peer. A path is empty while there is none.
struct Portal {
  DBusConnection* bus;
  const PortalUse* use;
  std::string owner;      // the unique name that owned the portal's name when first asked
  std::string session;    // the session's object, named before the session exists
  std::string request;    // the Request whose Response is awaited
  DBusMessage* response;  // its Response, once it came
  bool gone;              // the owner left the bus
  bool closed;            // the session's Closed came
};

Portal portal = {nullptr, nullptr, "", "", "", nullptr, false, false};

[[noreturn]] void StopBusClosed() {
  std::string line =
      std::string("rangemeter: the D-Bus session bus closed while the desktop was asked ") +
      portal.use->asked;
  Stop(line.c_str());
}

[[noreturn]] void StopPortalGone() {
  std::string line = std::string("rangemeter: the desktop's portal went away while it was asked ") +
                     portal.use->asked;
  Stop(line.c_str());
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

void ForgetPortal() {
  if (portal.response != nullptr) {
    dbus_message_unref(portal.response);
  }
  dbus_connection_flush(portal.bus);
  dbus_connection_close(portal.bus);
  dbus_connection_unref(portal.bus);  // its matches go with it
  portal = {nullptr, nullptr, "", "", "", nullptr, false, false};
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
      std::string line = std::string("rangemeter: the desktop is asking whether ") +
                         portal.use->asked + " with rangemeter: answer its dialog";
      PrintError(line.c_str());
      noticeMs = -1;
    }
    // The quit key first: a desktop that fails or closes the session as the user quits (as the
    // dialog goes) does not turn the quit into a failure.
    if (quitTyped()) {
      CloseObject(portal.request, kRequest);
      ClosePortal();
      return Waited::kQuit;
    }
    if (*held != nullptr) {
      return Waited::kCame;
    }
    if (portal.gone) {
      StopPortalGone();
    }
    if (portal.closed) {
      std::string line =
          std::string("rangemeter: the desktop closed ") + portal.use->session + " before it began";
      Stop(line.c_str());
    }
    if (limitMs != kNoDeadline && waited >= limitMs) {
      char line[160];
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
    dbus_connection_read_write(portal.bus, static_cast<int>(std::max(step, 1LL)));
  }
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

}  // namespace

PortalBus OpenPortal(const PortalUse* use, bool (*quitTyped)()) {
  // NOTE: libdbus otherwise ignores SIGPIPE for the whole process from its first connection
  // on (its own writes do not need that), and a reader gone from standard output must still
  // end the program as it does elsewhere.
  dbus_connection_set_change_sigpipe(FALSE);
  std::string address = SessionBusAddress();
  portal.bus = address.empty() ? nullptr : dbus_connection_open_private(address.c_str(), nullptr);
  if (portal.bus == nullptr) {
    return PortalBus::kNoBus;
  }
  portal.use = use;
  dbus_connection_set_exit_on_disconnect(portal.bus, FALSE);
  if (!dbus_connection_add_filter(portal.bus, OnSignal, nullptr, nullptr)) {
    StopBusClosed();
  }
  DBusMessage* reply =
      Call(NewCall(kBusName, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"), "its hello", quitTyped);
  if (reply == nullptr) {
    return PortalBus::kQuit;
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
  return PortalBus::kOpen;
}

Property GetProperty(const char* interface, const char* name, uint32_t* value,
                     bool (*quitTyped)()) {
  DBusMessage* call = NewCall(kPortalName, kPortalPath, DBUS_INTERFACE_PROPERTIES, "Get");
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
  return read ? Property::kRead : Property::kNoInterface;
}

const std::string& PortalOwner() { return portal.owner; }

void AddMatch(const std::string& rule) {
  dbus_bus_add_match(portal.bus, rule.c_str(), nullptr);  // not waited for: it comes first
}

// The request's and session's object paths name the caller: its unique name without the
// colon, dots as underscores.
std::string PortalObject(const char* kind, const char* token) {
  const char* unique = dbus_bus_get_unique_name(portal.bus);
  std::string sender = unique != nullptr ? unique + 1 : "";
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
}

void SetPortalSession(const std::string& path) { portal.session = path; }

const std::string& PortalSession() { return portal.session; }

DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method) {
  DBusMessage* call = dbus_message_new_method_call(destination, path, interface, method);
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
      !dbus_connection_send_with_reply(portal.bus, call, &pending, DBUS_TIMEOUT_INFINITE) ||
      pending == nullptr || !dbus_pending_call_set_notify(pending, OnReply, &reply, nullptr)) {
    StopBusClosed();
  }
  dbus_message_unref(call);
  if (Await(&reply, method, portal.use->callLimitMs, -1, quitTyped) == Waited::kQuit) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return nullptr;
  }
  dbus_pending_call_unref(pending);
  return reply;
}

bool IsError(DBusMessage* reply) { return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR; }

// The portal gone is told as such, whatever error the call brought.
void StopCall(const char* method, DBusMessage* reply) {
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
  std::snprintf(line, sizeof line, "rangemeter: %s failed at %s: %s", portal.use->portal, method,
                error.message != nullptr ? error.message : "");
  Stop(line);
}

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
    ClosePortal();
    return nullptr;
  }
  if (code == kResponseCancelled) {
    Stop(portal.use->refused);
  }
  if (code != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "rangemeter: %s failed at %s", portal.use->portal, method);
    Stop(line);
  }
  return response;
}

void OpenResults(DBusMessage* response, const char* method, DBusMessageIter* entries) {
  DBusMessageIter arguments;
  if (!dbus_message_iter_init(response, &arguments) || !dbus_message_iter_next(&arguments) ||
      !OpenOptions(&arguments, entries)) {
    char line[128];
    std::snprintf(line, sizeof line, "rangemeter: %s failed at %s: its answer could not be read",
                  portal.use->portal, method);
    Stop(line);
  }
}

bool OpenOptions(DBusMessageIter* at, DBusMessageIter* entries) {
  if (dbus_message_iter_get_arg_type(at) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(at) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  dbus_message_iter_recurse(at, entries);
  return true;
}

bool NextOption(DBusMessageIter* entries, const char** key, DBusMessageIter* value) {
  if (dbus_message_iter_get_arg_type(entries) != DBUS_TYPE_DICT_ENTRY) {
    return false;
  }
  DBusMessageIter entry;
  dbus_message_iter_recurse(entries, &entry);
  dbus_message_iter_get_basic(&entry, key);  // a{sv}: the key is a string, the value a variant
  dbus_message_iter_next(&entry);
  dbus_message_iter_recurse(&entry, value);
  dbus_message_iter_next(entries);
  return true;
}

void ReadText(DBusMessageIter* at, std::string* text) {
  int type = dbus_message_iter_get_arg_type(at);
  if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
    const char* value = nullptr;
    dbus_message_iter_get_basic(at, &value);
    *text = value;
  }
}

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

bool PortalEnded() {
  if (portal.bus == nullptr) {
    return true;
  }
  // A closed bus has closed the session as well: the portal ends the sessions of a peer gone.
  return !TakeMessages() || portal.gone || portal.closed;
}

void ClosePortal() {
  if (portal.bus != nullptr) {
    CloseObject(portal.session, kSession);
    ForgetPortal();
  }
}

}  // namespace rangemeter
