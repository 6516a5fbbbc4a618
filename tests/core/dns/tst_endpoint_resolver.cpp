/*
 * Checks how a host name is turned into an address, first through small helpers (query building,
 * name skipping, reply parsing, literal detection) and then through whole lookups against local
 * servers. The byte builders at the top make DNS messages by hand. DnsResponder plays a UDP name
 * server on loopback, HttpFixture plays a DNS-over-HTTPS (DoH) server, and FakeSystemResolver
 * replaces the operating system's lookup. A typical test scripts these sources, passes their port
 * and limits in through options(), awaits one resolver call with run(), then compares both the
 * answer and the number of queries each source saw. The counts matter as much as the address,
 * since they show which sources were left alone.
 */
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <functional>

#include "core/common/errors.h"
#include "core/services/endpoint_resolver.h"
#include "core/services/ipv4_lookup.h"
#include "support/http_fixture.h"
#include "support/test_certificates.h"
#include "test_util.h"

using namespace std::chrono_literals;
using test_support::HttpFixture;
using test_support::ScriptedReply;

namespace {

// The length of this name counts: it takes 17 bytes on the wire, and a hand-computed offset in
// parsesReplies_data() depends on that. The expected DoH request targets also spell it out.
const QString kHost = QStringLiteral("vpn.example.com");
const QString kLoopback = QStringLiteral("127.0.0.1");

// Raw DNS message pieces, written out by hand so that the parser is checked against bytes
// rather than against the builder.
QByteArray u16(int value) {
  // High byte first, as DNS wants it: 0x1234 becomes 12 34.
  QByteArray bytes;
  bytes.append(char((value >> 8) & 0xff));
  bytes.append(char(value & 0xff));
  return bytes;
}

// Builds the fixed 12-byte header. The flags 0x8180 mark a response with recursion desired and
// available and no error. The counts are written as given, so a test can announce more records
// than it appends.
QByteArray header(int id, int questions, int answers) {
  return u16(id) + u16(0x8180) + u16(questions) + u16(answers) + u16(0) + u16(0);
}

// Writes each label behind its length byte and ends with a zero byte, so "a.bc" becomes 01 'a' 02
// 'b' 'c' 00. No label or name limit is checked here. An empty host gives two zero bytes, because
// split() still yields one empty label; leave the question out altogether to send none.
QByteArray name(const QString& host) {
  QByteArray bytes;
  for (const QString& label : host.split(QLatin1Char('.'))) {
    bytes.append(char(label.size()));
    bytes.append(label.toLatin1());
  }
  return bytes + QByteArray(1, '\0');
}

QByteArray question(const QString& host) {
  return name(host) + u16(1) + u16(1);
}

// The two top bits mark a compression pointer and the other 14 bits hold the offset, here 12. That
// is the first byte after the header, so this is only right in a message that carries a question
// there.
const QByteArray kPointerToQuestion("\xc0\x0c", 2);

// The four literal bytes are a time to live of 3600 seconds; they need the explicit length because
// they start with zeros. The data length is taken from the data itself, so broken records are made
// by cutting the result afterwards. With a two-byte pointer as owner, the data starts 12 bytes
// into the record.
QByteArray record(const QByteArray& owner, int type, int klass, const QByteArray& data) {
  return owner + u16(type) + u16(klass) + QByteArray("\0\0\x0e\x10", 4) + u16(data.size()) + data;
}

QByteArray ipv4(int a, int b, int c, int d) {
  QByteArray bytes;
  for (int part : {a, b, c, d}) bytes.append(char(part));
  return bytes;
}

// A reply to `query` holding one A record for its question.
QByteArray answerTo(const QByteArray& query, const QByteArray& address, int idDelta = 0) {
  // The quint8 casts keep a byte such as 0xbe from being sign-extended where char is signed. A
  // non-zero idDelta makes a reply with the wrong id, and the mask below wraps 0xffff + 1 to 0.
  // The question is copied from the query as is, so its name matches what was asked.
  const int id = ((quint8(query[0]) << 8) | quint8(query[1])) + idDelta;
  return header(id & 0xffff, 1, 1) + query.mid(12) + record(kPointerToQuestion, 1, 1, address);
}

// A DNS server on 127.0.0.1: records each query and answers it from a script. A reply marked
// as foreign goes out from a second socket, i.e. from another sender.
class DnsResponder {
 public:
  struct Datagram {
    QByteArray bytes;
    bool foreign = false;
  };
  using Script = std::function<QList<Datagram>(const QByteArray& query, int index)>;

