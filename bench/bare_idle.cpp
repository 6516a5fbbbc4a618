// The reference for the idle benchmark: a bare Qt program that does the least a connected client
// must do while idle: a 500 ms timer (the engine status poll) and one HTTPS request to the
// service per heartbeat interval, over Qt's kept-alive connection, trusting the extra root in
// VARROWMEDE_EXTRA_CA. Modes:
//   bench_bare_idle core URL SECONDS   — a QCoreApplication (the reference for the CLI)
//   bench_bare_idle window URL SECONDS — also shows the empty Material window (for the window)
// Prints "ready" once its first request has been answered, then idles until it is ended.
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <cstdio>
#include <memory>

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_bare_idle core|window URL HEARTBEAT_SECONDS\n");
    return 2;
  }
  const bool window = qstrcmp(argv[1], "window") == 0;
  std::unique_ptr<QCoreApplication> app;
  if (window) {
    app = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  const QUrl url(QString::fromLocal8Bit(argv[2]));
  const int heartbeatMs = QByteArray(argv[3]).toInt() * 1000;

  QQmlApplicationEngine* engine = nullptr;
  if (window) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    engine = new QQmlApplicationEngine(app.get());
    engine->loadData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 440; height: 780; visible: true
    Material.theme: Material.Dark
    Material.accent: "#42A5F5"
}
)");
  }

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  QFile ca(qEnvironmentVariable("VARROWMEDE_EXTRA_CA"));
  if (ca.open(QIODevice::ReadOnly)) tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QNetworkAccessManager network;
  bool ready = false;
  auto beat = [&] {
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    QNetworkReply* reply = network.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &ready] {
      reply->readAll();
      reply->deleteLater();
      if (reply->error() != QNetworkReply::NoError &&
          reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) {
        std::fprintf(stderr, "request failed: %s\n", qPrintable(reply->errorString()));
        QCoreApplication::exit(1);
        return;
      }
      if (!ready) {
        ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
    });
  };
  QTimer poll;
  poll.start(500);
  QObject::connect(&poll, &QTimer::timeout, app.get(), [] {});
  QTimer heartbeat;
  heartbeat.start(heartbeatMs);
  QObject::connect(&heartbeat, &QTimer::timeout, app.get(), beat);
  beat();
  return app->exec();
}
