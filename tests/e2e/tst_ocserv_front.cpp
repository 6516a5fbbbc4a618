// The demo's ocserv front between a tunnel client and a stand-in for ocserv, all on loopback in
// this process: after CONNECT, every CSTP packet either side sends must reach the other side once,
// in order and whole, however the packets come (one at a time, a burst in one write, a long
// transfer both ways at once).
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>
#include <memory>

#include "demo_options.h"
#include "demo_state.h"
#include "gateway_server.h"
#include "ocserv_front.h"
#include "support/test_certificates.h"

namespace {

constexpr int kLimitMs = 20000;
constexpr qsizetype kHeaderBytes = 8;

QByteArray frame(const QByteArray& payload) {
  QByteArray packet("STF\x01", 4);
  packet += char(payload.size() >> 8);
  packet += char(payload.size() & 0xff);
  packet += char(0);  // data
  packet += char(0);
  return packet + payload;
}

// Takes the whole packets off the front of a stream; false on anything that is not CSTP.
bool takePackets(QByteArray& stream, QList<QByteArray>& payloads) {
  while (stream.size() >= kHeaderBytes) {
    if (!stream.startsWith(QByteArray("STF\x01", 4))) return false;
    const qsizetype size = (qsizetype(uchar(stream[4])) << 8) | uchar(stream[5]);
    if (stream.size() < kHeaderBytes + size) break;
    payloads.append(stream.mid(kHeaderBytes, size));
    stream.remove(0, kHeaderBytes + size);
  }
  return true;
}

// A packet's payload: its number, then filler of the given size, so that a doubled, lost,
// reordered or cut packet shows in the comparison.
QByteArray payload(quint32 number, qsizetype filler) {
  QByteArray bytes(4 + filler, Qt::Uninitialized);
  for (int i = 0; i < 4; ++i) bytes[i] = char(number >> (24 - 8 * i));
  for (qsizetype i = 0; i < filler; ++i) bytes[4 + i] = char((number * 31 + i) & 0xff);
  return bytes;
}

// One end of the tunnel: a TLS connection that, once the tunnel is open, collects the payloads
// of every packet it receives.
struct TunnelEnd {
  QSslSocket* socket = nullptr;
  QByteArray stream;
  QList<QByteArray> received;
  bool broken = false;

  void read() {
    stream += socket->readAll();
    if (!takePackets(stream, received)) broken = true;
  }
  void send(const QList<QByteArray>& payloads, bool oneWrite) {
    QByteArray all;
    for (const QByteArray& each : payloads) {
      if (oneWrite) {
        all += frame(each);
      } else {
        socket->write(frame(each));
      }
    }
    if (oneWrite) socket->write(all);
  }
};

// What ocserv does for the front here: answers CONNECT with 200, then speaks CSTP.
class FakeOcserv : public QObject {
 public:
  bool listen(const QSslConfiguration& tls) {
    _server.setSslConfiguration(tls);
    connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
      auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection());
      if (!socket || end.socket) return;
      end.socket = socket;
      connect(socket, &QSslSocket::readyRead, this, [this] { _read(); });
    });
    return _server.listen(QHostAddress::LocalHost);
  }
  quint16 port() const { return _server.serverPort(); }

  TunnelEnd end;
  bool tunnelOpen = false;

 private:
  void _read() {
    if (tunnelOpen) {
      end.read();
      return;
    }
    _head += end.socket->readAll();
    const qsizetype headEnd = _head.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    if (!_head.startsWith("CONNECT /CSCOSSLC/tunnel ")) {
      end.broken = true;
      return;
    }
    end.stream = _head.mid(headEnd + 4);
    tunnelOpen = true;
    end.socket->write("HTTP/1.1 200 CONNECTED\r\nX-CSTP-Version: 1\r\nX-CSTP-MTU: 1400\r\n\r\n");
    end.socket->flush();
    end.read();
  }

  QSslServer _server;
  QByteArray _head;
};

}  // namespace