  DnsResponder() {
    _socket.bind(QHostAddress(kLoopback), 0);
    _intruder.bind(QHostAddress(kLoopback), 0);
    QObject::connect(&_socket, &QUdpSocket::readyRead, [this] { serve(); });
  }

  quint16 port() const { return _socket.localPort(); }
  void setScript(Script script) { _script = std::move(script); }
  const QList<QByteArray>& queries() const { return _queries; }

 private:
  void serve() {
    while (_socket.hasPendingDatagrams()) {
      const QNetworkDatagram datagram = _socket.receiveDatagram();
      // Logged before the script is looked at, so a server without a script stays silent but still
      // counts the query. It also makes the index passed to the script zero-based: the first query
      // gets 0.
      _queries.append(datagram.data());
      if (!_script) continue;
      for (const Datagram& reply : _script(datagram.data(), _queries.size() - 1)) {
        QUdpSocket& from = reply.foreign ? _intruder : _socket;
        from.writeDatagram(reply.bytes, datagram.senderAddress(), datagram.senderPort());
      }
    }
  }

  QUdpSocket _socket;
  QUdpSocket _intruder;
  Script _script;
  QList<QByteArray> _queries;
};

// Records the hosts the stand-in system resolver was asked for.
struct FakeSystemResolver {
  QStringList asked;
  QList<QHostAddress> answer;
  bool fail = false;
};

// A plain coroutine function with its arguments taken by value, so the frame holds its own host
// and pointer and does not depend on the lambda that started it. The fake itself has to outlive
// the lookup. With fail set, the exception reaches whoever awaits the task.
QCoro::Task<QList<QHostAddress>> fakeLookup(FakeSystemResolver* fake, QString host) {
  fake->asked.append(host);
  if (fake->fail) throw TimeoutError(QStringLiteral("lookup timed out"));
  co_return fake->answer;
}

EndpointResolverOptions fastOptions(quint16 dnsPort, FakeSystemResolver* fake) {
  EndpointResolverOptions options;
  options.dnsPort = dnsPort;
  // Generous for answers that come, short for the one that never does.
  options.dnsAnswerLimit = 500ms;
  options.dohConnectLimit = 5000ms;
  options.dohOpenLimit = 5000ms;
  // The trickling DoH reply pauses for 1500 ms and must stay above this limit, or it would arrive
  // in time and its address would be accepted.
  options.dohResponseLimit = 1000ms;
  // The time limit handed in is ignored; a timeout is simulated by the fake's fail flag instead.
  options.systemLookup = [fake](QString host, std::chrono::milliseconds) {
    return fakeLookup(fake, host);
  };
  return options;
}

// Takes the records as ready-made JSON text, joined by commas, so tests can write wrongly typed
// fields. Status 0 means no DNS error.
QByteArray dohJson(const QByteArray& answers) {
  return "{\"Status\":0,\"Answer\":[" + answers + "]}";
}

}  // namespace

