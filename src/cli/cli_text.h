#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// What may reach the terminal. Text from outside (the service's messages, error texts, names)
// could carry escape sequences that clear the screen, retitle the window or fake a prompt, and
// could run to megabytes; the human output shows it inert and short.
namespace cli_text {

// Enough for any real message on a screen or two.
inline constexpr qsizetype kMaxLength = 400;
inline const QString kEllipsis = QStringLiteral("…");

// One piece of text from outside, for a line of human output: escape sequences go whole,
// other control characters (C0, DEL, C1) go too, line breaks and tabs become spaces; past
// maxLength characters the rest is cut and an ellipsis marks the cut.
QString external(const QString& text, qsizetype maxLength = kMaxLength);

// Text the CLI composed itself, possibly on several lines: the same removal, but line breaks
// stay and nothing is cut. A last defence for pieces that were not passed through external().
QString terminalSafe(const QString& text);

// The object as one compact JSON line (without the line break). Qt's writer escapes only the
// characters below U+0020; DEL and the C1 controls are escaped here as well, so that the stream
// holds no raw control character at all.
QByteArray jsonLine(const QJsonObject& object);

}  // namespace cli_text
