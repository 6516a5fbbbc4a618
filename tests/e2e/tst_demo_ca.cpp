// The demo service's certificate authority: what it signs for its own addresses verifies, and
// whatever else its key could sign does not, because the authority itself is limited by name.
#include <QProcess>
#include <QSslCertificate>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>
#include "support/built_path.h"

namespace {

bool runTool(const QString& program, const QStringList& arguments, const QString& directory) {
  QProcess process;
  process.setWorkingDirectory(directory);
  process.start(program, arguments);
  return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

QList<QSslError> verify(const QString& directory, const QString& leaf, const QString& host) {
  const auto chain = QSslCertificate::fromPath(directory + QLatin1Char('/') + leaf) +
                     QSslCertificate::fromPath(directory + QStringLiteral("/ca.pem"));
  return QSslCertificate::verify(chain, host);
}

}  // namespace

class TestDemoCa : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    QVERIFY(runTool(QStringLiteral("sh"),
                    {builtPath(VARROWMEDE_DEMO_CA_SCRIPT), _dir.path(), QStringLiteral("10.9.0.1")},
                    _dir.path()));
    // A leaf for a site the demo has nothing to do with, signed with the authority's own key.
    QFile extensions(_dir.filePath(QStringLiteral("other.ext")));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=DNS:bank.example,IP:192.0.2.1\n");
    extensions.close();
    const QString openssl = QStringLiteral("openssl");
    QVERIFY(
        runTool(openssl,
                {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "other.key", "-subj", "/CN=bank.example", "-out", "other.csr"},
                _dir.path()));
    QVERIFY(runTool(openssl,
                    {"x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "5", "-extfile", "other.ext", "-out", "other.pem"},
                    _dir.path()));
  }

  void signsOnlyItsOwnNames_data() {
    QTest::addColumn<QString>("leaf");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("loopback address") << "server.pem"
                                      << "127.0.0.1" << true;
    QTest::newRow("localhost") << "server.pem"
                               << "localhost" << true;
    QTest::newRow("the extra address") << "server.pem"
                                       << "10.9.0.1" << true;
    QTest::newRow("another site's name") << "other.pem"
                                         << "bank.example" << false;
    QTest::newRow("another site's address") << "other.pem"
                                            << "192.0.2.1" << false;
  }

  void signsOnlyItsOwnNames() {
    QFETCH(QString, leaf);
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    const QList<QSslError> errors = verify(_dir.path(), leaf, host);
    // The demo authority is not among the system's roots: only that error may remain for the
    // names it may sign.
    bool onlyUntrustedRoot = true;
    for (const QSslError& error : errors) {
      if (error.error() != QSslError::SelfSignedCertificateInChain &&
          error.error() != QSslError::UnableToGetLocalIssuerCertificate) {
        onlyUntrustedRoot = false;
      }
    }
    QVERIFY2(onlyUntrustedRoot == trusted, qPrintable(QDebug::toString(errors)));
  }

 private:
  QTemporaryDir _dir;
};

QTEST_GUILESS_MAIN(TestDemoCa)
#include "tst_demo_ca.moc"
