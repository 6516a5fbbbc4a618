/*
 * Runs the HTTP backend repository against scripted servers on the loopback interface and checks
 * both what it sends and what it makes of the answers. A test usually builds a fresh Rig, scripts
 * its server, runs the repository's task with runTask or errorOf, then compares the result and the
 * requests the server recorded. A handler picks its answer from the request, while queued replies
 * are used up in call order, so either must be in place before the task starts. The token test
 * over HTTPS wires up its own three servers and changes the application configuration for its
 * duration. Failures come back as exception pointers, which a small helper turns into typed
 * errors.
 */
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "core/common/errors.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/http_backend_repository.h"
#include "core/repositories/node_debug_file.h"
#include "support/http_fixture.h"
#include "support/run_task.h"
#include "support/test_certificates.h"

using namespace std::chrono_literals;
using test_support::errorOf;
using test_support::HttpFixture;
using test_support::HttpRequestRecord;
using test_support::runTask;
using test_support::ScriptedReply;

namespace {

// Matches a lower-case version 4 UUID only: the third group must start with 4 and the fourth with
// 8, 9, a or b. Upper-case digits or surrounding braces would fail the match.
const QRegularExpression kUuidV4(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// Rethrows the stored exception to find out whether it is an E, the only way to look inside an
// exception_ptr. Returns null for no error and for an error of another type, so a QVERIFY on the
// result covers both.
template <typename E>
const E* as(const std::exception_ptr& error, std::optional<E>& holder) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    // The copy in the caller's holder keeps the error readable after the catch block ends. The
    // returned pointer is therefore valid only as long as the holder lives and is not refilled.
    holder.emplace(e);
    return &*holder;
  } catch (...) {
  }
  return nullptr;
}

// A body that is not a JSON object yields an empty object, so later lookups give empty strings and
// the comparison fails instead of crashing.
QJsonObject bodyOf(const HttpRequestRecord& request) {
  return QJsonDocument::fromJson(request.body).object();
}

// A server, a client with short limits and the repository over them.
struct Rig {
  // Members are destroyed in reverse order: the repository goes first, then the client it points
  // to, then the server. Keep this order, because the repository is given only a raw pointer to
  // the client.
  HttpFixture server;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<HttpBackendRepository> repo;

  // The first limit is the one the service description test shortens, the second and third bound
  // the head and the body of a route table, and the last is a size cap in bytes, here 64 MiB.
  // Tests of timeouts and caps pass their own values.
  explicit Rig(HttpBackendRepository::Timing timing = {2s, 2s, 5s, 64 * 1024 * 1024}) {
    // A failed QVERIFY would only return from this constructor and let the test go on with a null
    // repository, so a missing server ends the whole run instead.
    if (!server.listen()) qFatal("no loopback server");
    api = std::make_unique<ApiClient>(server.baseUrl(), ApiClient::_createDefaultClient(),
                                      ApiClient::Timing{1s, 10ms});
    repo = std::make_unique<HttpBackendRepository>(api.get(), timing);
  }
};

}  // namespace

// Qt Test runs the private slots as tests, in the order they are declared. A slot with the suffix
// _data runs before its namesake and supplies the rows, and the namesake then runs once for each
// row.
class TestHttpBackendRepository : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void fetchLiInfoNormalisesTheAddress();
  void fetchLiInfoAsksForThePathAsWritten_data();
  void fetchLiInfoAsksForThePathAsWritten();
  void fetchLiInfoReadsTheReply_data();
  void fetchLiInfoReadsTheReply();
  void fetchLiInfoGivesNoneOnTimeoutOrRefusal();
  void signInMakesThreeCalls();
  void signInFallsBackAndIgnoresUserConfigFailure();
  void signInRejectedByTheEnvelope();
  void networkConfig();
  void routeTableProgress_data();
  void routeTableProgress();
  void routeTableUrlAndHeaders();
  void routeTableTokenOnlyToTheBackendOverHttps_data();
  void routeTableTokenOnlyToTheBackendOverHttps();
  void routeTableFailures_data();
  void routeTableFailures();
  void heartbeatRequest();
  void versionCheckRequest();
  void logUpload_data();
  void logUpload();

 private:
  QTemporaryDir _debugDir;
};

void TestHttpBackendRepository::initTestCase() {
  // Set before the first test, so that debug files land in a temporary directory that is removed
  // together with the test object.
  node_debug_file::setDirectory(_debugDir.path());
}

