#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "engine/engine.h"

// A faithful stand-in for the native VPN engine: the status state machine and every method of the
// channel contract, with knobs that tests and demos turn.
class SimulatedEngine : public Engine {
  Q_OBJECT

 public:
  enum class ConnectOutcome {
    connects,          // connecting, then connected
    endsInError,       // connecting, then "error" with knobs.lastErrorText
    endsDisconnected,  // connecting, then "disconnected" with knobs.lastErrorText
    staysConnecting,   // never leaves connecting
  };

  struct Knobs {
    QVariant elevationAnswer = true;  // what "isElevated" answers
    ConnectOutcome connectOutcome = ConnectOutcome::connects;
    QString lastErrorText = QStringLiteral("simulated engine failure");
    int connectDelayMs = 400;                   // connecting → final state
    int disconnectDelayMs = 200;                // disconnecting → disconnected
    int callDelayMs = 0;                        // every answer waits this long
    QHash<QString, int> methodDelayMs;          // per-method answer delay
    QStringList hangingMethods;                 // never answered (until releaseHangs)
    QHash<QString, ChannelError> methodErrors;  // answered with this error
    QVariant statusAnswer;  // when valid, "getStatus" answers this instead of the state
  };

  struct Call {
    QString method;
    std::optional<ChannelMap> args;
  };

  explicit SimulatedEngine(QString tracePath = QString(), QObject* parent = nullptr);

  Knobs knobs;

  QCoro::Task<QVariant> handle(QString method, std::optional<ChannelMap> args) override;

  // What the engine holds now, for tests and demos.
  QString state() const override { return _state; }
  QString lastError() const override { return _lastError; }
  const QList<Call>& calls() const { return _calls; }
  QStringList methodsCalled() const;
  const ChannelMap& lastConnectMap() const { return _lastConnectMap; }
  const ChannelMap& networkConfig() const { return _networkConfig; }
  bool defaultRouteApplied() const { return _defaultRoute; }
  QStringList bypassRoutes() const { return _bypassRoutes; }
  // What the last "setLeakProtection" asked for; true before any.
  bool allowLan() const { return _allowLan; }
  // Traffic outside the tunnel is blocked after a full tunnel was lost, until the next connect or
  // disconnect.
  bool blocking() const { return _blocking; }
  bool blocksTraffic() const override { return _blocking; }

  // Sets the state directly, as if the tunnel changed by itself (a drop, an outside disconnect).
  void forceState(const QString& state, const QString& lastError = QString());
  // The tunnel goes away by itself (the server fell silent) for `cause`, an English sentence:
  // "error" with the cause as the last error. A full tunnel (split routing off) goes on blocking
  // the traffic outside it and says so: "TUNNEL_LOST_BLOCKED: " before the cause.
  void loseTunnel(const QString& cause);
  // Answers every call held by hangingMethods with no value; given a method, only its calls.
  void releaseHangs(const QString& method = QString());

  // The keys of the "connect" map, in order.
  static const QStringList& connectKeys();

 signals:
  void callReceived(const QString& method);
  void hangsReleased(const QString& method);  // empty: every method

 private:
  QVariant dispatch(const QString& method, const std::optional<ChannelMap>& args);
  QVariant doConnect(const std::optional<ChannelMap>& args);
  QVariant doDisconnect();
  QVariant doApplyNetworkConfig(const std::optional<ChannelMap>& args);
  QVariant doSetLeakProtection(const std::optional<ChannelMap>& args);
  QVariant doGetStatistics();
  void setState(const QString& state);
  void scheduleState(int delayMs, const QString& state, const QString& lastError);
  void trace(const QString& method, const std::optional<ChannelMap>& args) const;

  QString _tracePath;
  QString _state = QStringLiteral("disconnected");
  QString _lastError;
  quint64 _generation = 0;  // stale scheduled transitions compare against this
  QList<Call> _calls;
  ChannelMap _lastConnectMap;
  ChannelMap _networkConfig;
  bool _defaultRoute = false;
  QStringList _bypassRoutes;
  bool _allowLan = true;
  bool _blocking = false;
  // Since the last change to "connected": the made-up figures grow with it.
  QElapsedTimer _connectedClock;
  qint64 _connectedSinceMs = 0;
  qint64 _statisticsAnswers = 0;  // since then
};
