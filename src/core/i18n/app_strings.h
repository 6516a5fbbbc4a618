#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/i18n/app_locale.h"

// The interface texts of one language. A value only points at one of the two built-in tables, so
// copies are cheap and values for the same language share the same data.
class AppStrings {
  Q_GADGET

 public:
  // Chinese unless told otherwise: the interface's own language.
  explicit AppStrings(AppLocale locale = AppLocale::zh);

  // The shared value for a language.
  static const AppStrings& forLocale(AppLocale locale);
  // For layers that know no interface language (the HTTP client, the backend's replies): the
  // language the interface shows, Chinese until the window chooses another.
  static const AppStrings& defaults();
  static void setInterfaceLocale(AppLocale locale);
  // The value for a locale in force: none, or any "zh…" language, is Chinese; the rest English.
  static const AppStrings& of(std::optional<QLocale> locale);
  // Every key, in table order.
  static const QStringList& keys();

  AppLocale locale() const { return _locale; }
  const QHash<QString, QString>& texts() const { return _texts; }

  // An engine's report as a user reads it: one that starts with a code ("CODE: detail") comes
  // after the sentence for that code (or the generic one); any other is already a sentence.
  QString engineFailureText(const QString& report) const;

  // The text for the key, or the key itself when the table has none.
  QString operator[](const QString& key) const { return value(key); }
  Q_INVOKABLE QString value(const QString& key) const { return _texts.value(key, key); }

#define APP_STRING(KEY, ACCESSOR, EN, ZH) \
  QString ACCESSOR() const {              \
    return value(QStringLiteral(KEY));    \
  }
#include "core/i18n/string_table.inc"
#undef APP_STRING

 private:
  AppLocale _locale;
  QHash<QString, QString> _texts;
};
