#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

namespace {
// Links are short; anything longer is not one of ours.
constexpr qint64 kMaxMessage = 64 * 1024;
}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), _name(std::move(name)) {}

QString SingleInstance::defaultName() {
  // Per user, so that two accounts on one machine do not meet.
  const QByteArray home = QDir::homePath().toUtf8();
  return QStringLiteral("varrowmede-") +
         QString::fromLatin1(
             QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
}

bool SingleInstance::claim() {
  _server = std::make_unique<QLocalServer>();
  // Only the same user may talk to us.
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!_server->listen(_name)) {
    // A socket left by a crashed run answers nobody: take it over.
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(500)) {
      _server.reset();
      return false;
    }
    QLocalServer::removeServer(_name);
    if (!_server->listen(_name)) {
      _server.reset();
      return false;
    }
  }
  QObject::connect(_server.get(), &QLocalServer::newConnection, this,
                   &SingleInstance::onNewConnection);
  return true;
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    socket->setParent(this);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (socket->bytesAvailable() > kMaxMessage) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const QString message = QString::fromUtf8(socket->readLine()).trimmed();
      socket->disconnectFromServer();
      emit messageReceived(message);
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

bool SingleInstance::sendToPrimary(const QString& message, int timeoutMs) const {
  // A second start runs before any event loop: blocking here is what it is for.
  QLocalSocket socket;
  socket.connectToServer(_name);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  socket.waitForDisconnected(timeoutMs);
  return true;
}
