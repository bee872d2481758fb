// The portal half of the screen cast: the ScreenCast portal's steps in the order it asks for them,
// each a call through the portal layer (portal.h), and the restore token kept between runs.
#include "desktop/cast/cast-portal.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/cast/cast-token-file.h"
#include "desktop/cast/portal.h"
#include "desktop/desktop.h"
#include "desktop/linux-common.h"
#include "desktop/linux-session.h"
#include "desktop/terminal-keys.h"

namespace rangemeter {

namespace {

constexpr char kSessionToken[] = "rangemeter";
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kPersistUntilRevoked = 2;

const PortalUse screenCast = {
    "the desktop's ScreenCast portal", "to share the screen", "the screen cast",
    "rangemeter: the screen was not shared (refused in the desktop's dialog), so there is "
    "nothing to measure",
    kPortalCallTimeoutMs};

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
  for (const Backend& backend : kBackends) {
    if (DesktopsName(desktops, backend.desktop)) {
      return backend.package;
    }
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
    DBusMessageIter entries;
    DBusMessageIter value;
    const char* key = nullptr;
    if (OpenOptions(&fields, &entries)) {
      while (NextOption(&entries, &key, &value)) {
        if (std::strcmp(key, "position") == 0) {
          ReadPair(&value, &stream.x);
        } else if (std::strcmp(key, "size") == 0) {
          ReadPair(&value, &stream.width);
        }
      }
    }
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

// Connects to the session bus and watches the portal's name. False when the quit key came.
bool WatchPortal(bool (*quitTyped)()) {
  PortalBus bus = OpenPortal(&screenCast, quitTyped);
  if (bus == PortalBus::kNoBus) {
    Stop(
        "rangemeter: there is no D-Bus session bus here, so the desktop cannot be asked to "
        "share the screen");
  }
  return bus == PortalBus::kOpen;
}

// The portal's version and cursor modes: one that cannot give the pointer ends the program,
// with one line telling what is missing. False when the quit key came.
bool CheckPortal(bool (*quitTyped)()) {
  uint32_t version = 0;
  uint32_t modes = 0;
  Property got = GetProperty(kScreenCastInterface, "version", &version, quitTyped);
  if (got == Property::kRead) {
    got = GetProperty(kScreenCastInterface, "AvailableCursorModes", &modes, quitTyped);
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
  WatchPortalSignals();
  return true;
}

// The portal's session, named as the layer's session. False when the quit key came.
bool CallCreateSession(bool (*quitTyped)()) {
  char named[kPortalObjectSize];
  PortalObject("session", kSessionToken, named);
  SetPortalSession(named);
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCastInterface, "CreateSession");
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
  DBusMessageIter entries;
  DBusMessageIter value;
  const char* key = nullptr;
  for (OpenResults(results, "CreateSession", &entries); NextOption(&entries, &key, &value);) {
    const char* text = ReadText(&value);
    if (std::strcmp(key, "session_handle") == 0 && text != nullptr) {
      session = text;
    }
  }
  dbus_message_unref(results);
  if (session.empty() || !dbus_validate_path(session.c_str(), nullptr)) {
    Stop(
        "rangemeter: the desktop's ScreenCast portal failed at CreateSession: it named no "
        "session");
  }
  SetPortalSession(session.c_str());
  return true;
}

// Every monitor with the pointer as metadata, kept until revoked, restored by the token where
// there is one. False when the quit key came.
bool CallSelectSources(const std::string& token, bool (*quitTyped)()) {
  const char* sessionPath = PortalSession();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCastInterface, "SelectSources");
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
  const char* sessionPath = PortalSession();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCastInterface, "Start");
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
  DBusMessageIter entries;
  DBusMessageIter value;
  const char* key = nullptr;
  for (OpenResults(results, "Start", &entries); NextOption(&entries, &key, &value);) {
    const char* text = ReadText(&value);
    if (std::strcmp(key, "restore_token") == 0 && text != nullptr) {
      *newToken = text;
    } else if (std::strcmp(key, "streams") == 0) {
      ReadStreams(&value, grant);
    }
  }
  dbus_message_unref(results);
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
  std::string token = folder >= 0 ? ReadToken(folder) : "";
  std::string newToken;
  if (!CallSelectSources(token, quitTyped) || !CallStart(token, grant, &newToken, quitTyped)) {
    return false;
  }
  // A token that cannot be kept only means the question comes again at the next start.
  if (folder >= 0 && !newToken.empty()) {
    WriteToken(folder, newToken);
  }
  return true;
}

// The PipeWire remote of the started cast, into the grant. False when the quit key came.
bool CallOpenPipeWireRemote(CastGrant* grant, bool (*quitTyped)()) {
  const char* sessionPath = PortalSession();
  DBusMessage* call = NewCall(kPortalName, kPortalPath, kScreenCastInterface, "OpenPipeWireRemote");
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

bool CastSessionClosed() { return PortalEnded(); }

void CloseCastSession() { ClosePortal(); }

}  // namespace rangemeter
