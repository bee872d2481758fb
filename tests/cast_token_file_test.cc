/*
 * Tests how the folder for the screencast token is found, made and judged, and how a token is read
 * from it and written into it. The fixture gives each test a fresh tree under /tmp; afterwards it
 * closes the descriptor left in folder, puts two environment variables back and deletes the tree.
 * OpenTokenFolder reports its verdict through a TokenFolder state and returns the descriptor that
 * ReadToken and WriteToken then work on. Files are planted and inspected by path, independently of
 * that descriptor.
 */
#include "desktop/cast/cast-token-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace rangemeter {
namespace {

// A folder of its own for each test, and the environment as it was before.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X's in place with the name it made.
    char name[] = "/tmp/rangemeter-token-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    for (const char* variable : {"HOME", "XDG_STATE_HOME"}) {
      const char* value = std::getenv(variable);
      // The flag keeps a variable that was set but empty apart from one that was not set, so that
      // TearDown can restore either.
      saved.push_back(value != nullptr ? std::make_pair(true, std::string(value))
                                       : std::make_pair(false, std::string()));
    }
  }

  void TearDown() override {
    // In the order of SetUp's list, since saved is matched to the names by index alone.
    const char* variables[] = {"HOME", "XDG_STATE_HOME"};
    for (int k = 0; k < 2; ++k) {
      if (saved[k].first) {
        setenv(variables[k], saved[k].second.c_str(), 1);
      } else {
        unsetenv(variables[k]);
      }
    }
    // Still -1 in tests that keep no descriptor here.
    if (folder >= 0) {
      close(folder);
    }
    std::filesystem::remove_all(root);
  }

  // The token's folder made at root/state/rangemeter with that mode, and opened.
  void OpenFolder(mode_t mode = 0700) {
    path = root + "/state/rangemeter";
    std::filesystem::create_directories(path);
    // create_directories leaves the mode to the umask; chmod sets it exactly.
    chmod(path.c_str(), mode);
    TokenFolder state;
    folder = OpenTokenFolder(path, &state);
    ASSERT_EQ(state, TokenFolder::kOpen);
  }

  void Write(const std::string& file, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its mode changes. Opening it truncates an existing file.
    std::ofstream(file, std::ios::binary) << text;
    chmod(file.c_str(), mode);
  }

  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root;
  std::string path;
  // The open token folder, or -1 for none; TearDown closes it, so a test must not close it too.
  int folder = -1;
  std::vector<std::pair<bool, std::string>> saved;
};

TEST_F(TokenFile, FolderFromStateHomeHomeOrThePasswordDatabase) {
  std::string fromPasswd = std::string(getpwuid(getuid())->pw_dir) + "/.local/state/rangemeter";
  struct Case {
    const char* name;
    const char* state;  // null: unset
    const char* home;
    std::string folder;
  } cases[] = {
      {"state home", "/s", "/h", "/s/rangemeter"},
      {"a relative state home is ignored", "s", "/h", "/h/.local/state/rangemeter"},
      {"home", nullptr, "/h", "/h/.local/state/rangemeter"},
      {"no home: the password database's", nullptr, nullptr, fromPasswd},
      {"an empty home: the password database's", "", "", fromPasswd},
      {"a relative home: the password database's", nullptr, "h", fromPasswd},
  };
  for (const Case& c : cases) {
    // Null unsets the variable while "" sets it empty; the table expects both to fall through to
    // the next source.
    c.state != nullptr ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
    c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(TokenFolderPath(), c.folder) << c.name;
  }
}