// Slots ending in _data fill the table for the test of the same name, which then runs once per
// row. The class is declared in a source file, so the moc output has to be included at the end of
// it.
class TestEndpointResolver : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();

  void buildsTheQuery();
  void refusesHostsThatBreakDnsLimits_data();
  void refusesHostsThatBreakDnsLimits();
  void skipsNames_data();
  void skipsNames();
  void parsesReplies_data();
  void parsesReplies();
  void recognisesIpLiterals_data();
  void recognisesIpLiterals();

  void asksTheServerOverUdp();
  void firstDatagramFromTheServerDecides();
  void ignoresDatagramsFromOtherSenders();
  void silentServerGivesNone();
  void judgesRepliesByTheirQuestion_data();
  void judgesRepliesByTheirQuestion();
  void triesServersInOrderAndSkipsHostNames();

  void dohMovesOnUntilAnAddress();
  void dohWithUntrustedCertificateGivesNone();

  void ipLiteralsAreReturnedUnchanged_data();
  void ipLiteralsAreReturnedUnchanged();
  void chainFallsThroughToTheSystemResolver();
  void noAnswerKeepsTheHost();

  void systemLookupIsIpv4Only();

 private:
  // Adds the test authority to the quick limits so that the DoH client accepts the fixture's
  // certificate. Without certificates the field keeps its default, which is enough for the UDP and
  // system lookup tests.
  EndpointResolverOptions options(quint16 dnsPort, FakeSystemResolver* fake) const {
    EndpointResolverOptions result = fastOptions(dnsPort, fake);
    if (_certificates) result.extraCaFile = _certificates->caFile();
    return result;
  }
  // False when there are no certificates or the server cannot listen; callers then skip their test
  // rather than fail it.
  bool listenTls(HttpFixture& fixture) {
    return _certificates && fixture.listenTls(_certificates->serverCertificateFile(),
                                              _certificates->serverKeyFile());
  }

  // Null when creation failed in initTestCase(), so check it before use.
  std::unique_ptr<test_support::TestCertificates> _certificates;
};

// Runs once before the other tests. Missing certificates only cause a warning, so parser, UDP and
// plain HTTP tests still run.
void TestEndpointResolver::initTestCase() {
  QString error;
  _certificates = test_support::TestCertificates::create(&error);
  if (!_certificates) qWarning("no test certificates, DoH cases skipped: %s", qPrintable(error));
}

void TestEndpointResolver::buildsTheQuery() {
  // Id 0xbeef, flags 0x0100 (recursion desired), one question and three zero counts. The length
  // bytes stand in string pieces of their own because a hex escape takes in every hex digit that
  // follows: "\x03abc" would be read as one escape. The name takes 1 + 3 + 1 + 4 + 1 = 10 bytes,
  // and explicit sizes keep the embedded zeros.
  const QByteArray expected = QByteArray("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                              QByteArray(
                                  "\x03"
                                  "abc"
                                  "\x04"
                                  "defg"
                                  "\x00",
                                  10) +
                              QByteArray("\x00\x01\x00\x01", 4);
  QCOMPARE(EndpointResolver::_buildDnsQuery(QStringLiteral("abc.defg"), 0xbeef), expected);
  // A small id must still fill two bytes, with the zero first.
  QCOMPARE(EndpointResolver::_buildDnsQuery(QStringLiteral("a"), 7).left(2),
           QByteArray("\0\x07", 2));
}

void TestEndpointResolver::refusesHostsThatBreakDnsLimits_data() {
  QTest::addColumn<QString>("host");
  QTest::addColumn<bool>("valid");
  const QString label63(63, QLatin1Char('a'));
  QTest::newRow("two labels") << kHost << true;
  QTest::newRow("63-byte label") << label63 + QStringLiteral(".com") << true;
  QTest::newRow("64-byte label") << label63 + QStringLiteral("a.com") << false;
  // The limit counts encoded bytes, not characters: U+00FC takes two bytes in UTF-8, so 32 of them
  // make 64, one more than a label may hold.
  QTest::newRow("64 bytes of UTF-8") << QString(32, QChar(0xfc)) << false;
  QTest::newRow("trailing dot") << QStringLiteral("vpn.example.com.") << false;
  QTest::newRow("empty inner label") << QStringLiteral("vpn..com") << false;
  QTest::newRow("empty host") << QString() << false;
  // Each label is legal by itself, but five of them take 5 * 64 + 1 = 321 bytes on the wire.
  QTest::newRow("name over 255 bytes") << QStringList(5, label63).join(QLatin1Char('.')) << false;
}

