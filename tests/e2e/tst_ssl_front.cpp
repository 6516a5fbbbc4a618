// The demo gateway as the front of a real ocserv, in network namespaces this test makes: ocserv
// and the demo's front share the server namespace (192.0.2.1); from the client namespace the test
// signs in on the front's web form, hands the cookie to Debian's openconnect and proves that the
// tunnel reaches a service behind the server and carries bulk data both ways without a broken
// packet. A refused web sign-in gets no cookie, whoever refuses it, and a cookie serves one
// session only.
#include <signal.h>

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "demo_process.h"
#include "ocserv_rig.h"
#include "support/netns_rig.h"

using namespace e2e;

namespace {

netns::Rig* rig = nullptr;

// The demo's own default account, so that no password is on a command line; ocserv gets it too.
constexpr char kUser[] = "demo";
constexpr char kPassword[] = "demo-pass";
constexpr quint16 kOcservPort = 4443;
// Behind the server, reachable only through the SSL tunnel (ocserv's route).
constexpr char kHiddenAddress[] = "192.168.88.1";
constexpr quint16 kGreetingPort = 8080;
constexpr quint16 kBulkPort = 8081;
constexpr quint16 kEchoPort = 8082;
constexpr qsizetype kBulkBytes = 20 * 1024 * 1024;
constexpr qsizetype kEchoBytes = 8 * 1024 * 1024;
constexpr int kReadLimitMs = 15000;

// Bytes without repeating stretches, so that a lost, doubled or reordered packet changes the hash.
QByteArray patternBytes(qsizetype size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 state = seed;
  for (qsizetype i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state);
  }
  return bytes;
}

QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Sends `upload`, then reads until `expected` bytes came (or, with -1, until the service closes).
QByteArray exchange(quint16 port, const QByteArray& upload, qsizetype expected) {
  QTcpSocket socket;
  socket.connectToHost(QString::fromLatin1(kHiddenAddress), port);
  if (!socket.waitForConnected(5000)) return {};
  socket.write(upload);
  QByteArray received;
  while (expected < 0 || received.size() < expected) {
    if (!socket.waitForReadyRead(kReadLimitMs)) break;
    received += socket.readAll();
  }
  return received + socket.readAll();
}

QByteArray greeting() {
  return exchange(kGreetingPort, {}, qsizetype(sizeof netns::kGreeting - 1));
}

struct WebReply {
  int status = 0;
  QByteArray body;
  QList<QNetworkCookie> cookies;

  // The value of a "webvpn" cookie the reply set and did not expire at once; empty otherwise.
  QByteArray sessionCookie() const {
    for (const QNetworkCookie& cookie : cookies) {
      if (cookie.name() == "webvpn" && !cookie.value().isEmpty() &&
          (!cookie.expirationDate().isValid() ||
           cookie.expirationDate() > QDateTime::currentDateTimeUtc()))
        return cookie.value();
    }
    return {};
  }
};

enum class Csrf { Fresh, Missing, UsedTwice };

// The demo's gateway alone in the server namespace, the front of ocserv on the server's address.
struct DemoFront : GatewayDemo {
  // Fails the running test when the front does not come up.
  void start(const QString& dataDir, const QString& ocservCa, const QStringList& extra = {}) {
    GatewayDemo::start(
        {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), rig->serverNs()},
        dataDir, QString::fromLatin1(netns::kServerAddress),
        QStringList{QStringLiteral("--ocserv"),
                    QStringLiteral("%1:%2").arg(netns::kServerAddress).arg(kOcservPort),
                    QStringLiteral("--ocserv-ca"), ocservCa, QStringLiteral("--verbose")} +
            extra);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(said().contains("demo-service: ocserv front " + url.toLatin1() + ' '),
             said().constData());
  }
};

bool linkExists(const QString& name) {
  return netns::capture(QStringLiteral("ip"), {"-o", "link", "show"})
      .contains(": " + name.toLatin1() + ":");
}

}  // namespace

Q_DECLARE_METATYPE(Csrf)

