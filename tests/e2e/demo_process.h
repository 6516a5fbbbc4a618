#pragma once

// The demo service for the end-to-end suites, on free loopback ports, and a client home that
// points at it; CLI runs against it come from cli_process.h, included here, so that a suite needs
// only this header. The including test defines VARROWMEDE_DEMO_PATH and VARROWMEDE_CLI_PATH.

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStringList>
#include <QTest>
#include <memory>

#include "cli_process.h"
#include "support/built_path.h"

namespace e2e {

// One demo service and the client home whose CLI runs talk to it.
struct DemoSite {
  QString root;
  QProcess demo;
  QByteArray output;  // what the demo printed, both streams
  QString backendUrl;
  QString caFile;
  QString serviceAddress;
  QProcessEnvironment environment;  // for CLI runs
  int runs = 0;
  // A command that runs the demo (e.g. `ip netns exec NS`); none: the demo runs here.
  QStringList launcher;

  // Makes the client home under siteRoot, with extraFolders beside the usual ones, and starts the
  // demo with its data in siteRoot/demo and demoOptions after the ports; fails the running test
  // when the demo does not come up or does not say where it listens.
  void start(const QString& siteRoot, const QStringList& demoOptions,
             const QStringList& extraFolders = {}) {
    root = siteRoot;
    QStringList folders{QStringLiteral("demo"),    QStringLiteral("home"),
                        QStringLiteral("data"),    QStringLiteral("config"),
                        QStringLiteral("runtime"), QStringLiteral("client")};
    folders += extraFolders;
    for (const QString& sub : folders) QVERIFY(QDir(root).mkpath(sub));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    demo.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("--backend-port"), QStringLiteral("0"),
                          QStringLiteral("--gateway-port"), QStringLiteral("0"),
                          QStringLiteral("--doh-port"),     QStringLiteral("0"),
                          QStringLiteral("--pages-port"),   QStringLiteral("0"),
                          QStringLiteral("--data-dir"),     root + QStringLiteral("/demo")};
    arguments += demoOptions;
    if (launcher.isEmpty()) {
      demo.start(builtPath(VARROWMEDE_DEMO_PATH), arguments);
    } else {
      demo.start(launcher.first(),
                 launcher.mid(1) + QStringList{builtPath(VARROWMEDE_DEMO_PATH)} + arguments);
    }
    QVERIFY2(demo.waitForStarted(kStartLimitMs), qPrintable(demo.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(printed(QStringLiteral("demo-service: ready")), kStartLimitMs);

    const QString text = QString::fromUtf8(output);
    const auto captured = [&text](const char* pattern) {
      return QRegularExpression(QString::fromLatin1(pattern)).match(text).captured(1);
    };
    backendUrl = captured("demo-service: backend (\\S+)");
    caFile = captured("demo-service: ca (\\S+)");
    serviceAddress = captured("demo-service: service address (\\S+)");
    QVERIFY2(!backendUrl.isEmpty() && !caFile.isEmpty() && !serviceAddress.isEmpty(),
             qPrintable(text));

    environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
      environment.remove(QString::fromLatin1(variable));
    }
    const auto set = [this](const char* variable, const QString& value) {
      environment.insert(QString::fromLatin1(variable), value);
    };
    set("HOME", root + QStringLiteral("/home"));
    set("XDG_DATA_HOME", root + QStringLiteral("/data"));
    set("XDG_CONFIG_HOME", root + QStringLiteral("/config"));
    set("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
    set("VARROWMEDE_CONFIG_DIR", root + QStringLiteral("/client"));
    set("VARROWMEDE_BACKEND_URL", backendUrl);
    set("VARROWMEDE_EXTRA_CA", caFile);
    set("VARROWMEDE_PROBE_HOST", QStringLiteral("localhost"));
    // Not "auto": an engine service installed on the machine must not be driven by a test.
    set("VARROWMEDE_ENGINE", QStringLiteral("simulated"));
    // A 30-second heartbeat interval lasts 0.6 s.
    set("VARROWMEDE_HEARTBEAT_SECOND_MS", QStringLiteral("20"));
  }

  // A CLI run in this client home, with a pid file of its own; see CliProcess for the mark.
  std::unique_ptr<CliProcess> runCli(const QStringList& arguments, const QByteArray& input = {},
                                     const QString& mark = {}) {
    const QString pidFile = root + QStringLiteral("/cli-%1.pid").arg(++runs);
    return std::make_unique<CliProcess>(environment, pidFile, arguments, input, mark);
  }

  bool printed(const QString& text) {
    output += demo.readAll();
    return QString::fromUtf8(output).contains(text);
  }

  // Later printed() calls see only what the demo prints from now on.
  void forgetOutput() {
    demo.readAll();
    output.clear();
  }

  QString preferencesFile() const { return root + QStringLiteral("/client/preferences.ini"); }

  // The log the last upload stored, as the demo's admin page gives it back over TLS.
  QByteArray lastUploadedLog() const {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(backendUrl + QStringLiteral("/demo/admin/last-log")));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caFile);
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!done.wait(kEventLimitMs)) return {};
    return reply->readAll();
  }

  void stop() {
    if (demo.state() == QProcess::NotRunning) return;
    demo.terminate();
    if (!demo.waitForFinished(5000)) {
      demo.kill();
      demo.waitForFinished(5000);
    }
  }
};

// A demo that is nothing but the SSL-VPN gateway (with --ocserv, the front of a real ocserv),
// started where a real gateway would stand: through a launcher such as `ip netns exec SERVER`, on
// an address of that namespace. Another demo's backend names it with --ssl-gateway.
struct GatewayDemo {
  QProcess process;
  QByteArray output;  // what it printed, both streams
  QString url;        // https://ADDRESS:PORT
  QString caFile;     // the authority of its certificate (its own data folder's)

  ~GatewayDemo() { stop(); }

  // Fails the running test when it does not come up.
  void start(const QStringList& launcher, const QString& dataDir, const QString& address,
             const QStringList& options) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList arguments = QStringList{QStringLiteral("--gateway-only"),
                                              QStringLiteral("--gateway-port"),
                                              QStringLiteral("0"),
                                              QStringLiteral("--listen-address"),
                                              address,
                                              QStringLiteral("--data-dir"),
                                              dataDir} +
                                  options;
    if (launcher.isEmpty()) {
      process.start(builtPath(VARROWMEDE_DEMO_PATH), arguments);
    } else {
      process.start(launcher.first(),
                    launcher.mid(1) + QStringList{builtPath(VARROWMEDE_DEMO_PATH)} + arguments);
    }
    QVERIFY2(process.waitForStarted(kStartLimitMs), qPrintable(process.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        said().contains("demo-service: ready") || process.state() == QProcess::NotRunning,
        said().constData(), kStartLimitMs);
    const QString text = QString::fromUtf8(said());
    url =
        QRegularExpression(QStringLiteral("demo-service: gateway (\\S+)")).match(text).captured(1);
    caFile = QRegularExpression(QStringLiteral("demo-service: ca (\\S+)")).match(text).captured(1);
    QVERIFY2(url.startsWith(QStringLiteral("https://") + address + QLatin1Char(':')) &&
                 !caFile.isEmpty(),
             qPrintable(text));
  }

  QByteArray said() {
    output += process.readAll();
    return output;
  }

  void stop() {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
};

}  // namespace e2e
