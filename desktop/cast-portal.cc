// The portal half of the screen cast over sd-bus, whose library PipeWire's own modules load in
// any case. Every wait on the desktop is a loop over the bus with a deadline that watches the
// portal's owner, the session and the bus itself, and looks at the keys between its steps.
#include "desktop/cast-portal.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "desktop/desktop.h"
#include "desktop/token-file.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kSessionToken[] = "rangemeter";
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorModeMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kResponseCancelled = 1;
constexpr int kNoDeadline = -1;

// The open portal session and what is known of its peer. A path is empty while there is none.
struct Portal {
  sd_bus* bus;
  std::string owner;        // the unique name that owned the portal's name when first asked
  std::string session;      // the session's object, named before the session exists
  std::string request;      // the Request whose Response is awaited
  sd_bus_message* response; // its Response, once it came
  bool gone;                // the owner left the bus
  bool closed;              // the session's Closed came
};

Portal portal = {nullptr, "", "", "", nullptr, false, false};

[[noreturn]] void Fail(const char* line) {
  PrintError(line);
  std::exit(1);  // the console's exit handlers give the terminal back
}

[[noreturn]] void FailUnsupported() {
  Fail("rangemeter: this desktop does not let programs read the pointer (its ScreenCast portal "
       "offers no cursor position), so there is nothing to measure");
}

long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int OnOwnerChanged(sd_bus_message* message, void*, sd_bus_error*) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
      !portal.owner.empty() && portal.owner == oldOwner) {
    portal.gone = true;
  }
  return 0;
}

int OnResponse(sd_bus_message* message, void*, sd_bus_error*) {
  const char* path = sd_bus_message_get_path(message);
  if (portal.response == nullptr && path != nullptr && portal.request == path) {
    portal.response = sd_bus_message_ref(message);
  }
  return 0;
}

int OnClosed(sd_bus_message* message, void*, sd_bus_error*) {
  const char* path = sd_bus_message_get_path(message);
  if (path != nullptr && portal.session == path) {
    portal.closed = true;
  }
  return 0;
}

int OnReply(sd_bus_message* message, void* data, sd_bus_error*) {
  *static_cast<sd_bus_message**>(data) = sd_bus_message_ref(message);
  return 0;
}

// Takes what has come, without waiting; false once the bus has closed.
bool TakeMessages() {
  int processed;
  do {
    processed = sd_bus_process(portal.bus, nullptr);
  } while (processed > 0);
  return processed == 0 && sd_bus_is_open(portal.bus) > 0;
}

[[noreturn]] void FailBusClosed() {
  Fail("rangemeter: the D-Bus session bus closed while the desktop was asked to share the screen");
}

void Send(sd_bus_message* message) {
  sd_bus_message_set_expect_reply(message, 0);
  sd_bus_send(portal.bus, message, nullptr);
  sd_bus_message_unref(message);
}

// Asks the portal to close an object of its (a Request or the Session); no answer is awaited.
void CloseObject(const std::string& path, const char* interface) {
  sd_bus_message* message = nullptr;
  if (!path.empty() && sd_bus_message_new_method_call(portal.bus, &message, kPortalName,
                                                      path.c_str(), interface, "Close") >= 0) {
    Send(message);
  }
}

void ForgetSession() {
  if (portal.response != nullptr) {
    sd_bus_message_unref(portal.response);
  }
  portal.bus = sd_bus_flush_close_unref(portal.bus);  // its matches go with it
  portal = {nullptr, "", "", "", nullptr, false, false};
}

// What ended a wait.
enum class Waited { kCame, kQuit };

