/*
 * Drives ApiClient over real local connections against a scripted HTTP server and checks both what
 * the caller gets and what the server saw. A typical test starts the fixture listening, scripts
 * its replies, builds a client on its base URL and runs the coroutine to its end before it
 * compares results and request counts. Failures travel as exception_ptr, so a test can tell an
 * ApiException, which carries status and retryable, from the other error types. The two
 * certificate tests also change the process-wide AppConfig, and do so before they build their
 * client.
 */
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTest>

#include "core/api/api_client.h"
#include "core/api/api_exception.h"
#include "core/api/http_client.h"
#include "core/api/http_client_error.h"
#include "core/api/json_text.h"
#include "core/config/app_config.h"
#include "support/http_fixture.h"
#include "support/run_task.h"
#include "support/test_certificates.h"

using namespace std::chrono_literals;
using test_support::HttpFixture;
using test_support::ScriptedReply;

namespace {

// Timeouts and network failures both come without a status and as retryable, so this text is what
// tells them apart in the tests below.
const QString kTimeoutMessage = QStringLiteral("请求超时，请检查网络");
const QString kNetworkMessage = QStringLiteral("网络不可用，请检查网络连接");

// Short limits so that the failure paths run in well under a second.
ApiClient::Timing fastTiming() {
  // The first value bounds one whole attempt, the second is the pause before the first retry. The
  // next pause is twice as long, so here 10 ms and then 20 ms.
  return {300ms, 10ms};
}

// The base URL is normalized here, before the constructor gets it, so a test may pass blanks or a
// trailing slash. The caller owns the client and has to keep it alive until its calls have ended.
std::unique_ptr<ApiClient> clientFor(const QString& baseUrl,
                                     ApiClient::Timing timing = fastTiming()) {
  return std::make_unique<ApiClient>(ApiClient::_normalizeBaseUrl(baseUrl),
                                     ApiClient::_createDefaultClient(), timing);
}

// Runs the call to its end; the error it raised, if any.
std::exception_ptr failureOf(QCoro::Task<QJsonObject> task) {
  // The task is moved because a QCoro task cannot be copied. A call that succeeds gives a null
  // pointer, which the helpers below test for before they rethrow.
  return test_support::errorOf(std::move(task));
}

// The ApiException a call raised; fails the test when it raised anything else.
std::optional<ApiException> apiFailureOf(QCoro::Task<QJsonObject> task) {
  const std::exception_ptr error = failureOf(std::move(task));
  // Success and a foreign exception both end in an empty optional, so callers check it with
  // QVERIFY before they read from it. The warning further down shows which of the two it was.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    // Returned as a copy, so it stays valid after the exception object is gone.
    return e;
  } catch (...) {
    qWarning() << "not an ApiException:" << errorText(error);
  }
  return std::nullopt;
}