void TestHttpBackendRepository::fetchLiInfoNormalisesTheAddress() {
  Rig rig;
  rig.server.setHandler([](const auto&) {
    return ScriptedReply::json(200, R"({"service_name":"S","nodes":[{"id":1}]})");
  });
  // Cuts the seven characters of the scheme, which leaves "host:port". The test can then add its
  // own prefix, or none.
  const QString hostPort = rig.server.baseUrl().mid(QStringLiteral("http://").size());
  // The service's own host, not the backend: the test server stands for both here.
  const auto plain = runTask(rig.repo->fetchLiInfo(QStringLiteral("http://") + hostPort));
  const auto slashed =
      runTask(rig.repo->fetchLiInfo(QStringLiteral("  http://") + hostPort + QStringLiteral("/ ")));
  QVERIFY(plain && slashed);
  QCOMPARE(plain->serviceName, QStringLiteral("S"));
  // The cleaned address is used only for the request. The result keeps the domain exactly as the
  // caller passed it, blanks and slash included.
  QCOMPARE(slashed->domain, QStringLiteral("  http://") + hostPort + QStringLiteral("/ "));
  const auto requests = rig.server.requests();
  QCOMPARE(requests.size(), 2);
  for (const auto& request : requests) {
    QCOMPARE(request.target, QByteArray("/api/v1/li/info"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("Accept"), QByteArray("application/json"));
  }
  // A bare host gets "https://"; against this plain server that fails, and fails quietly.
  QCOMPARE(runTask(rig.repo->fetchLiInfo(hostPort)), std::nullopt);
}

void TestHttpBackendRepository::fetchLiInfoAsksForThePathAsWritten_data() {
  QTest::addColumn<QString>("suffix");  // what follows "http://host:port" in the address
  QTest::addColumn<QByteArray>("target");
  // Just one slash goes: "//" becomes "/", and appending "/api/v1/li/info" gives
  // "//api/v1/li/info". Stripping all of them would lose a path the address really contains.
  QTest::newRow("two slashes lose one") << "//" << QByteArray("//api/v1/li/info");
  QTest::newRow("a folder") << "/svc/" << QByteArray("/svc/api/v1/li/info");
  QTest::newRow("a folder and two slashes") << "/svc//" << QByteArray("/svc//api/v1/li/info");
  // Decoding %2F would turn the single segment "a%2Fb" into the two segments "a/b" and ask for a
  // different resource.
  QTest::newRow("percent escapes kept") << "/a%2Fb/" << QByteArray("/a%2Fb/api/v1/li/info");
}

// The request line carries exactly the path the address gives, one trailing "/" removed.
void TestHttpBackendRepository::fetchLiInfoAsksForThePathAsWritten() {
  QFETCH(QString, suffix);
  QFETCH(QByteArray, target);
  Rig rig;
  rig.server.setHandler([](const auto&) {
    return ScriptedReply::json(200, R"({"service_name":"S","nodes":[{"id":1}]})");
  });
  QVERIFY(runTask(rig.repo->fetchLiInfo(rig.server.baseUrl() + suffix)));
  // value(0) gives an empty record when nothing was received, so the comparison fails cleanly
  // where an index would be out of range.
  QCOMPARE(rig.server.requests().value(0).target, target);
}

void TestHttpBackendRepository::fetchLiInfoReadsTheReply_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("contentType");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("serviceName");  // empty: none expected
  const QByteArray utf8Name = QString::fromUtf8("服务").toUtf8();
  // A bare object counts as a service description only if its node list has an entry; the next row
  // has the same name with an empty list and gives none. Inside an envelope the nodes may be
  // absent altogether.
  QTest::newRow("bare") << 200 << QByteArray("application/json")
                        << QByteArray(R"({"service_name":"A","nodes":[{}]})") << "A";
  QTest::newRow("bare without nodes") << 200 << QByteArray("application/json")
                                      << QByteArray(R"({"service_name":"A","nodes":[]})") << "";
  QTest::newRow("envelope without nodes")
      << 200 << QByteArray("application/json")
      << QByteArray(R"({"code":200,"data":{"service_name":"B"}})") << "B";
  // A null code is treated like success, whereas the 404 in the next row rejects the reply even
  // though its data is well formed.
  QTest::newRow("null code") << 200 << QByteArray("application/json")
                             << QByteArray(R"({"code":null,"data":{"service_name":"C"}})") << "C";
  QTest::newRow("error code") << 200 << QByteArray("application/json")
                              << QByteArray(R"({"code":404,"data":{"service_name":"B"}})") << "";
  QTest::newRow("data not an object")
      << 200 << QByteArray("application/json") << QByteArray(R"({"code":200,"data":[]})") << "";
  QTest::newRow("status 500") << 500 << QByteArray("application/json")
                              << QByteArray(R"({"service_name":"A","nodes":[{}]})") << "";
  QTest::newRow("a list") << 200 << QByteArray("application/json") << QByteArray("[1]") << "";
  QTest::newRow("blank") << 200 << QByteArray("application/json") << QByteArray("  ") << "";
  // "nodes" is an object here, not a list. The mistyped field must end in no result, not in an
  // exception reaching the caller.
  QTest::newRow("wrong kind") << 200 << QByteArray("application/json")
                              << QByteArray(R"({"nodes":{"id":1}})") << "";
  QTest::newRow("json is UTF-8") << 200 << QByteArray("application/json")
                                 << QByteArray(R"({"service_name":")" + utf8Name +
                                               R"(","nodes":[{}]})")
                                 << QString::fromUtf8("服务");
  // Without a declared charset, a type other than JSON is read as Latin-1. The bytes c3 a9
  // therefore become two characters, not the single "é" that UTF-8 would give.
  QTest::newRow("other type is Latin-1")
      << 200 << QByteArray("text/plain")
      << QByteArray("{\"service_name\":\"caf\xc3\xa9\",\"nodes\":[{}]}")
      << QString::fromLatin1("caf\xc3\xa9");
  // A charset named in the header overrides the Latin-1 default, so the same content type now
  // yields the two Chinese characters.
  QTest::newRow("declared charset")
      << 200 << QByteArray("text/plain; charset=utf-8")
      << QByteArray(R"({"service_name":")" + utf8Name + R"(","nodes":[{}]})")
      << QString::fromUtf8("服务");
}

