#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

// What the command line needs from the console: a password without echo and the termination
// signals. One implementation per platform.
namespace terminal {

// UTF-8 output where the console needs to be told.
void prepareConsole();

bool stdinIsTerminal();

// Blocking: prompts on the terminal with echo off, or reads the first line of a redirected
// standard input. None at end of input. Run it off the event loop's thread. Ctrl+C or a
// termination signal during the prompt puts the echo back before the process ends as usual.
std::optional<QString> readPassword(const QString& prompt);

}  // namespace terminal

// Turns SIGINT/SIGTERM (Ctrl+C, Ctrl+Break, closing the console on Windows) into a signal on the
// event loop, while it exists. The default handling comes back when it is destroyed.
class InterruptWatcher : public QObject {
  Q_OBJECT

 public:
  explicit InterruptWatcher(QObject* parent = nullptr);
  ~InterruptWatcher() override;

  bool interrupted() const { return _interrupted; }

 signals:
  void interruptRequested();

 private:
  void _onInterrupt();

  struct Platform;
  std::unique_ptr<Platform> _platform;
  bool _interrupted = false;
};