// Catching by reference also accepts types derived from E. A null pointer, meaning the call
// succeeded, gives false, so a test that expects an error fails on success too.
template <typename E>
bool raised(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

// Qt Test pairs slots by name: a slot ending in _data fills a table, and the slot without that
// ending runs once for each row.
class TestApiClient : public QObject {
  Q_OBJECT

 private slots:
  void normalizesBaseUrl_data();
  void normalizesBaseUrl();
  void exceptionTextForm();
  void textFormOfJsonValues_data();
  void textFormOfJsonValues();

  void sendsJsonHeadersAndOrderedBody();
  void keepsNoCookies();
  void handlesStatusAndBody_data();
  void handlesStatusAndBody();
  void waitsBetweenRetries();
  void recoversAfterATransientFailure();
  void givesUpOnAServerThatNeverAnswers();
  void dropsALateReply();
  void reportsAnUnreachableServer_data();
  void reportsAnUnreachableServer();
  void failsAtOnceWithoutABaseUrl();
  void disposeFailsPendingAndLaterCalls();
  void streamsAfterTheHead();
  void neverFollowsRedirects_data();
  void neverFollowsRedirects();
  void requestLineKeepsThePath_data();
  void requestLineKeepsThePath();
  void sendsEachAttemptOnce_data();
  void sendsEachAttemptOnce();
  void capsTheBody_data();
  void capsTheBody();

  void rejectsAnUntrustedCertificate();
  void trustsExtraRootsBesideTheSystemOnes();
};

void TestApiClient::normalizesBaseUrl_data() {
  QTest::addColumn<QString>("input");
  QTest::addColumn<QString>("expected");
  QTest::newRow("blanks, no scheme, slash") << "  api.example.com/ "
                                            << "https://api.example.com";
  QTest::newRow("http kept") << "http://api.example.com"
                             << "http://api.example.com";
  QTest::newRow("https kept") << "https://api.example.com/v"
                              << "https://api.example.com/v";
  // Just one slash goes, not the whole run; requestLineKeepsThePath shows what that means for the
  // path that is sent.
  QTest::newRow("two slashes lose one") << "https://api.example.com//"
                                        << "https://api.example.com/";
  // Nothing is left after trimming, and no scheme is added to it. failsAtOnceWithoutABaseUrl
  // depends on this result.
  QTest::newRow("empty stays empty") << "   "
                                     << "";
  // Only http and https count as a scheme; anything else is treated as a host and gets the prefix.
  QTest::newRow("other scheme gets prefixed") << "ftp://x"
                                              << "https://ftp://x";
}

void TestApiClient::normalizesBaseUrl() {
  QFETCH(QString, input);
  QFETCH(QString, expected);
  QCOMPARE(ApiClient::_normalizeBaseUrl(input), expected);
}

void TestApiClient::exceptionTextForm() {
  QCOMPARE(ApiException(QStringLiteral("boom"), 503, true).toString(),
           QStringLiteral("ApiException(status: 503, retryable: true, message: boom)"));
  // A missing status is written as the word null, not as 0 or an empty field.
  QCOMPARE(ApiException(kTimeoutMessage, std::nullopt, false).toString(),
           QStringLiteral("ApiException(status: null, retryable: false, message: ") +
               kTimeoutMessage + QLatin1Char(')'));
  // errorText() reaches the override through the common base.
  QCOMPARE(errorText(std::make_exception_ptr(ApiException(QStringLiteral("m"), 1, false))),
           QStringLiteral("ApiException(status: 1, retryable: false, message: m)"));
}

void TestApiClient::textFormOfJsonValues_data() {
  QTest::addColumn<QJsonValue>("value");
  QTest::addColumn<QString>("expected");
  // JSON numbers are doubles, yet a whole value is written without a decimal point.
  QTest::newRow("integral number") << QJsonValue(443.0) << "443";
  QTest::newRow("negative integral") << QJsonValue(-7) << "-7";
  QTest::newRow("real") << QJsonValue(1.5) << "1.5";
  // The shortest digits that read back as the same double, not its longer binary expansion.
  QTest::newRow("shortest real") << QJsonValue(0.1) << "0.1";
  // Too large for 32 bits, and still written out in full rather than with an exponent.
  QTest::newRow("large integral") << QJsonValue(1700000000000.0) << "1700000000000";
  QTest::newRow("text") << QJsonValue(QStringLiteral("ssl")) << "ssl";
  QTest::newRow("true") << QJsonValue(true) << "true";
  QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "null";
  // Text inside a list keeps its JSON quotes, while text on its own, as in the "text" row, has
  // none.
  QTest::newRow("list") << QJsonValue(QJsonArray{1, QStringLiteral("a")}) << "[1,\"a\"]";
}

void TestApiClient::textFormOfJsonValues() {
  QFETCH(QJsonValue, value);
  QFETCH(QString, expected);
  QCOMPARE(json_text::textForm(value), expected);
}

void TestApiClient::sendsJsonHeadersAndOrderedBody() {
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) { return ScriptedReply::json(200, "{\"ok\":true}"); });
  // The extra slash has to be dropped by normalization, or the first target below would start with
  // two slashes.
  auto api = clientFor(server.baseUrl() + QLatin1Char('/'));

  const QJsonObject got = test_support::runTask(api->getJson(
      QStringLiteral("/api/v1/x?a=1&b=2"), {{QStringLiteral("X-Li-Domain"), QStringLiteral("d")}}));
  QCOMPARE(got.value(QStringLiteral("ok")), QJsonValue(true));
  // The keys are deliberately out of alphabetical order: a QJsonObject would sort them and send
  // alpha first, but the body has to keep the order of insertion.
  OrderedJsonObject body{{QStringLiteral("zeta"), 1},
                         {QStringLiteral("alpha"), QStringLiteral("中")}};
  // The lower-case name checks that a caller's header replaces the default one whatever its case.
  test_support::runTask(api->postJson(QStringLiteral("/p"), body,
                                      {{QStringLiteral("accept"), QStringLiteral("text/plain")}}));

  const auto requests = server.requests();
  QCOMPARE(requests.size(), 2);
  QCOMPARE(requests[0].method, QByteArray("GET"));
  QCOMPARE(requests[0].target, QByteArray("/api/v1/x?a=1&b=2"));
  QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
  QCOMPARE(requests[0].header("Accept"), QByteArray("application/json"));
  QCOMPARE(requests[0].header("X-Li-Domain"), QByteArray("d"));
  QVERIFY(requests[0].body.isEmpty());
  QCOMPARE(requests[1].method, QByteArray("POST"));
  QCOMPARE(requests[1].header("Content-Type"), QByteArray("application/json"));
  QCOMPARE(requests[1].header("Accept"), QByteArray("text/plain"));  // the caller's wins
  QCOMPARE(requests[1].body, QString::fromUtf8("{\"zeta\":1,\"alpha\":\"中\"}").toUtf8());
}

