#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>

#include "engine/linux/wireguard_device.h"
#include "engine/tunnel_backend.h"
#include "engine/undo_journal.h"

// WireGuard, the kernel's where it has the module, else wireguard-go. Connected once the first
// handshake is done (watched closely while connecting). Afterwards it watches what comes back: a
// peer that received a data packet and has nothing to send answers with a keepalive within 10 s,
// so after a quiet stretch one small packet into the tunnel must bring bytes back. Twice no answer
// means the server is silent: stalled (a new handshake is tried), then lost.
class WireGuardBackend : public TunnelBackend {
  Q_OBJECT

 public:
  struct Settings {
    QString interfaceName;
    bool kernelWireGuard = true;
    QString wireGuardGo = QStringLiteral("wireguard-go");
    int handshakeTimeoutMs = 10000;
    int persistentKeepaliveS = 25;
    // Liveness: a probe after this long without a byte back, an answer expected within the
    // second limit (twice), then this long for a new handshake before the tunnel counts as lost.
    int quietBeforeProbeMs = 15000;
    int probeAnswerMs = 12000;
    int rehandshakeMs = 6000;
    // The handshake's age past which the session cannot be alive (WireGuard renews it every
    // two minutes while traffic flows; rejected after three), with a margin.
    int handshakeMaxAgeS = 210;
    int watchIntervalMs = 1000;
    int connectWatchMs = 5;
  };

  WireGuardBackend(Settings settings, UndoJournal& journal, QObject* parent = nullptr);
  ~WireGuardBackend() override;

  void start(const ConnectRequest& request, const IpAddress& endpoint, quint32 mark) override;
  QCoro::Task<void> stop() override;
  TunnelCounters counters() override;
  void networkChanged() override;

 private:
  QCoro::Task<void> _start();
  void _watchHandshake();
  void _watchTraffic();
  void _probe();
  void _configure();

  Settings _settings;
  UndoJournal& _journal;
  WireGuardSettings _device;
  QList<IpPrefix> _addresses;
  IpAddress _probeTarget;
  std::unique_ptr<WireGuardDevice> _wireGuard;
  quint64 _linkEntry = 0;
  bool _stopped = false;

  QTimer _connectWatch;
  QElapsedTimer _connecting;
  QTimer _trafficWatch;
  WireGuardPeerStatistics _statistics;
  qint64 _lastReceived = 0;  // seconds since the epoch
  QElapsedTimer _quiet;      // since bytes last came back
  int _probes = 0;
  QElapsedTimer _sinceProbe;
  bool _stalled = false;
  bool _awaitingTraffic = false;  // after a network change: recovered() once bytes come back
  QElapsedTimer _sinceStall;
};