void TestHttpBackendRepository::fetchLiInfoReadsTheReply() {
  QFETCH(int, status);
  QFETCH(QByteArray, contentType);
  QFETCH(QByteArray, body);
  QFETCH(QString, serviceName);
  Rig rig;
  // The handler refers to the row's variables, which are declared before the rig and so outlive
  // the server that calls it.
  rig.server.setHandler(
      [&](const auto&) { return ScriptedReply::text(status, body, contentType); });
  const auto info = runTask(rig.repo->fetchLiInfo(rig.server.baseUrl()));
  // An empty name in the row means that no description is expected at all, so this table cannot
  // express a reply whose name is empty.
  if (serviceName.isEmpty()) {
    QCOMPARE(info, std::nullopt);
  } else {
    QVERIFY(info);
    QCOMPARE(info->serviceName, serviceName);
  }
  QCOMPARE(rig.server.requestCount(), 1);  // one attempt, no retry
}

void TestHttpBackendRepository::fetchLiInfoGivesNoneOnTimeoutOrRefusal() {
  // Only the first limit, 300 ms, matters for the silent server. The other values merely fill the
  // remaining fields.
  Rig rig({300ms, 2s, 5s, 1024});
  rig.server.setHandler([](const auto&) {
    ScriptedReply silent;
    silent.neverAnswer = true;
    return silent;
  });
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(runTask(rig.repo->fetchLiInfo(rig.server.baseUrl())), std::nullopt);
  // Shows that the empty result came from waiting out the limit and not from an early failure. The
  // 20 ms below the limit leave room for timer inaccuracy.
  QVERIFY(clock.elapsed() >= 280);
  QCOMPARE(rig.server.requestCount(), 1);
  // Nothing listens on this port, so the connection itself is refused. That ends in the same empty
  // result as a timeout.
  const QString refused =
      QStringLiteral("http://127.0.0.1:") + QString::number(test_support::closedPort());
  QCOMPARE(runTask(rig.repo->fetchLiInfo(refused)), std::nullopt);

  // A valid answer that is larger than any service description: read no further than the cap.
  Rig large;
  // The padding is 40 times 32 KiB, or 1.25 MiB, far below the 64 MiB this rig allows for route
  // tables. The refusal must therefore come from a separate, smaller limit for service
  // descriptions. The JSON is complete and valid, so its size is the only thing wrong with it.
  large.server.setHandler([](const auto&) {
    ScriptedReply reply = ScriptedReply::json(200, {});
    reply.chunks = {R"({"server_name":"Li","nodes":[{"id":3,"name":"n"}],"pad":")"};
    reply.chunks.append(QList<QByteArray>(40, QByteArray(32 * 1024, 'x')));
    reply.chunks.append("\"}");
    reply.chunked = true;
    return reply;
  });
  QCOMPARE(runTask(large.repo->fetchLiInfo(large.server.baseUrl())), std::nullopt);
}