void TestApiClient::keepsNoCookies() {
  HttpFixture server;
  QVERIFY(server.listen());
  ScriptedReply withCookie = ScriptedReply::json(200, "{}");
  withCookie.withHeader("Set-Cookie", "sid=secret; Path=/");
  // The queued reply answers the first request and the handler the second. The cookie's path
  // covers /b, so a client with a working cookie store would send it back there.
  server.enqueue(withCookie);
  server.setHandler([](const auto&) { return ScriptedReply::json(200, "{}"); });
  auto api = clientFor(server.baseUrl());
  test_support::runTask(api->getJson(QStringLiteral("/a")));
  test_support::runTask(api->getJson(QStringLiteral("/b")));
  QCOMPARE(server.requestCount(), 2);
  QVERIFY(!server.requests()[1].hasHeader("Cookie"));
}

void TestApiClient::handlesStatusAndBody_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<int>("attempts");
  QTest::addColumn<int>("failedStatus");  // 0: the call succeeds
  QTest::addColumn<QString>("message");   // the error text, or the success's "v" member
  QTest::addColumn<bool>("retryable");

  // A 5xx answer is repeated until three attempts are used up. The error text is the body without
  // its surrounding blanks, so " busy \n" becomes "busy".
  QTest::newRow("503 thrice") << 503 << QByteArray(" busy \n") << 3 << 503 << "busy" << true;
  // Of the 4xx rows in this table, this is the one that is repeated; the others fail after one
  // request.
  QTest::newRow("429 repeated") << 429 << QByteArray("slow down") << 3 << 429 << "slow down"
                                << true;
  QTest::newRow("404 not repeated") << 404 << QByteArray("nope") << 1 << 404 << "nope" << false;
  // Whatever name Qt gives the status, the answer is the server's: its status and its text.
  QTest::newRow("400 with the server's text")
      << 400 << QByteArray("version missing") << 1 << 400 << "version missing" << false;
  QTest::newRow("401") << 401 << QByteArray("token expired") << 1 << 401 << "token expired"
                       << false;
  // Qt files 407 under its proxy errors, so judging by Qt's error code instead of the HTTP status
  // would turn this into the network message.
  QTest::newRow("407 is an answer, not a network failure")
      << 407 << QByteArray("proxy says no") << 1 << 407 << "proxy says no" << false;
  QTest::newRow("409") << 409 << QByteArray("conflict") << 1 << 409 << "conflict" << false;
  QTest::newRow("status Qt has no name for")
      << 599 << QByteArray("odd") << 3 << 599 << "odd" << true;
  // With no text from the server, the message is a built-in one that includes the status.
  QTest::newRow("505 empty body") << 505 << QByteArray() << 3 << 505 << "服务端错误(505)" << true;
  QTest::newRow("500 empty body") << 500 << QByteArray() << 3 << 500 << "服务端错误(500)" << true;
  // Valid JSON that is not an object is an error even with a 2xx status. The error keeps that
  // status and is not retried.
  QTest::newRow("2xx list") << 200 << QByteArray("[1,2]") << 1 << 200
                            << "响应格式错误：期望JSON对象" << false;
  QTest::newRow("201 text value") << 201 << QByteArray("\"x\"") << 1 << 201
                                  << "响应格式错误：期望JSON对象" << false;
  // A 2xx body that is empty or all white space counts as an empty object, so the missing "v"
  // reads as an empty string.
  QTest::newRow("empty 2xx") << 200 << QByteArray() << 1 << 0 << "" << false;
  QTest::newRow("blank 204") << 204 << QByteArray() << 1 << 0 << "" << false;
  QTest::newRow("blank 2xx") << 200 << QByteArray(" \r\n\t ") << 1 << 0 << "" << false;
  // Each bad byte becomes one replacement character, so two bytes give two of them, and the call
  // still succeeds. The literals are split before the b because it would otherwise be read as
  // another hex digit of the escape.
  QTest::newRow("invalid UTF-8") << 200
                                 << QByteArray(
                                        "{\"v\":\"a\xff\xfe"
                                        "b\"}")
                                 << 1 << 0
                                 << QString::fromUtf8(
                                        "a\xef\xbf\xbd\xef\xbf\xbd"
                                        "b")
                                 << false;
}