// Waits until *held is set by the bus's callbacks, at most limitMs (kNoDeadline: as long as it
// takes), telling the user after noticeMs (-1: never) that the desktop asks them. The portal
// going away, the session closing, the bus closing or the time running out ends the program.
Waited Await(sd_bus_message** held, const char* what, int limitMs, int noticeMs,
             bool (*quitTyped)()) {
  long long start = NowMs();
  for (;;) {
    if (!TakeMessages()) {
      FailBusClosed();
    }
    long long waited = NowMs() - start;
    if (noticeMs >= 0 && waited >= noticeMs) {
      PrintError("rangemeter: the desktop is asking whether to share the screen with rangemeter: "
                 "answer its dialog");
      noticeMs = -1;
    }
    if (*held != nullptr) {
      return Waited::kCame;
    }
    if (portal.gone) {
      Fail("rangemeter: the desktop's portal went away while it was asked to share the screen");
    }
    if (portal.closed) {
      Fail("rangemeter: the desktop closed the screen cast before it began");
    }
    if (quitTyped()) {
      CloseObject(portal.request, "org.freedesktop.portal.Request");
      CloseObject(portal.session, "org.freedesktop.portal.Session");
      ForgetSession();
      return Waited::kQuit;
    }
    if (limitMs != kNoDeadline && waited >= limitMs) {
      char line[160];
      std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal did not "
                    "answer %s within %d s", what, kPortalCallTimeoutMs / 1000);
      Fail(line);
    }
    long long step = kKeyWaitMs;
    if (noticeMs >= 0) {
      step = std::min(step, noticeMs - waited);
    }
    if (limitMs != kNoDeadline) {
      step = std::min(step, limitMs - waited);
    }
    sd_bus_wait(portal.bus, static_cast<uint64_t>(std::max(step, 1LL)) * 1000);
  }
}

// A failed method call: the portal gone is told as such, whatever error the call brought.
[[noreturn]] void FailCall(const char* method, sd_bus_message* reply) {
  if (!TakeMessages()) {
    FailBusClosed();
  }
  if (portal.gone) {
    Fail("rangemeter: the desktop's portal went away while it was asked to share the screen");
  }
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  char line[512];
  std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s: %s",
                method, error != nullptr && error->message != nullptr ? error->message : "");
  Fail(line);
}

// Calls a method and waits for its reply, which comes back held; null when the quit key came.
sd_bus_message* Call(sd_bus_message* call, const char* method, bool (*quitTyped)()) {
  sd_bus_message* reply = nullptr;
  sd_bus_slot* slot = nullptr;
  // The deadline is the wait's own, which also watches the keys and the portal.
  if (sd_bus_call_async(portal.bus, &slot, call, OnReply, &reply, UINT64_MAX) < 0) {
    sd_bus_message_unref(call);
    FailBusClosed();
  }
  sd_bus_message_unref(call);
  if (Await(&reply, method, kPortalCallTimeoutMs, -1, quitTyped) == Waited::kQuit) {
    sd_bus_slot_unref(slot);
    return nullptr;
  }
  sd_bus_slot_unref(slot);
  return reply;
}

sd_bus_message* NewCall(const char* interface, const char* method) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(portal.bus, &call, kPortalName, kPortalPath, interface,
                                     method) < 0) {
    FailBusClosed();
  }
  return call;
}

// Enters the variant at the message's read position when it holds that type.
bool EnterVariant(sd_bus_message* message, const char* type) {
  char kind = 0;
  const char* contents = nullptr;
  return sd_bus_message_peek_type(message, &kind, &contents) > 0 && kind == 'v' &&
         contents != nullptr && std::strcmp(contents, type) == 0 &&
         sd_bus_message_enter_container(message, 'v', type) > 0;
}

// Reads an a{sv}: take is given each key with the message at its variant, and returns true
// when it read that variant; the others are skipped. False when the message is malformed.
template <typename Take>
bool ReadOptions(sd_bus_message* message, Take take) {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
    return false;
  }
  int entered;
  while ((entered = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(message, "s", &key) < 0 ||
        (!take(key) && sd_bus_message_skip(message, "v") < 0) ||
        sd_bus_message_exit_container(message) < 0) {
      return false;
    }
  }
  return entered == 0 && sd_bus_message_exit_container(message) >= 0;
}

