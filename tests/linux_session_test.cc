/*
 * Checks three helpers that work only on strings passed in, so no test needs a running display or
 * a set environment variable. Most cases sit in tables run by a loop, with a label on each check
 * because a failed EXPECT lets the loop go on. A null pointer in a table stands for a variable
 * that is not set, which is kept apart from an empty one.
 */
#include "desktop/linux-session.h"

#include <gtest/gtest.h>

#include <string>

namespace rangemeter {
namespace {

TEST(WaylandSocketPath, FoundAsLibwaylandFindsIt) {
  // With the runtime folder, a slash and the terminator this needs 15 + 200 + 1 = 216 bytes, twice
  // the 108 of the buffer below.
  const std::string longName(200, 'w');
  const struct {
    const char* display;
    const char* runtime;
    const char* path;  // null: no socket to ask
  } cases[] = {
      {"wayland-0", "/run/user/1000", "/run/user/1000/wayland-0"},
      {"wayland-1", "/tmp/x", "/tmp/x/wayland-1"},
      {"/tmp/compositor.sock", nullptr, "/tmp/compositor.sock"},
      {"/tmp/compositor.sock", "/run/user/1000", "/tmp/compositor.sock"},
      {"wayland-0", nullptr, nullptr},          // no runtime folder: libwayland would complain
      {"wayland-0", "", nullptr},               // set but empty
      {"wayland-0", "run/user/1000", nullptr},  // not absolute
      {nullptr, "/run/user/1000", nullptr},     // no Wayland display named
      {"", "/run/user/1000", nullptr},
      {longName.c_str(), "/run/user/1000", nullptr},  // longer than a socket's address
  };
  for (const auto& c : cases) {
    // 108 bytes is the size of sun_path in a Linux socket address, terminator included.
    char path[108];
    bool found = GetWaylandSocketPath(c.display, c.runtime, path, sizeof path);
    std::string label = std::string(c.display ? c.display : "(unset)").substr(0, 24) + " in " +
                        (c.runtime ? c.runtime : "(unset)");
    EXPECT_EQ(found, c.path != nullptr) << label;
    // On a false result the buffer's content is not checked, so it is compared only when a path
    // was both expected and given.
    if (found && c.path != nullptr) {
      EXPECT_STREQ(path, c.path) << label;
    }
  }
}

TEST(WaylandSocketPath, APathThatJustFitsIsKeptAndOneByteMoreIsNot) {
  char path[sizeof "/run/xy/wayland-0"];  // its terminator included
  EXPECT_TRUE(GetWaylandSocketPath("wayland-0", "/run/xy", path, sizeof path));
  EXPECT_STREQ(path, "/run/xy/wayland-0");
  // One more character makes 18 and the terminator 19, against a buffer of 18 bytes.
  EXPECT_FALSE(GetWaylandSocketPath("wayland-00", "/run/xy", path, sizeof path));
  // An absolute display name is held to the same limit, though no folder is joined to it.
  EXPECT_FALSE(GetWaylandSocketPath("/run/xy/wayland-00", nullptr, path, sizeof path));
}

TEST(XwaylandOutputName, OnlyXwaylandsOwnNames) {
  const struct {
    const char* name;
    bool xwayland;
  } cases[] = {
      {"XWAYLAND0", true}, {"XWAYLAND12", true}, {"screen", false},     {"HDMI-1", false},
      {"XWAYLAN", false},  {"xwayland0", false}, {"HEADLESS-1", false}, {"", false},
  };
  // Case matters here: the lower-case name is refused, as is the prefix cut one letter short.
  for (const auto& c : cases) {
    EXPECT_EQ(IsXwaylandOutputName(c.name), c.xwayland) << c.name;
  }
}

// Entries are separated by colons and compared whole but without regard to case, so "gnome"
// matches while "GNOME-Classic" and "X-GNOME" do not; the empty entries in ":GNOME:" do no harm.
TEST(DesktopsName, OnlyAWholeNameOfTheList) {
  const struct {
    const char* list;
    bool gnome;
  } cases[] = {
      {"GNOME", true},   {"ubuntu:GNOME", true},   {"GNOME:GNOME-Classic", true},
      {"gnome", true},   {"GNOME-Classic", false}, {"X-GNOME", false},
      {"KDE", false},    {"ubuntu:GNOMEx", false}, {"", false},
      {":GNOME:", true}, {"Unity:KDE", false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopsName(c.list, "GNOME"), c.gnome) << (c.list != nullptr ? c.list : "(unset)");
  }
}

}  // namespace
}  // namespace rangemeter
