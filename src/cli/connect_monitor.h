#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

#include "cli/cli_output.h"
#include "core/models/vpn_status.h"

class AppController;

// Follows a connect in the foreground: prints status changes, route download progress, heartbeat
// events, pushed messages and new errors, and says when the tunnel went down by itself.
class ConnectMonitor : public QObject {
  Q_OBJECT

 public:
  // Exit statuses of a foreground connect that ends without being interrupted.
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

 signals:
  void ended(int exitCode);

 private:
  void _onChanged();
  void _onLog(const QString& source, const QString& message);
  void _printStatus(VpnStatus status);

  AppController* _controller;
  const CliOutput* _output;
  int _observer = 0;
  VpnStatus _status;
  std::optional<QString> _lastError;
  QSet<QString> _seenMessages;
  int _progressStep = 0;
  bool _foreground = false;
  bool _stopping = false;
  std::optional<int> _endCode;
};