// A string or object path in a variant.
bool ReadText(sd_bus_message* message, std::string* text) {
  for (const char* type : {"s", "o"}) {
    const char* value = nullptr;
    if (EnterVariant(message, type)) {
      bool read = sd_bus_message_read_basic(message, type[0], &value) > 0;
      sd_bus_message_exit_container(message);
      if (read) {
        *text = value;
      }
      return true;
    }
  }
  return false;
}

// One uint32 property of the ScreenCast interface; false when the portal gives none.
bool GetProperty(const char* name, uint32_t* value, bool (*quitTyped)()) {
  sd_bus_message* call = NewCall("org.freedesktop.DBus.Properties", "Get");
  sd_bus_message_append(call, "ss", kScreenCast, name);
  sd_bus_message* reply = Call(call, "its properties", quitTyped);
  if (reply == nullptr) {
    return false;
  }
  if (portal.owner.empty() && sd_bus_message_get_sender(reply) != nullptr) {
    portal.owner = sd_bus_message_get_sender(reply);
  }
  bool read = !sd_bus_message_is_method_error(reply, nullptr) &&
              sd_bus_message_read(reply, "v", "u", value) > 0;
  sd_bus_message_unref(reply);
  return read;
}

// Appends the options' dictionary: the handle token, then what add appends.
template <typename Add>
void AppendOptions(sd_bus_message* call, const char* token, Add add) {
  sd_bus_message_open_container(call, 'a', "{sv}");
  sd_bus_message_append(call, "{sv}", "handle_token", "s", token);
  add(call);
  sd_bus_message_close_container(call);
}

// The request's and session's object paths name the caller: its unique name without the
// colon, dots as underscores.
std::string PortalObject(const char* kind, const char* token) {
  const char* unique = nullptr;
  sd_bus_get_unique_name(portal.bus, &unique);
  std::string sender = unique != nullptr ? unique + 1 : "";
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/" + kind + "/" + sender + "/" + token;
}

// Calls a ScreenCast method that answers with a Request, and waits for its Response; the
// results come back held, null when the quit key came. limitMs: kNoDeadline where the user may
// be asked. noticeMs: as Await takes it, from the method's reply on.
sd_bus_message* CallRequest(sd_bus_message* call, const char* method, const char* token,
                            int limitMs, int noticeMs, bool (*quitTyped)()) {
  portal.request = PortalObject("request", token);
  sd_bus_message* reply = Call(call, method, quitTyped);
  if (reply == nullptr) {
    return nullptr;
  }
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    FailCall(method, reply);
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(reply, "o", &handle) > 0 && portal.request != handle) {
    // NOTE: portals before version 0.9 chose the path themselves.
    portal.request = handle;
    if (portal.response != nullptr && portal.request != sd_bus_message_get_path(portal.response)) {
      portal.response = sd_bus_message_unref(portal.response);
    }
  }
  sd_bus_message_unref(reply);
  if (Await(&portal.response, method, limitMs, noticeMs, quitTyped) == Waited::kQuit) {
    return nullptr;
  }
  sd_bus_message* response = portal.response;
  portal.response = nullptr;
  portal.request.clear();
  uint32_t code = 0;
  if (sd_bus_message_read(response, "u", &code) < 0) {
    code = 2;
  }
  if (code == kResponseCancelled) {
    Fail("rangemeter: the screen was not shared (refused in the desktop's dialog), so there is "
         "nothing to measure");
  }
  if (code != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s",
                  method);
    Fail(line);
  }
  return response;
}

[[noreturn]] void FailMalformed(const char* method) {
  char line[128];
  std::snprintf(line, sizeof line, "rangemeter: the desktop's ScreenCast portal failed at %s: "
                "its answer could not be read", method);
  Fail(line);
}