void TestApiClient::handlesStatusAndBody() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(int, attempts);
  QFETCH(int, failedStatus);
  QFETCH(QString, message);
  QFETCH(bool, retryable);

  HttpFixture server;
  QVERIFY(server.listen());
  // The captured references stay valid because status and body are declared before the server and
  // so outlive it.
  server.setHandler([&](const auto&) { return ScriptedReply::text(status, body); });
  auto api = clientFor(server.baseUrl());

  if (failedStatus == 0) {
    const QJsonObject got = test_support::runTask(api->getJson(QStringLiteral("/x")));
    QCOMPARE(got.value(QStringLiteral("v")).toString(), message);
  } else {
    const auto error = apiFailureOf(api->getJson(QStringLiteral("/x")));
    QVERIFY(error);
    QCOMPARE(error->status(), std::optional<int>(failedStatus));
    QCOMPARE(error->message(), message);
    QCOMPARE(error->retryable(), retryable);
  }
  // Checked for successes and failures alike: a right result reached with too many or too few
  // requests still fails.
  QCOMPARE(server.requestCount(), attempts);
}

void TestApiClient::waitsBetweenRetries() {
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) { return ScriptedReply::text(503, ""); });
  QList<qint64> arrivals;
  QElapsedTimer clock;
  clock.start();
  // Times are taken as requests reach the server, so the gaps between them contain the client's
  // pauses.
  connect(&server, &HttpFixture::requestReceived, this, [&] { arrivals.append(clock.elapsed()); });
  auto api = clientFor(server.baseUrl(), ApiClient::Timing{});  // the real 200 ms step

  const auto error = apiFailureOf(api->getJson(QStringLiteral("/x")));
  QVERIFY(error);
  QCOMPARE(error->status(), std::optional<int>(503));
  QCOMPARE(arrivals.size(), 3);
  // Timers may fire up to 5 % early.
  QVERIFY2(arrivals[1] - arrivals[0] >= 190,
           qPrintable(QString::number(arrivals[1] - arrivals[0])));
  // The second pause is twice the first: 400 ms less the 5 % allowance is 380 ms.
  QVERIFY2(arrivals[2] - arrivals[1] >= 380,
           qPrintable(QString::number(arrivals[2] - arrivals[1])));
  QVERIFY(arrivals[2] - arrivals[1] > arrivals[1] - arrivals[0]);
}

