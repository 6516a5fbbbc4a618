/*
 * Runs the gateway sign-in against a local TLS server with scripted replies, then checks the
 * requests it sent, the cookie string it returned and the lines it logged. A sign-in fetches the
 * login page, takes cookies and a CSRF token from it, posts the form and gives back the collected
 * cookies, or none. The certificates made in initTestCase are shared by the tests: the fixture
 * serves with them and options() hands their CA to the sign-in. Replies must be queued before the
 * sign-in starts, in the order its requests will come. Logins that get an answer are in the
 * signsIn table, broken connections and unreadable pages in the failuresGiveNone table.
 */
#include <QTest>

#include "core/services/gateway_sign_in.h"
#include "support/http_fixture.h"
#include "support/test_certificates.h"
#include "test_util.h"

using namespace std::chrono_literals;
using test_support::HttpFixture;
using test_support::ScriptedReply;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
// Holds no character that percent-encoding would change, so signsIn can compare the posted body
// with the password as it stands.
const QString kPassword = QStringLiteral("pw-SECRET");
const QString kUser = QStringLiteral("alice");

// Secrets of the tables below all carry this mark, so one look at the log finds a leak.
const QString kSecretMark = QStringLiteral("SECRET");

const QByteArray kPageWithToken =
    "<form><input type=\"hidden\" name=\"csrf_token\" id=\"c\" value=\"tok-SECRET\"></form>";
const QByteArray kPageWithoutToken = "<form><input name=\"username\"></form>";

// Gives every cookie its own Set-Cookie header, in list order, which the expected cookie strings
// depend on. The declared charset is UTF-8, so a body with other bytes contradicts its own header.
ScriptedReply replyWith(int status, const QByteArrayList& cookies, const QByteArray& body) {
  ScriptedReply reply = ScriptedReply::text(status, body, "text/html; charset=utf-8");
  for (const QByteArray& cookie : cookies) reply.withHeader("Set-Cookie", cookie);
  return reply;
}

}  // namespace

// QTest calls initTestCase once, before the tests. A slot ending in _data fills the table for the
// slot of the same name, which then runs once per row with a fresh fixture.
class TestGatewaySignIn : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();

  void signsIn_data();
  void signsIn();
  void encodesTheFormLikeEncodeUriComponent();
  void failuresGiveNone_data();
  void failuresGiveNone();

 private:
  // Dereferences _certificates, so it may be called only after initTestCase has succeeded.
  GatewaySignInOptions options() const {
    GatewaySignInOptions result;
    result.extraCaFile = _certificates->caFile();
    return result;
  }
  bool listen(HttpFixture& fixture) {
    return fixture.listenTls(_certificates->serverCertificateFile(),
                             _certificates->serverKeyFile());
  }

  // Null until initTestCase has run. It is kept for the whole run because the tests take their
  // certificate file names from it.
  std::unique_ptr<test_support::TestCertificates> _certificates;
};

void TestGatewaySignIn::initTestCase() {
  QString error;
  _certificates = test_support::TestCertificates::create(&error);
  // A skip here makes QTest skip the remaining test functions too, so none of them meets a null
  // _certificates. A machine that cannot make certificates reports a skip, not a failure.
  if (!_certificates) QSKIP(qPrintable(QStringLiteral("no test certificates: ") + error));
}

