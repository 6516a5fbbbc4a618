#pragma once

#include <QJsonObject>
#include <QString>

#include "core/i18n/app_locale.h"
#include "core/i18n/app_strings.h"

// Everything varrowmede-cli prints: a readable line, or with --json one JSON object per line.
// Results and events go to standard output, failures to standard error (with --json to standard
// output as {"error": …}, so that a reader of the stream sees them in order).
// Readable text never carries control characters (see cli_text.h): callers pass every piece
// that came from outside through cli_text::external() when they compose a line.
class CliOutput {
 public:
  CliOutput(bool json, AppLocale locale) : _json(json), _locale(locale) {}

  bool json() const { return _json; }
  AppLocale locale() const { return _locale; }
  // Every text it prints, in the chosen language.
  const AppStrings& strings() const { return AppStrings::forLocale(_locale); }

  // Prints `text`, or `object` with --json.
  void result(const QString& text, const QJsonObject& object) const;
  // A failure the user must see; `kind` names it in the JSON object.
  void error(const QString& text, const QString& kind = QStringLiteral("error")) const;
  // A remark on standard error that does not change the outcome.
  void warning(const QString& text) const;

 private:
  bool _json;
  AppLocale _locale;
};