void TestApiClient::recoversAfterATransientFailure() {
  HttpFixture server;
  QVERIFY(server.listen());
  // Two different kinds of failure, a 502 and a dropped connection, use up two attempts of the
  // same call. The third and last one succeeds, and no trace of the earlier failures reaches the
  // caller.
  server.enqueue(ScriptedReply::text(502, "bad gateway"));
  ScriptedReply closing;
  closing.closeWithoutAnswer = true;
  server.enqueue(closing);
  server.enqueue(ScriptedReply::json(200, "{\"n\":3}"));
  auto api = clientFor(server.baseUrl());
  const QJsonObject got = test_support::runTask(api->getJson(QStringLiteral("/x")));
  QCOMPARE(got.value(QStringLiteral("n")).toInt(), 3);
  QCOMPARE(server.requestCount(), 3);
}

void TestApiClient::givesUpOnAServerThatNeverAnswers() {
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) {
    ScriptedReply silent;
    silent.neverAnswer = true;
    return silent;
  });
  auto api = clientFor(server.baseUrl());
  QElapsedTimer clock;
  clock.start();
  const auto error = apiFailureOf(api->postJson(QStringLiteral("/x"), OrderedJsonObject{}));
  QVERIFY(error);
  QCOMPARE(error->message(), kTimeoutMessage);
  QCOMPARE(error->status(), std::nullopt);
  QVERIFY(error->retryable());
  // A POST that timed out is repeated just like a GET.
  QCOMPARE(server.requestCount(), 3);
  // Three limits of 300 ms, each less 5 % for early timers, make 855 ms. The pauses between the
  // attempts come on top and are not counted here.
  QVERIFY(clock.elapsed() >= 3 * 285);
}

void TestApiClient::dropsALateReply() {
  // The whole attempt is bounded, not the pauses between bytes: a body that trickles in past the
  // limit times out even though data keeps arriving.
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) {
    ScriptedReply slow = ScriptedReply::json(200, {});
    slow.chunks = {"{\"a\":", "1", "}"};
    // The gaps of 200 ms stay below the 300 ms limit, so a timer restarted by each piece would not
    // fire. The three pieces together need longer than the limit.
    slow.chunkInterval = 200ms;
    return slow;
  });
  auto api = clientFor(server.baseUrl());
  const auto error = apiFailureOf(api->getJson(QStringLiteral("/x")));
  QVERIFY(error);
  QCOMPARE(error->message(), kTimeoutMessage);
  QCOMPARE(server.requestCount(), 3);
}

void TestApiClient::reportsAnUnreachableServer_data() {
  QTest::addColumn<bool>("refused");
  QTest::newRow("refused port") << true;
  QTest::newRow("closed without answer") << false;
}

void TestApiClient::reportsAnUnreachableServer() {
  QFETCH(bool, refused);
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) {
    ScriptedReply hangUp;
    hangUp.closeWithoutAnswer = true;
    return hangUp;
  });
  // In the refused case the client is pointed at a closed port and the fixture sees no request,
  // which is why its count is checked for the other row alone.
  const QString base =
      refused ? QStringLiteral("http://127.0.0.1:") + QString::number(test_support::closedPort())
              : server.baseUrl();
  auto api = clientFor(base);
  const auto error = apiFailureOf(api->getJson(QStringLiteral("/x")));
  QVERIFY(error);
  QCOMPARE(error->message(), kNetworkMessage);
  QCOMPARE(error->status(), std::nullopt);
  QVERIFY(error->retryable());
  // Qt resends a request once by itself when a kept-alive connection closes without a word.
  if (!refused) QVERIFY(server.requestCount() >= 3);
}

void TestApiClient::failsAtOnceWithoutABaseUrl() {
  auto api = clientFor(QStringLiteral("  "));
  QCOMPARE(api->baseUrl(), QString());
  // The error arrives as HttpClientError and is not wrapped in an ApiException, so apiFailureOf
  // would come back empty here.
  QVERIFY(raised<HttpClientError>(failureOf(api->getJson(QStringLiteral("/api/v1/x")))));
}

