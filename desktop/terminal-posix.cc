// The console half of the Linux binding: keys from the controlling terminal, standard output and
// error, and the pause. The terminal is set up on first use and given back its own settings on
// every way out: the quit key, exit() on a failure, the ending signals, and Ctrl+Z.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "desktop/desktop.h"
#include "desktop/terminal-keys.h"
#include "meter/constants.h"

namespace rangemeter {

namespace {

bool started = false;
bool stdoutIsTerminal = false;

int tty = -1;  // the controlling terminal; -1 when there is none
termios savedMode;
termios keyMode;
volatile sig_atomic_t keyModeApplied = 0;

KeyDecoder decoder;
int queue[kKeyQueueCodes];  // decoded key codes not yet taken, oldest at queueStart
int queueStart = 0;
int queueLength = 0;

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Only async-signal-safe calls from here to the handlers' end: they run inside signal handlers.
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

void Handle(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Ends the process with the signal's own default action, so its status is the signal's.
void OnEndingSignal(int signal) {
  RestoreMode();
  Handle(signal, SIG_DFL);
  raise(signal);  // delivered as soon as this handler returns
}

void OnStop(int) {
  int savedErrno = errno;
  RestoreMode();
  Handle(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stopped here until SIGCONT
  Handle(SIGTSTP, OnStop);
  // NOTE: a process group that no shell watches over is not stopped; it goes on in key mode.
  ApplyKeyMode();
  errno = savedErrno;
}

void OnContinue(int) {
  int savedErrno = errno;
  ApplyKeyMode();
  errno = savedErrno;
}

void Start() {
  if (started) {
    return;
  }
  started = true;
  stdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
  std::setvbuf(stdout, nullptr, _IOFBF, kOutputBlockBytes);

  // Keys come from the controlling terminal, never from standard input.
  tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) {
    return;  // no controlling terminal: no key ever arrives
  }
  if (tcgetattr(tty, &savedMode) != 0) {
    close(tty);
    tty = -1;
    return;
  }
  decoder = NewKeyDecoder();
  keyMode = savedMode;
  // Keys one by one, unechoed and unmapped (Enter is 13, Ctrl+S and Ctrl+Q are keys); the
  // signal keys stay on.
  keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  keyMode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  keyMode.c_cc[VMIN] = 0;
  keyMode.c_cc[VTIME] = 0;
  for (int signal : kEndingSignals) {
    Handle(signal, OnEndingSignal);
  }
  Handle(SIGTSTP, OnStop);
  Handle(SIGCONT, OnContinue);
  std::atexit(RestoreMode);
  ApplyKeyMode();
}

void Push(const int* codes, int count) {
  for (int k = 0; k < count; ++k) {
    queue[(queueStart + queueLength++) % kKeyQueueCodes] = codes[k];
  }
}

// Decodes what the terminal has sent since the last look, as much as the queue has room for.
void ReadTerminal() {
  if (!keyModeApplied) {
    return;  // in the background, or no terminal: reading could stop the program
  }
  unsigned char bytes[kKeyQueueCodes / kMaxCodesPerByte];
  int room = (kKeyQueueCodes - queueLength) / kMaxCodesPerByte;
  if (room <= 0) {
    return;
  }
  ssize_t got = read(tty, bytes, static_cast<size_t>(room));
  int codes[kMaxCodesPerByte];
  if (got <= 0) {
    // Nothing more came for a key under way: a lone Esc is the Esc key.
    Push(codes, FlushKeyDecoder(&decoder, codes));
    return;
  }
  for (ssize_t k = 0; k < got; ++k) {
    Push(codes, DecodeKeyByte(&decoder, bytes[k], codes));
  }
}

}  // namespace

void Print(const char* format, ...) {
  Start();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (stdoutIsTerminal) {
    std::fflush(stdout);
  }
}

void PrintError(const char* line) { std::fprintf(stderr, "%s\n", line); }

bool PollKey() {
  Start();
  if (queueLength == 0) {
    ReadTerminal();
  }
  return queueLength > 0;
}

int ReadKey() {
  if (!PollKey()) {
    return -1;  // the loop asks only after a poll said yes; this never waits
  }
  int key = queue[queueStart];
  queueStart = (queueStart + 1) % kKeyQueueCodes;
  --queueLength;
  return key;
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
  // A signal that interrupts the pause (Ctrl+Z and back, say) does not shorten it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace rangemeter
