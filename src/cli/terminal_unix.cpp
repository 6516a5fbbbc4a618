#include <QtGlobal>

#ifndef Q_OS_WIN

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdlib>
#include <iterator>

#include "cli/terminal.h"

namespace {

int interruptPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// While the password prompt hides the typing: the terminal's own settings, for a signal handler
// to put back. Without that, Ctrl+C at the prompt would leave the shell without echo.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
termios promptSaved{};
struct sigaction promptPrevious[std::size(kPromptSignals)];

void onPromptSignal(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &promptSaved);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) {
    if (kPromptSignals[i] != signal) continue;
    const struct sigaction& previous = promptPrevious[i];
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        !(previous.sa_flags & SA_SIGINFO)) {
      // Someone else handles it (an interrupt watcher): the prompt is theirs to end.
      previous.sa_handler(signal);
      return;
    }
  }
  // The usual end for the signal, e.g. status 130 for Ctrl+C in the shell: it is delivered again
  // as soon as this handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void guardPrompt(const termios& saved) {
  promptSaved = saved;
  struct sigaction action {};
  action.sa_handler = onPromptSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kPromptSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < std::size(kPromptSignals); ++i)
    ::sigaction(kPromptSignals[i], &action, &promptPrevious[i]);
}

void unguardPrompt() {
  for (size_t i = 0; i < std::size(kPromptSignals); ++i)
    ::sigaction(kPromptSignals[i], &promptPrevious[i], nullptr);
}

std::optional<QString> readLine() {
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t length = ::getline(&buffer, &capacity, stdin);
  std::optional<QString> line;
  if (length >= 0) {
    QByteArray bytes(buffer, length);
    while (bytes.endsWith('\n') || bytes.endsWith('\r')) bytes.chop(1);
    line = QString::fromUtf8(bytes);
    bytes.fill('\0');
  }
  if (buffer) {
    // The password does not stay behind in freed memory.
    ::explicit_bzero(buffer, capacity);
    std::free(buffer);
  }
  return line;
}

}  // namespace

namespace terminal {

void prepareConsole() {}

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<QString> readPassword(const QString& prompt) {
  if (!stdinIsTerminal()) return readLine();
  std::fputs(prompt.toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
  termios saved{};
  const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (canHide) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Guarded before echo goes off, so that no signal finds it off without a way back.
    guardPrompt(saved);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  std::optional<QString> line = readLine();
  if (canHide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    unguardPrompt();
  }
  std::fputs("\n", stderr);
  return line;
}

}  // namespace terminal

struct InterruptWatcher::Platform {
  std::unique_ptr<QSocketNotifier> notifier;
};

InterruptWatcher::InterruptWatcher(QObject* parent)
    : QObject(parent), _platform(std::make_unique<Platform>()) {
  if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  _platform->notifier = std::make_unique<QSocketNotifier>(interruptPipe[0], QSocketNotifier::Read);
  connect(_platform->notifier.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
    }
    _onInterrupt();
  });
  setHandler(onSignal);
}

InterruptWatcher::~InterruptWatcher() {
  setHandler(SIG_DFL);
  _platform->notifier.reset();
  for (int& fd : interruptPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void InterruptWatcher::_onInterrupt() {
  _interrupted = true;
  emit interruptRequested();
}

#endif