void TestApiClient::disposeFailsPendingAndLaterCalls() {
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) {
    ScriptedReply silent;
    silent.neverAnswer = true;
    return silent;
  });
  // The limit of 10 s is longer than the 5 s that QTRY_VERIFY waits by default, so a call that
  // ends in time was ended by dispose() and not by its own timeout.
  auto api = clientFor(server.baseUrl(), {10s, 10ms});
  std::exception_ptr pending;
  bool done = false;
  // The pointers are parameters and not captures because a coroutine copies its parameters into
  // its own frame, while captures stay behind in the lambda object. The catch stores the error so
  // that the test can look at it after the task has ended.
  auto call = [](ApiClient* client, std::exception_ptr* out, bool* finished) -> QCoro::Task<void> {
    try {
      co_await client->getJson(QStringLiteral("/x"));
    } catch (...) {
      *out = std::current_exception();
    }
    *finished = true;
  };
  // A QCoro task starts running as soon as it is called, so the request is under way before
  // anything waits for the task.
  auto task = call(api.get(), &pending, &done);
  // The request has to be at the server before dispose(), or this would test a call made after it
  // instead of a pending one.
  QTRY_COMPARE(server.requestCount(), 1);
  api->dispose();
  QTRY_VERIFY(done);
  QVERIFY(raised<HttpClientError>(pending));
  QVERIFY(raised<HttpClientError>(failureOf(api->getJson(QStringLiteral("/y")))));
  // Still one: the aborted call was not retried, and the later call failed without sending
  // anything.
  QCOMPARE(server.requestCount(), 1);
}

void TestApiClient::streamsAfterTheHead() {
  HttpFixture server;
  QVERIFY(server.listen());
  ScriptedReply slow = ScriptedReply::text(500, {});
  slow.chunks = {"first", "second"};
  slow.chunked = true;
  slow.holdLastChunk = true;  // sent only once the head has been seen
  server.enqueue(slow);
  auto api = clientFor(server.baseUrl());
  QNetworkRequest request(QUrl(server.baseUrl() + QStringLiteral("/t")));
  // This has to return while the last piece is still held back. A client that waited for the whole
  // body would not get as far as the release below.
  auto response = test_support::runTask(api->sendStreaming(request));
  QCOMPARE(response->statusCode(), 500);  // no status test
  server.releaseHeldChunks();
  // The loop ends on an empty optional, not on an empty piece. Only the joined bytes are compared,
  // since pieces need not arrive as they were sent.
  QByteArray body;
  while (auto chunk = test_support::runTask(response->readChunk(2s))) body += *chunk;
  QCOMPARE(body, QByteArray("firstsecond"));
}

void TestApiClient::neverFollowsRedirects_data() {
  QTest::addColumn<QByteArray>("verb");
  QTest::addColumn<int>("status");
  QTest::newRow("GET 302") << QByteArray("GET") << 302;
  QTest::newRow("GET 307") << QByteArray("GET") << 307;
  QTest::newRow("POST 302") << QByteArray("POST") << 302;
  QTest::newRow("POST 307") << QByteArray("POST") << 307;
}

// A redirect to another origin would carry the bearer token there, and a 307 would post the
// sign-in body with its password again.
void TestApiClient::neverFollowsRedirects() {
  QFETCH(QByteArray, verb);
  QFETCH(int, status);
  HttpFixture elsewhere;
  QVERIFY(elsewhere.listen());
  // The second server would answer with a success, so following the redirect would leave the call
  // without an error as well as raise this server's count.
  elsewhere.setHandler([](const auto&) { return ScriptedReply::json(200, "{\"v\":\"taken\"}"); });
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([&](const auto&) {
    return ScriptedReply::text(status, "moved")
        .withHeader("Location", (elsewhere.baseUrl() + QStringLiteral("/steal")).toUtf8());
  });
  auto api = clientFor(server.baseUrl());
  const ApiClient::Headers token{{QStringLiteral("Authorization"), QStringLiteral("Bearer t")}};
  OrderedJsonObject body;
  body.insert(QStringLiteral("password"), QStringLiteral("secret"));
  // The same token goes along with both verbs, and the POST also has a body that must not be sent
  // a second time.
  const auto error = apiFailureOf(verb == "GET" ? api->getJson(QStringLiteral("/x"), token)
                                                : api->postJson(QStringLiteral("/x"), body, token));
  QVERIFY(error);
  // The redirect itself is the final answer: its 3xx status comes back as an error that is not
  // retried, so the first server sees a single request.
  QCOMPARE(error->status(), std::optional<int>(status));
  QCOMPARE(error->retryable(), false);
  QCOMPARE(server.requestCount(), 1);
  QCOMPARE(elsewhere.requestCount(), 0);
}

