#include "core/i18n/app_strings.h"

#include <QRegularExpression>
#include <atomic>

#include "core/config/app_config.h"

namespace {

// The two overloads let a table row hold either a UTF-8 literal or a ready QString.
QString tableText(const char* text) {
  return QString::fromUtf8(text);
}
QString tableText(const QString& text) {
  return text;
}

// Read from any thread that builds an error text.
std::atomic<AppLocale> interfaceLocale{AppLocale::zh};

struct StringTables {
  QStringList keys;
  QHash<QString, QString> english;
  QHash<QString, QString> chinese;
};

// Built once; every AppStrings refers to these hashes instead of holding a copy.
const StringTables& stringTables() {
  static const StringTables tables = [] {
    StringTables built;
// Each row expands to three statements, so a key enters the list and both hashes together.
// ACCESSOR is not needed here; the class declaration uses it.
#define APP_STRING(KEY, ACCESSOR, EN, ZH)                   \
  built.keys.append(QStringLiteral(KEY));                   \
  built.english.insert(QStringLiteral(KEY), tableText(EN)); \
  built.chinese.insert(QStringLiteral(KEY), tableText(ZH));
#include "core/i18n/string_table.inc"
#undef APP_STRING
    return built;
  }();
  return tables;
}

}  // namespace

AppStrings::AppStrings(AppLocale locale)
    : _locale(locale),
      _texts(locale == AppLocale::en ? stringTables().english : stringTables().chinese) {}

const AppStrings& AppStrings::forLocale(AppLocale locale) {
  static const AppStrings chinese(AppLocale::zh);
  static const AppStrings english(AppLocale::en);
  return locale == AppLocale::en ? english : chinese;
}

const AppStrings& AppStrings::defaults() {
  // Relaxed order is enough: the atomic carries just the language, and static initialization
  // already guards the tables.
  return forLocale(interfaceLocale.load(std::memory_order_relaxed));
}

void AppStrings::setInterfaceLocale(AppLocale locale) {
  interfaceLocale.store(locale, std::memory_order_relaxed);
}

const AppStrings& AppStrings::of(std::optional<QLocale> locale) {
  // No locale means Chinese here, whatever setInterfaceLocale chose.
  if (!locale) return forLocale(AppLocale::zh);
  return forLocale(appLocaleForLanguage(QLocale::languageToCode(locale->language())));
}

const QStringList& AppStrings::keys() {
  return stringTables().keys;
}

QString AppStrings::engineFailureText(const QString& report) const {
  static const QRegularExpression code(QStringLiteral("^([A-Z][A-Z0-9_]{2,})(?::|$)"));
  const QRegularExpressionMatch match = code.match(report);
  if (!match.hasMatch()) return report;  // already a sentence
  QString sentence = _texts.value(QStringLiteral("engine_err_") + match.captured(1).toLower());
  if (sentence.isEmpty()) sentence = engineErrGeneric();
  return sentence + QStringLiteral(" (") + report + QLatin1Char(')');
}
