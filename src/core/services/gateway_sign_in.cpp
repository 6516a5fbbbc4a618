/*
 * Signs in to an SSL-VPN gateway over HTTPS and turns the cookies it sets into one Cookie header
 * text. A fresh client fetches the sign-in page, takes its cookies and CSRF token, then posts the
 * credentials with them; one cookie table runs through both steps, so their order matters. Each
 * response passes through the same receive step, which applies the time and size limits and
 * reports trouble by throwing. The public entry point catches what is thrown, logs it and returns
 * none, so callers see either a session or nothing.
 */
#include "core/services/gateway_sign_in.h"

#include <QCoro/QCoroSignal>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QStringDecoder>
#include <QUrl>
#include <memory>

#include "core/api/body_limit.h"
#include "core/api/http_client.h"
#include "core/api/http_client_error.h"
#include "core/api/reply_errors.h"
#include "core/api/send_once.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/common/ordered_pairs.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"

namespace {

const QString kSource = QStringLiteral("PlatformVpnService");
const QByteArray kUserAgent = QByteArrayLiteral("AnyConnect");
const QString kLogonPath = QStringLiteral("/+CSCOE+/logon.html");
const QString kFormPath = QStringLiteral("/+webvpn+/index.html");
const QString kSessionCookie = QStringLiteral("webvpn");

using Reply = std::unique_ptr<QNetworkReply, ReplyDiscarder>;
using Client = QScopedPointer<HttpClient, QScopedPointerDeleteLater>;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

void setCookie(GatewaySignIn::CookieTable& table, const QString& name, const QString& text) {
  ordered_pairs::set(table, name, text);
}

// Names only, for the log: the values include the session itself and must stay out of it.
QString cookieNames(const GatewaySignIn::CookieTable& table) {
  QStringList names;
  for (const auto& entry : table) names.append(entry.first);
  return names.join(QLatin1Char(','));
}

// Each entry already holds "name=value", so joining the second members gives, for example,
// "webvpnlogin=1; CSRFtoken=abc".
QString cookieHeader(const GatewaySignIn::CookieTable& table) {
  QStringList texts;
  for (const auto& entry : table) texts.append(entry.second);
  return texts.join(QStringLiteral("; "));
}

// Matches only when name comes before value inside the same tag, since [^>]* cannot cross its end.
// No match gives an empty string, which signIn treats the same as an empty token.
QString findCsrfToken(const QString& body) {
  static const QRegularExpression pattern(
      QStringLiteral(R"re(name="csrf_token"\s+[^>]*value="([^"]*)")re"),
      QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpressionMatch match = pattern.match(body);
  return match.hasMatch() ? match.captured(1) : QString();
}

// Names and values are encoded before they are joined, so a password "p&q=1" travels as
// "p%26q%3D1" and cannot split into further fields. A missing token still sends an empty
// csrf_token field.
QByteArray formBody(const QString& token, const QString& username, const QString& password) {
  const QList<QPair<QString, QString>> fields{
      {QStringLiteral("tgroup"), QString()},
      {QStringLiteral("next"), QString()},
      {QStringLiteral("tgcookieset"), QString()},
      {QStringLiteral("csrf_token"), token},
      {QStringLiteral("username"), username},
      {QStringLiteral("password"), password},
      {QStringLiteral("Login"), QStringLiteral("Login")},
  };
  QByteArrayList parts;
  for (const auto& field : fields) {
    parts.append(GatewaySignIn::encodeUriComponent(field.first) + '=' +
                 GatewaySignIn::encodeUriComponent(field.second));
  }
  return parts.join('&');
}

QNetworkRequest gatewayRequest(const QString& host, int port, const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  url.setPort(port);
  url.setPath(path);
  QNetworkRequest request(url);
  // A redirect is an answer of its own (the client never follows one): its cookies count.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setRawHeader("User-Agent", kUserAgent);
  return request;
}

// Throws rather than returning a flag, so giving up leaves signIn by the same path as any failure.
// Without a callback the sign-in counts as wanted.
void ensureWanted(const GatewaySignInOptions& options) {
  if (options.abandoned && options.abandoned()) {
    throw HttpClientError(QStringLiteral("sign-in given up by its caller"));
  }
}

// Waits for the whole response within the sign-in's limits and returns its body as text. The
// body counts against the limit too: a gateway that trickles its page must not hold the attempt.
QCoro::Task<QString> receive(QNetworkReply* reply, GatewaySignInOptions options) {
  const BodyLimit* limit = new BodyLimit(reply, options.maxPageBytes);
  ReplyPhases phases(reply);
  // True also when the transfer has already ended, even in failure; a refused connection therefore
  // passes both waits and is reported by throwIfFailed below, not as a timeout.
  if (!co_await phases.waitUntilSent(options.connectLimit)) {
    throw TimeoutError(QStringLiteral("no connection to the gateway in time"));
  }
  if (!co_await phases.waitForFinished(options.responseLimit)) {
    throw TimeoutError(QStringLiteral("no complete response from the gateway in time"));
  }
  // Tested before the general failure check, so an oversized page is reported by its size and not
  // by whatever error the reply carries as well.
  if (limit->exceeded()) {
    throw FormatError(QStringLiteral("gateway page larger than ") +
                      BodyLimit::sizeText(options.maxPageBytes));
  }
  reply_errors::throwIfFailed(*reply);
  ensureWanted(options);
  QStringDecoder decoder(QStringConverter::Utf8);
  QString body = decoder(reply->readAll());
  if (decoder.hasError()) throw FormatError(QStringLiteral("gateway page is not valid UTF-8"));
  co_return body;
}

QCoro::Task<std::optional<QString>> signIn(HttpClient* client, QString host, QString password,
                                           int port, QString username,
                                           GatewaySignInOptions options) {
  GatewaySignIn::CookieTable cookies;

  ensureWanted(options);
  Reply page(client->get(gatewayRequest(host, port, kLogonPath)));
  const QString pageBody = co_await receive(page.get(), options);
  // Headers must be read before the reset below gives the reply up.
  GatewaySignIn::collectCookies(*page, cookies);
  page.reset();

  const QString token = findCsrfToken(pageBody);
  // Set after the page's own cookies, so these values replace any the gateway sent under the same
  // names.
  setCookie(cookies, QStringLiteral("webvpnlogin"), QStringLiteral("webvpnlogin=1"));
  if (!token.isEmpty()) {
    setCookie(cookies, QStringLiteral("CSRFtoken"), QStringLiteral("CSRFtoken=") + token);
  }
  log(QStringLiteral("CSTP login page: csrf=%1, cookies=%2")
          .arg(token.isEmpty() ? QStringLiteral("missing") : QStringLiteral("found"),
               cookieNames(cookies)));

  // The last chance to stop before the password leaves this machine.
  ensureWanted(options);
  QNetworkRequest form = gatewayRequest(host, port, kFormPath);
  form.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
  // Latin-1 mirrors the decoding in collectCookies, so cookie bytes from the gateway go back
  // unchanged.
  form.setRawHeader("Cookie", cookieHeader(cookies).toLatin1());
  // Sent once: a dropped connection fails the sign-in rather than posting the password again.
  Reply response(
      sendOnce(*client, QByteArrayLiteral("POST"), form, formBody(token, username, password)));
  const QString responseBody = co_await receive(response.get(), options);
  GatewaySignIn::collectCookies(*response, cookies);
  // The status is only logged here; whether the sign-in worked is decided by the session cookie
  // alone.
  const int status = response->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.reset();
  log(QStringLiteral("CSTP login response: status=%1, cookies=%2")
          .arg(QString::number(status), cookieNames(cookies)));

  // A session value of its own, whatever it ends with: real gateways hand out base64 values that
  // end in "=" padding.
  for (const auto& entry : cookies) {
    // "webvpn=" is 7 characters long, the name's 6 plus 1, so an empty value fails the test while
    // "webvpn=A" with 8 passes.
    if (entry.first == kSessionCookie && entry.second.size() > kSessionCookie.size() + 1) {
      co_return cookieHeader(cookies);
    }
  }
  // The denial texts only add a log line; a page without them yields none just the same.
  if (responseBody.contains(QLatin1String("a0=114")) ||
      responseBody.contains(QLatin1String("Login denied"))) {
    log(QStringLiteral("CSTP auth: Login denied (a0=114)"));
  }
  co_return std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<QString>> GatewaySignIn::_cstpAuthenticate(QString host, QString password,
                                                                     int port, QString username,
                                                                     GatewaySignInOptions options) {
  // A client of its own, shared with nothing; deleting it drops its connections.
  const QString extraCaFile = options.extraCaFile.value_or(AppConfig::current().extraCaFile);
  // Deleted through the event loop, because this coroutine may be resumed from within a signal of
  // the client's own objects.
  Client client(new HttpClient(extraCaFile, nullptr));
  std::optional<QString> result;
  std::exception_ptr failure;
  try {
    result = co_await signIn(client.get(), host, password, port, username, options);
  } catch (...) {
    // Kept and handled after the block; the caller gets none for a denial and for a failed
    // exchange alike, and only the log tells them apart.
    failure = std::current_exception();
  }
  if (failure) {
    log(QStringLiteral("CSTP auth failed: ") + errorText(failure));
    co_return std::nullopt;
  }
  co_return result;
}

// From "webvpn=abc==; path=/; secure" the text up to the semicolon is kept, and the name is what
// precedes the first "=", so padding stays in the value. Entries without "=" or without a name are
// skipped.
void GatewaySignIn::collectCookies(const QNetworkReply& reply, CookieTable& table) {
  for (const auto& header : reply.rawHeaderPairs()) {
    if (header.first.compare("set-cookie", Qt::CaseInsensitive) != 0) continue;
    // Qt joins repeated set-cookie headers with line breaks, which no cookie can contain.
    for (const QByteArray& value : header.second.split('\n')) {
      const QString raw = QString::fromLatin1(value);
      const qsizetype semicolon = raw.indexOf(QLatin1Char(';'));
      const QString text = (semicolon < 0 ? raw : raw.left(semicolon)).trimmed();
      const qsizetype equals = text.indexOf(QLatin1Char('='));
      if (equals <= 0) continue;
      setCookie(table, text.left(equals), text);
    }
  }
}

// A space becomes "%20", not "+", and other characters go out as their UTF-8 bytes: "a b+c!" gives
// "a%20b%2Bc!".
QByteArray GatewaySignIn::encodeUriComponent(const QString& text) {
  // toPercentEncoding keeps letters, digits and "-._~"; encodeURIComponent also keeps "!*'()".
  return QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()"));
}

ReplyPhases::ReplyPhases(QNetworkReply* reply) : _reply(reply) {
  // The flag is set before the signal, because a waiter woken by progressed looks at it again.
  connect(reply, &QNetworkReply::requestSent, this, [this] {
    _sent = true;
    emit progressed();
  });
  connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyPhases::progressed);
  connect(reply, &QNetworkReply::finished, this, &ReplyPhases::progressed);
  // By the time destroyed is emitted the QPointer is null, so a woken waiter finds its phase
  // reached instead of waiting on a dead reply.
  connect(reply, &QObject::destroyed, this, &ReplyPhases::progressed);
}

bool ReplyPhases::_reached(Phase phase) const {
  if (!_reply || _reply->isFinished()) return true;
  switch (phase) {
    case Phase::sent:
      // An HTTP answer proves the request went out, even if requestSent was not seen.
      return _sent || reply_errors::isHttpAnswer(*_reply);
    case Phase::finished:
      return false;
  }
  return false;
}

// The deadline is fixed once, so signals in between do not extend it: with a 10000 ms limit, a
// signal after 4000 ms leaves about 6000 ms. The phase is tested before the clock, so one reached
// at the last moment still counts. A negative limit waits without end.
QCoro::Task<bool> ReplyPhases::_waitFor(Phase phase, std::chrono::milliseconds limit) {
  QPointer<ReplyPhases> self(this);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!_reached(phase)) {
    auto remaining = kNoLimit;
    if (limit.count() >= 0) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) co_return false;
    }
    co_await nextSignal(this, &ReplyPhases::progressed, remaining);
    // This object may be deleted during the wait; from here no member may be touched.
    if (!self) co_return true;
  }
  co_return true;
}

QCoro::Task<bool> ReplyPhases::waitUntilSent(std::chrono::milliseconds limit) {
  return _waitFor(Phase::sent, limit);
}

QCoro::Task<bool> ReplyPhases::waitForFinished(std::chrono::milliseconds limit) {
  return _waitFor(Phase::finished, limit);
}

void ReplyDiscarder::operator()(QNetworkReply* reply) const {
  if (reply == nullptr) return;
  if (!reply->isFinished()) reply->abort();
  reply->deleteLater();
}
