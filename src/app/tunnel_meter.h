#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

#include "core/models/tunnel_statistics.h"

class AppController;

// The figures of the tunnel that is up, as the Connect page shows them: how long it has been up,
// the bytes each way and their rates, its address, node, protocol and transport. The engine is
// asked about once a second, and only while a screen wants the figures (`active`) and the tunnel
// is connected; at any other time no timer runs and nothing is asked.
class TunnelMeter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(AppController* controller READ controller WRITE setController NOTIFY controllerChanged)
  // Set by the screen while it shows.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  // The engine is being asked once a second.
  Q_PROPERTY(bool polling READ polling NOTIFY pollingChanged)
  Q_PROPERTY(QString elapsed READ elapsed NOTIFY changed)
  Q_PROPERTY(QString received READ received NOTIFY changed)
  Q_PROPERTY(QString sent READ sent NOTIFY changed)
  Q_PROPERTY(QString receiveRate READ receiveRate NOTIFY changed)
  Q_PROPERTY(QString sendRate READ sendRate NOTIFY changed)
  // Bytes came in or went out since the previous answer.
  Q_PROPERTY(bool receiving READ receiving NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(QString address READ address NOTIFY changed)
  Q_PROPERTY(QString transport READ transport NOTIFY changed)
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY changed)
  // "ssl" or "wireguard": the protocol the tunnel runs ("auto" only before a first connect).
  Q_PROPERTY(QString protocolName READ protocolName NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kInterval{1000};
  // An engine slower than this is asked again at the next tick.
  static constexpr std::chrono::milliseconds kAnswerLimit{2000};

  explicit TunnelMeter(QObject* parent = nullptr);
  ~TunnelMeter() override;

  AppController* controller() const { return _controller; }
  void setController(AppController* controller);
  bool active() const { return _active; }
  void setActive(bool value);
  bool polling() const { return _timer.isActive(); }

  QString elapsed() const;
  QString received() const { return _received ? byteText(*_received) : QString(); }
  QString sent() const { return _sent ? byteText(*_sent) : QString(); }
  QString receiveRate() const { return _receiveRate ? rateText(*_receiveRate) : QString(); }
  QString sendRate() const { return _sendRate ? rateText(*_sendRate) : QString(); }
  bool receiving() const { return _receiveRate.value_or(0) > 0; }
  bool sending() const { return _sendRate.value_or(0) > 0; }
  QString address() const { return _address; }
  QString transport() const { return _transport; }
  QString nodeName() const;
  QString protocolName() const;

  // 1023 → "1023 B", 1536 → "1.5 KB", 10 GiB → "10.0 GB": binary steps, one decimal, as far as TB.
  static QString byteText(qint64 bytes);
  // Bytes per second: the byte text followed by "/s".
  static QString rateText(double bytesPerSecond);
  // Seconds as "hh:mm:ss"; the hours go past 99 when they must.
  static QString clockText(qint64 seconds);

 signals:
  void controllerChanged();
  void activeChanged();
  void pollingChanged();
  void changed();

 private:
  struct Sample {
    qint64 received = 0;
    qint64 sent = 0;
    qint64 atMs = 0;  // on _clock
  };

  // Starts or stops the polling as the page and the tunnel now stand.
  void _follow();
  void _tick();
  QCoro::Task<void> _ask();
  void _take(const TunnelStatistics& statistics);
  void _forgetTunnel();

  QPointer<AppController> _controller;
  QList<QMetaObject::Connection> _connections;
  bool _active = false;
  bool _connected = false;
  QTimer _timer;
  QElapsedTimer _clock;
  bool _asking = false;
  // The engine cannot tell (an older engine): only the clock runs for this tunnel.
  bool _unanswered = false;
  bool _failureLogged = false;
  // When the tunnel came up, in milliseconds since the epoch: the engine's word when it gives one,
  // else when this meter first saw it connected.
  qint64 _upSinceMs = 0;
  qint64 _nowMs = 0;
  std::optional<Sample> _previous;
  std::optional<qint64> _received;
  std::optional<qint64> _sent;
  std::optional<double> _receiveRate;
  std::optional<double> _sendRate;
  QString _address;
  QString _transport;
};
