/*
 * Turns response bytes into text, either as plain UTF-8 or by the charset and media type that a
 * Content-Type header declares.
 */
#include "core/api/charset.h"

#include <QList>
#include <QStringDecoder>

namespace charset {

namespace {

struct ContentType {
  QByteArray mimeType;
  QByteArray charset;  // empty when none is declared
};

// The header 'Text/HTML; Charset="UTF-8"' gives "text/html" and "utf-8": both are lowercased and
// the quotes removed. Other parameters are skipped, and if charset is repeated the last one
// counts.
ContentType parseContentType(const QByteArray& header) {
  ContentType result;
  const QList<QByteArray> parts = header.split(';');
  if (parts.isEmpty()) return result;
  result.mimeType = parts.first().trimmed().toLower();
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    const qsizetype eq = parameter.indexOf('=');
    if (eq < 0 || parameter.left(eq).trimmed().toLower() != "charset") continue;
    QByteArray value = parameter.mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
      value = value.mid(1, value.size() - 2);
    }
    result.charset = value.toLower();
  }
  return result;
}

bool isJsonType(const QByteArray& mimeType) {
  return mimeType == "application/json" || mimeType.endsWith("+json");
}

}  // namespace

QString decodeUtf8(const QByteArray& bytes) {
  if (bytes.isEmpty()) return QString();
  // Valid input decodes the same either way; invalid input keeps going with U+FFFD.
  return QString::fromUtf8(bytes);
}

// Without a charset, JSON types are read as UTF-8 and everything else as Latin-1, which has a
// character for each byte and so cannot fail.
QString decodeByContentType(const QByteArray& bytes, const QByteArray& contentType) {
  const ContentType type = parseContentType(contentType);
  if (type.charset.isEmpty()) {
    return isJsonType(type.mimeType) ? decodeUtf8(bytes) : QString::fromLatin1(bytes);
  }
  if (type.charset == "utf-8" || type.charset == "utf8") return decodeUtf8(bytes);
  const auto encoding = QStringConverter::encodingForName(type.charset.constData());
  // Unknown names fall back to Latin-1. So does the System encoding, whose result would depend on
  // the machine's locale.
  if (!encoding || *encoding == QStringConverter::System) return QString::fromLatin1(bytes);
  QStringDecoder decoder(*encoding);
  return decoder(bytes);
}

}  // namespace charset
