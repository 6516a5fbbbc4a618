#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <optional>

#include "demo_state.h"

// Commands typed on standard input ("disconnect", "li-update", "notify [TEXT]",
// "client-update on|off", "help", "quit"); the backend's "/demo/admin/COMMAND" runs the same ones.
class AdminConsole : public QObject {
  Q_OBJECT
 public:
  AdminConsole(DemoState& state, QObject* parent = nullptr);

  // Runs one command; returns the reply text, or none for an unknown command.
  static std::optional<QString> run(DemoState& state, const QString& command,
                                    const QString& argument);
  static QString help();

 signals:
  void quitRequested();

 private:
  void _readInput();
  void _runLine(const QString& line);

  DemoState& _state;
  QSocketNotifier _notifier;
  QByteArray _pending;
};
