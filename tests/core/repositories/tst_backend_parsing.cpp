/*
 * Feeds small JSON texts to the backend parsers and checks the values, fallbacks and errors that
 * come out, from server information and nodes to heartbeats, version checks and route lists. The
 * recurring rule is that loose input is converted or defaulted where that is possible, while
 * certain wrong kinds raise FormatError and error codes raise ApiException. Parsing a node also
 * writes a masked line to the diagnostic log and to a debug file, whose directory is shared state
 * that init() sets again before each test. The CIDR scanner is compared with a regular expression
 * that serves as the reference.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "core/api/api_exception.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/backend_parsers.h"
#include "core/repositories/node_debug_file.h"

namespace Parsers = backend_parsers;

namespace {

// Text that is not valid JSON, or whose top level is not an object, gives an empty object here
// without an error, so a typing slip in a test's JSON behaves like {}.
QJsonObject object(const char* json) {
  return QJsonDocument::fromJson(json).object();
}

// Turns a throw of any type into a value, so that the type can be checked afterwards by raised();
// nullptr means that the call returned normally.
template <typename F>
std::exception_ptr errorOf(F&& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <typename E>
bool raised(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so the case of no error has to be
  // answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// What the specified regular expression finds, de-duplicated in first-seen order.
QStringList regexCidrs(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}/\d{1,2}\b)"));
  QStringList found;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const QString match = it.next().captured(0);
    if (!found.contains(match)) found.append(match);
  }
  return found;
}

}  // namespace

class TestBackendParsing : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void heartbeatInterval_data();
  void heartbeatInterval();
  void liInfoFieldsAndFallbacks();
  void nodeFields_data();
  void nodeFields();
  void wrongKindsFailTheParse_data();
  void wrongKindsFailTheParse();
  void toStringList();
  void userConfig();
  void envelope_data();
  void envelope();
  void nodeLineMasksSecrets();
  void nodeDebugFileRollsOver();
  void heartbeatType_data();
  void heartbeatType();
  void pushedMessage();
  void versionRules_data();
  void versionRules();
  void routeList_data();
  void routeList();
  void cidrScannerMatchesTheRegex_data();
  void cidrScannerMatchesTheRegex();
  void cidrEntriesStandAlone();

 private:
  // Lives as long as the test object, so the debug file in it carries lines over from one test to
  // the next.
  QTemporaryDir _debugDir;
};

// Qt Test runs this before every test function and data row. It is needed because
// nodeDebugFileRollsOver leaves the shared directory set to a folder that does not exist.
void TestBackendParsing::init() {
  node_debug_file::setDirectory(_debugDir.path());
}

void TestBackendParsing::heartbeatInterval_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<int>("expected");
  // The interval is held between 30 and 3600: 10 is raised to 30 and 5000 is cut to 3600.
  // Unreadable or absent values also give 30, and 45.9 loses its fraction instead of being rounded
  // to 46.
  QTest::newRow("below range") << QByteArray(R"({"heartbeat_interval":10})") << 30;
  QTest::newRow("above range") << QByteArray(R"({"heartbeat_interval":5000})") << 3600;
  QTest::newRow("text") << QByteArray(R"({"heartbeat_interval":"120"})") << 120;
  QTest::newRow("bad text") << QByteArray(R"({"heartbeat_interval":"abc"})") << 30;
  QTest::newRow("absent") << QByteArray("{}") << 30;
  QTest::newRow("real truncated") << QByteArray(R"({"heartbeat_interval":45.9})") << 45;
}

void TestBackendParsing::heartbeatInterval() {
  QFETCH(QByteArray, json);
  QFETCH(int, expected);
  QCOMPARE(Parsers::_parseLiInfo(QStringLiteral("d"), object(json)).heartbeatInterval, expected);
}

void TestBackendParsing::liInfoFieldsAndFallbacks() {
  // One object mixes several loose kinds: the text "x" among the nodes is skipped, so two nodes
  // remain, id 2.7 becomes 2, the numbers 7 and 443 become text, and a single text becomes a list
  // of one.
  const LiInfo info = Parsers::_parseLiInfo(
      QStringLiteral("vpn.example"),
      object(R"({"server_name":7,"nodes":["x",{"id":1},{"id":2.7}],"web_whitelist":"https://a",
                 "backup_domains":["b",3],"route_table_url":null,"service_url":443,
                 "orvel_url":"o"})"));
  QCOMPARE(info.domain, QStringLiteral("vpn.example"));
  QCOMPARE(info.serviceName, QStringLiteral("7"));
  QCOMPARE(info.nodes.size(), 2);
  QCOMPARE(info.nodes[1].id, 2);
  QCOMPARE(info.webWhitelist, QStringList{QStringLiteral("https://a")});
  QCOMPARE(info.backupDomains, (QStringList{QStringLiteral("b"), QStringLiteral("3")}));
  QCOMPARE(info.routeTableUrl, std::nullopt);
  QCOMPARE(info.serviceUrl, std::optional<QString>(QStringLiteral("443")));
  QCOMPARE(info.orvelUrl, std::optional<QString>(QStringLiteral("o")));
  QCOMPARE(info.aboutTeam, std::nullopt);
  // The name is looked up in order: service_name, then server_name, and last the domain that the
  // caller passed in, as the empty object shows.
  QCOMPARE(Parsers::_parseLiInfo(QStringLiteral("d"),
                                 object(R"({"service_name":"S","server_name":"T"})"))
               .serviceName,
           QStringLiteral("S"));
  QCOMPARE(Parsers::_parseLiInfo(QStringLiteral("d"), QJsonObject()).serviceName,
           QStringLiteral("d"));
}

void TestBackendParsing::nodeFields_data() {
  QTest::addColumn<QByteArray>("json");
  // Names the member to read from the parsed node, so that one table can cover members of
  // different types by comparing them as text.
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("expected");
  QTest::newRow("WireGuard") << QByteArray(R"({"protocol":"WireGuard"})") << "protocol"
                             << "wireguard";
  QTest::newRow("SSL") << QByteArray(R"({"protocol":"SSL"})") << "protocol"
                       << "ssl";
  // A protocol that is neither WireGuard nor SSL is no error; it falls back to auto.
  QTest::newRow("other protocol") << QByteArray(R"({"protocol":"ipsec"})") << "protocol"
                                  << "auto";
  QTest::newRow("port absent") << QByteArray("{}") << "port"
                               << "443";
  QTest::newRow("port bad text") << QByteArray(R"({"port":"x"})") << "port"
                                 << "443";
  QTest::newRow("port text") << QByteArray(R"({"port":"8443"})") << "port"
                             << "8443";
  QTest::newRow("port real") << QByteArray(R"({"port":443.0})") << "port"
                             << "443";
  // A dns_servers list that is present wins even when it has no entries, so dns is not consulted;
  // only an absent or null dns_servers lets dns take over.
  QTest::newRow("empty dns_servers kept")
      << QByteArray(R"({"dns_servers":[],"dns":["1.1.1.1"]})") << "dns"
      << "";
  QTest::newRow("dns fallback") << QByteArray(R"({"dns":["1.1.1.1",8]})") << "dns"
                                << "1.1.1.1,8";
  QTest::newRow("null dns_servers falls back")
      << QByteArray(R"({"dns_servers":null,"dns":"9.9.9.9"})") << "dns"
      << "9.9.9.9";
  QTest::newRow("server_public_key fallback")
      << QByteArray(R"({"server_public_key":"PK"})") << "publicKey"
      << "PK";
  // With no entry in the wireguard list, the key and address come from the node itself; the next
  // row shows that an entry, once there, goes before them.
  QTest::newRow("empty wireguard list uses the node")
      << QByteArray(R"({"userinfo":{"wireguard":[]},"client_private_key":"K",
                       "client_ip_address":"10.0.0.2"})")
      << "client"
      << "K|10.0.0.2";
  QTest::newRow("wireguard entry wins")
      << QByteArray(R"({"userinfo":{"wireguard":[{"privatekey":"E","ipaddress":"10.9.0.1"}]},
                       "client_private_key":"K","client_ip_address":"10.0.0.2"})")
      << "client"
      << "E|10.9.0.1";
  // Presence decides, not content: privatekey is found first, so client_private_key in the same
  // entry is not tried and K must not appear.
  QTest::newRow("empty text counts as present")
      << QByteArray(R"({"userinfo":{"wireguard":[{"privatekey":"","client_private_key":"K"}]}})")
      << "client"
      << "|";
}

void TestBackendParsing::nodeFields() {
  QFETCH(QByteArray, json);
  QFETCH(QString, field);
  QFETCH(QString, expected);
  const LiNode node = Parsers::_parseNode(object(json));
  QString actual;
  if (field == QLatin1String("protocol")) {
    actual = node.protocol == VpnProtocol::wireguard ? QStringLiteral("wireguard")
             : node.protocol == VpnProtocol::ssl     ? QStringLiteral("ssl")
                                                     : QStringLiteral("auto");
  } else if (field == QLatin1String("port")) {
    actual = QString::number(node.port);
  } else if (field == QLatin1String("dns")) {
    actual = node.dnsServers.join(QLatin1Char(','));
  } else if (field == QLatin1String("publicKey")) {
    actual = node.publicKey;
  } else {
    // Every field name not handled above ends here, which is meant for "client"; the bar keeps key
    // and address apart, so a swap of the two would show.
    actual = node.clientPrivateKey + QLatin1Char('|') + node.clientIpAddress;
  }
  QCOMPARE(actual, expected);
}

void TestBackendParsing::wrongKindsFailTheParse_data() {
  QTest::addColumn<QByteArray>("json");
  // Here nodes itself is of the wrong kind, which fails the whole parse, whereas a wrong element
  // inside a proper list is merely skipped.
  QTest::newRow("nodes not a list") << QByteArray(R"({"nodes":{"id":1}})");
  // An id given as text is refused, although a port given as text is converted.
  QTest::newRow("node id is text") << QByteArray(R"({"nodes":[{"id":"1"}]})");
}

void TestBackendParsing::wrongKindsFailTheParse() {
  QFETCH(QByteArray, json);
  QVERIFY(raised<FormatError>(
      errorOf([&] { Parsers::_parseLiInfo(QStringLiteral("d"), object(json)); })));
}

void TestBackendParsing::toStringList() {
  // Inside a list every element becomes text, even null, and the whole number 1 is written without
  // a fraction.
  QCOMPARE(Parsers::_toStringList(QJsonArray{1, QJsonValue(), QStringLiteral("a"), 2.5}),
           (QStringList{QStringLiteral("1"), QStringLiteral("null"), QStringLiteral("a"),
                        QStringLiteral("2.5")}));
  QCOMPARE(Parsers::_toStringList(QStringLiteral("x")), QStringList{QStringLiteral("x")});
  QVERIFY(Parsers::_toStringList(QString()).isEmpty());
  // Outside a list only text is accepted; a bare number gives no entries, although the same number
  // inside a list would be kept.
  QVERIFY(Parsers::_toStringList(5).isEmpty());
  QVERIFY(Parsers::_toStringList(QJsonObject{{QStringLiteral("a"), 1}}).isEmpty());
  QVERIFY(Parsers::_toStringList(QJsonValue(QJsonValue::Undefined)).isEmpty());
}

void TestBackendParsing::userConfig() {
  const UserConfig full = Parsers::_parseUserConfig(
      object(R"({"wireguard":{"privatekey":"P","ipaddress":""},"forced_route_table_url":"u"})"));
  // One filled member is enough for the wireguard part to exist, even though the address here is
  // empty.
  QVERIFY(full.wireguard);
  QCOMPARE(full.wireguard->privateKey, QStringLiteral("P"));
  QCOMPARE(full.forcedRouteTableUrl, std::optional<QString>(QStringLiteral("u")));
  // When both members are empty, the part is dropped and the result equals a default UserConfig; a
  // wireguard value that is not an object ends the same way instead of throwing.
  QCOMPARE(Parsers::_parseUserConfig(object(R"({"wireguard":{"privatekey":"","ipaddress":""}})")),
           UserConfig{});
  QCOMPARE(Parsers::_parseUserConfig(object(R"({"wireguard":"P"})")), UserConfig{});
}

void TestBackendParsing::envelope_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<int>("status");  // 0: no error
  QTest::addColumn<QString>("result");
  // The message is built from the caller's label and msg; without msg the code itself takes its
  // place, as in the next row.
  QTest::newRow("401 with msg") << QByteArray(R"({"code":401,"msg":"expired"})") << 401
                                << "心跳 失败: expired";
  QTest::newRow("500 without msg") << QByteArray(R"({"code":500})") << 500 << "心跳 失败: 500";
  // The code is truncated, so 403.9 is reported as 403, and a msg that is a number is turned into
  // text.
  QTest::newRow("real code") << QByteArray(R"({"code":403.9,"msg":7})") << 403 << "心跳 失败: 7";
  // Data that is not an object is replaced by an empty one, so callers can read keys from the
  // result without checking its kind.
  QTest::newRow("200 list data") << QByteArray(R"({"code":200,"data":[1]})") << 0 << "{}";
  // A null code counts the same as a missing one: the reply is taken as a success and its data is
  // returned.
  QTest::newRow("null code") << QByteArray(R"({"code":null,"data":{"a":1}})") << 0 << "{\"a\":1}";
  QTest::newRow("no code") << QByteArray(R"({"data":{"a":1}})") << 0 << "{\"a\":1}";
}

void TestBackendParsing::envelope() {
  QFETCH(QByteArray, json);
  QFETCH(int, status);
  QFETCH(QString, result);
  try {
    const QJsonObject data = Parsers::_unwrapData(object(json), QStringLiteral("心跳"));
    // Reached only when nothing was thrown, so a row that expects an error fails here instead of
    // passing unnoticed.
    QCOMPARE(status, 0);
    QCOMPARE(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact)), result);
  } catch (const ApiException& e) {
    QCOMPARE(e.status(), std::optional<int>(status));
    QCOMPARE(e.message(), result);
    QVERIFY(!e.retryable());
  }
  // A code given as text is refused even when it reads 200; the kind is checked before the value.
  QVERIFY(raised<FormatError>(
      errorOf([] { Parsers::_unwrapData(object(R"({"code":"200"})"), QStringLiteral("x")); })));
}

void TestBackendParsing::nodeLineMasksSecrets() {
  QStringList lines;
  // The callback holds lines by reference and gets the log lines of every source, hence the filter
  // on the name.
  const int observer = diagnostic_log::addObserver([&](const QString& source, const QString& line) {
    if (source == QLatin1String("HttpBackendRepository")) lines.append(line);
  });
  Parsers::_parseNode(object(R"({"name":"n1","client_private_key":"SECRET1",
      "userinfo":{"wireguard":[{"privatekey":"SECRET2","password":"SECRET3","token":"SECRET4"}]}})"));
  // Has to come before the checks: a failing QCOMPARE returns from the function at once, and an
  // observer still registered would then refer to a list that no longer exists.
  diagnostic_log::removeObserver(observer);
  QCOMPARE(lines.size(), 1);
  QVERIFY(lines[0].startsWith(QStringLiteral("_parseNode raw: ")));
  QVERIFY(lines[0].contains(QStringLiteral("n1")));
  QFile file(node_debug_file::path());
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QString written = QString::fromUtf8(file.readAll());
  QVERIFY(written.startsWith(QLatin1Char('[')));
  QVERIFY(written.contains(QStringLiteral("] _parseNode raw: ")));
  QVERIFY(written.endsWith(QLatin1Char('\n')));
  // The four secrets share the beginning SECRET, so one search covers them all, in the log line
  // and in the file alike; the mask must be there to show that the values were replaced.
  for (const QString& text : {lines[0], written}) {
    QVERIFY(!text.contains(QStringLiteral("SECRET")));
    QVERIFY(text.contains(diagnostic_log::kMask));
  }
}

void TestBackendParsing::nodeDebugFileRollsOver() {
  QTemporaryDir dir;
  // A fresh directory makes the sizes below depend on this test's lines alone.
  node_debug_file::setDirectory(dir.path());
  const QString line = QString(1000, QLatin1Char('x')) + QLatin1Char('\n');
  // Each line is 1001 bytes, so 1200 of them make 1,201,200 bytes; the older file appears only if
  // this goes past kRollOverBytes.
  for (int i = 0; i < 1200; ++i) node_debug_file::append(line);
  QVERIFY(QFileInfo(node_debug_file::path()).size() <= node_debug_file::kRollOverBytes);
  QVERIFY(QFileInfo::exists(node_debug_file::path() + QStringLiteral(".1")));
  // A directory that cannot be written is ignored.
  node_debug_file::setDirectory(dir.filePath(QStringLiteral("missing/deeper")));
  // Nothing is compared from here on: the check is that neither the append nor a parse, which also
  // writes to the debug file, throws when the folder is missing.
  node_debug_file::append(line);
  Parsers::_parseNode(object(R"({"id":1})"));
}

void TestBackendParsing::heartbeatType_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<int>("type");
  // The enumerators are passed as int, so the type needs no registration with Qt's meta-type
  // system to be used as a column.
  const int confirm = int(HeartbeatReturnType::confirm);
  const int notify = int(HeartbeatReturnType::notification);
  const int update = int(HeartbeatReturnType::liUpdate);
  const int force = int(HeartbeatReturnType::forceDisconnect);
  // An action that is not known is treated as a plain confirmation, and the data is found inside
  // an envelope as well as at the top level.
  QTest::newRow("unknown action in envelope")
      << QByteArray(R"({"code":200,"data":{"action":"dance"}})") << confirm;
  QTest::newRow("notify bare") << QByteArray(R"({"action":"notify"})") << notify;
  QTest::newRow("li_update") << QByteArray(R"({"action":"li_update"})") << update;
  // The flag outranks the action: a notify that also carries force_disconnect is reported as a
  // forced disconnect.
  QTest::newRow("fd true") << QByteArray(R"({"action":"notify","force_disconnect":true})") << force;
  QTest::newRow("fd 1") << QByteArray(R"({"force_disconnect":1})") << force;
  QTest::newRow("fd 1.0") << QByteArray(R"({"force_disconnect":1.0})") << force;
  QTest::newRow("fd text 1") << QByteArray(R"({"force_disconnect":"1"})") << force;
  QTest::newRow("fd text true") << QByteArray(R"({"force_disconnect":"true"})") << force;
  // The text form is case-sensitive here, so TRUE does not disconnect, while is_required in a
  // version reply does accept TRUE.
  QTest::newRow("fd TRUE") << QByteArray(R"({"force_disconnect":"TRUE"})") << confirm;
  QTest::newRow("fd 0") << QByteArray(R"({"force_disconnect":0})") << confirm;
  QTest::newRow("action wins over false")
      << QByteArray(R"({"action":"force_disconnect","force_disconnect":false})") << force;
}

void TestBackendParsing::heartbeatType() {
  QFETCH(QByteArray, json);
  QFETCH(int, type);
  const HeartbeatResponse response = Parsers::_parseHeartbeat(object(json));
  QCOMPARE(int(response.type), type);
  // These rows carry no notification object, so the type alone is set and message stays empty;
  // pushedMessage covers the other case.
  if (response.type == HeartbeatReturnType::notification) QVERIFY(!response.message);
}

void TestBackendParsing::pushedMessage() {
  const auto first = Parsers::_parseHeartbeat(
      object(R"({"action":"notify","notification":{"text":"hi","url":"","carry_credentials":1}})"));
  const auto second = Parsers::_parseHeartbeat(
      object(R"({"action":"notify","notification":{"carry_credentials":"true","url":"u"}})"));
  QVERIFY(first.message && second.message);
  // No id was sent, so one is made up: 36 characters is the length of a UUID in text form, 32 hex
  // digits and 4 hyphens. Two parses must give different ones.
  QCOMPARE(first.message->id.size(), 36);
  QVERIFY(first.message->id != second.message->id);
  QCOMPARE(first.message->text, std::optional<QString>(QStringLiteral("hi")));
  QCOMPARE(first.message->url, std::nullopt);
  // Only a JSON true switches this on. The number 1 and the text "true" do not, although the same
  // two values do count for force_disconnect.
  QVERIFY(!first.message->carryCredentials);
  QVERIFY(!second.message->carryCredentials);
  QCOMPARE(second.message->url, std::optional<QString>(QStringLiteral("u")));
  const auto third = Parsers::_parseHeartbeat(
      object(R"({"action":"notify","notification":{"id":12,"carry_credentials":true}})"));
  QCOMPARE(third.message->id, QStringLiteral("12"));
  QVERIFY(third.message->carryCredentials);
  // A notification that is not an object fails the parse instead of being dropped.
  QVERIFY(raised<FormatError>(errorOf(
      [] { Parsers::_parseHeartbeat(object(R"({"action":"notify","notification":"text"})")); })));
}

void TestBackendParsing::versionRules_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<QString>("expected");  // "none", "error" or latest|required
  QTest::newRow("same version") << QByteArray(R"({"latest_version":"0.1.0"})") << "none";
  QTest::newRow("absent") << QByteArray("{}") << "none";
  // The running version is 0.1.0 in every row, so 0.0.9 is older and is still offered: the check
  // is for a different version, not a higher one.
  QTest::newRow("lower is an update")
      << QByteArray(R"({"latest_version":"0.0.9"})") << "0.0.9|false";
  QTest::newRow("TRUE text") << QByteArray(R"({"latest_version":"1","is_required":"TRUE"})")
                             << "1|true";
  QTest::newRow("number 1") << QByteArray(R"({"latest_version":"1","is_required":1})") << "1|true";
  // Code 400 means that there is no update; the rest is not evaluated, or the text in update_time
  // would have raised FormatError.
  QTest::newRow("code 400") << QByteArray(R"({"code":400,"latest_version":"9","update_time":"x"})")
                            << "none";
  QTest::newRow("code 500") << QByteArray(R"({"code":500,"msg":"down"})") << "error";
  QTest::newRow("enveloped") << QByteArray(R"({"code":200,"data":{"latest_version":"2",
                                "update_time":1700000000}})")
                             << "2|false";
  // The expected word format stands for a FormatError, which the test tells apart from the
  // ApiException behind error.
  QTest::newRow("update_time text")
      << QByteArray(R"({"latest_version":"2","update_time":"x"})") << "format";
}

void TestBackendParsing::versionRules() {
  QFETCH(QByteArray, json);
  QFETCH(QString, expected);
  try {
    const auto info = Parsers::_parseVersion(object(json), QStringLiteral("0.1.0"));
    const QString actual = info
                               ? info->latestVersion + (info->isRequired ? QStringLiteral("|true")
                                                                         : QStringLiteral("|false"))
                               : QStringLiteral("none");
    QCOMPARE(actual, expected);
  } catch (const ApiException& e) {
    // Each outcome is turned into a word and compared, so a row that ends in the wrong way fails
    // with both words in its message.
    QCOMPARE(QStringLiteral("error"), expected);
    QCOMPARE(e.message(), QStringLiteral("版本检查 失败: down"));
  } catch (const FormatError&) {
    QCOMPARE(QStringLiteral("format"), expected);
  }
}

void TestBackendParsing::routeList_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<QStringList>("expected");
  // Addresses found by scanning text are listed once each, in the order first seen; the next row
  // shows that a real JSON list is taken as it stands, repeats included.
  QTest::newRow("plain lines, one repeated") << "10.0.0.0/8\n192.168.0.0/16\n10.0.0.0/8\n"
                                             << QStringList{"10.0.0.0/8", "192.168.0.0/16"};
  QTest::newRow("list keeps duplicates")
      << R"(["1.0.0.0/8", 5, "1.0.0.0/8"])" << QStringList{"1.0.0.0/8", "5", "1.0.0.0/8"};
  QTest::newRow("envelope list") << R"({"code":200,"data":{"routes":["a","b"]}})"
                                 << QStringList{"a", "b"};
  // The routes value is text that holds a JSON list, so it is decoded a second time; x survives,
  // which a scan for addresses would have dropped.
  QTest::newRow("envelope JSON text") << R"({"code":200,"data":{"routes":"[\"2.0.0.0/8\",\"x\"]"}})"
                                      << QStringList{"2.0.0.0/8", "x"};
  QTest::newRow("envelope comma text")
      << R"({"code":200,"data":{"routes":"3.0.0.0/8, 4.4.0.0/16,3.0.0.0/8"}})"
      << QStringList{"3.0.0.0/8", "4.4.0.0/16"};
  QTest::newRow("bare object") << R"({"routes":[1]})" << QStringList{"1"};
  // The body is itself a JSON string, and the object inside it is read like a bare reply.
  QTest::newRow("text holding an object")
      << R"("{\"routes\":[\"5.0.0.0/8\"]}")" << QStringList{"5.0.0.0/8"};
  QTest::newRow("blank text") << R"("  ")" << QStringList{};
  QTest::newRow("routes not text") << R"({"routes":7})" << QStringList{};
  QTest::newRow("number") << "5" << QStringList{};
  // An error page is not JSON and contains no address, so it gives an empty list instead of an
  // error.
  QTest::newRow("html page") << "<html><body>502 Bad Gateway</body></html>" << QStringList{};
  QTest::newRow("not range tested") << "999.1.1.1/99" << QStringList{"999.1.1.1/99"};
}

void TestBackendParsing::routeList() {
  QFETCH(QString, body);
  QFETCH(QStringList, expected);
  QCOMPARE(Parsers::_parseRouteList(body), expected);
}

void TestBackendParsing::cidrScannerMatchesTheRegex_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("empty") << "";
  QTest::newRow("simple") << "10.0.0.0/8";
  // 1234 has too many digits, and starting inside it is ruled out because there is no word
  // boundary; only the second address is found.
  QTest::newRow("long digit run") << "1234.1.1.1/8 1.1.1.1/8";
  QTest::newRow("long last group") << "1.1.1.1234/8";
  // Taking 12 and leaving the 3 is not allowed, as the prefix must end at a word boundary, so
  // nothing matches.
  QTest::newRow("three-digit prefix") << "1.2.3.4/123";
  QTest::newRow("letter after prefix") << "01.2.3.4/5x 01.2.3.4/5";
  QTest::newRow("underscore after") << "1.2.3.4/5_ 1.2.3.4/6";
  QTest::newRow("letter before") << "a1.2.3.4/5 _1.2.3.4/5 -1.2.3.4/5";
  QTest::newRow("overlapping start") << "1.1.1.1.1/8";
  QTest::newRow("five groups") << "9.1.2.3.4/24";
  QTest::newRow("adjacent by slash") << "1.1.1.1/8/2.2.2.2/16";
  QTest::newRow("dot after") << "1.1.1.1/8.5 2.2.2.2/16.";
  QTest::newRow("comma list") << "1.1.1.1/8,2.2.2.2/16,,1.1.1.1/8";
  QTest::newRow("missing prefix") << "1.1.1.1/ 1.1.1.1 1.1.1/8";
  // The neighbours are letters and a digit outside ASCII; they neither belong to an address nor
  // prevent one, so all three are found.
  QTest::newRow("non-ASCII around") << QString::fromUtf8("路由1.2.3.4/24表 ٣1.2.3.4/8 é5.6.7.8/9é");
  QTest::newRow("json quoted") << R"(["10.1.0.0/16","10.2.0.0/16"])";
  QTest::newRow("nested digits") << "12.34.56.78/90123 12.34.56.78/9";
  QTest::newRow("leading zeros") << "001.002.003.004/05";
  QTest::newRow("at edges") << "1.2.3.4/5";
  QTest::newRow("trailing dot digits") << "1.2.3.4/55.6.7.8.9/10";

  // Thousands of blocks, the same again in another order with zero-padded and first-group-only
  // variants among them: the seen set and the entries' buffer grow several times on the way.
  QString many;
  for (int k = 0; k < 3000; ++k) {
    many += QStringLiteral("%1.%2.%3.0/%4\n").arg(1 + k % 223).arg(k / 223).arg(k % 7).arg(k % 33);
  }
  for (int k = 2999; k >= 0; k -= 2) {
    many += QStringLiteral("x %1.%2.%3.0/%4, 0%1.%2.%3.0/%4 %5.9.9.9/9;")
                .arg(1 + k % 223)
                .arg(k / 223)
                .arg(k % 7)
                .arg(k % 33)
                .arg(k % 1000);
  }
  QTest::newRow("many, repeated") << many;
}

void TestBackendParsing::cidrScannerMatchesTheRegex() {
  QFETCH(QString, text);
  QCOMPARE(Parsers::_extractCidrs(text), regexCidrs(text));
}

// The entries share one buffer: each must still behave as a string of its own.
void TestBackendParsing::cidrEntriesStandAlone() {
  QStringList entries;
  {
    // The source text ends with this inner block, so the entries must not point into it.
    const QString text = QStringLiteral("10.0.0.0/8 192.168.0.0/16 172.16.0.0/12 10.0.0.0/8");
    entries = Parsers::_extractCidrs(text);
  }
  const QStringList expected{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"};
  QCOMPARE(entries, expected);
  // utf16() promises a zero after the last character; in a shared buffer that place could hold the
  // next entry's text.
  for (const QString& entry : entries) QCOMPARE(entry.utf16()[entry.size()], 0);

  // Changing one leaves the others, and copies of it, as they were.
  QString middle = entries[1];
  {
    const QString firstCopy = entries[0];
    entries[0].append(QStringLiteral("!"));
    // Writing through the index must detach or stay within this entry: 172 becomes 972, and
    // nothing else may change.
    entries[2][0] = QLatin1Char('9');
    QCOMPARE(entries, (QStringList{"10.0.0.0/8!", "192.168.0.0/16", "972.16.0.0/12"}));
    QCOMPARE(firstCopy, expected[0]);
  }

  // The last one holding the buffer may grow over its old neighbours' places, and shrink.
  entries.clear();
  const QString tail = QStringLiteral(" and a good deal more than the buffer held after it");
  // With the list cleared, middle may be the only holder and so may grow in place, over characters
  // that belonged to its neighbours.
  middle.append(tail);
  QCOMPARE(middle, expected[1] + tail);
  QCOMPARE(middle.utf16()[middle.size()], 0);
  // Three more than the tail also removes /16, and the zero must then follow at the new, shorter
  // end.
  middle.chop(tail.size() + 3);
  QCOMPARE(middle, QStringLiteral("192.168.0.0"));
  QCOMPARE(middle.utf16()[middle.size()], 0);
}

// Runs the tests on a QCoreApplication, without a display. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestBackendParsing)
#include "tst_backend_parsing.moc"
