/*
 * Pipes the built-in script to /bin/sh, then loads the certificate chain and key found in the data
 * directory into a TLS configuration. ensure() is a coroutine, so the event loop keeps running
 * while the script works. Each failure comes back as a text, and _dataDir and _tls change only
 * once everything has loaded.
 */
#include "demo_certificates.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// An unreadable file gives empty bytes, which ensure() then notices as an empty chain or a null
// key.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

QCoro::Task<std::optional<QString>> DemoCertificates::ensure() {
  QFile script(QStringLiteral(":/demo/demo-ca.sh"));
  if (!script.open(QIODevice::ReadOnly)) co_return QStringLiteral("demo-ca.sh is not built in");
  const QByteArray scriptText = script.readAll();
  const QString dir = QDir(_dataDir).absolutePath();

  QProcess process;
  // Stopping the service while the script runs must not leave it running behind us.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &process,
                   &QProcess::kill);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  // "-s" makes sh read the script from standard input; "--" ends its options, so dir and
  // _extraAddress arrive as $1 and $2.
  const QStringList arguments{QStringLiteral("-s"), QStringLiteral("--"), dir, _extraAddress};
  const bool started = co_await qCoro(process).start(QStringLiteral("/bin/sh"), arguments);
  if (!started) co_return QStringLiteral("cannot run /bin/sh for demo-ca.sh");
  process.write(scriptText);
  // Without this end of input, sh would go on waiting for more script.
  process.closeWriteChannel();
  const bool finished = co_await qCoro(process).waitForFinished(std::chrono::seconds(30));
  if (!finished) {
    process.kill();
    co_return QStringLiteral("demo-ca.sh did not finish within 30 seconds");
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    co_return QStringLiteral("demo-ca.sh failed (is openssl installed?)");
  }

  const QList<QSslCertificate> chain =
      QSslCertificate::fromData(readAll(dir + QStringLiteral("/server.pem")), QSsl::Pem);
  const QSslKey key(readAll(dir + QStringLiteral("/server.key")), QSsl::Ec, QSsl::Pem);
  if (chain.isEmpty() || key.isNull()) {
    co_return QStringLiteral("cannot read server.pem or server.key in ") + dir;
  }
  _dataDir = dir;
  _tls = QSslConfiguration::defaultConfiguration();
  _tls.setLocalCertificateChain(chain);
  _tls.setPrivateKey(key);
  co_return std::nullopt;
}
