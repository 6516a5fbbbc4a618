/*
 * Makes a two-level certificate chain by running the openssl command line inside a temporary
 * directory. The configuration texts are written there first, then three openssl runs build on
 * each other's output files: the self-signed CA, the server key with its signing request, and the
 * server certificate signed by the CA. The first failure ends the work, fills the optional error
 * text and returns null, which also drops the half-filled directory with its owner.
 */
#include "support/test_certificates.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace test_support {

namespace {

bool writeFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// File names in the arguments are relative to `directory`.
bool runOpenssl(const QString& directory, const QStringList& arguments, QString* error) {
  QProcess process;
  process.setWorkingDirectory(directory);
  // openssl reports its errors on standard error; merging the channels lets readAll() pick them up
  // for the error text.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("openssl"), arguments);
  // waitForFinished() is false for a program that cannot start as well as for a run over 60
  // seconds. The exit code means something only after a normal exit, so the exit status is tested
  // first.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    if (error) {
      *error = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) +
               QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()) +
               process.errorString();
    }
    return false;
  }
  return true;
}

const QByteArray kCaConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "x509_extensions = v3_ca\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = Varrowmede Test CA\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n";

const QByteArray kServerConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = 127.0.0.1\n";

const QByteArray kServerExtensions =
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
    "authorityKeyIdentifier = keyid\n"
    "subjectKeyIdentifier = hash\n";

}  // namespace

std::unique_ptr<TestCertificates> TestCertificates::create(QString* error) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<TestCertificates> certificates(new TestCertificates());
  if (!certificates->_dir.isValid()) {
    if (error) *error = QStringLiteral("no temporary directory");
    return nullptr;
  }
  const QString dir = certificates->_dir.path();
  if (!writeFile(dir + QStringLiteral("/ca.cnf"), kCaConfig) ||
      !writeFile(dir + QStringLiteral("/server.cnf"), kServerConfig) ||
      !writeFile(dir + QStringLiteral("/server.ext"), kServerExtensions)) {
    if (error) *error = QStringLiteral("cannot write the openssl configuration");
    return nullptr;
  }
  // The order is fixed: the last step reads ca.pem, ca.key and server.csr from the first two.
  // "-nodes" leaves the keys unencrypted, so no step stops to ask for a passphrase.
  const QList<QStringList> steps{
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-config",
       "ca.cnf", "-keyout", "ca.key", "-out", "ca.pem"},
      {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-sha256", "-config", "server.cnf",
       "-keyout", "server.key", "-out", "server.csr"},
      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-sha256", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"},
  };
  for (const QStringList& step : steps) {
    if (!runOpenssl(dir, step, error)) return nullptr;
  }
  return certificates;
}

}  // namespace test_support
