/*
 * Carries SIGINT and SIGTERM from the handler to the event loop through a non-blocking pipe. The
 * pipe is shared file-scope state, so only one instance may exist at a time. The constructor opens
 * it before installing the handler, and the destructor restores the default actions before closing
 * it, so the handler always has an open pipe to write to.
 */
#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Nothing to do when the pipe is full: a wake-up is already pending.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  _notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::_readPipe);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The notifier must go before its descriptor is closed.
  _notifier.reset();
  for (int& fd : signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TerminationSignals::_readPipe() {
  char buffer[16];
  // Drains every pending byte, so signals that pile up give one terminationRequested(). Being
  // non-blocking, the read fails on an empty pipe and ends the loop.
  while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
  }
  emit terminationRequested();
}