class TstOcservFront : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QString problem;
    _certificates = test_support::TestCertificates::create(&problem);
    QVERIFY2(_certificates, qPrintable(problem));
    QFile certificate(_certificates->serverCertificateFile());
    QFile key(_certificates->serverKeyFile());
    QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
    _tls = QSslConfiguration::defaultConfiguration();
    _tls.setLocalCertificateChain(QSslCertificate::fromData(certificate.readAll()));
    _tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    QVERIFY(!_tls.privateKey().isNull());
    _roots = QSslCertificate::fromPath(_certificates->caFile());
    QCOMPARE(_roots.size(), 1);
  }

  void everyPacketArrivesOnceInOrder_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("largest");
    QTest::addColumn<bool>("oneWrite");
    QTest::addColumn<bool>("bothWaysAtOnce");
    QTest::newRow("a few, one write each") << 20 << 100 << false << false;
    QTest::newRow("a queued burst in one write") << 500 << 100 << true << false;
    QTest::newRow("a long transfer both ways at once") << 20000 << 1400 << false << true;
    QTest::newRow("a long burst both ways at once") << 8000 << 1400 << true << true;
  }
  void everyPacketArrivesOnceInOrder() {
    QFETCH(int, count);
    QFETCH(int, largest);
    QFETCH(bool, oneWrite);
    QFETCH(bool, bothWaysAtOnce);

    FakeOcserv ocserv;
    QVERIFY(ocserv.listen(_tls));
    DemoOptions options;
    DemoState state(options);
    GatewaySignIn signIn(state);
    OcservFront front(signIn, OcservTarget{QStringLiteral("127.0.0.1"), ocserv.port(), _roots},
                      false);
    const quint16 frontPort = front.listen(QHostAddress::LocalHost, 0, _tls);
    QVERIFY(frontPort != 0);

    QSslSocket socket;
    QSslConfiguration clientTls = QSslConfiguration::defaultConfiguration();
    clientTls.setCaCertificates(_roots);
    socket.setSslConfiguration(clientTls);
    TunnelEnd client;
    client.socket = &socket;
    bool clientTunnel = false;
    QByteArray replyHead;
    connect(&socket, &QSslSocket::readyRead, &socket, [&] {
      if (clientTunnel) {
        client.read();
        return;
      }
      replyHead += socket.readAll();
      const qsizetype headEnd = replyHead.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      client.stream = replyHead.mid(headEnd + 4);
      replyHead.truncate(headEnd);
      clientTunnel = true;
      client.read();
    });
    // Everything runs on this thread: wait by the event loop, never by a blocking call.
    QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), frontPort);
    QVERIFY2(encrypted.wait(kLimitMs), qPrintable(socket.errorString()));
    socket.write(
        "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: webvpn=opaque\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(clientTunnel, kLimitMs);
    QVERIFY2(replyHead.startsWith("HTTP/1.1 200"), replyHead.constData());

    QList<QByteArray> up;
    QList<QByteArray> down;
    QRandomGenerator random{quint32(count)};
    for (int i = 0; i < count; ++i) {
      up.append(payload(quint32(i), random.bounded(largest)));
      down.append(payload(quint32(i) | 0x80000000u, random.bounded(largest)));
    }
    client.send(up, oneWrite);
    if (!bothWaysAtOnce) {
      QTRY_COMPARE_WITH_TIMEOUT(ocserv.end.received.size(), up.size(), kLimitMs);
    }
    ocserv.end.send(down, oneWrite);
    QTRY_VERIFY_WITH_TIMEOUT(
        ocserv.end.received.size() >= up.size() && client.received.size() >= down.size(), kLimitMs);
    QTest::qWait(200);  // a packet sent twice would come now
    QVERIFY(!client.broken && !ocserv.end.broken);
    QCOMPARE(ocserv.end.received.size(), up.size());
    QCOMPARE(client.received.size(), down.size());
    QVERIFY2(ocserv.end.received == up, "the packets to ocserv differ from those sent");
    QVERIFY2(client.received == down, "the packets to the client differ from those sent");
  }

 private:
  std::unique_ptr<test_support::TestCertificates> _certificates;
  QSslConfiguration _tls;
  QList<QSslCertificate> _roots;
};

QTEST_GUILESS_MAIN(TstOcservFront)

#include "tst_ocserv_front.moc"