class TstSslFront : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void refusedSignInGetsNoCookie_data();
  void refusedSignInGetsNoCookie();
  void tunnelThroughTheFrontCarriesTraffic();
  void frontTrustsOnlyOcservsAuthority();

 private:
  WebReply request(const DemoFront& demo, const QString& path, const QByteArray& form = {});
  WebReply signIn(const DemoFront& demo, const QString& username, const QString& password,
                  Csrf csrf);
  std::unique_ptr<QProcess> startOpenConnect(const QByteArray& cookie);

  QTemporaryDir _dir;
  ocserv_rig::Server _ocserv;
  DemoFront _demo;
  QString _tunnelFile;
  QString _script;
  QString _interface;
  QNetworkAccessManager _network;
  std::unique_ptr<netns::HiddenService> _greeter;
  std::unique_ptr<netns::HiddenService> _bulk;
  std::unique_ptr<netns::HiddenService> _echo;
};

void TstSslFront::initTestCase() {
  QVERIFY(rig);
  for (const char* tool : {"ocserv", "ocpasswd", "openconnect", "openssl"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool), {"/usr/sbin", "/usr/bin"})
            .isEmpty())
      QFAIL(qPrintable(QStringLiteral("%1 is not installed (packages ocserv, openconnect, openssl)")
                           .arg(QString::fromLatin1(tool))));
  }
  const QString server = rig->serverNs();
  QVERIFY(netns::ok("ip", {"-n", server, "addr", "add", QString::fromLatin1(kHiddenAddress) + "/32",
                           "dev", "lo"}));
  const QString serverPath = QStringLiteral("/run/netns/") + server;
  netns::HiddenServiceSettings hidden;
  hidden.address = kHiddenAddress;
  hidden.acceptedBlock = 0x0a580000u;  // 10.88.0.0/16, ocserv's clients
  hidden.port = kGreetingPort;
  _greeter = std::make_unique<netns::HiddenService>();
  QVERIFY(_greeter->start(serverPath, hidden));
  hidden.port = kBulkPort;
  hidden.payload = patternBytes(kBulkBytes, 0x9e3779b9u);
  _bulk = std::make_unique<netns::HiddenService>();
  QVERIFY(_bulk->start(serverPath, hidden));
  hidden.port = kEchoPort;
  hidden.payload.clear();
  hidden.echo = true;
  _echo = std::make_unique<netns::HiddenService>();
  QVERIFY(_echo->start(serverPath, hidden));
  QVERIFY2(greeting().isEmpty(), "the hidden service must not answer without a tunnel");

  // ocserv's directory is walked by its workers, which run as nobody.
  QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ExeOther);
  const QString ocservDir = _dir.filePath(QStringLiteral("ocserv"));
  QVERIFY(QDir().mkpath(ocservDir));
  ocserv_rig::Settings settings;
  settings.listenAddress = QString::fromLatin1(netns::kServerAddress);
  settings.port = kOcservPort;
  settings.accounts = {{QString::fromLatin1(kUser), QString::fromLatin1(kPassword)}};
  QVERIFY(_ocserv.start(ocservDir, server, settings));

  // The demo in the server namespace too, its gateway the front on the server's address.
  _demo.start(_dir.filePath(QStringLiteral("demo")), _ocserv.caFile(),
              {QStringLiteral("--issued-secrets"), _dir.filePath(QStringLiteral("issued.jsonl"))});
  if (QTest::currentTestFailed()) return;

  _network.setProxy(QNetworkProxy::NoProxy);
  _tunnelFile = _dir.filePath(QStringLiteral("tunnel-up"));
  _interface = QStringLiteral("vwmo") + QString::number(::getpid() % 100000);
  // In place of a vpnc-script (Debian's would rewrite the resolver): sets the tunnel up as
  // openconnect describes it and writes down what it was told, all at once.
  _script = _dir.filePath(QStringLiteral("tunnel-script"));
  QFile script(_script);
  QVERIFY(script.open(QIODevice::WriteOnly));
  script.write(QStringLiteral(R"(#!/bin/sh
[ "$reason" = connect ] || exit 0
ip link set dev "$TUNDEV" up mtu "$INTERNAL_IP4_MTU" || exit 1
ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV" || exit 1
routes=
i=0
while [ "$i" -lt "${CISCO_SPLIT_INC:-0}" ]; do
  eval "net=\$CISCO_SPLIT_INC_${i}_ADDR len=\$CISCO_SPLIT_INC_${i}_MASKLEN"
  ip route add "$net/$len" dev "$TUNDEV" || exit 1
  routes="$routes $net/$len"
  i=$((i + 1))
done
printf 'address=%s\ndns=%s\nroutes=%s\n' "$INTERNAL_IP4_ADDRESS" "$INTERNAL_IP4_DNS" \
  "${routes# }" > "%1.new" && mv "%1.new" "%1"
)")
                   .arg(_tunnelFile)
                   .toUtf8());
  script.close();
  QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ExeOwner));
}

