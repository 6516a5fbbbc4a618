#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>

#include "core/models/vpn_status.h"

class AppController;

// Tells the user what happened while the window may be out of sight, through the desktop's
// notification service (org.freedesktop.Notifications on the session bus): the tunnel came up,
// the tunnel was lost without the user asking (an engine error, a disconnect the server
// ordered), the service pushed a message (unless the user silenced those), an update is out.
// Without that service nothing is shown. A notification holds status words, the service's and
// node's names, a message's text and a version number, never a secret.
class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  using Text = std::function<QString(const QString& key)>;
  DesktopNotifier(AppController* controller, Text text, QObject* parent = nullptr);

 private:
  void _onStatus();
  void _onMessages();
  void _onVersion();
  void _send(const QString& summary, const QString& body);
  void _sendWaiting();

  struct Notice {
    QString appName;
    QString summary;
    QString body;
  };

  QPointer<AppController> _controller;
  Text _text;
  VpnStatus _lastStatus;
  QSet<QString> _shownMessages;
  QString _shownVersion;
  // Notices that came while the bus proxy was still being made, in their order.
  QList<Notice> _waiting;
};
