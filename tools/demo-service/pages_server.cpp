/*
 * Answers GET requests for a fixed set of HTML pages and one stylesheet, all read from the
 * program's Qt resources. handle() picks the page by exact path, asks the shared DemoState whether
 * the credentials in the query are valid and what the notice says, and collects the answers as
 * named values. _render() puts those values, escaped, into the page's fragment, and the fragment
 * into the layout. Page text is not cached: each response reads its resources again.
 */
#include "pages_server.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrlQuery>

#include "http_util.h"

namespace {

// A resource that cannot be opened gives an empty string, which callers cannot tell from an empty
// file.
QString resourceText(const QString& name) {
  QFile file(QStringLiteral(":/demo/pages/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

const HttpHeaders& pageHeaders() {
  // No scripts, no outside requests, and no referrer: the address carries the user's token.
  static const HttpHeaders headers{
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; img-src 'self' data:; base-uri 'none'; "
       "form-action 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}};
  return headers;
}

struct PageInfo {
  const char* path;
  const char* file;
  const char* title;
};

// Paths are compared whole, so "/about/" matches nothing, and each path must stay unique because
// handle() keeps the last match. "/" repeats the "/about" entry under a second path.
constexpr PageInfo kPages[] = {
    {"/orvel", "orvel.html", "Orvel · Varrowmede"},
    {"/service", "service.html", "服务信息 · Varrowmede"},
    {"/quick", "quick.html", "快捷服务 · Varrowmede"},
    {"/notice", "notice.html", "服务通知 · Varrowmede"},
    {"/download", "download.html", "Varrowmede 0.2.0"},
    {"/about", "about.html", "关于 · Varrowmede 演示服务"},
    {"/", "about.html", "关于 · Varrowmede 演示服务"},
};

}  // namespace

PagesServer::PagesServer(DemoState& state, QObject* parent)
    : DemoListener(QStringLiteral("pages"), state.options().verbose, parent), _state(state) {}

QByteArray PagesServer::_render(const QString& page, const QString& title,
                                const QHash<QString, QString>& values) const {
  // One pass, so that a value that itself holds "{{...}}" is never filled in again.
  static const QRegularExpression field(QStringLiteral("\\{\\{([a-z_]+)\\}\\}"));
  const QString fragment = resourceText(page);
  QString content;
  qsizetype done = 0;
  // For "Hi {{user}}!" the match spans 3 to 11: "Hi " is copied, then the value, done becomes 11,
  // and the "!" is added after the loop.
  for (const QRegularExpressionMatch& match : field.globalMatch(fragment)) {
    content += fragment.mid(done, match.capturedStart() - done);
    // A field with no entry in values becomes empty text. Escaping here lets callers pass raw
    // query parameters.
    content += htmlEscape(values.value(match.captured(1)));
    done = match.capturedEnd();
  }
  content += fragment.mid(done);
  QString html = resourceText(QStringLiteral("layout.html"));
  // The title goes in before the content, so a "{{title}}" typed into a query parameter and shown
  // in the content stays plain text. The content was escaped piece by piece above and its markup
  // must not be escaped again.
  html.replace(QStringLiteral("{{title}}"), htmlEscape(title));
  html.replace(QStringLiteral("{{content}}"), content);
  return html.toUtf8();
}

void PagesServer::handle(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  const QString path = request.url().path();
  if (request.method() != QHttpServerRequest::Method::Get) {
    respond(responder, HttpStatus::MethodNotAllowed, "text/plain; charset=utf-8", "GET only\n");
    return;
  }
  // The pages' policy allows stylesheets from their own origin only, so this server has to supply
  // it.
  if (path == QLatin1String("/style.css")) {
    respond(responder, HttpStatus::Ok, "text/css; charset=utf-8",
            resourceText(QStringLiteral("style.css")).toUtf8(), pageHeaders());
    return;
  }
  const PageInfo* page = nullptr;
  for (const PageInfo& candidate : kPages) {
    if (path == QLatin1String(candidate.path)) page = &candidate;
  }
  if (!page) {
    respond(responder, HttpStatus::NotFound, "text/html; charset=utf-8",
            _render(QStringLiteral("about.html"), QStringLiteral("Not found"), {}), pageHeaders());
    return;
  }

  const QUrlQuery query = request.query();
  const auto param = [&](const char* name) {
    // A missing parameter and an empty one both give an empty string. Percent-escapes are decoded,
    // so "a%2Bb" arrives as "a+b", while a bare "+" stays a plus and does not become a space.
    return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
  };
  const QString user = param("username");
  const QString token = param("token");
  const QString sessionId = param("session_id");
  QString credentials = QStringLiteral("未携带登录凭据 · no credentials");
  QString credentialsClass = QStringLiteral("muted");
  // Either credential alone is enough to trigger the check; a username by itself still shows as no
  // credentials.
  if (!token.isEmpty() || !sessionId.isEmpty()) {
    const bool valid = _state.credentialsValid(user, token, sessionId);
    credentials = valid ? QStringLiteral("登录凭据有效 · signed in")
                        : QStringLiteral("登录凭据无效或已过期 · credentials not valid");
    credentialsClass = valid ? QStringLiteral("ok") : QStringLiteral("warn");
  }
  QString message = _state.notificationText(param("id"));
  if (message.isEmpty()) message = QStringLiteral("这条通知已不在服务端的记录中。");
  const QHash<QString, QString> values{
      {QStringLiteral("user"), user.isEmpty() ? QStringLiteral("（未提供用户名）") : user},
      {QStringLiteral("credentials"), credentials},
      {QStringLiteral("credentials_class"), credentialsClass},
      {QStringLiteral("service_name"), QStringLiteral("Varrowmede 演示服务")},
      {QStringLiteral("expiry"),
       QDate::currentDate().addDays(365).toString(QStringLiteral("yyyy-MM-dd"))},
      {QStringLiteral("message"), message},
  };
  // Credentials that fail the check change only the text shown; the status stays 200. Titles hold
  // non-ASCII text and need UTF-8 decoding, while the file names are plain ASCII.
  respond(responder, HttpStatus::Ok, "text/html; charset=utf-8",
          _render(QString::fromLatin1(page->file), QString::fromUtf8(page->title), values),
          pageHeaders());
}