void TestGatewaySignIn::signsIn_data() {
  QTest::addColumn<int>("pageStatus");
  QTest::addColumn<QByteArrayList>("pageCookies");
  QTest::addColumn<QByteArray>("pageBody");
  QTest::addColumn<QByteArrayList>("formCookies");
  QTest::addColumn<QByteArray>("formBody");
  // A null QString stands for "no result", which keeps it apart from an empty string that was
  // really returned.
  QTest::addColumn<QString>("expectedResult");  // null: none
  // The Cookie header of the form post: the page's cookies, then webvpnlogin=1, then CSRFtoken if
  // the page had one. Cookies set by the form's reply can show up only in expectedResult.
  QTest::addColumn<QByteArray>("expectedCookieHeader");
  // Both expected log lines list cookie names without their values, as the values are secrets.
  QTest::addColumn<QString>("expectedPageLine");
  QTest::addColumn<QString>("expectedResponseLine");
  QTest::addColumn<int>("deniedLines");

  // A bare string literal enters a row as a QString, so the QByteArray columns need their explicit
  // wrapper to match the column type.
  QTest::newRow("csrf found") << 200 << QByteArrayList{"tg=1-SECRET; path=/; secure"}
                              << kPageWithToken
                              << QByteArrayList{"webvpn=s-SECRET; path=/; HttpOnly",
                                                "webvpnc=c-SECRET"}
                              << QByteArray("<html>welcome</html>")
                              << "tg=1-SECRET; webvpnlogin=1; CSRFtoken=tok-SECRET; "
                                 "webvpn=s-SECRET; webvpnc=c-SECRET"
                              << QByteArray("tg=1-SECRET; webvpnlogin=1; CSRFtoken=tok-SECRET")
                              << "CSTP login page: csrf=found, cookies=tg,webvpnlogin,CSRFtoken"
                              << "CSTP login response: status=200, cookies=tg,webvpnlogin,"
                                 "CSRFtoken,webvpn,webvpnc"
                              << 0;
  QTest::newRow("csrf missing") << 200 << QByteArrayList{} << kPageWithoutToken
                                << QByteArrayList{"webvpn=s-SECRET"} << QByteArray()
                                << "webvpnlogin=1; webvpn=s-SECRET" << QByteArray("webvpnlogin=1")
                                << "CSTP login page: csrf=missing, cookies=webvpnlogin"
                                << "CSTP login response: status=200, cookies=webvpnlogin,webvpn"
                                << 0;
  // Only the first "=" parts name from value. A split at each "=" would lose the two padding signs
  // at the end of the session value.
  QTest::newRow("session value with base64 padding")
      << 200 << QByteArrayList{} << kPageWithoutToken << QByteArrayList{"webvpn=U0VDUkVUIQ=="}
      << QByteArray() << "webvpnlogin=1; webvpn=U0VDUkVUIQ==" << QByteArray("webvpnlogin=1")
      << "CSTP login page: csrf=missing, cookies=webvpnlogin"
      << "CSTP login response: status=200, cookies=webvpnlogin,webvpn" << 0;
  // The redirect's target is never asked for: the fixture would answer it with a 404 and the
  // form post would then meet the wrong reply.
  QTest::newRow("redirect on the page")
      << 302 << QByteArrayList{"r=1-SECRET"} << QByteArray() << QByteArrayList{"webvpn=s-SECRET"}
      << QByteArray() << "r=1-SECRET; webvpnlogin=1; webvpn=s-SECRET"
      << QByteArray("r=1-SECRET; webvpnlogin=1")
      << "CSTP login page: csrf=missing, cookies=r,webvpnlogin"
      << "CSTP login response: status=200, cookies=r,webvpnlogin,webvpn" << 0;
  // A cookie set again takes the new value at its old position: a=1 becomes a=3 and still comes
  // first, and webvpnlogin=0 stays third. "=nameless-SECRET" has no name and "flag" has no "=", so
  // neither is kept. The a=x after the semicolon is an attribute of "flag", not a cookie, and must
  // not overwrite a=1.
  QTest::newRow("replaced cookies keep their place")
      << 200 << QByteArrayList{"a=1-SECRET", "b=2-SECRET", "=nameless-SECRET", "flag; a=x-SECRET"}
      << kPageWithoutToken
      << QByteArrayList{"webvpnlogin=0", "a=3-SECRET; path=/", "webvpn=s-SECRET"} << QByteArray()
      << "a=3-SECRET; b=2-SECRET; webvpnlogin=0; webvpn=s-SECRET"
      << QByteArray("a=1-SECRET; b=2-SECRET; webvpnlogin=1")
      << "CSTP login page: csrf=missing, cookies=a,b,webvpnlogin"
      << "CSTP login response: status=200, cookies=a,b,webvpnlogin,webvpn" << 0;
  // A webvpn cookie that is present but empty is no session: its name is still logged, yet the
  // result is none. The body has no sign of a denial, so no denied line is expected either.
  QTest::newRow("empty webvpn cookie")
      << 200 << QByteArrayList{} << kPageWithToken << QByteArrayList{"webvpn=; path=/"}
      << QByteArray("<html>") << QString() << QByteArray("webvpnlogin=1; CSRFtoken=tok-SECRET")
      << "CSTP login page: csrf=found, cookies=webvpnlogin,CSRFtoken"
      << "CSTP login response: status=200, cookies=webvpnlogin,"
         "CSRFtoken,webvpn"
      << 0;
  // The gateway answers a denied login with status 200 as well, so the denial has to be read from
  // the body.
  QTest::newRow("login denied") << 200 << QByteArrayList{} << kPageWithoutToken << QByteArrayList{}
                                << QByteArray("<p>Login denied</p>") << QString()
                                << QByteArray("webvpnlogin=1")
                                << "CSTP login page: csrf=missing, cookies=webvpnlogin"
                                << "CSTP login response: status=200, cookies=webvpnlogin" << 1;
  // The body carries both signs of a denial, the words and a0=114, but the denial is logged once,
  // not twice.
  QTest::newRow("login denied with a0")
      << 200 << QByteArrayList{} << kPageWithoutToken << QByteArrayList{"webvpn="}
      << QByteArray("<a href=\"?a0=114\">Login denied</a>") << QString()
      << QByteArray("webvpnlogin=1") << "CSTP login page: csrf=missing, cookies=webvpnlogin"
      << "CSTP login response: status=200, "
         "cookies=webvpnlogin,webvpn"
      << 1;
  QTest::newRow("a0 only") << 200 << QByteArrayList{} << kPageWithoutToken << QByteArrayList{}
                           << QByteArray("/logon.html?a0=114") << QString()
                           << QByteArray("webvpnlogin=1")
                           << "CSTP login page: csrf=missing, cookies=webvpnlogin"
                           << "CSTP login response: status=200, cookies=webvpnlogin" << 1;
}

