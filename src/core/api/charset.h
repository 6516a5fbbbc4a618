#pragma once

#include <QByteArray>
#include <QString>

namespace charset {

// Strict UTF-8 when the bytes are valid; otherwise each malformed sequence becomes U+FFFD.
QString decodeUtf8(const QByteArray& bytes);

// Decodes by the charset a Content-Type header declares. Without one, a JSON type is read as
// UTF-8 and any other type as Latin-1; an unknown charset is read as Latin-1.
QString decodeByContentType(const QByteArray& bytes, const QByteArray& contentType);

}  // namespace charset