void TestEndpointResolver::refusesHostsThatBreakDnsLimits() {
  QFETCH(QString, host);
  QFETCH(bool, valid);
  QCOMPARE(EndpointResolver::_hasValidDnsLabels(host), valid);

  DnsResponder server;
  server.setScript([](const QByteArray& query, int) {
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto answer = run(
      EndpointResolver::_queryARecordFromDnsServer(host, kLoopback, options(server.port(), &fake)));
  QCOMPARE(answer.has_value(), valid);
  // The server would answer any name, so a count of 0 shows that a bad host is turned down before
  // anything is sent, not merely left without an answer.
  QCOMPARE(server.queries().size(), valid ? 1 : 0);
}

void TestEndpointResolver::skipsNames_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<int>("offset");
  QTest::addColumn<int>("expected");
  // The result is the offset just past the name. From offset 2 the name takes 1 + 3 + 1 + 2 + 1 =
  // 8 bytes, which gives 10 and leaves the trailing "yy" unread.
  QTest::newRow("labels") << QByteArray(
                                 "xx\x03"
                                 "abc\x02"
                                 "de\x00"
                                 "yy",
                                 12)
                          << 2 << 10;
  QTest::newRow("root") << QByteArray("\x00", 1) << 0 << 1;
  // A pointer ends the name and is stepped over, not followed: 2 bytes of label plus 2 of pointer
  // give 4. This one points back to offset 0, the start of the same name, so following it would go
  // round in a loop.
  QTest::newRow("pointer") << QByteArray(
                                  "\x01"
                                  "a\xc0\x00",
                                  4)
                           << 0 << 4;
  QTest::newRow("pointer cut off") << QByteArray(
                                          "\x01"
                                          "a\xc0",
                                          3)
                                   << 0 << -1;
  // The length byte promises 5 bytes and only 2 are left; this must give -1 without reading past
  // the end.
  QTest::newRow("label past end") << QByteArray(
                                         "\x05"
                                         "ab",
                                         3)
                                  << 0 << -1;
  QTest::newRow("no terminator") << QByteArray(
                                        "\x02"
                                        "ab",
                                        3)
                                 << 0 << -1;
  QTest::newRow("offset at end") << QByteArray("\x00", 1) << 1 << -1;
}

void TestEndpointResolver::skipsNames() {
  QFETCH(QByteArray, message);
  QFETCH(int, offset);
  QFETCH(int, expected);
  QCOMPARE(EndpointResolver::_skipDnsName(message, offset, int(message.size())), expected);
}

void TestEndpointResolver::parsesReplies_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<QString>("expected");  // null: none

  const QByteArray head = header(0x1234, 1, 1) + question(kHost);
  const QByteArray cname = record(kPointerToQuestion, 5, 1, name(QStringLiteral("edge.cdn.net")));
  // The address holds zeros and 255 on purpose: it would come out wrong if the data were treated
  // as a zero-terminated string or its bytes as signed numbers.
  const QByteArray aRecord = record(kPointerToQuestion, 1, 1, ipv4(0, 10, 0, 255));

  QTest::newRow("compressed answer name") << head + aRecord << "0.10.0.255";
  QTest::newRow("uncompressed answer name")
      << head + record(name(kHost), 1, 1, ipv4(192, 0, 2, 1)) << "192.0.2.1";
  // The A record's owner points into the CNAME's data.
  const QByteArray pointerToAlias("\xc0\x2d", 2);
  // 0x2d is offset 45: 12 bytes of header, 21 of question (17 for the name, 4 for type and class)
  // and 12 from the start of the CNAME record to its data. A change to kHost or to the records in
  // front moves it.
  QTest::newRow("cname before the address")
      << header(0x1234, 1, 2) + question(kHost) + cname +
             record(pointerToAlias, 1, 1, ipv4(203, 0, 113, 7))
      << "203.0.113.7";
  // The first record has the right type but class 3, the second the right type and class but 16
  // bytes of data. The parser has to use each one's length to reach the third, which is the only
  // usable address.
  QTest::newRow("other class and length stepped over")
      << header(0x1234, 1, 3) + question(kHost) +
             record(kPointerToQuestion, 1, 3, ipv4(1, 1, 1, 1)) +
             record(kPointerToQuestion, 1, 1, QByteArray(16, '\1')) + aRecord
      << "0.10.0.255";
  // 0x01 keeps recursion desired but drops the top bit, the one that marks a response.
  QTest::newRow("no response flag") << [&] {
    QByteArray m = head + aRecord;
    m[2] = char(0x01);  // a query, as sent: not an answer
    return m;
  }() << QString();
  QTest::newRow("truncation and error code not looked at") << [&] {
    QByteArray m = head + aRecord;
    // 0x83 here is response, truncated and recursion desired; in the next byte it is recursion
    // available with code 3. The address is still taken, so the parser goes by the records alone.
    m[2] = char(0x83);  // truncated, with an error code
    m[3] = char(0x83);
    return m;
  }() << "0.10.0.255";
  QTest::newRow("no answers") << header(0x1234, 1, 0) + question(kHost) << QString();
  QTest::newRow("wrong id") << header(0x1235, 1, 1) + question(kHost) + aRecord << QString();
  QTest::newRow("shorter than a header") << head.left(11) << QString();
  QTest::newRow("question past the end") << head.left(head.size() - 1) << QString();
  QTest::newRow("question name cut off")
      << header(0x1234, 1, 0) + QByteArray("\x03vp", 3) << QString();
  // Eight bytes are the 2-byte owner and 6 of the 10 fixed bytes after it, so the cut falls before
  // the data length.
  QTest::newRow("record head cut off") << head + aRecord.left(8) << QString();
  QTest::newRow("record data past the end") << head + aRecord.left(aRecord.size() - 1) << QString();
  QTest::newRow("more answers announced than present")
      << header(0x1234, 1, 3) + question(kHost) + cname << QString();
  // The broken record announces 200 bytes of data but keeps only 40 - 12 = 28, and the good record
  // adds just 16 more. The announced length therefore runs past the end, and parsing must stop
  // there instead of searching for the address behind it.
  QTest::newRow("address behind a broken record")
      << header(0x1234, 1, 2) + question(kHost) +
             record(kPointerToQuestion, 5, 1, QByteArray(200, 'x')).left(40) + aRecord
      << QString();
}

