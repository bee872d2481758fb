// The desktop's portal asked over libdbus: one private connection to the session bus at a time,
// its method calls and Requests awaited in loops with a deadline that watch the portal's owner,
// the session and the bus, and look at the keys between their steps. It knows no interface of
// the portal's; the parts that ask one (cast-portal.cc, the wlroots module's probe) name it.
#ifndef RANGEMETER_DESKTOP_CAST_PORTAL_H_
#define RANGEMETER_DESKTOP_CAST_PORTAL_H_

#include <dbus/dbus.h>
#include <stdint.h>

#include <stddef.h>

#include <initializer_list>

namespace rangemeter {

/// The portal's well-known name on the session bus.
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
/// The portal's object, which has all its interfaces.
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
/// A limit of a wait that has none: the user may be asked.
constexpr int kNoDeadline = -1;
/// Room for the path of a Request or Session that the caller names, its terminator included.
constexpr size_t kPortalObjectSize = 256;

/// What the layer's lines say of what the desktop is asked, and its waits' limit.
struct PortalUse {
  const char* portal;   ///< The portal as lines name it, as "the desktop's ScreenCast portal".
  const char* asked;    ///< What it is asked, after "was asked", as "to share the screen".
  const char* session;  ///< Its session as lines name it, as "the screen cast"; null for none.
  const char* refused;  ///< The line when the user refuses in the desktop's dialog; or null.
  int callLimitMs;      ///< Longest wait for an answer that asks the user nothing, in ms.
};

/// How OpenPortal ended.
enum class PortalBus {
  kOpen,   ///< Connected, said hello to, the portal's name watched.
  kNoBus,  ///< There is no session bus to connect to; libdbus is let go again.
  kQuit,   ///< The quit key came while the bus was said hello to; it is closed again.
};

/// How GetProperty ended.
enum class Property {
  kRead,         ///< The value is read.
  kNoPortal,     ///< Nobody owns the portal's name, nor can the bus start it.
  kNoInterface,  ///< The portal answered, without that interface or property.
  kQuit,         ///< The quit key came; the bus is closed.
};

/// One entry of an options dictionary: a string, a uint32 or a boolean.
struct Option {
  const char* key;
  int type;          ///< DBUS_TYPE_STRING, DBUS_TYPE_UINT32 or DBUS_TYPE_BOOLEAN.
  const char* text;  ///< The string's value.
  uint32_t number;   ///< The uint32's or boolean's value.
};

/// Connects to the session bus (the environment's, else XDG_RUNTIME_DIR's) and watches the portal.
PortalBus OpenPortal(const PortalUse* use, bool (*quitTyped)());
/// One uint32 property of an interface of the portal's; the first answer names its owner.
Property GetProperty(const char* interface, const char* name, uint32_t* value, bool (*quitTyped)());
/// Matches the Responses and the session's Closed from the owner that GetProperty first heard.
void WatchPortalSignals();
/// The path the portal gives a Request or Session of the caller's token, into kPortalObjectSize.
void PortalObject(const char* kind, const char* token, char* path);
/// The open session's object, copied: watched for its Closed, and closed with the portal.
void SetPortalSession(const char* path);
/// The open session's object; null while there is none.
const char* PortalSession();
/// A new method call, a failure to make one ending the program as the bus closing does.
DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method);
/// Sends the call (taken) and waits for its reply, owned; null, the bus closed, on the quit key.
DBusMessage* Call(DBusMessage* call, const char* method, bool (*quitTyped)());
/// True for an error reply.
bool IsError(DBusMessage* reply);
/// Ends the program with the line for a failed method call, or for the portal gone.
[[noreturn]] void StopCall(const char* method, DBusMessage* reply);
/// Appends the options' dictionary: the handle token, then the options given.
void AppendOptions(DBusMessageIter* arguments, const char* token,
                   std::initializer_list<Option> options);
/// Call, then its Request's Response within limitMs, the user told of a dialog after noticeMs.
DBusMessage* CallRequest(DBusMessage* call, const char* method, const char* token, int limitMs,
                         int noticeMs, bool (*quitTyped)());
/// The results' dictionary of a Response, opened into entries; an unreadable one ends the program.
void OpenResults(DBusMessage* response, const char* method, DBusMessageIter* entries);
/// Opens the a{sv} at the iterator into entries; false when there is no such dictionary there.
bool OpenOptions(DBusMessageIter* at, DBusMessageIter* entries);
/// The next entry's key and an iterator at its value; false after the last.
bool NextOption(DBusMessageIter* entries, const char** key, DBusMessageIter* value);
/// The string or object path at the iterator, as the message holds it; null for anything else.
const char* ReadText(DBusMessageIter* at);
/// Two int32 in a struct, as a position or a size, into pair[0] and pair[1].
void ReadPair(DBusMessageIter* at, int* pair);
/// Without waiting, true once the portal's owner, the session or the bus has gone.
bool PortalEnded();
/// Closes the session, if any, and the bus; libdbus goes too where the layer alone loaded it.
void ClosePortal();

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_PORTAL_H_
