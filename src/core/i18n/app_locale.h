#pragma once

#include <QString>

// The two interface languages, in this order.
enum class AppLocale { zh, en };

// Any "zh…" language is Chinese; everything else is English; no locale at all is Chinese.
inline AppLocale appLocaleForLanguage(const QString& languageCode) {
  if (languageCode.isEmpty()) return AppLocale::zh;
  return languageCode.toLower().startsWith(QLatin1String("zh")) ? AppLocale::zh : AppLocale::en;
}