void TestApiClient::requestLineKeepsThePath_data() {
  QTest::addColumn<QString>("baseSuffix");  // what the configured base URL has after host:port
  QTest::addColumn<QByteArray>("target");
  QTest::newRow("plain") << "" << QByteArray("/api/v1/x?a=1");
  // Normalization leaves one of the two slashes, and the path's own slash follows it. The double
  // slash must reach the server as it is, not be collapsed.
  QTest::newRow("two slashes lose one") << "//" << QByteArray("//api/v1/x?a=1");
  // The folder in the base URL stays in front of the path; the path's leading slash does not
  // replace it.
  QTest::newRow("a folder") << "/gw/" << QByteArray("/gw/api/v1/x?a=1");
}

void TestApiClient::requestLineKeepsThePath() {
  QFETCH(QString, baseSuffix);
  QFETCH(QByteArray, target);
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const auto&) { return ScriptedReply::json(200, "{}"); });
  auto api = clientFor(server.baseUrl() + baseSuffix);
  test_support::runTask(api->getJson(QStringLiteral("/api/v1/x?a=1")));
  // value(0) gives an empty record if no request arrived, so the comparison fails cleanly where an
  // index would be out of range.
  QCOMPARE(server.requests().value(0).target, target);
}

void TestApiClient::sendsEachAttemptOnce_data() {
  QTest::addColumn<bool>("warm");  // a kept-alive connection is there to be reused
  QTest::newRow("fresh connection") << false;
  QTest::newRow("reused connection") << true;
}

// A server that drops the connection on a POST: the network layer must not send the POST again on
// its own; only the retry rule repeats it, so at most three reach the server.
void TestApiClient::sendsEachAttemptOnce() {
  QFETCH(bool, warm);
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([](const test_support::HttpRequestRecord& request) {
    ScriptedReply reply = ScriptedReply::json(200, "{}");
    // Only the POST is dropped; the warming GET gets a proper answer, which leaves its connection
    // open for reuse.
    reply.closeWithoutAnswer = request.method == "POST";
    return reply;
  });
  // The longer limit leaves room for the drop to be noticed, so the error is the network message
  // and not the timeout.
  auto api = clientFor(server.baseUrl(), {2s, 10ms});
  if (warm) test_support::runTask(api->getJson(QStringLiteral("/warm")));
  OrderedJsonObject body;
  body.insert(QStringLiteral("password"), QStringLiteral("secret"));
  const auto error = apiFailureOf(api->postJson(QStringLiteral("/login"), body));
  QVERIFY(error);
  QCOMPARE(error->message(), kNetworkMessage);
  int posts = 0;
  // The warming GET is in the record too, so only the POSTs are counted.
  for (const auto& request : server.requests()) posts += request.method == "POST" ? 1 : 0;
  // An exact count: one silent resend by Qt on the reused connection would push it over the limit.
  QCOMPARE(posts, ApiClient::kMaxAttempts);
}

void TestApiClient::capsTheBody_data() {
  QTest::addColumn<bool>("declared");  // with a Content-Length, or streamed without end
  QTest::newRow("declared length") << true;
  QTest::newRow("no length") << false;
}