void TestHttpBackendRepository::signInMakesThreeCalls() {
  Rig rig;
  QStringList logged;
  // The observer writes into a local list, so it has to be removed before that list goes out of
  // scope.
  const int observer = diagnostic_log::addObserver(
      [&](const QString&, const QString& line) { logged.append(line); });
  rig.server.setHandler([](const HttpRequestRecord& request) {
    if (request.target == "/api/v1/li/info") {
      // The name arrives as "server_name" here and as "service_name" in other tests; both end up
      // in serviceName.
      return ScriptedReply::json(200, R"({"server_name":"Li","nodes":[{"id":3,"name":"n"}]})");
    }
    if (request.target == "/api/v1/auth/login") {
      // Holds two candidate tokens and a numeric session id. The checks below expect
      // "access_token" to win over "token", and 77 to become the string "77".
      return ScriptedReply::json(
          200, R"({"code":200,"data":{"access_token":"T1","token":"T2","session_id":77,
                   "expire":1700000000}})");
    }
    return ScriptedReply::json(
        200,
        R"({"code":200,"data":{"forced_route_table_url":"/r","wireguard":{"ipaddress":"10.7.0.2"}}})");
  });
  const QString password = QStringLiteral("pw-5ecret!");
  const LoginSession session = runTask(rig.repo->loginAndCreateSession(
      QStringLiteral("li.example"), QStringLiteral("alice"), password));
  // The second sign-in supplies another nonce to compare with. Each sign-in makes three requests,
  // so 0 to 2 belong to the first and 3 to 5 to the second, with the logins at 1 and 4.
  const LoginSession again = runTask(rig.repo->loginAndCreateSession(
      QStringLiteral("li.example"), QStringLiteral("alice"), password));
  diagnostic_log::removeObserver(observer);

  QCOMPARE(session.token, QStringLiteral("T1"));
  QCOMPARE(session.sessionId, QStringLiteral("77"));
  QCOMPARE(session.liInfo.serviceName, QStringLiteral("Li"));
  QCOMPARE(session.liInfo.domain, QStringLiteral("li.example"));
  QCOMPARE(session.liInfo.nodes.size(), 1);
  QCOMPARE(session.userConfig.forcedRouteTableUrl, std::optional<QString>(QStringLiteral("/r")));
  QCOMPARE(session.userConfig.wireguard->ipAddress, QStringLiteral("10.7.0.2"));

  const auto requests = rig.server.requests();
  QCOMPARE(requests.size(), 6);
  QCOMPARE(requests[0].method, QByteArray("GET"));
  // During sign-in the service description is asked of the backend, with the domain in a header.
  // fetchLiInfo, by contrast, goes straight to the service's own host.
  QCOMPARE(requests[0].header("X-Li-Domain"), QByteArray("li.example"));
  QVERIFY(!requests[0].hasHeader("Authorization"));
  QCOMPARE(requests[1].method, QByteArray("POST"));
  QVERIFY(!requests[1].hasHeader("Authorization"));
  const QJsonObject login = bodyOf(requests[1]);
  // Compares the raw bytes because the order of the keys matters here. QJsonObject sorts its keys
  // and would put "client_nonce" first, so the body cannot simply be built from one.
  QVERIFY(requests[1].body.startsWith("{\"username\":\"alice\",\"password\":"));
  QCOMPARE(login.value(QStringLiteral("password")).toString(), password);
  const QString nonce = login.value(QStringLiteral("client_nonce")).toString();
  QVERIFY2(kUuidV4.match(nonce).hasMatch(), qPrintable(nonce));
  // The nonce must be new for every login, not made once per repository or process.
  QVERIFY(nonce != bodyOf(requests[4]).value(QStringLiteral("client_nonce")).toString());
  QCOMPARE(requests[2].target, QByteArray("/api/v1/user/config"));
  QCOMPARE(requests[2].header("Authorization"), QByteArray("Bearer T1"));
  QVERIFY(!requests[2].hasHeader("X-Li-Domain"));
  // Covers the lines logged during both sign-ins. The password is unusual enough not to turn up in
  // a log line by chance.
  for (const QString& line : logged) QVERIFY2(!line.contains(password), qPrintable(line));
  QCOMPARE(again.sessionId, QStringLiteral("77"));
}

// Only the login call decides whether a sign-in succeeds. An empty service description and a 403
// for the user configuration are both tolerated, and the session then carries default values.
void TestHttpBackendRepository::signInFallsBackAndIgnoresUserConfigFailure() {
  Rig rig;
  rig.server.setHandler([](const HttpRequestRecord& request) {
    if (request.target == "/api/v1/li/info") return ScriptedReply::json(200, "{}");
    if (request.target == "/api/v1/auth/login") {
      // The session id is present but empty, and no token is given. The empty id must count as
      // missing and be replaced by a generated UUID, while the token stays empty.
      return ScriptedReply::json(200, R"({"code":200,"data":{"session_id":""}})");
    }
    return ScriptedReply::text(403, "forbidden");
  });
  const LoginSession first = runTask(rig.repo->loginAndCreateSession(
      QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("p")));
  const LoginSession second = runTask(rig.repo->loginAndCreateSession(
      QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("p")));
  QCOMPARE(first.token, QString());
  QVERIFY(kUuidV4.match(first.sessionId).hasMatch());
  // The replacement id is generated anew for each sign-in; a fixed or cached one would make two
  // sessions look the same.
  QVERIFY(first.sessionId != second.sessionId);
  QCOMPARE(first.userConfig, UserConfig{});
  // The fixture trims header values: "Bearer " with nothing after it.
  QCOMPARE(rig.server.requests()[2].header("Authorization"), QByteArray("Bearer"));
}

