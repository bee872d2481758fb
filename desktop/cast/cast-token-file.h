// The file that keeps the desktop's restore token between runs, in the user's state folder, kept
// the way OpenSSH keeps its key files: a folder of the user's own that nobody else can write
// to, files made fresh for the user alone and never opened through a link.
#ifndef RANGEMETER_DESKTOP_CAST_CAST_TOKEN_FILE_H_
#define RANGEMETER_DESKTOP_CAST_CAST_TOKEN_FILE_H_

#include <string>

namespace rangemeter {

/// Longest restore token read back from the token file, in bytes.
constexpr int kTokenMaxBytes = 1024;

/// What became of the token's folder.
enum class TokenFolder {
  kOpen,           ///< Opened: the user's own, writable by nobody else.
  kUnsafe,         ///< There, but another user's, writable by others, not a folder, or a link
                   ///< that another user made.
  kTokenIsFolder,  ///< Safe, but a folder stands where the token file goes.
  kUnavailable,    ///< No home to put it in, or it could not be made.
};

/// The token's folder: rangemeter/ in XDG_STATE_HOME when that is an absolute path, otherwise
/// in ~/.local/state, the home folder coming from HOME when that is absolute and from the
/// password database otherwise; empty when there is no home.
std::string TokenFolderPath();
/// Opens the folder at path, making it (and its missing parents) with mode 0700 first where it
/// is missing; path may be a link of the user's own to such a folder. Its descriptor, or -1 with
/// the reason in *state.
int OpenTokenFolder(const std::string& path, TokenFolder* state);
/// The token kept in the folder: the contents of its token file when that is a regular file of
/// at most kTokenMaxBytes of printable ASCII, less trailing white space; empty otherwise.
std::string ReadToken(int folder);
/// Keeps token in the folder: written to a file made fresh with mode 0600, then renamed over
/// the token file. False when it could not be kept; the old token file then stays as it was.
bool WriteToken(int folder, const std::string& token);

}  // namespace rangemeter

#endif  // RANGEMETER_DESKTOP_CAST_CAST_TOKEN_FILE_H_