void TestEndpointResolver::parsesReplies() {
  QFETCH(QByteArray, message);
  QFETCH(QString, expected);
  const auto answer = EndpointResolver::_parseDnsAResponse(message, 0x1234);
  // Null, not merely empty, is what stands for no answer in the table, so rows without one must
  // use QString() and not "".
  QCOMPARE(answer.has_value(), !expected.isNull());
  if (answer) QCOMPARE(*answer, expected);
}

void TestEndpointResolver::recognisesIpLiterals_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("literal");
  QTest::newRow("ipv4") << "10.0.0.1" << true;
  QTest::newRow("ipv4 edges") << "255.0.0.0" << true;
  QTest::newRow("ipv6") << "2001:db8::1" << true;
  QTest::newRow("ipv6 loopback") << "::1" << true;
  QTest::newRow("mapped") << "::ffff:10.0.0.1" << true;
  QTest::newRow("host") << "vpn.example.com" << false;
  // This row and the next two are spellings that inet_aton-style parsers accept. They must count
  // as host names here, since literals skip the lookup and are handed on unchanged.
  QTest::newRow("short form") << "10.1" << false;
  QTest::newRow("hex part") << "0x7f.0.0.1" << false;
  QTest::newRow("leading zero") << "10.01.0.1" << false;
  QTest::newRow("out of range") << "256.0.0.1" << false;
  QTest::newRow("white space") << " 10.0.0.1" << false;
  QTest::newRow("bracketed") << "[::1]" << false;
  QTest::newRow("empty") << "" << false;
}

void TestEndpointResolver::recognisesIpLiterals() {
  QFETCH(QString, text);
  QFETCH(bool, literal);
  QCOMPARE(EndpointResolver::_isIpLiteral(text), literal);
}

