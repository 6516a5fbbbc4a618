#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Turns SIGINT and SIGTERM into a Qt signal on the event loop (a handler may do almost nothing,
// so it only writes a byte to a pipe that the loop watches).
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 signals:
  void terminationRequested();

 private:
  void _readPipe();

  std::unique_ptr<QSocketNotifier> _notifier;
};
