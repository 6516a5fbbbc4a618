/*
 * Plays the web sign-in of an SSL VPN gateway. The sign-in page hands out a csrf token, the posted
 * form is checked against that token and the accounts, and the outcome goes back as a page with
 * cookies. The sign-in part builds plain reply values and knows nothing of sockets, so the
 * built-in HTTP server and the ocserv front can both send them. Which of the two listens is
 * decided once, in listen().
 */
#include "gateway_server.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QUrlQuery>

#include "ocserv_front.h"

namespace {

constexpr qint64 kCsrfLifetimeSecs = 600;
constexpr qsizetype kMaxCsrfTokens = 1000;

// The title is escaped here but the content goes in as it is, so callers pass finished HTML. Both
// values are filled in by one arg() call, so a "%2" inside the title is not taken for a
// placeholder.
QByteArray page(const QString& title, const QString& content) {
  return QStringLiteral(
             "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<title>%1</title></head>\n<body style=\"font-family:sans-serif;background:#1b1f27;"
             "color:#e6e9ef;margin:3em\">\n%2\n</body></html>\n")
      .arg(htmlEscape(title), content)
      .toUtf8();
}

// Form fields as the client encodes them (percent-encoding; "+" read as a space as browsers
// send it).
QUrlQuery formFields(const QByteArray& body) {
  // QUrlQuery leaves "+" alone, so it is rewritten before parsing. A real plus sign arrives as
  // "%2B" and is not touched: "a+b%2Bc" becomes "a%20b%2Bc" and field() reads "a b+c".
  QByteArray text = body;
  text.replace('+', "%20");
  return QUrlQuery(QString::fromUtf8(text));
}

QString field(const QUrlQuery& form, const char* name) {
  return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

void respondWith(QHttpServerResponder& responder, const GatewayReply& reply) {
  respond(responder, reply.status, reply.contentType, reply.body, reply.headers);
}

}  // namespace

GatewayReply GatewaySignIn::logonPage() {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (auto it = _csrfTokens.begin(); it != _csrfTokens.end();) {
    it = it.value() < now ? _csrfTokens.erase(it) : std::next(it);
  }
  // Expired tokens have just been removed. If 1000 are still left, the table is emptied to bound
  // its size, and the forms already handed out are then refused as stale.
  if (_csrfTokens.size() >= kMaxCsrfTokens) _csrfTokens.clear();
  const QString token = randomToken(24);
  _csrfTokens.insert(token, now.addSecs(kCsrfLifetimeSecs));

  const QString form = QStringLiteral(
      "<h1>SSL VPN Service</h1>\n"
      "<form method=\"post\" action=\"/+webvpn+/index.html\" autocomplete=\"off\">\n"
      "<input type=\"hidden\" name=\"tgroup\" value=\"\">\n"
      "<input type=\"hidden\" name=\"next\" value=\"\">\n"
      "<input type=\"hidden\" name=\"tgcookieset\" value=\"\">\n"
      "<input type=\"hidden\" name=\"csrf_token\" value=\"%1\">\n"
      "<p><label>Username <input type=\"text\" name=\"username\"></label></p>\n"
      "<p><label>Password <input type=\"password\" name=\"password\"></label></p>\n"
      "<p><input type=\"submit\" name=\"Login\" value=\"Login\"></p>\n"
      "</form>");
  return {HttpStatus::Ok,
          "text/html; charset=utf-8",
          page(QStringLiteral("SSL VPN Service"), form.arg(token)),
          {{"Set-Cookie", "webvpnlogin=1; path=/; secure"},
           {"Set-Cookie", "webvpnLang=zh-CN; path=/; secure"}}};
}

bool GatewaySignIn::_takeCsrfToken(const QString& token) {
  const auto it = _csrfTokens.find(token);
  if (token.isEmpty() || it == _csrfTokens.end()) return false;
  const bool fresh = it.value() >= QDateTime::currentDateTimeUtc();
  // The entry goes whether or not it is still fresh, so a second post with the same token finds
  // nothing. The expiry has to be read before this, as erase() invalidates the iterator.
  _csrfTokens.erase(it);
  return fresh;
}

GatewaySignIn::Attempt GatewaySignIn::check(const QByteArray& body) {
  const QUrlQuery form = formFields(body);
  Attempt attempt{field(form, "username"), field(form, "password"), {}};
  // The token is spent before the password is looked at, so a wrong password also uses it up and
  // the next try needs a new page. When both checks fail, the csrf reason is the one reported.
  const bool csrfOk = _takeCsrfToken(field(form, "csrf_token"));
  const bool accountOk = _state.checkPassword(attempt.username, attempt.password);
  if (!csrfOk) {
    attempt.refusal = QStringLiteral("missing or stale csrf token");
  } else if (!accountOk) {
    attempt.refusal = QStringLiteral("wrong user name or password");
  }
  // The password stays in the attempt only when it passed, because the ocserv front still has to
  // present it to ocserv.
  if (!attempt.refusal.isEmpty()) attempt.password.clear();
  return attempt;
}

// The cookie is put into the header unquoted, so it must hold plain cookie characters. Both
// callers see to that: one passes a base64url token, the other a value that went through
// isCookieText().
GatewayReply GatewaySignIn::accepted(const QString& username, const QString& cookie) {
  printLine(QStringLiteral("gateway sign-in accepted for %1").arg(printableName(username)));
  _state.recordIssued(QStringLiteral("gateway_cookie"), cookie);
  return {HttpStatus::Ok,
          "text/html; charset=utf-8",
          page(QStringLiteral("SSL VPN Service"),
               QStringLiteral("<h1>SSL VPN Service</h1>\n<p>Login successful</p>")),
          {{"Set-Cookie", "webvpn=" + cookie.toLatin1() + "; path=/; secure; HttpOnly"},
           {"Set-Cookie", "webvpnc=bu:/&p:t&iu:1/; path=/; secure"}}};
}

GatewayReply GatewaySignIn::denied(const QString& username, const QString& why) {
  // The reason is printed on the console but not shown on the page. The name comes from the form,
  // so it is made printable first.
  printLine(QStringLiteral("gateway sign-in denied for %1 (%2)").arg(printableName(username), why));
  return {HttpStatus::Ok,
          "text/html; charset=utf-8",
          page(QStringLiteral("SSL VPN Service"),
               QStringLiteral("<h1>SSL VPN Service</h1>\n<p class=\"error\">Login denied</p>\n"
                              "<p><a href=\"/+CSCOE+/logon.html?a0=114\">Try again</a></p>")),
          {{"Set-Cookie", "webvpn=; expires=Thu, 01 Jan 1970 22:00:00 GMT; path=/; secure"}}};
}

GatewayReply GatewaySignIn::notFound() {
  return {HttpStatus::NotFound,
          "text/html; charset=utf-8",
          page(QStringLiteral("Not found"), QStringLiteral("<p>Not found</p>")),
          {}};
}

GatewayServer::GatewayServer(DemoState& state, QObject* parent)
    : DemoListener(QStringLiteral("gateway"), state.options().verbose, parent),
      _state(state),
      _signIn(state) {}

// Defined here because unique_ptr needs the complete OcservFront type to delete it, and the header
// only declares that class.
GatewayServer::~GatewayServer() = default;

quint16 GatewayServer::listen(const QHostAddress& address, quint16 port,
                              const std::optional<QSslConfiguration>& tls) {
  const DemoOptions& options = _state.options();
  if (options.ocservHost.isEmpty() || !tls) return DemoListener::listen(address, port, tls);
  OcservTarget target{options.ocservHost, options.ocservPort, {}};
  if (!options.ocservCaFile.isEmpty()) {
    target.caCertificates = QSslCertificate::fromPath(options.ocservCaFile, QSsl::Pem);
    // An empty list would later select the system's authorities, so a CA file that yields no
    // certificate makes listen() fail instead.
    if (target.caCertificates.isEmpty()) return 0;
  }
  // The front is given _signIn by reference. _front is declared after it and is therefore
  // destroyed first.
  _front = std::make_unique<OcservFront>(_signIn, target, options.verbose);
  return _front->listen(address, port, *tls);
}

void GatewayServer::handle(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  using Method = QHttpServerRequest::Method;
  // Runs only when DemoListener does the listening; the ocserv front routes the sign-in paths
  // itself.
  const QString path = request.url().path();
  if (path == QLatin1String("/+CSCOE+/logon.html") && request.method() == Method::Get) {
    respondWith(responder, _signIn.logonPage());
  } else if (path == QLatin1String("/+webvpn+/index.html") && request.method() == Method::Post) {
    const GatewaySignIn::Attempt attempt = _signIn.check(request.body());
    respondWith(responder, attempt.refusal.isEmpty()
                               ? _signIn.accepted(attempt.username, randomToken(32))
                               : _signIn.denied(attempt.username, attempt.refusal));
  } else if (path == QLatin1String("/") && request.method() == Method::Get) {
    respond(responder, HttpStatus::Found, "text/html; charset=utf-8",
            page(QStringLiteral("SSL VPN Service"), QStringLiteral("Moved")),
            {{"Location", "/+CSCOE+/logon.html"}});
  } else {
    respondWith(responder, _signIn.notFound());
  }
}