void TestHttpBackendRepository::signInRejectedByTheEnvelope() {
  Rig rig;
  rig.server.setHandler([](const HttpRequestRecord& request) {
    if (request.target == "/api/v1/li/info") return ScriptedReply::json(200, "{}");
    if (request.target == "/api/v1/auth/login") {
      // The HTTP status is 200 and only the envelope reports the failure. The exception must carry
      // the envelope's 401 as its status, and the envelope's text after the name of the step that
      // failed.
      return ScriptedReply::json(200, R"({"code":401,"msg":"密码错误"})");
    }
    return ScriptedReply::json(200, R"({"code":200,"data":{"expire":"soon"}})");
  });
  std::optional<ApiException> holder;
  const ApiException* error =
      as<ApiException>(errorOf(rig.repo->loginAndCreateSession(
                           QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("p"))),
                       holder);
  QVERIFY(error);
  QCOMPARE(error->message(), QString::fromUtf8("用户认证 失败: 密码错误"));
  QCOMPARE(error->status(), std::optional<int>(401));
  // Description and login only: the rejected login is neither repeated nor followed by the request
  // for the user configuration.
  QCOMPARE(rig.server.requestCount(), 2);

  // A mistyped "expire" fails the sign-in with a format error.
  rig.server.setHandler([](const HttpRequestRecord& request) {
    if (request.target == "/api/v1/li/info") return ScriptedReply::json(200, "{}");
    return ScriptedReply::json(200, R"({"code":200,"data":{"expire":"soon"}})");
  });
  std::optional<FormatError> format;
  QVERIFY(as<FormatError>(errorOf(rig.repo->loginAndCreateSession(
                              QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("p"))),
                          format));
}

void TestHttpBackendRepository::networkConfig() {
  Rig rig;
  // Four replies for the four fetches below, used in this order. The first bends several types: a
  // URL in "routes" becomes routeTableUrl, a single DNS string becomes a list of one, 1400.7 is
  // cut to 1400 where rounding would give 1401, and the node "x" is dropped because it is not an
  // object.
  rig.server.enqueue(ScriptedReply::json(
      200, R"({"code":200,"data":{"routes":"https://r.example/t","dns_servers":"1.1.1.1",
               "mtu":1400.7,"nodes":[{"id":1},"x"]}})"));
  // No envelope this time, and "routes" is a string that is not a web address. It is taken neither
  // as a URL nor as a route, and no error is raised.
  rig.server.enqueue(ScriptedReply::json(200, R"({"routes":"10.0.0.0/8"})"));
  // Mistyped values inside the list and in "mtu" are not skipped like the odd node above; the
  // fetch fails with a FormatError.
  rig.server.enqueue(ScriptedReply::json(200, R"({"routes":["10.0.0.0/8",3],"mtu":"big"})"));
  rig.server.enqueue(ScriptedReply::json(200, R"({"code":500,"msg":"down"})"));

  const NetworkConfig first = runTask(rig.repo->fetchNetworkConfig(QStringLiteral("tok")));
  QCOMPARE(first.routeTableUrl, std::optional<QString>(QStringLiteral("https://r.example/t")));
  QVERIFY(first.routes.isEmpty());
  QCOMPARE(first.dnsServers, QStringList{QStringLiteral("1.1.1.1")});
  QCOMPARE(first.mtu, std::optional<int>(1400));
  QCOMPARE(first.nodes.size(), 1);
  QCOMPARE(rig.server.requests()[0].target, QByteArray("/api/v1/vpn/network-config"));
  QCOMPARE(rig.server.requests()[0].header("Authorization"), QByteArray("Bearer tok"));

  const NetworkConfig second = runTask(rig.repo->fetchNetworkConfig(QStringLiteral("tok")));
  QVERIFY(second.routes.isEmpty());
  QCOMPARE(second.routeTableUrl, std::nullopt);
  QCOMPARE(second.mtu, std::nullopt);

  std::optional<FormatError> format;
  QVERIFY(as<FormatError>(errorOf(rig.repo->fetchNetworkConfig(QStringLiteral("t"))), format));
  std::optional<ApiException> api;
  QVERIFY(as<ApiException>(errorOf(rig.repo->fetchNetworkConfig(QStringLiteral("t"))), api));
  QCOMPARE(api->message(), QString::fromUtf8("网络配置 失败: down"));
}

void TestHttpBackendRepository::routeTableProgress_data() {
  QTest::addColumn<bool>("declareLength");
  QTest::newRow("declared length") << true;
  QTest::newRow("no declared length") << false;
}

void TestHttpBackendRepository::routeTableProgress() {
  QFETCH(bool, declareLength);
  Rig rig;
  ScriptedReply reply = ScriptedReply::text(200, {});
  // The third chunk repeats the first block. The expected result keeps only its first occurrence
  // and otherwise the order of arrival.
  reply.chunks = {"10.0.0.0/8\n", "10.1.0.0/16\n", "10.0.0.0/8\n172.16.0.0/12\n"};
  // The pauses give the client a chance to see the chunks one by one. The network may still merge
  // them, so the checks below do not demand an exact number of reports.
  reply.chunkInterval = 60ms;
  // Chunked transfer announces no total length, so the client cannot work out a fraction in that
  // row.
  reply.chunked = !declareLength;
  rig.server.enqueue(reply);
  QList<double> progress;
  const QStringList routes = runTask(rig.repo->downloadRouteTable(
      QStringLiteral("tok"), [&](double p) { progress.append(p); }, QStringLiteral("/routes.txt")));
  QCOMPARE(routes, (QStringList{QStringLiteral("10.0.0.0/8"), QStringLiteral("10.1.0.0/16"),
                                QStringLiteral("172.16.0.0/12")}));
  QVERIFY(progress.size() >= 3);
  QCOMPARE(progress.first(), 0.0);
  QCOMPARE(progress.last(), 1.0);
  // Drops the opening 0.0 and the closing 1.0, which leaves the reports made while the body
  // arrives. With a declared length of 48 bytes, the chunks of 11, 12 and 25 bytes would give
  // about 0.23, 0.48 and 1.0.
  const QList<double> middle = progress.mid(1, progress.size() - 2);
  QVERIFY(!middle.isEmpty());
  for (qsizetype i = 0; i < middle.size(); ++i) {
    if (declareLength) {
      QVERIFY(middle[i] > 0.0 && middle[i] <= 1.0);
      if (i > 0) QVERIFY(middle[i] >= middle[i - 1]);
    } else {
      // With the total unknown, each report during the transfer is a constant 0.5.
      QCOMPARE(middle[i], 0.5);
    }
  }
  // The last bytes already bring the fraction to 1.0 and completion reports it again, so a
  // declared length ends with 1.0 twice.
  if (declareLength) QCOMPARE(middle.last(), 1.0);
}