TEST_F(TokenFile, MissingFoldersAreMadeForTheUserAlone) {
  path = root + "/a/b/rangemeter";
  TokenFolder state;
  folder = OpenTokenFolder(path, &state);
  EXPECT_EQ(state, TokenFolder::kOpen);
  EXPECT_GE(folder, 0);
  for (const std::string& made : {root + "/a", root + "/a/b", path}) {
    struct stat info;
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so the match is exact.
    // The parents made on the way, a and a/b, must be as private as the last folder.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

TEST_F(TokenFile, OnlyAPlainFolderThatNobodyElseCanWriteToIsUsed) {
  struct Case {
    const char* name;
    mode_t mode;
    TokenFolder state;
  } cases[] = {
      {"0700", 0700, TokenFolder::kOpen},
      {"0755: others may read it", 0755, TokenFolder::kOpen},
      {"0770: the group may write", 0770, TokenFolder::kUnsafe},
      {"0777", 0777, TokenFolder::kUnsafe},
      {"1777: sticky, but others may still write", 01777, TokenFolder::kUnsafe},
  };
  for (const Case& c : cases) {
    // The mode in decimal names the folder, 0700 giving "448", so each case gets its own.
    std::string place = root + "/" + std::to_string(c.mode);
    mkdir(place.c_str(), 0700);
    // mkdir's mode is cut by the umask; chmod is not, so 0777 stays 0777 even under a umask of
    // 022.
    chmod(place.c_str(), c.mode);
    TokenFolder state;
    int fd = OpenTokenFolder(place, &state);
    EXPECT_EQ(state, c.state) << c.name;
    // A descriptor comes back exactly when the state is kOpen; a refusal gives none to close.
    EXPECT_EQ(fd >= 0, c.state == TokenFolder::kOpen) << c.name;
    if (fd >= 0) {
      close(fd);
    }
  }
  std::string file = root + "/file";
  Write(file, "");
  TokenFolder fileState;
  EXPECT_EQ(OpenTokenFolder(file, &fileState), -1);
  EXPECT_EQ(fileState, TokenFolder::kUnsafe);
  TokenFolder state;
  // No path at all is told apart from a path that was found but refused.
  EXPECT_EQ(OpenTokenFolder("", &state), -1);
  EXPECT_EQ(state, TokenFolder::kUnavailable);
}

// A link in the folder's place, as dotfile managers make: used when the user made it and it
// leads to a folder that passes the folder's own checks. Another user's link or folder needs
// root to make; those cases are left out otherwise.
TEST_F(TokenFile, ALinkOfTheUsersOwnToTheirOwnFolderIsFollowed) {
  const passwd* nobody = getpwnam("nobody");
  bool asRoot = geteuid() == 0 && nobody != nullptr;
  struct Case {
    const char* name;
    mode_t mode;        // the target's
    bool othersTarget;  // the target is another user's
    bool othersLink;    // the link is another user's
    bool targetIsFile;
    TokenFolder state;
  } cases[] = {
      {"the user's link to their 0700 folder", 0700, false, false, false, TokenFolder::kOpen},
      {"to a folder others can write to", 0777, false, false, false, TokenFolder::kUnsafe},
      {"to a folder the group can write to", 0770, false, false, false, TokenFolder::kUnsafe},
      {"to a file", 0600, false, false, true, TokenFolder::kUnsafe},
      {"to another user's folder", 0700, true, false, false, TokenFolder::kUnsafe},
      {"another user's link to the user's folder", 0700, false, true, false, TokenFolder::kUnsafe},
  };
  // Counts only the cases that run, and gives each its own target and link names.
  int made = 0;
  for (const Case& c : cases) {
    if ((c.othersTarget || c.othersLink) && !asRoot) {
      continue;
    }
    std::string target = root + "/target" + std::to_string(made);
    std::string link = root + "/link" + std::to_string(made++);
    if (c.targetIsFile) {
      // Made with Write's default mode, 0600, so the refusal comes from its being a file and not
      // from others' access.
      Write(target, "");
    } else {
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      chmod(target.c_str(), c.mode);
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    if (c.othersTarget) {
      ASSERT_EQ(chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (c.othersLink) {
      // lchown changes the link itself; chown would follow it and give away the target instead.
      ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    TokenFolder state;
    int fd = OpenTokenFolder(link, &state);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(fd >= 0, c.state == TokenFolder::kOpen) << c.name;
    if (fd >= 0) {
      // The token goes into the link's target.
      EXPECT_TRUE(WriteToken(fd, "through-the-link")) << c.name;
      EXPECT_EQ(Contents(target + "/screencast-token"), "through-the-link") << c.name;
      close(fd);
    }
  }
}

// A folder where the token file goes: told apart, as no token can ever be kept there.
TEST_F(TokenFile, AFolderInTheTokensPlaceIsTold) {
  path = root + "/state/rangemeter";
  // Makes the token's own name a folder, and path with it as its parent.
  std::filesystem::create_directories(path + "/screencast-token");
  chmod(path.c_str(), 0700);
  TokenFolder state;
  EXPECT_EQ(OpenTokenFolder(path, &state), -1);
  EXPECT_EQ(state, TokenFolder::kTokenIsFolder);
}

TEST_F(TokenFile, OnlyARegularFileOfPrintableTextWithinTheCapIsRead) {
  OpenFolder();
  std::string token = path + "/screencast-token";
  std::string other = root + "/other";
  // Readable token text, so an empty result for the link below means it was not followed, not that
  // its content was refused.
  Write(other, "linked-token");
  // The cap is inclusive: kTokenMaxBytes bytes are read whole, and one more gives an empty string
  // rather than a shortened token.
  struct Case {
    const char* name;
    std::string text;  // written as the token file
    std::string read;
  } cases[] = {
      {"a token", "0b6e-44", "0b6e-44"},
      {"with a line end", "0b6e-44\n", "0b6e-44"},
      {"at the cap", std::string(kTokenMaxBytes, 'a'), std::string(kTokenMaxBytes, 'a')},
      {"over the cap", std::string(kTokenMaxBytes + 1, 'a'), ""},
      {"not printable", "0b6e\x01", ""},
      {"not ASCII", "0b6e\xc3\xa9", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    Write(token, c.text);
    EXPECT_EQ(ReadToken(folder), c.read) << c.name;
  }
  // The name must be free first: symlink and mkfifo fail where something already exists.
  unlink(token.c_str());
  EXPECT_EQ(ReadToken(folder), "") << "none";
  ASSERT_EQ(symlink(other.c_str(), token.c_str()), 0);
  EXPECT_EQ(ReadToken(folder), "") << "a link is not followed";
  unlink(token.c_str());
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(mkfifo(token.c_str(), 0600), 0);
  EXPECT_EQ(ReadToken(folder), "") << "a FIFO, read without blocking";
}

TEST_F(TokenFile, ANewTokenIsWrittenFreshAndNeverThroughALink) {
  OpenFolder();
  std::string token = path + "/screencast-token";
  std::string part = path + "/screencast-token.new";
  std::string target = root + "/target";
  struct Case {
    const char* name;
    bool partIsLink;   // a link to target planted as the new token's file
    mode_t leftover;   // else a leftover new token's file of this mode; 0: none
    bool tokenIsLink;  // the token itself a link to target
  } cases[] = {
      {"nothing there", false, 0, false},
      {"a link planted as the new token's file", true, 0, false},
      {"a leftover new token's file of mode 0666", false, 0666, false},
      {"the token a link", false, 0, true},
  };
  for (const Case& c : cases) {
    // Rewritten for each case, so that damage done through a link in one case cannot carry over to
    // the next.
    Write(target, "target");
    // Either name may be absent, as in the first case, so the results of unlink are not checked.
    unlink(token.c_str());
    unlink(part.c_str());
    if (c.partIsLink) {
      ASSERT_EQ(symlink(target.c_str(), part.c_str()), 0);
    } else if (c.leftover != 0) {
      Write(part, "leftover", c.leftover);
    }
    if (c.tokenIsLink) {
      ASSERT_EQ(symlink(target.c_str(), token.c_str()), 0);
    }
    EXPECT_TRUE(WriteToken(folder, "new-token")) << c.name;
    struct stat info;
    // lstat looks at the name itself; stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(lstat(token.c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    // A leftover file reused with its 0666 mode would show here.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(Contents(token), "new-token") << c.name;
    EXPECT_EQ(Contents(target), "target") << c.name << ": the link's target unchanged";
    // A failing lstat means the name is gone; even a dangling link would make it succeed.
    EXPECT_NE(lstat(part.c_str(), &info), 0) << c.name << ": nothing left beside it";
  }
  // A token that cannot be put in place leaves nothing behind, and the old one as it was.
  unlink(token.c_str());
  // Made only after OpenFolder, because OpenTokenFolder refuses a folder that already has this in
  // the token's place.
  ASSERT_EQ(mkdir(token.c_str(), 0700), 0);
  EXPECT_FALSE(WriteToken(folder, "new-token"));
  struct stat info;
  EXPECT_NE(lstat(part.c_str(), &info), 0);
  EXPECT_TRUE(std::filesystem::is_directory(token));
}

}  // namespace
}  // namespace rangemeter
