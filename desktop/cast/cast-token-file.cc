// The restore token's file. Every file operation is made relative to the folder's descriptor,
// opened and checked once, so that nothing swapped in along the path later is written through.
#include "desktop/cast/cast-token-file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace rangemeter {

namespace {

constexpr char kTokenName[] = "screencast-token";
constexpr char kNewTokenName[] = "screencast-token.new";

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) {
    return home;
  }
  // NOTE: getpwuid is enough here: the program looks up one entry, once, on one thread.
  const passwd* user = getpwuid(getuid());
  return user != nullptr && IsAbsolute(user->pw_dir) ? user->pw_dir : "";
}

bool IsPrintable(const std::string& text) {
  for (char c : text) {
    if (c < '!' || c > '~') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TokenFolderPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state)) {
    return std::string(state) + "/rangemeter";
  }
  std::string home = HomeFolder();
  return home.empty() ? home : home + "/.local/state/rangemeter";
}

int OpenTokenFolder(const std::string& path, TokenFolder* state) {
  *state = TokenFolder::kUnavailable;
  if (path.empty()) {
    return -1;
  }
  // Each missing folder on the way is made for the user alone; those already there stay as
  // they are.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
  // A link in the folder's place is followed only when the user made it (as dotfile managers
  // do): its owner, from lstat, and the folder it leads to, from the opened descriptor, must both
  // be the user's. NOTE: one who could swap the link between the two calls could only lead to
  // another folder that passes the descriptor's check, one of the user's own.
  struct stat link;
  if (lstat(path.c_str(), &link) != 0) {
    return -1;
  }
  bool linked = S_ISLNK(link.st_mode);
  if (linked && link.st_uid != geteuid()) {
    *state = TokenFolder::kUnsafe;
    return -1;
  }
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (linked ? 0 : O_NOFOLLOW));
  if (folder < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      *state = TokenFolder::kUnsafe;  // a file, or a link to one, where the folder should be
    }
    return -1;
  }
  struct stat info;
  if (fstat(folder, &info) != 0 || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    *state = TokenFolder::kUnsafe;
    return -1;
  }
  // A folder in the token's place: no token could ever be written there.
  struct stat token;
  if (fstatat(folder, kTokenName, &token, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(token.st_mode)) {
    close(folder);
    *state = TokenFolder::kTokenIsFolder;
    return -1;
  }
  *state = TokenFolder::kOpen;
  return folder;
}

std::string ReadToken(int folder) {
  std::string token;
  // Non-blocking, so that a FIFO planted as the token cannot hold the program in its open.
  int fd = openat(folder, kTokenName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return token;
  }
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kTokenMaxBytes) {
    char text[kTokenMaxBytes + 1];
    size_t length = 0;
    for (ssize_t got = 1; got > 0 && length < sizeof text; length += static_cast<size_t>(got)) {
      got = read(fd, text + length, sizeof text - length);
      if (got < 0) {
        length = sizeof text;  // unreadable: taken as too long, so not used
        break;
      }
    }
    if (length <= static_cast<size_t>(kTokenMaxBytes)) {
      token.assign(text, length);
    }
  }
  close(fd);
  token.erase(token.find_last_not_of(" \t\r\n") + 1);
  if (!IsPrintable(token)) {
    token.clear();
  }
  return token;
}

bool WriteToken(int folder, const std::string& token) {
  // Made fresh: a leftover of an earlier run, or anything planted there, is removed, never
  // written through or reused with its mode.
  int fd =
      openat(folder, kNewTokenName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && unlinkat(folder, kNewTokenName, 0) == 0) {
    fd = openat(folder, kNewTokenName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    return false;
  }
  bool written = fchmod(fd, 0600) == 0 &&
                 write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  written = close(fd) == 0 && written;
  if (!written || renameat(folder, kNewTokenName, folder, kTokenName) != 0) {
    unlinkat(folder, kNewTokenName, 0);
    return false;
  }
  return true;
}

}  // namespace rangemeter
