#include "gateway_server.h"

#include <QUrlQuery>

#include "http_util.h"

namespace {

constexpr qint64 kCsrfLifetimeSecs = 600;
constexpr qsizetype kMaxCsrfTokens = 1000;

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
  QByteArray text = body;
  text.replace('+', "%20");
  return QUrlQuery(QString::fromUtf8(text));
}

QString field(const QUrlQuery& form, const char* name) {
  return form.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
}

}  // namespace

GatewayServer::GatewayServer(DemoState& state, QObject* parent)
    : DemoListener(QStringLiteral("gateway"), state.options().verbose, parent), _state(state) {}

void GatewayServer::handle(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  using Method = QHttpServerRequest::Method;
  const QString path = request.url().path();
  if (path == QLatin1String("/+CSCOE+/logon.html") && request.method() == Method::Get) {
    _logonPage(responder);
  } else if (path == QLatin1String("/+webvpn+/index.html") && request.method() == Method::Post) {
    _signIn(request, responder);
  } else if (path == QLatin1String("/") && request.method() == Method::Get) {
    respond(responder, HttpStatus::Found, "text/html; charset=utf-8",
            page(QStringLiteral("SSL VPN Service"), QStringLiteral("Moved")),
            {{"Location", "/+CSCOE+/logon.html"}});
  } else {
    respond(responder, HttpStatus::NotFound, "text/html; charset=utf-8",
            page(QStringLiteral("Not found"), QStringLiteral("<p>Not found</p>")));
  }
}

void GatewayServer::_logonPage(QHttpServerResponder& responder) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (auto it = _csrfTokens.begin(); it != _csrfTokens.end();) {
    it = it.value() < now ? _csrfTokens.erase(it) : std::next(it);
  }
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
  respond(responder, HttpStatus::Ok, "text/html; charset=utf-8",
          page(QStringLiteral("SSL VPN Service"), form.arg(token)),
          {{"Set-Cookie", "webvpnlogin=1; path=/; secure"},
           {"Set-Cookie", "webvpnLang=zh-CN; path=/; secure"}});
}

bool GatewayServer::_takeCsrfToken(const QString& token) {
  const auto it = _csrfTokens.find(token);
  if (token.isEmpty() || it == _csrfTokens.end()) return false;
  const bool fresh = it.value() >= QDateTime::currentDateTimeUtc();
  _csrfTokens.erase(it);
  return fresh;
}

void GatewayServer::_signIn(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  const QUrlQuery form = formFields(request.body());
  const QString username = field(form, "username");
  const bool csrfOk = _takeCsrfToken(field(form, "csrf_token"));
  const bool accountOk = _state.checkPassword(username, field(form, "password"));
  if (!csrfOk || !accountOk) {
    printLine(
        QStringLiteral("gateway sign-in denied for %1 (%2)")
            .arg(printableName(username), csrfOk ? QStringLiteral("wrong user name or password")
                                                 : QStringLiteral("missing or stale csrf token")));
    // Like the real gateway: an emptied "webvpn" cookie and the "Login denied" page.
    respond(responder, HttpStatus::Ok, "text/html; charset=utf-8",
            page(QStringLiteral("SSL VPN Service"),
                 QStringLiteral("<h1>SSL VPN Service</h1>\n<p class=\"error\">Login denied</p>\n"
                                "<p><a href=\"/+CSCOE+/logon.html?a0=114\">Try again</a></p>")),
            {{"Set-Cookie", "webvpn=; expires=Thu, 01 Jan 1970 22:00:00 GMT; path=/; secure"}});
    return;
  }
  printLine(QStringLiteral("gateway sign-in accepted for %1").arg(printableName(username)));
  const QString cookieValue = randomToken(32);
  _state.recordIssued(QStringLiteral("gateway_cookie"), cookieValue);
  const QByteArray cookie = "webvpn=" + cookieValue.toLatin1() + "; path=/; secure; HttpOnly";
  respond(responder, HttpStatus::Ok, "text/html; charset=utf-8",
          page(QStringLiteral("SSL VPN Service"),
               QStringLiteral("<h1>SSL VPN Service</h1>\n<p>Login successful</p>")),
          {{"Set-Cookie", cookie}, {"Set-Cookie", "webvpnc=bu:/&p:t&iu:1/; path=/; secure"}});
}
