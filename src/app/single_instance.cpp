#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <optional>

#ifndef Q_OS_WIN
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Links are short; anything longer is not one of ours.
constexpr qint64 kMaxMessage = qint64{64} * 1024;
// How often a later start looks again for a first instance that holds the lock but does not
// listen yet (it is still building its application object).
constexpr int kRetryMs = 50;

#ifndef Q_OS_WIN

// A directory (not a link to one) of this user that nobody else may enter or write.
bool isPrivateDir(const QString& path) {
  struct stat info {};
  if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// Our own folder under `base`, made when missing; empty when it is not private.
QString privateFolderUnder(const QString& base) {
  if (base.isEmpty() || !QDir().mkpath(base)) return QString();
  const QString folder = base + QStringLiteral("/varrowmede");
  // An existing folder keeps its owner and mode: it is checked below, not trusted.
  ::mkdir(QFile::encodeName(folder).constData(), 0700);
  return isPrivateDir(folder) ? folder : QString();
}

// The runtime folder the session gives us, else one we make in the user's cache folder.
QString defaultFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (isPrivateDir(runtime)) return runtime;
  return privateFolderUnder(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
}

// The user the other end of a connected local socket runs as.
std::optional<uid_t> peerUid(qintptr descriptor) {
  if (descriptor < 0) return std::nullopt;
#ifdef SO_PEERCRED
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(int(descriptor), &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

bool peerIsUs(qintptr descriptor) {
  const std::optional<uid_t> uid = peerUid(descriptor);
  return uid && *uid == ::geteuid();
}

#endif

}  // namespace

SingleInstance::SingleInstance(const QString& name, const QString& dir, QObject* parent)
    : QObject(parent) {
#ifdef Q_OS_WIN
  // Pipe names are machine-wide: the user's home tells two accounts apart. The lock sits in the
  // user's own temporary folder.
  const QByteArray home = QDir::homePath().toUtf8();
  _socketPath = name + QLatin1Char('-') +
                QString::fromLatin1(
                    QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
  const QString folder = dir.isEmpty() ? QDir::tempPath() : dir;
  _lockPath = folder + QLatin1Char('/') + _socketPath + QStringLiteral(".lock");
#else
  const QString folder = dir.isEmpty() ? defaultFolder() : (isPrivateDir(dir) ? dir : QString());
  if (folder.isEmpty()) return;  // no place nobody else can reach: no guard at all
  _socketPath = folder + QLatin1Char('/') + name + QStringLiteral(".socket");
  _lockPath = folder + QLatin1Char('/') + name + QStringLiteral(".lock");
#endif
}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock, so that the next holder never finds ours still there.
  _server.reset();
  _lock.reset();
}

QString SingleInstance::defaultName() {
  return QStringLiteral("varrowmede");
}

bool SingleInstance::claim() {
  // Without a private place the window runs unguarded rather than not at all.
  if (_lockPath.isEmpty()) return true;
  _lock = std::make_unique<QLockFile>(_lockPath);
  // Held for the whole run: only a holder that is gone makes it stale, never its age.
  _lock->setStaleLockTime(0);
  if (_lock->tryLock(0)) return true;
  const bool heldByAnother = _lock->error() == QLockFile::LockFailedError;
  _lock.reset();
  // A lock that cannot be written at all decides nothing: run, but unguarded.
  return !heldByAnother;
}

bool SingleInstance::listen() {
  // Only the lock holder may remove what is there: it is a socket left by a crashed run.
  if (!_lock || !_lock->isLocked() || _socketPath.isEmpty()) return false;
  QLocalServer::removeServer(_socketPath);
  _server = std::make_unique<QLocalServer>();
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!_server->listen(_socketPath)) {
    _server.reset();
    return false;
  }
  QObject::connect(_server.get(), &QLocalServer::newConnection, this,
                   &SingleInstance::onNewConnection);
  return true;
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
#ifndef Q_OS_WIN
    // The folder keeps others out already; a caller that is not us is dropped all the same.
    if (!peerIsUs(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
#endif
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

SingleInstance::Handover SingleInstance::sendToPrimary(const QString& message,
                                                       int timeoutMs) const {
  if (_socketPath.isEmpty()) return Handover::noListener;
  // A second start runs before any event loop: blocking here is what it is for.
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(_socketPath);
    if (socket.waitForConnected(int(deadline.remainingTime()))) break;
    socket.abort();
    // The first may hold the lock and not listen yet.
    if (deadline.hasExpired()) return Handover::noListener;
    QThread::msleep(qMin<qint64>(kRetryMs, deadline.remainingTime()));
  }
#ifndef Q_OS_WIN
  // The link may carry a password: it goes only to a listener of this user.
  if (!peerIsUs(socket.socketDescriptor())) {
    socket.abort();
    return Handover::refused;
  }
#endif
  socket.write(message.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) return Handover::noListener;
  // The first closes its end once it has read the line.
  if (socket.state() != QLocalSocket::UnconnectedState &&
      !socket.waitForDisconnected(int(deadline.remainingTime()))) {
    return Handover::noListener;
  }
  return Handover::delivered;
}