// One stream's properties: its monitor's place and size.
bool ReadStream(sd_bus_message* message, CastStream* stream) {
  return ReadOptions(message, [message, stream](const char* key) {
    bool position = std::strcmp(key, "position") == 0;
    if ((!position && std::strcmp(key, "size") != 0) || !EnterVariant(message, "(ii)")) {
      return false;
    }
    int* pair = position ? &stream->x : &stream->width;
    sd_bus_message_read(message, "(ii)", &pair[0], &pair[1]);
    sd_bus_message_exit_container(message);
    return true;
  });
}

// The results of Start: the streams into the grant, and the restore token.
bool ReadStart(sd_bus_message* message, CastGrant* grant, std::string* token) {
  return ReadOptions(message, [message, grant, token](const char* key) {
    if (std::strcmp(key, "restore_token") == 0) {
      return ReadText(message, token);
    }
    if (std::strcmp(key, "streams") != 0 || !EnterVariant(message, "a(ua{sv})") ||
        sd_bus_message_enter_container(message, 'a', "(ua{sv})") <= 0) {
      return false;
    }
    while (sd_bus_message_enter_container(message, 'r', "ua{sv}") > 0) {
      CastStream stream = {0, 0, 0, 0, 0};
      sd_bus_message_read(message, "u", &stream.node);
      if (ReadStream(message, &stream) && grant->streamCount < kMaxCastMonitors) {
        grant->streams[grant->streamCount++] = stream;
      }
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);  // the array
    sd_bus_message_exit_container(message);  // the variant
    return true;
  });
}

// The folder the token is kept in; -1, after a line when it is unsafe, when none is kept.
int OpenStateFolder() {
  std::string path = TokenFolderPath();
  TokenFolder state;
  int folder = OpenTokenFolder(path, &state);
  if (state == TokenFolder::kUnsafe) {
    char line[512];
    std::snprintf(line, sizeof line, "rangemeter: %s is not a folder of the user's own that "
                  "only they can write to, so the permission to share the screen is not kept",
                  path.c_str());
    PrintError(line);
  }
  return folder;
}

void WatchPortal() {
  // NOTE: with no session bus address, sd-bus looks for the bus in XDG_RUNTIME_DIR, as the
  // D-Bus reference library does.
  if (sd_bus_open_user(&portal.bus) < 0) {
    portal.bus = nullptr;
    Fail("rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to "
         "share the screen");
  }
  if (sd_bus_add_match_async(portal.bus, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',"
                             "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='org.freedesktop.portal.Desktop'",
                             OnOwnerChanged, nullptr, nullptr) < 0) {
    FailBusClosed();
  }
}

}  // namespace