void TstSslFront::cleanupTestCase() {
  _demo.stop();
  _ocserv.stop();
  _greeter.reset();
  _bulk.reset();
  _echo.reset();
}

WebReply TstSslFront::request(const DemoFront& demo, const QString& path, const QByteArray& form) {
  QNetworkRequest request(QUrl(demo.url + path));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(demo.caFile);
  request.setSslConfiguration(tls);
  // The demo's certificate names localhost; the front is on the server's address.
  std::unique_ptr<QNetworkReply> reply;
  if (form.isNull()) {
    reply.reset(_network.get(request));
  } else {
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArray("application/x-www-form-urlencoded"));
    reply.reset(_network.post(request, form));
  }
  QSignalSpy done(reply.get(), &QNetworkReply::finished);
  if (!reply->isFinished() && !done.wait(kEventLimitMs)) return {};
  WebReply result;
  result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  result.body = reply->readAll();
  result.cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
  return result;
}

WebReply TstSslFront::signIn(const DemoFront& demo, const QString& username,
                             const QString& password, Csrf csrf) {
  QByteArray token;
  if (csrf != Csrf::Missing) {
    const WebReply page = request(demo, QStringLiteral("/+CSCOE+/logon.html"));
    token = QRegularExpression(R"re(name="csrf_token" value="([^"]+)")re")
                .match(QString::fromUtf8(page.body))
                .captured(1)
                .toUtf8();
    if (token.isEmpty()) return page;
  }
  const auto form = [&token, &username](const QString& pass) {
    return "tgroup=&next=&tgcookieset=&csrf_token=" + QUrl::toPercentEncoding(token) +
           "&username=" + QUrl::toPercentEncoding(username) +
           "&password=" + QUrl::toPercentEncoding(pass) + "&Login=Login";
  };
  const QString post = QStringLiteral("/+webvpn+/index.html");
  if (csrf == Csrf::UsedTwice) request(demo, post, form("not-it"));
  return request(demo, post, form(password));
}

std::unique_ptr<QProcess> TstSslFront::startOpenConnect(const QByteArray& cookie) {
  auto process = std::make_unique<QProcess>();
  process->setProcessChannelMode(QProcess::MergedChannels);
  // The front by the name its certificate bears; the cookie on standard input.
  const QUrl front(_demo.url);
  process->start(QStringLiteral("openconnect"),
                 {"--non-inter", "--cookie-on-stdin", "--cafile", _demo.caFile, "--resolve",
                  QStringLiteral("localhost:%1").arg(front.host()), "--interface", _interface,
                  "--script", _script, QStringLiteral("https://localhost:%1/").arg(front.port())});
  if (process->waitForStarted(kStartLimitMs)) {
    process->write("webvpn=" + cookie + '\n');
    process->closeWriteChannel();
  }
  return process;
}

void TstSslFront::refusedSignInGetsNoCookie_data() {
  QTest::addColumn<QString>("username");
  QTest::addColumn<QString>("password");
  QTest::addColumn<Csrf>("csrf");
  QTest::addColumn<bool>("lockedInOcserv");
  QTest::addColumn<QString>("reason");
  const QString user = QString::fromLatin1(kUser);
  const QString password = QString::fromLatin1(kPassword);
  const QString wrong = QStringLiteral("wrong user name or password");
  const QString csrf = QStringLiteral("missing or stale csrf token");
  QTest::newRow("wrong password") << user << "demo-pass2" << Csrf::Fresh << false << wrong;
  QTest::newRow("unknown user") << "nobody-here" << password << Csrf::Fresh << false << wrong;
  QTest::newRow("no csrf token") << user << password << Csrf::Missing << false << csrf;
  QTest::newRow("csrf token used twice") << user << password << Csrf::UsedTwice << false << csrf;
  // The demo takes the password, ocserv does not: still no cookie, and nothing made up.
  QTest::newRow("ocserv refuses the account")
      << user << password << Csrf::Fresh << true
      << QStringLiteral("ocserv refused the user name or password");
}

void TstSslFront::refusedSignInGetsNoCookie() {
  QFETCH(QString, username);
  QFETCH(QString, password);
  QFETCH(Csrf, csrf);
  QFETCH(bool, lockedInOcserv);
  QFETCH(QString, reason);
  if (lockedInOcserv) QVERIFY(_ocserv.setLocked(username, true));
  const auto unlock = qScopeGuard([&] {
    if (lockedInOcserv) _ocserv.setLocked(username, false);
  });
  const qsizetype seen = _demo.said().size();

  const WebReply reply = signIn(_demo, username, password, csrf);
  QCOMPARE(reply.status, 200);
  QVERIFY2(reply.body.contains("Login denied"), reply.body.constData());
  QVERIFY(reply.sessionCookie().isEmpty());
  // The emptied cookie, as the real gateway sends it.
  QVERIFY(std::any_of(reply.cookies.begin(), reply.cookies.end(), [](const QNetworkCookie& c) {
    return c.name() == "webvpn" && c.value().isEmpty();
  }));
  const QByteArray said = _demo.said().mid(seen);
  QVERIFY2(said.contains(
               QStringLiteral("gateway sign-in denied for %1 (%2)").arg(username, reason).toUtf8()),
           said.constData());
}

void TstSslFront::tunnelThroughTheFrontCarriesTraffic() {
  const WebReply signedIn =
      signIn(_demo, QString::fromLatin1(kUser), QString::fromLatin1(kPassword), Csrf::Fresh);
  QCOMPARE(signedIn.status, 200);
  QVERIFY2(signedIn.body.contains("Login successful"), signedIn.body.constData());
  const QByteArray cookie = signedIn.sessionCookie();
  QVERIFY(!cookie.isEmpty());
  // The cookie handed out is the one recorded as issued, as the made-up one would be.
  QFile issued(_dir.filePath(QStringLiteral("issued.jsonl")));
  QVERIFY(issued.open(QIODevice::ReadOnly));
  QVERIFY(issued.readAll().contains(R"({"kind":"gateway_cookie","value":")" + cookie + "\"}"));

  QFile::remove(_tunnelFile);
  std::unique_ptr<QProcess> openconnect = startOpenConnect(cookie);
  QByteArray said;
  QTRY_VERIFY2_WITH_TIMEOUT(
      QFile::exists(_tunnelFile) || openconnect->state() == QProcess::NotRunning,
      (said += openconnect->readAll()).constData(), kEventLimitMs);
  QVERIFY2(QFile::exists(_tunnelFile), (said += openconnect->readAll()).constData());
  const auto stopOpenConnect = qScopeGuard([&openconnect] {
    if (openconnect->state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(openconnect->processId()), SIGINT);
    if (!openconnect->waitForFinished(10000)) {
      openconnect->kill();
      openconnect->waitForFinished(5000);
    }
  });

  // ocserv's answer to CONNECT came through the front intact: address, DNS and route.
  QFile tunnel(_tunnelFile);
  QVERIFY(tunnel.open(QIODevice::ReadOnly));
  const QByteArray setup = tunnel.readAll();
  QVERIFY2(QRegularExpression("^address=10\\.88\\.0\\.\\d+\ndns=10\\.88\\.0\\.1\n"
                              "routes=192\\.168\\.88\\.0/24\n$")
               .match(QString::fromLatin1(setup))
               .hasMatch(),
           setup.constData());

  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  const QByteArray bulk = exchange(kBulkPort, {}, -1);
  QCOMPARE(bulk.size(), kBulkBytes);
  QCOMPARE(sha256(bulk), sha256(patternBytes(kBulkBytes, 0x9e3779b9u)));
  const QByteArray upload = patternBytes(kEchoBytes, 0x85ebca6bu);
  const QByteArray echoed = exchange(kEchoPort, upload, kEchoBytes);
  QCOMPARE(echoed.size(), kEchoBytes);
  QCOMPARE(sha256(echoed), sha256(upload));

  ::kill(static_cast<pid_t>(openconnect->processId()), SIGINT);
  QVERIFY(openconnect->waitForFinished(kEventLimitMs));
  said += openconnect->readAll();
  QCOMPARE(openconnect->exitCode(), 0);
  QVERIFY2(said.contains("Got CONNECT response: HTTP/1.1 200"), said.constData());
  // What breaks when records are re-packed on the way: a packet cut or two run together.
  QVERIFY2(!said.contains("Unexpected packet length"), said.constData());
  QVERIFY2(!_ocserv.output().contains("unexpected CSTP length"), _ocserv.output().constData());
  QTRY_VERIFY_WITH_TIMEOUT(_demo.said().contains("gateway tunnel closed"), kEventLimitMs);
  QVERIFY2(!_demo.said().contains("broken CSTP framing"), _demo.said().constData());
  QVERIFY(!linkExists(_interface));
  QVERIFY(greeting().isEmpty());

  // The session has ended: ocserv refuses the cookie, and its answer reaches the client.
  QFile::remove(_tunnelFile);
  std::unique_ptr<QProcess> again = startOpenConnect(cookie);
  QVERIFY(again->waitForFinished(kEventLimitMs));
  const QByteArray refused = again->readAll();
  QVERIFY(again->exitCode() != 0);
  QVERIFY2(refused.contains("401 Cookie is not acceptable"), refused.constData());
  QVERIFY(!QFile::exists(_tunnelFile));

  // Neither the cookie nor the password reached a line the demo or openconnect printed.
  for (const QByteArray& output : {_demo.said(), said, refused}) {
    QVERIFY(!output.contains(cookie));
    QVERIFY(!output.contains(kPassword));
  }
}

void TstSslFront::frontTrustsOnlyOcservsAuthority() {
  // A front told to trust another authority than ocserv's (here the first demo's): the sign-in
  // gets no cookie, and a request to forward gets no answer from ocserv.
  DemoFront distrusting;
  distrusting.start(_dir.filePath(QStringLiteral("demo-distrusting")), _demo.caFile);
  if (QTest::currentTestFailed()) return;
  const WebReply reply =
      signIn(distrusting, QString::fromLatin1(kUser), QString::fromLatin1(kPassword), Csrf::Fresh);
  QCOMPARE(reply.status, 200);
  QVERIFY2(reply.body.contains("Login denied"), reply.body.constData());
  QVERIFY(reply.sessionCookie().isEmpty());
  QVERIFY2(distrusting.said().contains(
               "gateway sign-in denied for demo (ocserv's certificate is not trusted"),
           distrusting.said().constData());
  const WebReply forwarded = request(distrusting, QStringLiteral("/"));
  QCOMPARE(forwarded.status, 502);
  QVERIFY2(distrusting.said().contains("ocserv front: ocserv's certificate is not trusted"),
           distrusting.said().constData());
}

int main(int argc, char* argv[]) {
  return netns::runInNamespaces<TstSslFront>(argc, argv, rig,
                                             netns::RigOptions::withoutWireGuard());
}

#include "tst_ssl_front.moc"
