#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

#include "cli/cli_output.h"
#include "core/models/vpn_status.h"

class AppController;

// Follows a connect in the foreground: prints status changes, route download progress, heartbeat
// events, pushed messages and new errors, and says when the tunnel went down by itself. A full
// tunnel lost while the engine blocks the traffic outside it does not end the session: the block
// holds until the user interrupts, which disconnects.
class ConnectMonitor : public QObject {
  Q_OBJECT

 public:
  // Exit statuses of a foreground connect that ends without being interrupted.
  static constexpr int kStopped = 0;  // the user ended it
  static constexpr int kTunnelLost = 1;
  static constexpr int kForcedDisconnect = 3;

  ConnectMonitor(AppController* controller, const CliOutput* output, QObject* parent = nullptr);
  ~ConnectMonitor() override;

  // From now on a drop of the tunnel ends the session.
  void enterForeground();
  // Our own disconnect follows: its status changes are not a loss.
  void beginStopping() { _stopping = true; }
  // Set once the tunnel went down while in the foreground.
  std::optional<int> endCode() const { return _endCode; }
  // The exit status when the user interrupts now: a loss while blocked is still a loss.
  int interruptCode() const { return _blocked ? kTunnelLost : kStopped; }

 signals:
  void ended(int exitCode);

 private:
  void _onChanged();
  void _onLog(const QString& source, const QString& message);
  void _printStatus(VpnStatus status);
  // The tunnel went down by itself: a blocked loss is told and held, any other ends the session.
  void _tunnelDown();

  AppController* _controller;
  const CliOutput* _output;
  int _observer = 0;
  VpnStatus _status;
  std::optional<QString> _lastError;
  QSet<QString> _seenMessages;
  int _progressStep = 0;
  bool _foreground = false;
  bool _stopping = false;
  bool _blocked = false;
  std::optional<int> _endCode;
};