CastStart StartCastSession(CastGrant* grant, bool (*quitTyped)()) {
  WatchPortal();
  uint32_t version = 0;
  uint32_t modes = 0;
  bool versionRead = GetProperty("version", &version, quitTyped);
  if (portal.bus == nullptr) {
    return CastStart::kQuit;
  }
  bool modesRead = versionRead && GetProperty("AvailableCursorModes", &modes, quitTyped);
  if (portal.bus == nullptr) {
    return CastStart::kQuit;
  }
  if (!modesRead || version < kPortalMinVersion || (modes & kCursorModeMetadata) == 0) {
    FailUnsupported();
  }
  // The portal's signals, from the owner that answered, matched before anything is asked.
  const char* owner = portal.owner.c_str();
  if (sd_bus_match_signal_async(portal.bus, nullptr, owner, nullptr,
                                "org.freedesktop.portal.Request", "Response", OnResponse,
                                nullptr, nullptr) < 0 ||
      sd_bus_match_signal_async(portal.bus, nullptr, owner, nullptr,
                                "org.freedesktop.portal.Session", "Closed", OnClosed, nullptr,
                                nullptr) < 0) {
    FailBusClosed();
  }

  portal.session = PortalObject("session", kSessionToken);
  sd_bus_message* call = NewCall(kScreenCast, "CreateSession");
  AppendOptions(call, "rangemeter1", [](sd_bus_message* options) {
    sd_bus_message_append(options, "{sv}", "session_handle_token", "s", kSessionToken);
  });
  sd_bus_message* results =
      CallRequest(call, "CreateSession", "rangemeter1", kPortalCallTimeoutMs, -1, quitTyped);
  if (results == nullptr) {
    return CastStart::kQuit;
  }
  std::string session;
  bool read = ReadOptions(results, [results, &session](const char* key) {
    return std::strcmp(key, "session_handle") == 0 && ReadText(results, &session);
  });
  sd_bus_message_unref(results);
  if (!read || session.empty()) {
    FailMalformed("CreateSession");
  }
  portal.session = session;

  int folder = OpenStateFolder();
  std::string token = folder >= 0 ? ReadToken(folder) : "";
  call = NewCall(kScreenCast, "SelectSources");
  sd_bus_message_append(call, "o", session.c_str());
  AppendOptions(call, "rangemeter2", [&token](sd_bus_message* options) {
    sd_bus_message_append(options, "{sv}{sv}{sv}{sv}", "types", "u", kSourceMonitor, "multiple",
                          "b", 1, "cursor_mode", "u", kCursorModeMetadata, "persist_mode", "u",
                          kPersistUntilRevoked);
    if (!token.empty()) {
      sd_bus_message_append(options, "{sv}", "restore_token", "s", token.c_str());
    }
  });
  results = CallRequest(call, "SelectSources", "rangemeter2", kPortalCallTimeoutMs, -1, quitTyped);
  if (results == nullptr) {
    if (folder >= 0) {
      close(folder);
    }
    return CastStart::kQuit;
  }
  sd_bus_message_unref(results);

  // Without a token the dialog comes for sure; with one, only if the desktop no longer knows it.
  // Either way the user may take their time over it: no deadline.
  call = NewCall(kScreenCast, "Start");
  sd_bus_message_append(call, "os", session.c_str(), "");
  AppendOptions(call, "rangemeter3", [](sd_bus_message*) {});
  results = CallRequest(call, "Start", "rangemeter3", kNoDeadline,
                        token.empty() ? 0 : kDialogNoticeMs, quitTyped);
  if (results == nullptr) {
    if (folder >= 0) {
      close(folder);
    }
    return CastStart::kQuit;
  }
  grant->streamCount = 0;
  std::string newToken;
  read = ReadStart(results, grant, &newToken);
  sd_bus_message_unref(results);
  if (!read) {
    FailMalformed("Start");
  }
  if (folder >= 0) {
    // A token that cannot be kept only means the question comes again at the next start.
    if (!newToken.empty()) {
      WriteToken(folder, newToken);
    }
    close(folder);
  }
  if (grant->streamCount == 0) {
    Fail("rangemeter: the desktop shared no monitor, so there is nothing to measure");
  }

  call = NewCall(kScreenCast, "OpenPipeWireRemote");
  sd_bus_message_append(call, "oa{sv}", session.c_str(), 0);
  sd_bus_message* reply = Call(call, "OpenPipeWireRemote", quitTyped);
  if (reply == nullptr) {
    return CastStart::kQuit;
  }
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    FailCall("OpenPipeWireRemote", reply);
  }
  int fd = -1;
  if (sd_bus_message_read(reply, "h", &fd) <= 0) {
    FailMalformed("OpenPipeWireRemote");
  }
  grant->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message's own goes with it
  sd_bus_message_unref(reply);
  if (grant->fd < 0) {
    Fail("rangemeter: cannot take the screen from PipeWire: no descriptor left for it");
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
    CloseObject(portal.session, "org.freedesktop.portal.Session");
    ForgetSession();
  }
}

}  // namespace rangemeter
