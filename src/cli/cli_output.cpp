/*
 * Writes the program's lines to the standard streams, flushing each one, and makes readable text
 * fit for a terminal first.
 */
#include "cli/cli_output.h"

#include <cstdio>

#include "cli/cli_text.h"

namespace {

void writeLine(std::FILE* stream, const QString& text) {
  QByteArray bytes = text.toUtf8();
  // Usage errors and reports may already end in a newline; a second one would show as a blank
  // line.
  if (!bytes.endsWith('\n')) bytes += '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  // A reader on a pipe sees each event when it happens.
  std::fflush(stream);
}

QString jsonLine(const QJsonObject& object) {
  return QString::fromUtf8(cli_text::jsonLine(object));
}

}  // namespace

void CliOutput::result(const QString& text, const QJsonObject& object) const {
  writeLine(stdout, _json ? jsonLine(object) : cli_text::terminalSafe(text));
}

void CliOutput::error(const QString& text, const QString& kind) const {
  if (_json) {
    writeLine(stdout, jsonLine(QJsonObject{{QStringLiteral("event"), kind},
                                           {QStringLiteral("message"), text}}));
    return;
  }
  // Error texts often carry the service's own words.
  writeLine(stderr, strings().errorPrefix() + QStringLiteral(": ") + cli_text::external(text));
}

// Stays plain text on standard error with --json too, which keeps remarks out of the JSON stream.
void CliOutput::warning(const QString& text) const {
  writeLine(stderr, cli_text::terminalSafe(text));
}