void TestHttpBackendRepository::routeTableUrlAndHeaders() {
  Rig rig;
  // A route table may also be a JSON list, not just text with one block per line.
  rig.server.setHandler([](const auto&) { return ScriptedReply::json(200, R"(["1.0.0.0/8"])"); });
  // A path is resolved against the backend's address with its query intact, and an empty progress
  // callback is accepted. The second call passes a complete URL, which is used as it stands.
  runTask(rig.repo->downloadRouteTable(QStringLiteral("tok"), {}, QStringLiteral("/t?x=1")));
  runTask(rig.repo->downloadRouteTable(QStringLiteral("tok"), {},
                                       rig.server.baseUrl() + QStringLiteral("/abs")));
  const auto requests = rig.server.requests();
  QCOMPARE(requests.size(), 2);
  QCOMPARE(requests[0].target, QByteArray("/t?x=1"));
  QCOMPARE(requests[1].target, QByteArray("/abs"));
  QCOMPARE(requests[0].header("Accept"), QByteArray("application/json"));
  QVERIFY(!requests[0].hasHeader("Content-Type"));
}

// The token may go only to the same scheme, host and port as the backend, and only over HTTPS. The
// table itself is downloaded in all four cases; just the header differs.
void TestHttpBackendRepository::routeTableTokenOnlyToTheBackendOverHttps_data() {
  QTest::addColumn<QString>("where");
  QTest::addColumn<bool>("withToken");
  QTest::newRow("path on the https backend") << "path" << true;
  QTest::newRow("the backend's own https origin") << "same" << true;
  QTest::newRow("same host, other port") << "other port" << false;
  QTest::newRow("plain http") << "plain" << false;
}

