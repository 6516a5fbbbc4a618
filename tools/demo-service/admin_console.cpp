/*
 * Turns lines typed on standard input into changes of the demo state. A socket notifier triggers a
 * read, the bytes gather in a buffer until a line is complete, and each line is split into command
 * and argument and handed to run(), whose reply is printed. run() is static and needs no console
 * object, so the HTTP backend can call it too. Forced disconnects, description changes and
 * notifications are only requested here; sessions learn of them at a later heartbeat.
 */
#include "admin_console.h"

#include <unistd.h>

#include "http_util.h"

AdminConsole::AdminConsole(DemoState& state, QObject* parent)
    : QObject(parent), _state(state), _notifier(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&_notifier, &QSocketNotifier::activated, this, &AdminConsole::_readInput);
}

QString AdminConsole::help() {
  return QStringLiteral(
      "commands: disconnect | li-update | notify [TEXT] | client-update on|off | help | quit");
}

// No reply also covers a known command with a bad argument, such as "client-update maybe"; the
// state is then left unchanged.
std::optional<QString> AdminConsole::run(DemoState& state, const QString& command,
                                         const QString& argument) {
  if (command == QLatin1String("disconnect")) {
    state.requestDisconnect();
    return QStringLiteral(
        "forced disconnect requested: every session gets it at its next "
        "heartbeat");
  }
  if (command == QLatin1String("li-update")) {
    state.requestLiUpdate();
    return QStringLiteral(
        "service description changed: every session hears of it at its next "
        "heartbeat");
  }
  if (command == QLatin1String("notify")) {
    const QString text =
        argument.isEmpty() ? QStringLiteral("来自演示服务管理员的通知。") : argument;
    state.requestNotification(text);
    return QStringLiteral("notification queued for every session's next heartbeat");
  }
  if (command == QLatin1String("client-update")) {
    // A bare "client-update" counts as "on".
    const bool on = argument.isEmpty() || argument == QLatin1String("on");
    if (!on && argument != QLatin1String("off")) return std::nullopt;
    state.setUpdateOffered(on);
    return on ? QStringLiteral("version check now offers 0.2.0")
              : QStringLiteral("version check now reports no update");
  }
  if (command == QLatin1String("help")) return help();
  return std::nullopt;
}

// One read may bring part of a line or several lines. The rest stays in _pending, and decoding
// waits for the newline, so a UTF-8 character split between two reads is still decoded whole.
void AdminConsole::_readInput() {
  char buffer[4096];
  const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (count <= 0) {
    // End of input (or a closed terminal): stop watching, keep serving.
    _notifier.setEnabled(false);
    return;
  }
  _pending.append(buffer, count);
  qsizetype end = 0;
  while ((end = _pending.indexOf('\n')) >= 0) {
    const QString line = QString::fromUtf8(_pending.left(end)).trimmed();
    // Removed before the line runs; the extra byte is the newline.
    _pending.remove(0, end + 1);
    if (!line.isEmpty()) _runLine(line);
  }
}

void AdminConsole::_runLine(const QString& line) {
  // Splits at the first space only: "notify back at 5" gives the command "notify" and the argument
  // "back at 5".
  const qsizetype space = line.indexOf(QLatin1Char(' '));
  const QString command = space < 0 ? line : line.left(space);
  const QString argument = space < 0 ? QString() : line.mid(space + 1).trimmed();
  // Handled here and not in run(), so "quit" works from the terminal but is an unknown command
  // over HTTP.
  if (command == QLatin1String("quit")) {
    emit quitRequested();
    return;
  }
  const auto reply = run(_state, command, argument);
  printLine(QStringLiteral("admin: ") +
            (reply ? *reply : QStringLiteral("unknown command; ") + help()));
}