void TestGatewaySignIn::signsIn() {
  QFETCH(int, pageStatus);
  QFETCH(QByteArrayList, pageCookies);
  QFETCH(QByteArray, pageBody);
  QFETCH(QByteArrayList, formCookies);
  QFETCH(QByteArray, formBody);
  QFETCH(QString, expectedResult);
  QFETCH(QByteArray, expectedCookieHeader);
  QFETCH(QString, expectedPageLine);
  QFETCH(QString, expectedResponseLine);
  QFETCH(int, deniedLines);

  HttpFixture gateway;
  QVERIFY(listen(gateway));
  ScriptedReply page = replyWith(pageStatus, pageCookies, pageBody);
  // Without a Location header there would be nothing to follow, and the row could not show that
  // the redirect is left alone.
  if (pageStatus == 302) page.withHeader("Location", "https://127.0.0.1:1/elsewhere");
  gateway.enqueue(page);
  gateway.enqueue(replyWith(200, formCookies, formBody));

  LogCapture log;
  const std::optional<QString> result =
      run(GatewaySignIn::_cstpAuthenticate(kHost, kPassword, gateway.port(), kUser, options()));

  // Checked before the value is read, so a row that expects none fails here if a cookie string
  // comes back.
  QCOMPARE(result.has_value(), !expectedResult.isNull());
  if (result) QCOMPARE(*result, expectedResult);

  const auto requests = gateway.requests();
  // Exactly one GET and one POST: a followed redirect or a repeated post would raise the count.
  // The check also guards the indexing below.
  QCOMPARE(requests.size(), 2);
  QCOMPARE(requests[0].method, QByteArray("GET"));
  QCOMPARE(requests[0].target, QByteArray("/+CSCOE+/logon.html"));
  QCOMPARE(requests[0].header("User-Agent"), QByteArray("AnyConnect"));
  // A sign-in starts without cookies, so nothing from an earlier row may reach the first request.
  QVERIFY(!requests[0].hasHeader("Cookie"));
  QCOMPARE(requests[1].method, QByteArray("POST"));
  QCOMPARE(requests[1].target, QByteArray("/+webvpn+/index.html"));
  QCOMPARE(requests[1].header("User-Agent"), QByteArray("AnyConnect"));
  QCOMPARE(requests[1].header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
  QCOMPARE(requests[1].header("Cookie"), expectedCookieHeader);
  // Without a token on the page the csrf_token field is still posted, with an empty value.
  const QByteArray token = pageBody.contains("csrf_token") ? "tok-SECRET" : "";
  QCOMPARE(requests[1].body, "tgroup=&next=&tgcookieset=&csrf_token=" + token +
                                 "&username=alice&password=pw-SECRET&Login=Login");

  // Comparing the filtered list with a list of one checks the text and also that the line was
  // logged exactly once.
  QCOMPARE(log.lines.filter(QStringLiteral("CSTP login page:")),
           QStringList{QStringLiteral("PlatformVpnService: ") + expectedPageLine});
  QCOMPARE(log.lines.filter(QStringLiteral("CSTP login response:")),
           QStringList{QStringLiteral("PlatformVpnService: ") + expectedResponseLine});
  QCOMPARE(log.count(QStringLiteral("CSTP auth: Login denied (a0=114)")), deniedLines);
  // A denied login is an answer from the gateway and not a failure, so it must not be logged as
  // one.
  QCOMPARE(log.count(QStringLiteral("CSTP auth failed")), 0);
  for (const QString& line : log.messages) {
    QVERIFY2(!line.contains(kSecretMark), qPrintable(line));
  }
}

void TestGatewaySignIn::encodesTheFormLikeEncodeUriComponent() {
  // These characters stay as they are. QUrl::toPercentEncoding escapes !*'() unless told to leave
  // them out, so its defaults would not pass here.
  QCOMPARE(GatewaySignIn::encodeUriComponent(QStringLiteral("aZ09-_.!~*'()")),
           QByteArray("aZ09-_.!~*'()"));
  // A space becomes %20 and not "+", and a real plus becomes %2B, so the two cannot be confused
  // when the form is decoded.
  QCOMPARE(GatewaySignIn::encodeUriComponent(QStringLiteral("a b&c=d+e/f?g#h%i@j:k;l,m$n")),
           QByteArray("a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25i%40j%3Ak%3Bl%2Cm%24n"));
  // Characters of two, three and four UTF-8 bytes. The last is a surrogate pair in a QString and
  // must be encoded as one code point, F0 9F 98 80, not as two halves.
  QCOMPARE(GatewaySignIn::encodeUriComponent(QStringLiteral("ü中😀")),
           QByteArray("%C3%BC%E4%B8%AD%F0%9F%98%80"));

  // The same encoding seen in a real post, for user name and password alike. An "&" left as it is
  // would end the field early and start one named "co".
  HttpFixture gateway;
  QVERIFY(listen(gateway));
  gateway.enqueue(replyWith(200, {}, kPageWithoutToken));
  gateway.enqueue(replyWith(200, {"webvpn=s"}, QByteArray()));
  const auto result = run(GatewaySignIn::_cstpAuthenticate(
      kHost, QStringLiteral("p w&ü"), gateway.port(), QStringLiteral("bob smith&co"), options()));
  QVERIFY(result.has_value());
  // value(1) yields an empty request if no second one came, so a missing post fails the comparison
  // instead of reading past the end.
  QCOMPARE(gateway.requests().value(1).body,
           QByteArray("tgroup=&next=&tgcookieset=&csrf_token=&username=bob%20smith%26co"
                      "&password=p%20w%26%C3%BC&Login=Login"));
}

void TestGatewaySignIn::failuresGiveNone_data() {
  QTest::addColumn<QString>("failure");
  // The start of the logged error, up to the colon and space. The text after it is not compared.
  QTest::addColumn<QString>("expectedError");

  QTest::newRow("untrusted certificate") << "untrusted"
                                         << "CertificateException: ";
  QTest::newRow("connection refused") << "refused"
                                      << "SocketException: ";
  QTest::newRow("page never answers") << "silent page"
                                      << "TimeoutException: ";
  QTest::newRow("form never answers") << "silent form"
                                      << "TimeoutException: ";
  QTest::newRow("page not UTF-8") << "bad utf8"
                                  << "FormatException: ";
  // The limit covers the body as well as the head.
  QTest::newRow("page trickles past the limit") << "trickle"
                                                << "TimeoutException: ";
  QTest::newRow("page larger than the cap") << "large"
                                            << "FormatException: ";
  // The password is posted once: a dropped connection fails the sign-in, nothing is resent.
  QTest::newRow("form connection dropped") << "dropped form"
                                           << "SocketException: ";
}

void TestGatewaySignIn::failuresGiveNone() {
  QFETCH(QString, failure);
  QFETCH(QString, expectedError);

  HttpFixture gateway;
  QVERIFY(listen(gateway));
  GatewaySignInOptions opts = options();
  // Bounds the rows that wait for an answer. It must stay below the 1500 ms chunk interval of the
  // trickle row, or that page would arrive in time.
  opts.responseLimit = 1000ms;
  int port = gateway.port();
  ScriptedReply silent;
  silent.neverAnswer = true;
  if (failure == QLatin1String("untrusted")) {
    opts.extraCaFile = QString();
  } else if (failure == QLatin1String("refused")) {
    // The fixture goes on listening on its own port, but the sign-in is sent to one where nothing
    // accepts the connection.
    port = test_support::closedPort();
  } else if (failure == QLatin1String("silent page")) {
    gateway.enqueue(silent);
  } else if (failure == QLatin1String("silent form")) {
    // The page already sets a webvpn cookie. A sign-in that settled for it, without an answer to
    // the form, would give a result and fail the test.
    gateway.enqueue(replyWith(200, {"webvpn=s-SECRET"}, kPageWithToken));
    gateway.enqueue(silent);
  } else if (failure == QLatin1String("dropped form")) {
    gateway.enqueue(replyWith(200, {}, kPageWithToken));
    ScriptedReply drop;
    drop.closeWithoutAnswer = true;
    // Several drops are queued so that a resent post would meet another drop and be counted below.
    for (int i = 0; i < 4; ++i) gateway.enqueue(drop);
  } else if (failure == QLatin1String("trickle") || failure == QLatin1String("large")) {
    ScriptedReply page = replyWith(200, {}, {});
    if (failure == QLatin1String("trickle")) {
      // The page is cut after 20 bytes, inside the input tag. With 1500 ms between the chunks and
      // a limit of 1000 ms, the body cannot be complete in time.
      page.chunks = {kPageWithToken.left(20), kPageWithToken.mid(20)};
      page.chunkInterval = 1500ms;
    } else {
      // Nine blocks of 32 KiB make 294912 bytes of spaces ahead of the form, so the cap has to be
      // lower than that plus the page for this row to fail.
      page.chunks = QList<QByteArray>(9, QByteArray(32 * 1024, ' '));
      page.chunks.append(kPageWithToken);
      page.chunked = true;
    }
    gateway.enqueue(page);
    // If the page were wrongly accepted, the post would get this good session cookie and the
    // sign-in would return a result, which the test rejects.
    gateway.enqueue(replyWith(200, {"webvpn=s-SECRET"}, {}));
  } else {
    // The byte E9 opens a three-byte sequence in UTF-8, and the space after it cannot continue
    // one. The token behind it is intact, so the page must be refused for its encoding alone.
    gateway.enqueue(replyWith(200, {}, QByteArray("caf\xe9 ") + kPageWithToken));
  }

  LogCapture log;
  const auto result = run(GatewaySignIn::_cstpAuthenticate(kHost, kPassword, port, kUser, opts));
  QVERIFY(!result.has_value());
  QCOMPARE(log.count(QStringLiteral("CSTP auth failed: ")), 1);
  QVERIFY2(log.first(QStringLiteral("CSTP auth failed: "))
               .startsWith(QStringLiteral("CSTP auth failed: ") + expectedError),
           qPrintable(log.first(QStringLiteral("CSTP auth failed: "))));
  QCOMPARE(log.count(QStringLiteral("CSTP login response:")), 0);
  // Rows that fail on the page post nothing, and rows that fail on the form post once. More than
  // one would mean the password was sent again.
  int posts = 0;
  for (const auto& request : gateway.requests()) posts += request.method == "POST" ? 1 : 0;
  QVERIFY(posts <= 1);
  for (const QString& line : log.messages) {
    QVERIFY2(!line.contains(kSecretMark), qPrintable(line));
  }
}

QTEST_GUILESS_MAIN(TestGatewaySignIn)
#include "tst_gateway_sign_in.moc"
