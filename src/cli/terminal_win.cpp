/*
 * Reads a password from the Windows console with echo off, or a line from redirected input, and
 * turns console control events into a Qt signal. Both use process-wide control handlers, which
 * receive nothing but the event type, so the state they need sits in file-level variables set
 * before registration. Windows calls the handlers on a separate thread, the last registered first,
 * so a prompt's handler runs ahead of that of a watcher created earlier.
 */
#include <QtGlobal>

#ifdef Q_OS_WIN

#include <windows.h>

#include <QMetaObject>
#include <QPointer>
#include <iostream>
#include <string>

#include "cli/terminal.h"

namespace {

QPointer<InterruptWatcher> activeWatcher;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // Runs on a thread of its own: the watcher hears of it through its event loop.
      if (InterruptWatcher* watcher = activeWatcher.data()) {
        QMetaObject::invokeMethod(watcher, "interruptRequested", Qt::QueuedConnection);
      }
      // TRUE ends the handling here, so the default handler does not end the process on Ctrl+C.
      return TRUE;
    default:
      return FALSE;
  }
}

// The console's mode outlives the process: Ctrl+C at the password prompt must not leave it
// without echo. Returning FALSE lets the next handler (or the default end) follow.
HANDLE promptInput = nullptr;
DWORD promptSavedMode = 0;

BOOL WINAPI onPromptEvent(DWORD) {
  SetConsoleMode(promptInput, promptSavedMode);
  return FALSE;
}

// A line longer than the buffer arrives in pieces: 300 characters plus CR LF take one read of 256
// and one of 46. Enter alone gives an empty string; none means the input ended or failed before
// the first character.
std::optional<QString> readConsoleLine(HANDLE input) {
  std::wstring line;
  wchar_t buffer[256];
  for (;;) {
    DWORD count = 0;
    if (!ReadConsoleW(input, buffer, 256, &count, nullptr) || count == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    line.append(buffer, count);
    SecureZeroMemory(buffer, sizeof buffer);
    if (line.find(L'\n') != std::wstring::npos) break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  const QString result = QString::fromStdWString(line);
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return result;
}

}  // namespace

namespace terminal {

void prepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
}

bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<QString> readPassword(const QString& prompt) {
  if (!stdinIsTerminal()) {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const QString result = QString::fromStdString(line);
    SecureZeroMemory(line.data(), line.size());
    return result;
  }
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::wcerr << prompt.toStdWString() << std::flush;
  DWORD saved = 0;
  GetConsoleMode(input, &saved);
  promptInput = input;
  promptSavedMode = saved;
  // The saved mode is stored before the handler can run, and the handler is in place before echo
  // goes off. The way out mirrors this: echo returns first, then the handler goes.
  SetConsoleCtrlHandler(onPromptEvent, TRUE);
  SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::optional<QString> line = readConsoleLine(input);
  SetConsoleMode(input, saved);
  SetConsoleCtrlHandler(onPromptEvent, FALSE);
  std::wcerr << L"\n" << std::flush;
  return line;
}

}  // namespace terminal

struct InterruptWatcher::Platform {};

InterruptWatcher::InterruptWatcher(QObject* parent)
    : QObject(parent), _platform(std::make_unique<Platform>()) {
  activeWatcher = this;
  // Connected first, so interrupted() is already true when directly connected receivers of the
  // signal run.
  connect(this, &InterruptWatcher::interruptRequested, this, [this] { _interrupted = true; });
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatcher::~InterruptWatcher() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  activeWatcher = nullptr;
}

void InterruptWatcher::_onInterrupt() {
  _interrupted = true;
  emit interruptRequested();
}

#endif
