// The console half of the Linux binding: keys from the controlling terminal, standard output and
// error, and the pause. The terminal is set up on first use and given back its own settings on
// every way out: the quit key, exit() on a failure, every signal whose default action ends the
// process (crashes included), and Ctrl+Z. What standard output holds is written out on each of
// them too, and a write that fails ends the program with one line saying why.
//
// Job control as less and vim do it: while the program is not its terminal's foreground process
// group (started with &, or after Ctrl+Z and bg) it leaves the terminal alone: no settings
// changed, nothing read, and the readings meant for it held back, so that neither SIGTTOU nor
// SIGTTIN stops it and nothing is written over the shell's prompt. Each pass, and on SIGCONT, it
// looks again; in the foreground once more (fg sends no SIGCONT to a job that runs), it takes the
// terminal's settings afresh, sets its key mode, shows what it held back, and has the loop print
// its reading again, as the shell's lines have taken the line it was on.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/desktop.h"
#include "desktop/terminal-keys.h"
#include "desktop/vocabulary.h"

namespace rangemeter {

static_assert(kKeyQueueCodes == RANGEMETER_KEY_QUEUE_CODES,
              "the manual page gives the key queue's length as KEY_QUEUE_CODES in CMakeLists.txt");

namespace {

// A standard descriptor closed at start would be taken by the next one opened, the X connection
// among them, and the readings or the error lines would go there: /dev/null takes its place
// first. Run before main, so before anything else opens a descriptor.
bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  return true;
}

const bool standardDescriptorsOpen = OpenStandardDescriptors();

// --help: the Linux program, its terminal, its file and its manual page.
constexpr char kHelp[] =
    "Usage: rangemeter [--help | --version]\n"
    "Magnifies the 64 x 64 spot around the mouse cursor five times in a window that\n"
    "stays on top, and prints the spot's brightness range (the largest minus the\n"
    "smallest of max(R,G,B)) on the terminal twice a second.\n"
    "\n"
    "Keys, typed in the terminal:\n"
    "  q      quit\n"
    "  space  freeze the spot where it is; again to follow the cursor\n"
    "\n"
    "The one file it keeps, in a Wayland session:\n"
    "  $XDG_STATE_HOME/rangemeter/screencast-token (~/.local/state when unset):\n"
    "  the desktop's permission to share the screen, so that it asks only once\n"
    "\n"
    "Exit status:\n"
    "  0  ended with q\n"
    "  1  the window, the display, the terminal or the output failed (one line says\n"
    "     why)\n"
    "  2  an unknown option or any other argument\n"
    "Ended by a signal, it gives the terminal back and ends with the signal's status.\n"
    "\n"
    "See rangemeter(1).\n";

bool started = false;
bool stdoutIsTerminal = false;
bool stdoutIsTty = false;  // standard output is the controlling terminal: held in the background

// Standard output's block: what was printed and not yet written, block[blockStart..blockEnd).
// Kept here rather than in stdio so that the ending signals' handlers can write it out.
char block[kOutputBlockBytes];
volatile sig_atomic_t blockStart = 0;
volatile sig_atomic_t blockEnd = 0;
// Where the held-back pieces that overwrite their line (a reading and its carriage return) begin
// in the block, or -1: a new one takes their place, as the terminal would show only the newest.
volatile sig_atomic_t overwriteFrom = -1;

int tty = -1;       // the controlling terminal; -1 when there is none
termios savedMode;  // the terminal's own settings, given back on every way out
termios keyMode;    // savedMode with keys one by one, unechoed
volatile sig_atomic_t keyModeApplied = 0;  // the terminal is in keyMode, set by this program
volatile sig_atomic_t stopping = 0;        // within Ctrl+Z's handler: it applies key mode itself
volatile sig_atomic_t claimedOnce = 0;     // key mode was applied before: a new claim is a return
volatile sig_atomic_t redrawDue = 0;       // back in the foreground since the last redraw poll

KeyDecoder decoder;
KeyQueue queue;  // decoded keys not yet taken

// Every signal whose default action ends the process. SIGXFSZ is not among them: it is ignored,
// so that a write past the file-size limit fails and is reported like any other failed write.
const int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Only async-signal-safe calls from here to the handlers' end: they run inside signal handlers.

// Writes out the block, through interruptions (a stop and a continue among them) and a full
// non-blocking pipe; 0, or the errno of the write that failed.
int WriteBlock() {
  while (blockStart < blockEnd) {
    ssize_t wrote =
        write(STDOUT_FILENO, block + blockStart, static_cast<size_t>(blockEnd - blockStart));
    if (wrote > 0) {
      blockStart = blockStart + static_cast<sig_atomic_t>(wrote);
    } else if (wrote < 0 && errno == EAGAIN) {
      pollfd out = {STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else if (wrote == 0 || errno != EINTR) {
      return wrote == 0 ? EIO : errno;
    }
  }
  blockStart = 0;
  blockEnd = 0;
  overwriteFrom = -1;
  return 0;
}

// True while the program is its terminal's foreground process group: only then may it change
// the terminal's settings, read it, or write to it with tostop, without being stopped.
bool InForeground() { return tty >= 0 && tcgetpgrp(tty) == getpgrp(); }

bool SameMode(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag) {
    return false;
  }
  for (size_t k = 0; k < sizeof a.c_cc; ++k) {
    if (a.c_cc[k] != b.c_cc[k]) {
      return false;
    }
  }
  return true;
}

// In the foreground: takes the terminal's settings afresh, the shell's or another program's
// since the last time (unless they are still this program's key mode: nobody has set them
// since), and sets key mode. In the background: leaves the terminal alone.
void ClaimTerminal() {
  if (!InForeground()) {
    keyModeApplied = 0;
    return;
  }
  if (keyModeApplied) {
    return;
  }
  termios now;
  if (tcgetattr(tty, &now) != 0) {
    return;
  }
  if (!SameMode(now, keyMode)) {
    savedMode = now;
    keyMode = now;
    // Keys one by one, unechoed and unmapped (Enter is 13, Ctrl+S and Ctrl+Q are keys); the
    // signal keys stay on.
    keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    keyMode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    keyMode.c_cc[VMIN] = 0;
    keyMode.c_cc[VTIME] = 0;
  }
  if (tcsetattr(tty, TCSANOW, &keyMode) == 0) {
    keyModeApplied = 1;
    redrawDue = claimedOnce && stdoutIsTty;
    claimedOnce = 1;
  }
}

// Gives the terminal its own settings back, where this program set key mode and is still in the
// foreground; in the background the terminal is the shell's, and left alone.
void RestoreMode() {
  if (keyModeApplied && InForeground()) {
    tcsetattr(tty, TCSANOW, &savedMode);
  }
  keyModeApplied = 0;
}

void Handle(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Installed with SA_RESETHAND and SA_NODEFER: the signal's default action is back in place while
// this runs, so the raise ends the process with the signal's own status (and core), and the same
// signal sent again meanwhile ends it at once.
void OnEndingSignal(int signal) {
  RestoreMode();
  WriteBlock();
  raise(signal);
}

void OnStop(int) {
  int savedErrno = errno;
  stopping = 1;
  RestoreMode();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  Handle(SIGTSTP, SIG_DFL, 0);
  raise(SIGTSTP);  // held back: a signal is blocked while its own handler runs
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // stopped here until SIGCONT
  // Blocked until the handler is back, and key mode applied only then: a Ctrl+Z that comes
  // meanwhile either waits for the handler or stops the program with the terminal's settings.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  Handle(SIGTSTP, OnStop, SA_RESTART);
  stopping = 0;
  // NOTE: a process group that no shell watches over is not stopped; it goes on in key mode.
  // Continued by bg, it is in the background, and leaves the terminal to the shell.
  ClaimTerminal();
  errno = savedErrno;
}

void OnContinue(int) {
  int savedErrno = errno;
  if (!stopping) {
    ClaimTerminal();
  }
  errno = savedErrno;
}

// The handlers' part ends here.

// ClaimTerminal outside the handlers, with Ctrl+Z and SIGCONT held back meanwhile: a stop
// between its look at the foreground and its change of the settings would otherwise have it
// change them from the background once continued by bg, and be stopped by SIGTTOU. In the
// foreground again, what was held back is shown.
void ClaimTerminalNow() {
  sigset_t jobSignals;
  sigset_t old;
  sigemptyset(&jobSignals);
  sigaddset(&jobSignals, SIGTSTP);
  sigaddset(&jobSignals, SIGCONT);
  sigprocmask(SIG_BLOCK, &jobSignals, &old);
  ClaimTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A signal ignored at start stays ignored, as under nohup.
void HandleEnding(int signal) {
  struct sigaction old;
  if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
    return;
  }
  Handle(signal, OnEndingSignal, SA_RESETHAND | SA_NODEFER);
}

// One line on standard error naming what failed and the system's reason.
void PrintFailure(const char* what, int error) {
  char line[256];
  std::snprintf(line, sizeof line, "rangemeter: %s: %s", what, std::strerror(error));
  PrintError(line);
}

void WriteOutAtExit() {
  int error = WriteBlock();
  if (error != 0) {
    PrintFailure("cannot write the readings", error);
  }
}

// Writes out the block; a failure ends the program at once: the readings can no longer be seen.
void WriteOut() {
  int error = WriteBlock();
  if (error != 0) {
    blockStart = 0;
    blockEnd = 0;
    PrintFailure("cannot write the readings", error);
    std::exit(1);
  }
}

void Start() {
  if (started) {
    return;
  }
  started = true;
  stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
  std::atexit(WriteOutAtExit);
  for (int signal : kEndingSignals) {
    HandleEnding(signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    HandleEnding(signal);
  }
  Handle(SIGXFSZ, SIG_IGN, 0);

  // Keys come from the controlling terminal, never from standard input.
  tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0 && (errno == ENXIO || errno == ENOENT)) {
    return;  // no controlling terminal (or, in some containers, no /dev/tty): no key arrives
  }
  if (tty < 0 || tcgetattr(tty, &savedMode) != 0) {
    PrintFailure("cannot read keys from the terminal", errno);
    std::exit(1);
  }
  // Only the controlling terminal has a foreground process group for this process: another
  // terminal is written to wherever the program runs.
  stdoutIsTty = stdoutIsTerminal && tcgetpgrp(STDOUT_FILENO) != -1;
  decoder = NewKeyDecoder();
  queue = NewKeyQueue();
  // A read from the background then fails instead of stopping the program: none is meant, but a
  // Ctrl+Z and bg may fall between the look at the foreground and the read.
  Handle(SIGTTIN, SIG_IGN, 0);
  Handle(SIGTSTP, OnStop, SA_RESTART);
  Handle(SIGCONT, OnContinue, SA_RESTART);
  std::atexit(RestoreMode);
  ClaimTerminalNow();
}

// Output for the controlling terminal is held back while another process group is in its
// foreground; a terminal that is gone (hung up) is written to, and the write fails.
bool HoldingOutput() {
  if (!stdoutIsTty) {
    return false;
  }
  pid_t group = tcgetpgrp(tty);
  return group > 0 && group != getpgrp();
}

void Push(const Key* keys, int count) {
  for (int k = 0; k < count; ++k) {
    PushKey(&queue, keys[k]);
  }
}

bool KeyUnderWay() { return decoder.heldLength != 0 || decoder.skipping; }

// Decodes what the terminal has sent, without waiting: as much as its input buffer holds, so
// that, taken at every look and whenever bytes come in the pause, its input never fills up and
// Ctrl+C, Ctrl+Z and a hang-up always reach the program. What the queue cannot hold is dropped
// there, the oldest keys first. One read a look: a terminal that never stops sending cannot hold
// up the pass.
void TakeTerminalBytes() {
  unsigned char bytes[kTerminalReadBytes];
  Key keys[kMaxKeysPerByte];
  ssize_t got = read(tty, bytes, sizeof bytes);
  for (ssize_t k = 0; k < got; ++k) {
    Push(keys, DecodeKeyByte(&decoder, bytes[k], keys));
  }
}

// A terminal sends each key's bytes in one burst: a key whose rest has not followed within
// kKeyWaitMs has stalled and is ended (a lone Esc is the Esc key); what comes later is a key
// of its own.
void EndStalledKey() {
  Key keys[kMaxKeysPerByte];
  Push(keys, FlushKeyDecoder(&decoder, keys));
}

// How a wait for the terminal ended.
enum class Wait {
  kBytes,        // bytes came
  kTimedOut,     // none came within the time
  kInterrupted,  // a signal cut it short
  kGone,         // the terminal can no longer be read (hung up)
};

// Waits up to that long for bytes from the terminal.
Wait WaitForTerminal(int milliseconds) {
  pollfd in = {tty, POLLIN, 0};
  int ready = poll(&in, 1, milliseconds);
  if (ready < 0) {
    return errno == EINTR ? Wait::kInterrupted : Wait::kGone;
  }
  if (ready == 0) {
    return Wait::kTimedOut;
  }
  return (in.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? Wait::kGone : Wait::kBytes;
}

// Decodes what the terminal has sent since the last look, and the rest of a key under way.
void ReadTerminal() {
  if (!keyModeApplied) {
    return;  // in the background, or no terminal: reading could stop the program
  }
  TakeTerminalBytes();
  while (KeyUnderWay() && queue.length == 0) {
    Wait wait = WaitForTerminal(kKeyWaitMs);
    if (wait == Wait::kInterrupted) {
      continue;
    }
    if (wait != Wait::kBytes) {
      EndStalledKey();
      return;
    }
    TakeTerminalBytes();
  }
}

// Milliseconds from now to until, rounded up; 0 once it has passed.
int MillisecondsUntil(const timespec& until) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long nanoseconds = (static_cast<long long>(until.tv_sec) - now.tv_sec) * 1000000000LL +
                          (until.tv_nsec - now.tv_nsec);
  return nanoseconds <= 0 ? 0 : static_cast<int>((nanoseconds + 999999) / 1000000);
}

}  // namespace

const char* HelpText() { return kHelp; }

void Print(const char* format, ...) {
  Start();
  char text[256];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length > static_cast<int>(sizeof text) - 1) {
    length = static_cast<int>(sizeof text) - 1;
  }
  bool hold = HoldingOutput();
  bool overwrites =
      length > 0 && text[length - 1] == '\r' && std::memchr(text, '\n', length) == nullptr;
  if (hold && overwrites && overwriteFrom >= 0) {
    blockEnd = overwriteFrom;
  }
  int pieceStart = blockEnd;
  bool wroteOut = false;
  for (int k = 0; k < length;) {
    if (blockEnd == kOutputBlockBytes) {
      WriteOut();  // NOTE: held back no further: a terminal with tostop stops it until fg
      wroteOut = true;
    }
    int take = std::min(length - k, kOutputBlockBytes - static_cast<int>(blockEnd));
    std::memcpy(block + blockEnd, text + k, static_cast<size_t>(take));
    // The bytes are in the block before a handler can see them there.
    std::atomic_signal_fence(std::memory_order_release);
    blockEnd = blockEnd + take;
    k += take;
  }
  overwriteFrom = hold && overwrites && !wroteOut ? pieceStart : -1;
  if (stdoutIsTerminal && !hold) {
    WriteOut();
  }
}

bool PrintAnswer(const char* text) {
  size_t length = std::strlen(text);
  for (size_t done = 0; done < length;) {
    ssize_t wrote = write(STDOUT_FILENO, text + done, length - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote == 0 || errno != EINTR) {
      PrintFailure("cannot write to standard output", wrote == 0 ? EIO : errno);
      return false;
    }
  }
  return true;
}

void PrintError(const char* line) {
  char text[512];
  int length = std::snprintf(text, sizeof text, "%s\n", line);
  if (length > static_cast<int>(sizeof text) - 1) {
    length = static_cast<int>(sizeof text) - 1;
    text[length - 1] = '\n';
  }
  // Through interruptions: a background program may be stopped and continued in the write.
  for (int done = 0; done < length;) {
    ssize_t wrote = write(STDERR_FILENO, text + done, static_cast<size_t>(length - done));
    if (wrote > 0) {
      done += static_cast<int>(wrote);
    } else if (wrote == 0 || errno != EINTR) {
      return;  // nowhere left to say it
    }
  }
}

bool FinishOutput() {
  Start();
  int error = WriteBlock();
  if (error != 0) {
    blockStart = 0;
    blockEnd = 0;
    PrintFailure("cannot write the readings", error);
    return false;
  }
  return true;
}

bool PollKey() {
  Start();
  ClaimTerminalNow();
  if (stdoutIsTty && keyModeApplied && blockEnd > blockStart) {
    WriteOut();  // what was held back in the background
  }
  ReadTerminal();
  return queue.length > 0;
}

int ReadKey() {
  if (!PollKey()) {
    return -1;  // the loop asks only after a poll said yes; this never waits
  }
  return TakeKeyCode(&queue);
}

bool PollRedraw() {
  Start();
  ClaimTerminalNow();
  bool due = redrawDue != 0;
  redrawDue = 0;
  return due;
}

void Pause(int milliseconds) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // Keys are decoded as they come during the pause as well, so that a lone Esc is told from the
  // start of a sequence by the time between the bytes, not by where the passes fall, and so
  // that the terminal's input never fills up; the loop still takes one code a pass.
  while (keyModeApplied) {
    int left = MillisecondsUntil(until);
    if (left == 0 || redrawDue) {
      return;  // back from Ctrl+Z: the reading is shown again at once, not a pause later
    }
    bool underWay = KeyUnderWay();
    Wait wait = WaitForTerminal(underWay ? std::min(left, kKeyWaitMs) : left);
    if (wait == Wait::kBytes) {
      TakeTerminalBytes();
    } else if (wait == Wait::kTimedOut && underWay) {
      EndStalledKey();
    } else if (wait == Wait::kGone) {
      break;  // the terminal is gone: the rest of the pause is only a pause
    }
  }
  // Any other signal that interrupts the pause does not shorten it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace rangemeter