void TestHttpBackendRepository::routeTableTokenOnlyToTheBackendOverHttps() {
  QFETCH(QString, where);
  QFETCH(bool, withToken);
  QString why;
  const auto certificates = test_support::TestCertificates::create(&why);
  // Without certificates there can be no TLS server, so the test is skipped with the reason
  // instead of being counted as a failure.
  if (!certificates) QSKIP(qPrintable(why));
  const AppConfig saved = AppConfig::current();
  AppConfig config = saved;
  // Makes the client accept the test's own certificate authority. It is set before the client is
  // created, so it is in place whenever the client reads it.
  config.extraCaFile = certificates->caFile();
  AppConfig::override(config);
  // Runs on early returns from failed checks too, so the changed configuration cannot leak into
  // later tests. It is declared before the servers and the client, and is therefore undone only
  // after they are gone.
  const auto restore = qScopeGuard([&] { AppConfig::override(saved); });

  HttpFixture backend;
  HttpFixture other;
  HttpFixture plain;
  QVERIFY(backend.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
  QVERIFY(other.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
  QVERIFY(plain.listen());
  for (HttpFixture* server : {&backend, &other, &plain}) {
    server->setHandler([](const auto&) { return ScriptedReply::json(200, R"(["1.0.0.0/8"])"); });
  }
  ApiClient api(backend.baseUrl(), ApiClient::_createDefaultClient(), ApiClient::Timing{2s, 10ms});
  HttpBackendRepository repo(&api, {2s, 2s, 5s, 1024 * 1024});
  // Any name other than the three tested here falls through to the second TLS server, which
  // differs from the backend only in its port.
  const QString url = where == QLatin1String("path")    ? QStringLiteral("/t")
                      : where == QLatin1String("same")  ? backend.baseUrl() + QStringLiteral("/t")
                      : where == QLatin1String("plain") ? plain.baseUrl() + QStringLiteral("/t")
                                                        : other.baseUrl() + QStringLiteral("/t");
  QCOMPARE(runTask(repo.downloadRouteTable(QStringLiteral("tok"), {}, url)),
           QStringList{QStringLiteral("1.0.0.0/8")});
  // Adding up the records of all three servers proves that exactly one request was made, whichever
  // server it reached.
  QList<HttpRequestRecord> requests = backend.requests() + other.requests() + plain.requests();
  QCOMPARE(requests.size(), 1);
  // A missing header reads as an empty array, which is what the rows without a token expect.
  QCOMPARE(requests[0].header("Authorization"),
           withToken ? QByteArray("Bearer tok") : QByteArray());
}

void TestHttpBackendRepository::routeTableFailures_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("expected");  // exception kind, or "ok:<count>"
  QTest::newRow("envelope 403") << "envelope"
                                << "api:403";
  QTest::newRow("redirect 302") << "302"
                                << "api:302";
  QTest::newRow("redirect 307") << "307"
                                << "api:307";
  // A 502 with an HTML page does not fail the download: it completes and progress reaches 1.0,
  // unlike the redirects, whose status is raised as an error.
  QTest::newRow("error page, no blocks") << "error page"
                                         << "ok:0";
  QTest::newRow("broken transfer") << "broken"
                                   << "socket";
  QTest::newRow("no head in time") << "silent"
                                   << "timeout";
  QTest::newRow("body too slow") << "slow body"
                                 << "timeout";
  QTest::newRow("declared too large") << "large declared"
                                      << "format";
  QTest::newRow("streamed too large") << "large streamed"
                                      << "format";
}

void TestHttpBackendRepository::routeTableFailures() {
  QFETCH(QString, kind);
  QFETCH(QString, expected);
  // Small limits keep the rows quick: 300 ms for the head, 400 ms for the body and 1500 bytes in
  // all.
  Rig rig({2s, 300ms, 400ms, 1500});
  ScriptedReply reply = ScriptedReply::text(200, "1.0.0.0/8");
  if (kind == QLatin1String("envelope")) {
    reply = ScriptedReply::json(200, R"({"code":403,"msg":"no"})");
  } else if (kind == QLatin1String("302") || kind == QLatin1String("307")) {
    reply = ScriptedReply::text(kind.toInt(), "1.0.0.0/8")
                .withHeader("Location", (rig.server.baseUrl() + QStringLiteral("/moved")).toUtf8());
  } else if (kind == QLatin1String("error page")) {
    reply = ScriptedReply::text(502, "<html>Bad Gateway</html>", "text/html");
  } else if (kind == QLatin1String("broken")) {
    // The one block arrives before the connection breaks. It must not be handed back as if it were
    // the whole table.
    reply.breakAfterBody = true;
  } else if (kind == QLatin1String("silent")) {
    reply.neverAnswer = true;
  } else if (kind == QLatin1String("slow body")) {
    reply.chunks = {"1.0.0.0/8\n", "2.0.0.0/8\n", "3.0.0.0/8\n"};
    // Three chunks 300 ms apart need at least 600 ms from first to last. That exceeds the 400 ms
    // for the body, although no single gap does.
    reply.chunkInterval = 300ms;
  } else if (kind == QLatin1String("large declared")) {
    // At 2000 bytes the declared length alone already exceeds the cap of 1500.
    reply.body = QByteArray(2000, 'x');
  } else if (kind == QLatin1String("large streamed")) {
    // Each chunk is below the cap, but together they make 1600 bytes. Only a running total catches
    // this, since no length is announced.
    reply.chunks = {QByteArray(800, 'x'), QByteArray(800, 'x')};
    reply.chunked = true;
  }
  rig.server.enqueue(reply);
  QList<double> progress;
  const std::exception_ptr error = errorOf(rig.repo->downloadRouteTable(
      QStringLiteral("t"), [&](double p) { progress.append(p); }, QStringLiteral("/r")));
  // The opening 0.0 is reported even when the server never answers, so it must come before the
  // wait for the reply.
  QCOMPARE(progress.first(), 0.0);
  if (expected.startsWith(QLatin1String("ok:"))) {
    QVERIFY2(!error, qPrintable(errorText(error)));
    QCOMPARE(progress.last(), 1.0);
    return;
  }
  QVERIFY(error);
  // Only an envelope error comes after the whole body was read.
  QCOMPARE(progress.last() == 1.0, kind == QLatin1String("envelope"));
  std::optional<ApiException> api;
  std::optional<SocketError> socket;
  std::optional<TimeoutError> timeout;
  std::optional<FormatError> format;
  if (expected.startsWith(QLatin1String("api:"))) {
    QVERIFY2(as<ApiException>(error, api), qPrintable(errorText(error)));
    // Cuts off the four characters "api:", so "api:302" is compared as 302. For a redirect this is
    // the HTTP status, for the envelope row the code inside a reply with status 200.
    QCOMPARE(api->status(), std::optional<int>(expected.mid(4).toInt()));
    QVERIFY(api->message().startsWith(QString::fromUtf8("路由表 失败: ")));
    // A redirect is never followed.
    QCOMPARE(rig.server.requestCount(), 1);
  } else if (expected == QLatin1String("socket")) {
    QVERIFY2(as<SocketError>(error, socket), qPrintable(errorText(error)));
  } else if (expected == QLatin1String("timeout")) {
    QVERIFY2(as<TimeoutError>(error, timeout), qPrintable(errorText(error)));
  } else {
    QVERIFY2(as<FormatError>(error, format), qPrintable(errorText(error)));
  }
  QCOMPARE(rig.server.requestCount(), 1);  // never repeated
}

void TestHttpBackendRepository::heartbeatRequest() {
  Rig rig;
  rig.server.enqueue(ScriptedReply::json(200, R"({"code":200,"data":{"action":"li_update"}})"));
  rig.server.enqueue(ScriptedReply::json(200, R"({"code":401,"msg":"expired"})"));
  const HeartbeatResponse response = runTask(
      rig.repo->sendHeartbeat(QStringLiteral("tok"), QStringLiteral("dev"), QStringLiteral("sid")));
  QCOMPARE(response.type, HeartbeatReturnType::liUpdate);
  const auto request = rig.server.requests()[0];
  QCOMPARE(request.target, QByteArray("/api/v1/vpn/heartbeat"));
  // The exact bytes are compared because "session_id" has to come first, and an object with sorted
  // keys would start with "device_info".
  QCOMPARE(request.body, QByteArray(R"({"session_id":"sid","device_info":"dev"})"));
  QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
  std::optional<ApiException> api;
  // Takes the second queued reply. The empty device and session id do not stop the request, so the
  // error comes from the envelope's 401.
  QVERIFY(as<ApiException>(
      errorOf(rig.repo->sendHeartbeat(QStringLiteral("t"), QString(), QString())), api));
  QCOMPARE(api->status(), std::optional<int>(401));
  QCOMPARE(api->message(), QString::fromUtf8("心跳 失败: expired"));
}

void TestHttpBackendRepository::versionCheckRequest() {
  Rig rig;
  // An error code in the envelope means no version information here and raises nothing, unlike the
  // heartbeat. The next reply has no envelope at all and is still accepted.
  rig.server.enqueue(ScriptedReply::json(200, R"({"code":400})"));
  rig.server.enqueue(ScriptedReply::json(200, R"({"latest_version":"0.2.0","download_url":"d"})"));
  QCOMPARE(runTask(rig.repo->checkVersion(QStringLiteral("0.1.0"))), std::nullopt);
  const auto info = runTask(rig.repo->checkVersion(QStringLiteral("0.1.0")));
  QVERIFY(info);
  QCOMPARE(info->downloadUrl, QStringLiteral("d"));
  const QByteArray target = rig.server.requests()[0].target;
  // The comparison stops after "apps_type=", so the value that follows is left open.
  QVERIFY2(target.startsWith("/api/v1/client/version/check?version=0.1.0&apps_type="),
           target.constData());
  QVERIFY(!rig.server.requests()[0].hasHeader("Authorization"));
}

// The HTTP status alone decides the outcome. A 404 is final after one attempt, while a 500 is
// tried three times before the error is passed on.
void TestHttpBackendRepository::logUpload_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("liUrl");
  QTest::addColumn<bool>("succeeds");
  QTest::addColumn<int>("attempts");
  QTest::newRow("accepted") << 200 << "li.example" << true << 1;
  QTest::newRow("envelope error still accepted") << 200 << "" << true << 1;
  QTest::newRow("404 is a failure") << 404 << "li.example" << false << 1;
  QTest::newRow("500 thrice") << 500 << "" << false << 3;
}

