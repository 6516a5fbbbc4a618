/*
 * Holds the interface language and emits changed() only when a different one is set, so bindings
 * to languageCode are not refreshed for nothing.
 */
#pragma once

#include <QObject>

#include "core/i18n/app_locale.h"

// The application's language; Chinese unless something changes it.
class LocaleController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)

 public:
  using QObject::QObject;
  AppLocale locale() const { return _locale; }
  void setLocale(AppLocale locale) {
    if (_locale == locale) return;
    // Stored before the signal, so that a slot reading locale() gets the new language.
    _locale = locale;
    emit changed();
  }
  QString languageCode() const {
    return _locale == AppLocale::zh ? QStringLiteral("zh") : QStringLiteral("en");
  }

 signals:
  void changed();

 private:
  AppLocale _locale = AppLocale::zh;
};