void TestApiClient::capsTheBody() {
  QFETCH(bool, declared);
  HttpFixture server;
  QVERIFY(server.listen());
  server.setHandler([&](const auto&) {
    // The pieces add up to 1056 KiB, 32 KiB over the cap of 1024. They hold nothing but spaces,
    // and a blank 2xx body counts as an empty object, so without the cap this call would succeed.
    ScriptedReply reply = ScriptedReply::json(200, {});
    // A little over the cap: 33 pieces of 32 KiB.
    reply.chunks = QList<QByteArray>(33, QByteArray(32 * 1024, ' '));
    // A chunked reply has no Content-Length, so the client can find out that it is too long only
    // by counting what arrives.
    reply.chunked = !declared;
    return reply;
  });
  // Enough time for the whole transfer, so that the size ends the call and not the clock.
  auto api = clientFor(server.baseUrl(), {5s, 10ms});
  const std::exception_ptr error = failureOf(api->getJson(QStringLiteral("/x")));
  QVERIFY2(raised<FormatError>(error), qPrintable(errorText(error)));
  QVERIFY(errorText(error).contains(QStringLiteral("1 MiB")));
  // An oversized answer is not retried, unlike a timeout or a dropped connection.
  QCOMPARE(server.requestCount(), 1);
}

void TestApiClient::rejectsAnUntrustedCertificate() {
  QString why;
  const auto certificates = test_support::TestCertificates::create(&why);
  // Creating the certificates can fail for reasons outside the client; the text in why then
  // explains the failed test.
  QVERIFY2(certificates, qPrintable(why));
  HttpFixture server;
  QVERIFY(server.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
  server.setHandler([](const auto&) { return ScriptedReply::json(200, "{}"); });

  AppConfig config = AppConfig::current();
  // With no extra root set, the client has no reason to trust the authority that signed the test
  // certificate. The override comes first so that the client is built under this setting.
  config.extraCaFile.clear();
  AppConfig::override(config);
  auto api = clientFor(server.baseUrl());
  // A certificate problem at once, not "network unavailable" after three tries.
  const std::exception_ptr error = failureOf(api->getJson(QStringLiteral("/x")));
  QVERIFY2(raised<CertificateError>(error), qPrintable(errorText(error)));
  QCOMPARE(server.connectionCount(), 1);
  // The TLS handshake fails before any HTTP is sent, so the server counts a connection but no
  // request.
  QCOMPARE(server.requestCount(), 0);
}

void TestApiClient::trustsExtraRootsBesideTheSystemOnes() {
  QString why;
  const auto certificates = test_support::TestCertificates::create(&why);
  QVERIFY2(certificates, qPrintable(why));
  HttpFixture server;
  QVERIFY(server.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
  server.setHandler([](const auto&) { return ScriptedReply::json(200, "{\"tls\":1}"); });

  AppConfig config = AppConfig::current();
  // The same kind of server as in the test before, but now its authority is named as an extra
  // root, and the request goes through.
  config.extraCaFile = certificates->caFile();
  AppConfig::override(config);
  auto api = clientFor(server.baseUrl());
  const QJsonObject got = test_support::runTask(api->getJson(QStringLiteral("/x")));
  QCOMPARE(got.value(QStringLiteral("tls")).toInt(), 1);

  // The cast gives null if the default client is of another type, so it is checked before its TLS
  // settings are read.
  const auto* client = qobject_cast<HttpClient*>(api->client());
  QVERIFY(client);
  QCOMPARE(client->extraRoots().size(), 1);
  const auto trusted = client->tlsConfiguration().caCertificates();
  QVERIFY(trusted.contains(client->extraRoots().first()));
  // The extra root is added to the system's list and does not replace it, or public servers would
  // no longer be accepted.
  for (const auto& root : QSslConfiguration::systemCaCertificates())
    QVERIFY(trusted.contains(root));
  // Each once, though the system's folder may hold a root twice (a file and the bundle).
  QCOMPARE(QSet<QSslCertificate>(trusted.cbegin(), trusted.cend()).size(), trusted.size());
  // Rules out that the request above succeeded merely because certificates were not being checked.
  QCOMPARE(client->tlsConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);

  // The override is process-wide and would outlast this test, so the extra root is taken out
  // again.
  config.extraCaFile.clear();
  AppConfig::override(config);
}

// Sets up a QCoreApplication, which provides the event loop that the sockets and timers need,
// without requiring a display.
QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