void TestHttpBackendRepository::logUpload() {
  QFETCH(int, status);
  QFETCH(QString, liUrl);
  QFETCH(bool, succeeds);
  QFETCH(int, attempts);
  Rig rig;
  rig.server.setHandler([&](const auto&) {
    // The successful rows still carry an envelope with code 500, which the upload must ignore. The
    // other rows have an empty body, so their error can only be built from the status.
    return ScriptedReply::json(status, status == 200 ? R"({"code":500})" : "");
  });
  const std::exception_ptr error = errorOf(rig.repo->uploadLog(
      QStringLiteral("tok"), liUrl, QStringLiteral("log text"), QStringLiteral("bob")));
  QCOMPARE(!error, succeeds);
  QCOMPARE(rig.server.requestCount(), attempts);
  const auto request = rig.server.requests()[0];
  QCOMPARE(request.target, QByteArray("/api/v1/client/log/upload"));
  QCOMPARE(request.body, QByteArray(R"({"username":"bob","log":"log text"})"));
  QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
  // An empty service address means the header is left out altogether, not sent with an empty
  // value.
  QCOMPARE(request.hasHeader("X-Li-Domain"), !liUrl.isEmpty());
  if (!liUrl.isEmpty()) QCOMPARE(request.header("X-Li-Domain"), liUrl.toUtf8());
  if (!succeeds) {
    std::optional<ApiException> api;
    QVERIFY(as<ApiException>(error, api));
    QCOMPARE(api->status(), std::optional<int>(status));
  }
}

QTEST_GUILESS_MAIN(TestHttpBackendRepository)
#include "tst_http_backend_repository.moc"
