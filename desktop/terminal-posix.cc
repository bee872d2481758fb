// The console half of the Linux binding: keys from the controlling terminal, standard output and
// error, and the pause. The terminal is set up on first use and given back its own settings on
// every way out: the quit key, exit() on a failure, every signal whose default action ends the
// process (crashes included), and Ctrl+Z. What standard output holds is written out on each of
// them too, and a write that fails ends the program with one line saying why.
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
#include "meter/constants.h"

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

bool started = false;
bool stdoutIsTerminal = false;

// Standard output's block: what was printed and not yet written, block[blockStart..blockEnd).
// Kept here rather than in stdio so that the ending signals' handlers can write it out.
char block[kOutputBlockBytes];
volatile sig_atomic_t blockStart = 0;
volatile sig_atomic_t blockEnd = 0;

int tty = -1;  // the controlling terminal; -1 when there is none
termios savedMode;
termios keyMode;
volatile sig_atomic_t keyModeApplied = 0;
volatile sig_atomic_t stopping = 0;  // within Ctrl+Z's handler: it applies key mode itself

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
  return 0;
}

void ApplyKeyMode() {
  // NOTE: a background process that changes the terminal is stopped by SIGTTOU; the mode is
  // applied once the shell brings the program to the foreground and continues it.
  if (tty >= 0 && tcgetpgrp(tty) == getpgrp() && tcsetattr(tty, TCSANOW, &keyMode) == 0) {
    keyModeApplied = 1;
  }
}

void RestoreMode() {
  if (keyModeApplied) {
    tcsetattr(tty, TCSANOW, &savedMode);
    keyModeApplied = 0;
  }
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
  ApplyKeyMode();
  errno = savedErrno;
}

void OnContinue(int) {
  int savedErrno = errno;
  if (!stopping) {
    ApplyKeyMode();
  }
  errno = savedErrno;
}

// The handlers' part ends here.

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
  decoder = NewKeyDecoder();
  queue = NewKeyQueue();
  keyMode = savedMode;
  // Keys one by one, unechoed and unmapped (Enter is 13, Ctrl+S and Ctrl+Q are keys); the
  // signal keys stay on.
  keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  keyMode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  keyMode.c_cc[VMIN] = 0;
  keyMode.c_cc[VTIME] = 0;
  Handle(SIGTSTP, OnStop, SA_RESTART);
  Handle(SIGCONT, OnContinue, SA_RESTART);
  std::atexit(RestoreMode);
  ApplyKeyMode();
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
  for (int k = 0; k < length;) {
    if (blockEnd == kOutputBlockBytes) {
      WriteOut();
    }
    int take = std::min(length - k, kOutputBlockBytes - static_cast<int>(blockEnd));
    std::memcpy(block + blockEnd, text + k, static_cast<size_t>(take));
    // The bytes are in the block before a handler can see them there.
    std::atomic_signal_fence(std::memory_order_release);
    blockEnd = blockEnd + take;
    k += take;
  }
  if (stdoutIsTerminal) {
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
  ReadTerminal();
  return queue.length > 0;
}

int ReadKey() {
  if (!PollKey()) {
    return -1;  // the loop asks only after a poll said yes; this never waits
  }
  return TakeKeyCode(&queue);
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
    if (left == 0) {
      return;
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
  // A signal that interrupts the pause (Ctrl+Z and back, say) does not shorten it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace rangemeter
