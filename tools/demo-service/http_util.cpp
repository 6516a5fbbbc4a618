/*
 * Helpers shared by the HTTP listeners: writing whole responses, reading request headers, making
 * random tokens and cleaning text for HTML or the console. They keep no state between calls.
 */
#include "http_util.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <cstdio>

void respond(QHttpServerResponder& responder, HttpStatus status, const QByteArray& contentType,
             const QByteArray& body, const HttpHeaders& extraHeaders) {
  responder.writeStatusLine(status);
  responder.writeHeader("Content-Type", contentType);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeHeader("Cache-Control", "no-store");
  // One call per entry, so a repeated name such as "Set-Cookie" becomes separate header lines.
  for (const auto& [name, value] : extraHeaders) responder.writeHeader(name, value);
  responder.writeBody(body);
}

void respondJson(QHttpServerResponder& responder, const QJsonObject& object, HttpStatus status,
                 const HttpHeaders& extraHeaders) {
  respond(responder, status, "application/json; charset=utf-8",
          QJsonDocument(object).toJson(QJsonDocument::Compact), extraHeaders);
}

QJsonObject envelope(int code, const QString& msg, const QJsonObject& data) {
  QJsonObject reply{{"code", code}, {"msg", msg}};
  if (!data.isEmpty()) reply.insert("data", data);
  return reply;
}

QByteArray requestHeader(const QHttpServerRequest& request, const QByteArray& name) {
  for (const auto& [key, value] : request.headers()) {
    // The first match wins when a header is repeated.
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

QString bearerToken(const QHttpServerRequest& request) {
  const QByteArray value = requestHeader(request, "Authorization").trimmed();
  static const QByteArray prefix = "bearer ";
  // The lower-cased copy serves the comparison alone, so the token keeps its case: "BEARER aBc"
  // gives "aBc". A value that is no longer than the prefix has no token.
  if (value.size() <= prefix.size() || !value.toLower().startsWith(prefix)) return {};
  return QString::fromUtf8(value.mid(prefix.size()).trimmed());
}

QByteArray randomBytes(int count) {
  QByteArray bytes(count, Qt::Uninitialized);
  QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  return bytes;
}

QString randomToken(int byteCount) {
  // Three bytes become four characters and the padding is dropped: 24 bytes give 32 characters, 32
  // bytes give 43.
  return QString::fromLatin1(randomBytes(byteCount).toBase64(QByteArray::Base64UrlEncoding |
                                                             QByteArray::OmitTrailingEquals));
}

QString htmlEscape(const QString& text) {
  QString escaped = text.toHtmlEscaped();
  // toHtmlEscaped() leaves the single quote alone, which would end an attribute value written in
  // single quotes.
  escaped.replace(QLatin1Char('\''), QLatin1String("&#39;"));
  return escaped;
}

QString printableName(const QString& text) {
  QString result;
  // The cut comes first, so at most 64 UTF-16 units are examined. Line and paragraph separators
  // are replaced as well, which keeps the name on one line.
  for (const QChar c : text.left(64)) {
    result.append(c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
                          c == QChar::LineSeparator || c == QChar::ParagraphSeparator
                      ? QLatin1Char('?')
                      : c);
  }
  return result;
}

void printLine(const QString& text) {
  const QByteArray line = QStringLiteral("demo-service: ").toUtf8() + text.toUtf8() + '\n';
  // Written by length and not as a format string, so a "%" in the text is printed as it is.
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fflush(stdout);
}
