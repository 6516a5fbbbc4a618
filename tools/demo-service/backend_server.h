#pragma once

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <chrono>

#include "demo_listener.h"
#include "demo_state.h"

// The service backend: the description ("Li") both on the service's own host and through the
// backend, sign-in, user and network configuration, the route table, heartbeat, version check,
// log upload, and the admin endpoints under "/demo/admin/".
class BackendServer : public DemoListener {
  Q_OBJECT
 public:
  BackendServer(DemoState& state, QObject* parent = nullptr);

 protected:
  void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) override;

 private:
  QJsonObject _liInfo() const;
  QJsonArray _nodes() const;
  QString _routeTableUrl() const;
  QByteArray _routeTableBody() const;

  // The session of the request's bearer token; answers 401 itself and returns null when there is
  // none.
  DemoSession* _authorize(const QHttpServerRequest& request, QHttpServerResponder& responder);

  void _login(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _userConfig(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _networkConfig(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _heartbeat(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _versionCheck(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _logUpload(const QHttpServerRequest& request, QHttpServerResponder& responder);
  void _admin(const QString& command, const QHttpServerRequest& request,
              QHttpServerResponder& responder);

  // Sends the route table in pieces with pauses between them, so that a download shows progress.
  QCoro::Task<void> _streamRouteTable(QHttpServerResponder responder);
  QCoro::Task<void> _answerLater(QHttpServerResponder responder, std::chrono::milliseconds delay,
                                 QJsonObject answer);

  DemoState& _state;
};