void TestEndpointResolver::asksTheServerOverUdp() {
  DnsResponder server;
  server.setScript([](const QByteArray& query, int) {
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto answer = run(EndpointResolver::_queryARecordFromDnsServer(
      kHost, kLoopback, options(server.port(), &fake)));
  QCOMPARE(answer, std::optional<QString>(QStringLiteral("10.1.2.3")));
  QCOMPARE(server.queries().size(), 1);
  const QByteArray query = server.queries().first();
  // The test does not choose the id, so it is read back from the sent query. Rebuilding the query
  // with it then allows all the bytes to be compared.
  const quint16 id = quint16((quint8(query[0]) << 8) | quint8(query[1]));
  QCOMPARE(query, EndpointResolver::_buildDnsQuery(kHost, id));
}

void TestEndpointResolver::firstDatagramFromTheServerDecides() {
  DnsResponder server;
  server.setScript([](const QByteArray& query, int) {
    // Both datagrams come from the server's own socket, and the first has an id that is off by
    // one. The lookup ends with it, so the correct reply behind it is not used.
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(6, 6, 6, 6), 1)},
                                         {answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto answer = run(EndpointResolver::_queryARecordFromDnsServer(
      kHost, kLoopback, options(server.port(), &fake)));
  QVERIFY(!answer.has_value());
}

void TestEndpointResolver::ignoresDatagramsFromOtherSenders() {
  DnsResponder server;
  server.setScript([](const QByteArray& query, int) {
    // The foreign reply has the right id and question, so only its source port gives it away.
    // Unlike a bad reply from the server itself, it must not end the wait.
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(6, 6, 6, 6)), true},
                                         {answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto answer = run(EndpointResolver::_queryARecordFromDnsServer(
      kHost, kLoopback, options(server.port(), &fake)));
  QCOMPARE(answer, std::optional<QString>(QStringLiteral("10.1.2.3")));
}

void TestEndpointResolver::silentServerGivesNone() {
  DnsResponder server;
  FakeSystemResolver fake;
  const auto answer = run(EndpointResolver::_queryARecordFromDnsServer(
      kHost, kLoopback, options(server.port(), &fake)));
  QVERIFY(!answer.has_value());
  // One query for the whole wait: a silent server is not asked again.
  QCOMPARE(server.queries().size(), 1);
}

void TestEndpointResolver::judgesRepliesByTheirQuestion_data() {
  QTest::addColumn<QString>("echoed");  // the question's name as the server writes it back
  QTest::addColumn<int>("questions");
  QTest::addColumn<QString>("expected");
  QTest::newRow("our question") << kHost << 1 << "10.1.2.3";
  // DNS names compare without regard to case, so an echo in capitals still matches the question.
  QTest::newRow("name in other case") << kHost.toUpper() << 1 << "10.1.2.3";
  QTest::newRow("another name") << QStringLiteral("vpn.example.org") << 1 << QString();
  QTest::newRow("no question") << QString() << 0 << QString();
}

void TestEndpointResolver::judgesRepliesByTheirQuestion() {
  QFETCH(QString, echoed);
  QFETCH(int, questions);
  QFETCH(QString, expected);
  DnsResponder server;
  server.setScript([&](const QByteArray& query, int) {
    const int id = (quint8(query[0]) << 8) | quint8(query[1]);
    // With no question the builder is bypassed, and the record below writes its owner in full:
    // offset 12 would then be the record itself, and a pointer there would refer to its own
    // position.
    const QByteArray asked = questions > 0 ? question(echoed) : QByteArray();
    return QList<DnsResponder::Datagram>{
        {header(id, questions, 1) + asked + record(name(kHost), 1, 1, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto answer = run(EndpointResolver::_queryARecordFromDnsServer(
      kHost, kLoopback, options(server.port(), &fake)));
  QCOMPARE(answer.value_or(QString()), expected);
}

void TestEndpointResolver::triesServersInOrderAndSkipsHostNames() {
  DnsResponder server;
  // The first query meets a reply without answers, the second a good one.
  server.setScript([](const QByteArray& query, int index) {
    if (index == 0) {
      return QList<DnsResponder::Datagram>{
          {header((quint8(query[0]) << 8) | quint8(query[1]), 1, 0) + query.mid(12)}};
    }
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  FakeSystemResolver fake;
  const auto opts = options(server.port(), &fake);

  QVERIFY(
      !run(EndpointResolver::_queryARecordFromDnsServer(kHost, QStringLiteral("dns.example"), opts))
           .has_value());
  // A server given as a host name is passed over without a query, as it would itself have to be
  // resolved first.
  QCOMPARE(server.queries().size(), 0);

  // Of the five entries, "dns.example" and "10.1" are not literals and are skipped. The first
  // loopback entry gets the empty reply, the second gets the address, and the third is not asked,
  // which leaves two queries.
  const auto answer = run(EndpointResolver::_resolveHostViaApiDns(
      kHost,
      {QStringLiteral("dns.example"), kLoopback, QStringLiteral("10.1"), kLoopback, kLoopback},
      opts));
  QCOMPARE(answer, std::optional<QString>(QStringLiteral("10.1.2.3")));
  QCOMPARE(server.queries().size(), 2);
}

void TestEndpointResolver::dohMovesOnUntilAnAddress() {
  HttpFixture doh;
  if (!listenTls(doh)) QSKIP("no TLS fixture");
  const QString base = doh.baseUrl();
  doh.enqueue(ScriptedReply::json(404, "{}"));
  ScriptedReply slow = ScriptedReply::json(200, dohJson("{\"type\":1,\"data\":\"6.6.6.6\"}"));
  slow.neverAnswer = true;
  doh.enqueue(slow);
  doh.enqueue(ScriptedReply::json(200, "not json"));
  // The type is the string "1" rather than the number 1, so the record does not count as an A
  // record.
  doh.enqueue(ScriptedReply::json(200, dohJson("{\"type\":\"1\",\"data\":\"6.6.6.6\"}")));
  doh.enqueue(ScriptedReply::json(200, dohJson("{\"type\":1,\"data\":\"not-an-ip\"}")));
  // An answer that trickles in past the limit, and one that never ends: neither may hold the
  // chain or fill memory.
  ScriptedReply trickle = ScriptedReply::json(200, {});
  const QByteArray late = dohJson("{\"type\":1,\"data\":\"6.6.6.6\"}");
  // Joined, the two parts are a valid answer, so a missed time limit would show up as 6.6.6.6.
  trickle.chunks = {late.left(10), late.mid(10)};
  trickle.chunkInterval = 1500ms;
  doh.enqueue(trickle);
  ScriptedReply endless = ScriptedReply::json(200, {});
  // 40 * 8192 = 327,680 bytes of blanks. With the length header left out, the size only shows
  // while the body is being read.
  endless.chunks = QList<QByteArray>(40, QByteArray(8192, ' '));
  endless.omitContentLength = true;
  doh.enqueue(endless);
  // The address record is named after the alias, not after the host asked for, and it must still
  // be accepted.
  doh.enqueue(ScriptedReply::json(
      200, dohJson("{\"name\":\"vpn.example.com\",\"type\":5,\"data\":\"edge.cdn.net.\"},"
                   "{\"name\":\"edge.cdn.net\",\"type\":1,\"data\":\"198.51.100.4\"}")));

  FakeSystemResolver fake;
  const QStringList urls{base + QStringLiteral("//first"),
                         QStringLiteral("no url at all"),
                         base + QStringLiteral("/slow"),
                         base + QStringLiteral("/garbled"),
                         base + QStringLiteral("/typed"),
                         base + QStringLiteral("/odd"),
                         base + QStringLiteral("/trickle"),
                         base + QStringLiteral("/endless"),
                         base + QStringLiteral("/dns-query?ct=x&type=AAAA")};
  const auto answer = run(EndpointResolver::_resolveHostViaDoh(kHost, urls, options(0, &fake)));
  QCOMPARE(answer, std::optional<QString>(QStringLiteral("198.51.100.4")));

  const auto requests = doh.requests();
  // Nine URLs, less the one that cannot be requested.
  QCOMPARE(requests.size(), 8);
  // The path goes out as written, its two slashes included.
  QCOMPARE(requests[0].target, QByteArray("//first?name=vpn.example.com&type=A"));
  // An existing type parameter is replaced where it stands, AAAA by A, other parameters are kept
  // and the name is appended.
  QCOMPARE(requests[7].target, QByteArray("/dns-query?ct=x&type=A&name=vpn.example.com"));
  for (const auto& request : requests) {
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("accept"), QByteArray("application/dns-json, application/json"));
  }
}

void TestEndpointResolver::dohWithUntrustedCertificateGivesNone() {
  HttpFixture doh;
  if (!listenTls(doh)) QSKIP("no TLS fixture");
  doh.enqueue(ScriptedReply::json(200, dohJson("{\"type\":1,\"data\":\"6.6.6.6\"}")));
  FakeSystemResolver fake;
  EndpointResolverOptions opts = options(0, &fake);
  // Takes back the authority that options() added, so the fixture's certificate no longer leads to
  // a known root.
  opts.extraCaFile = QString();
  const auto answer = run(
      EndpointResolver::_resolveHostViaDoh(kHost, {doh.baseUrl() + QStringLiteral("/q")}, opts));
  QVERIFY(!answer.has_value());
  // The connection fails in the TLS handshake, so the host name is not sent in any request.
  QCOMPARE(doh.requestCount(), 0);
}

void TestEndpointResolver::ipLiteralsAreReturnedUnchanged_data() {
  QTest::addColumn<QString>("host");
  QTest::newRow("ipv4") << "10.20.30.40";
  QTest::newRow("ipv6") << "2001:db8::7";
}

void TestEndpointResolver::ipLiteralsAreReturnedUnchanged() {
  QFETCH(QString, host);
  HttpFixture doh;
  QVERIFY(doh.listen());
  DnsResponder server;
  FakeSystemResolver fake;
  LiNode node;
  node.doh = {doh.baseUrl() + QStringLiteral("/q")};
  node.dnsServers = {kLoopback};
  // Each source is set up and reachable, so the zero counts below come from the literal check and
  // not from a lack of servers.
  QCOMPARE(
      run(EndpointResolver::_resolveWireGuardServer(host, node, options(server.port(), &fake))),
      host);
  QCOMPARE(doh.requestCount(), 0);
  QCOMPARE(server.queries().size(), 0);
  QVERIFY(fake.asked.isEmpty());
}

void TestEndpointResolver::chainFallsThroughToTheSystemResolver() {
  HttpFixture doh;
  QVERIFY(doh.listen());
  DnsResponder server;
  FakeSystemResolver fake;
  fake.answer = {QHostAddress(QStringLiteral("192.0.2.9")),
                 QHostAddress(QStringLiteral("192.0.2.10"))};
  const auto opts = options(server.port(), &fake);
  const QStringList dohUrls{doh.baseUrl() + QStringLiteral("/q")};

  // DoH says nothing (404), the DNS server answers.
  server.setScript([](const QByteArray& query, int) {
    return QList<DnsResponder::Datagram>{{answerTo(query, ipv4(10, 1, 2, 3))}};
  });
  QCOMPARE(run(EndpointResolver::_defaultWireGuardHostResolver(kHost, dohUrls, {kLoopback}, opts)),
           std::optional<QString>(QStringLiteral("10.1.2.3")));
  QVERIFY(fake.asked.isEmpty());

  // Neither says anything: the system resolver's first address.
  server.setScript({});
  QCOMPARE(run(EndpointResolver::_defaultWireGuardHostResolver(kHost, dohUrls, {kLoopback}, opts)),
           std::optional<QString>(QStringLiteral("192.0.2.9")));
  QCOMPARE(fake.asked, QStringList{kHost});
  // The counts cover both runs: each asked DoH once and the DNS server once, so the first result
  // was not reused for the second.
  QCOMPARE(doh.requestCount(), 2);
  QCOMPARE(server.queries().size(), 2);
}

void TestEndpointResolver::noAnswerKeepsTheHost() {
  FakeSystemResolver fake;
  LiNode node;
  QCOMPARE(run(EndpointResolver::_resolveWireGuardServer(kHost, node, options(0, &fake))), kHost);
  // The first run got an empty list, this one gets an exception. Both must end with the host name
  // itself, and the error must not reach the caller.
  fake.fail = true;
  QCOMPARE(run(EndpointResolver::_resolveWireGuardServer(kHost, node, options(0, &fake))), kHost);
  QCOMPARE(fake.asked.size(), 2);
}

void TestEndpointResolver::systemLookupIsIpv4Only() {
  const QList<QHostAddress> addresses = run(lookupIpv4(QStringLiteral("localhost"), 3000ms));
  QVERIFY(!addresses.isEmpty());
  for (const QHostAddress& address : addresses) {
    QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
  }
  QVERIFY(addresses.contains(QHostAddress(QHostAddress::LocalHost)));
  QVERIFY_THROWS_EXCEPTION(SocketError, run(lookupIpv4(QString(), 3000ms)));
}

// Provides a core application without a GUI, whose event loop the sockets and coroutines need.
QTEST_GUILESS_MAIN(TestEndpointResolver)
#include "tst_endpoint_resolver.moc"
