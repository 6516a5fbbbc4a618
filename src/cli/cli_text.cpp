#include "cli/cli_text.h"

#include <QJsonDocument>

namespace {

constexpr char16_t kEsc = 0x1B;
constexpr char16_t kBel = 0x07;
constexpr char16_t kC1Csi = 0x9B;
constexpr char16_t kC1St = 0x9C;

bool isControl(char16_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool isLineSpace(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u'\t' || c == 0x0B || c == 0x0C;
}

bool inRange(const QString& s, qsizetype i, char16_t low, char16_t high) {
  return i < s.size() && s[i].unicode() >= low && s[i].unicode() <= high;
}

// Past a control sequence's parameters and intermediates to just after its final byte.
qsizetype skipCsi(const QString& s, qsizetype i) {
  while (inRange(s, i, 0x20, 0x3F)) ++i;
  if (inRange(s, i, 0x40, 0x7E)) ++i;
  return i;
}

// Past a string sequence (OSC, DCS, SOS, PM, APC) to just after its terminator: BEL, ST or
// ESC \. An unterminated one runs to the end, as it would on a terminal.
qsizetype skipString(const QString& s, qsizetype i) {
  while (i < s.size()) {
    const char16_t c = s[i].unicode();
    if (c == kBel || c == kC1St) return i + 1;
    if (c == kEsc) return (i + 1 < s.size() && s[i + 1] == u'\\') ? i + 2 : i;
    ++i;
  }
  return i;
}

bool startsString(char16_t c) {
  return c == u']' || c == u'P' || c == u'X' || c == u'^' || c == u'_';
}

// How many characters the control character at i takes with the sequence it starts (at least 1).
qsizetype sequenceLength(const QString& s, qsizetype i) {
  const char16_t c = s[i].unicode();
  if (c == kEsc) {
    if (i + 1 >= s.size()) return 1;
    const char16_t next = s[i + 1].unicode();
    if (next == u'[') return skipCsi(s, i + 2) - i;
    if (startsString(next)) return skipString(s, i + 2) - i;
    // Other escapes: intermediates, then one final character.
    qsizetype j = i + 1;
    while (inRange(s, j, 0x20, 0x2F)) ++j;
    if (inRange(s, j, 0x30, 0x7E)) ++j;
    return j - i;
  }
  if (c == kC1Csi) return skipCsi(s, i + 1) - i;
  // The C1 forms of DCS, SOS, OSC, PM and APC.
  if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F)
    return skipString(s, i + 1) - i;
  return 1;
}

// Copies `text` without control characters and sequences; stops once the copy is longer than
// `limit` (a negative limit: no limit).
QString filtered(const QString& text, bool keepNewlines, qsizetype limit) {
  QString out;
  out.reserve(limit >= 0 ? std::min(text.size(), limit + 1) : text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    if (limit >= 0 && out.size() > limit) break;
    const char16_t c = text[i].unicode();
    if (!isControl(c)) {
      out += text[i++];
      continue;
    }
    if (c == u'\n' && keepNewlines) {
      out += QLatin1Char('\n');
      ++i;
      continue;
    }
    if (isLineSpace(c)) {
      out += QLatin1Char(' ');
      ++i;
      continue;
    }
    i += sequenceLength(text, i);
  }
  return out;
}

}  // namespace

namespace cli_text {

QString external(const QString& text, qsizetype maxLength) {
  QString out = filtered(text, false, maxLength);
  if (out.size() <= maxLength) return out;
  out.truncate(maxLength);
  // Never half of a surrogate pair.
  if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
  return out + kEllipsis;
}

QString terminalSafe(const QString& text) {
  return filtered(text, true, -1);
}

QByteArray jsonLine(const QJsonObject& object) {
  const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
  QByteArray out;
  out.reserve(json.size());
  for (qsizetype i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    // In UTF-8, DEL is the byte 0x7F and U+0080..U+009F are 0xC2 followed by 0x80..0x9F; in
    // compact JSON they can only stand inside a string.
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && i + 1 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      out += "\\u00" + QByteArray::number(static_cast<unsigned char>(json[i + 1]), 16);
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace cli_text
