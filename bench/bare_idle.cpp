// The references for the idle benchmark: bare Qt programs doing the least work a connected client
// must do while idle: a status query to the engine every 500 ms (one JSON line written to its
// local socket, one read back and parsed, as LocalSocketTransport does) and one HTTPS request to
// the service per heartbeat interval, over Qt's kept-alive connection, trusting the extra root in
// VARROWMEDE_EXTRA_CA. Built twice from this file:
//   bench_bare_core ENGINE_SOCKET URL SECONDS — Qt Core + Network only (the reference for the CLI)
//   bench_bare_idle ENGINE_SOCKET URL SECONDS — also shows the empty Material window, linking Qt
//                                               Gui, Quick and Controls (the reference for the
//                                               window)
// Prints "ready" once its first request and its first query have been answered, then idles until
// it is ended.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <cstdio>

#if BARE_IDLE_WINDOW
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
using Application = QGuiApplication;
#else
using Application = QCoreApplication;
#endif

namespace {

void fail(const QString& why) {
  std::fprintf(stderr, "bare idle: %s\n", qPrintable(why));
  QCoreApplication::exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ENGINE_SOCKET URL HEARTBEAT_SECONDS\n", argv[0]);
    return 2;
  }
  Application app(argc, argv);
  const QString engineName = QString::fromLocal8Bit(argv[1]);
  const QUrl url(QString::fromLocal8Bit(argv[2]));
  const int heartbeatMs = QByteArray(argv[3]).toInt() * 1000;

#if BARE_IDLE_WINDOW
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine window;
  window.loadData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 440; height: 780; visible: true
    Material.theme: Material.Dark
    Material.accent: "#42A5F5"
}
)");
#endif

  int answered = 0;  // the first heartbeat and the first status: ready at 2
  auto oneAnswered = [&answered] {
    if (++answered != 2) return;
    std::printf("ready\n");
    std::fflush(stdout);
  };

  QLocalSocket engine;
  QByteArray pending;
  qint64 lastId = 0;
  QObject::connect(&engine, &QLocalSocket::readyRead, &engine, [&] {
    pending += engine.readAll();
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QJsonDocument line = QJsonDocument::fromJson(pending.left(end));
      pending.remove(0, end + 1);
      const QJsonObject answer = line.object();
      if (answer.contains(QLatin1String("event"))) continue;  // pushed, not an answer
      if (!answer.value(QLatin1String("ok")).toBool()) {
        fail(QStringLiteral("the engine did not answer the status query"));
        return;
      }
      if (answer.value(QLatin1String("id")).toInteger() == 1) oneAnswered();
    }
  });
  QObject::connect(&engine, &QLocalSocket::errorOccurred, &engine,
                   [&engine] { fail(QStringLiteral("engine socket: ") + engine.errorString()); });
  engine.connectToServer(engineName);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &engine, [&engine, &lastId] {
    const QJsonObject request{{QStringLiteral("id"), ++lastId},
                              {QStringLiteral("method"), QStringLiteral("getStatus")},
                              {QStringLiteral("args"), QJsonValue::Null}};
    engine.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  });
  poll.start(500);

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  QFile ca(qEnvironmentVariable("VARROWMEDE_EXTRA_CA"));
  if (ca.open(QIODevice::ReadOnly)) tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QNetworkAccessManager network;
  bool beaten = false;
  auto beat = [&] {
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    QNetworkReply* reply = network.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &beaten, &oneAnswered] {
      reply->readAll();
      reply->deleteLater();
      if (reply->error() != QNetworkReply::NoError &&
          reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) {
        fail(QStringLiteral("request failed: ") + reply->errorString());
        return;
      }
      if (!beaten) {
        beaten = true;
        oneAnswered();
      }
    });
  };
  QTimer heartbeat;
  heartbeat.start(heartbeatMs);
  QObject::connect(&heartbeat, &QTimer::timeout, &app, beat);
  beat();
  return app.exec();
}
