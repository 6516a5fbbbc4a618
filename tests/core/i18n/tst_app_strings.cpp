/*
 * Checks the interface texts in English and Chinese: that both tables hold the same keys and
 * placeholders, that lookups by key, by accessor and through the meta-object agree, and that a
 * locale leads to the right language. The tests compare the shared value that forLocale() gives
 * per language with values constructed directly. One test expands the string table include itself,
 * so new rows are covered without a change here.
 */
#include <QMetaMethod>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>

#include "core/config/app_config.h"
#include "core/i18n/app_strings.h"

namespace {

// "err_login_failed" -> "errLoginFailed".
QString lowerCamel(const QString& key) {
  // split() gives at least one word, so first() is valid even for a key without an underscore,
  // which comes back unchanged.
  const QStringList words = key.split(u'_');
  QString name = words.first();
  for (qsizetype i = 1; i < words.size(); ++i) name += words[i].left(1).toUpper() + words[i].mid(1);
  return name;
}

}  // namespace

class TstAppStrings : public QObject {
  Q_OBJECT

 private slots:
  void bothTablesHaveTheSameFullKeySet() {
    const auto& en = AppStrings::forLocale(AppLocale::en);
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    QCOMPARE(en.locale(), AppLocale::en);
    QCOMPARE(zh.locale(), AppLocale::zh);

    // A key written twice would keep only its last row's texts.
    QStringList ordered = AppStrings::keys();
    QVERIFY(!ordered.isEmpty());
    QCOMPARE(ordered.removeDuplicates(), 0);

    // The texts are held in a hash, whose key order is arbitrary, so the three lists are sorted
    // before they are compared.
    std::sort(ordered.begin(), ordered.end());
    QStringList enKeys = en.texts().keys();
    QStringList zhKeys = zh.texts().keys();
    std::sort(enKeys.begin(), enKeys.end());
    std::sort(zhKeys.begin(), zhKeys.end());
    QCOMPARE(enKeys, ordered);
    QCOMPARE(zhKeys, ordered);

    for (const auto* strings : {&en, &zh}) {
      for (auto it = strings->texts().cbegin(); it != strings->texts().cend(); ++it) {
        QVERIFY2(!it.value().trimmed().isEmpty(), qPrintable(it.key()));
        // U+FFFD is what a decoder puts in place of bytes it cannot read, so it marks a text
        // damaged by a wrong encoding.
        QVERIFY2(!it.value().contains(u'\uFFFD'), qPrintable(it.key()));
      }
    }
  }

  // What a caller fills in must be there in both languages, or one of them loses it.
  void bothLanguagesCarryTheSamePlaceholders() {
    static const QRegularExpression placeholder(QStringLiteral(R"(\{[a-z_]+\}|%[1-9])"));
    // Sorted, because the word order of the languages may put placeholders in a different order.
    // Repeats are kept: one used twice in English must appear twice in Chinese.
    const auto placeholders = [](const QString& text) {
      QStringList found;
      for (auto it = placeholder.globalMatch(text); it.hasNext();)
        found.append(it.next().captured());
      std::sort(found.begin(), found.end());
      return found;
    };
    const auto& en = AppStrings::forLocale(AppLocale::en);
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    int withPlaceholders = 0;
    for (const QString& key : AppStrings::keys()) {
      const QStringList english = placeholders(en[key]);
      QCOMPARE(placeholders(zh[key]), english);
      // QString::arg fills in the lowest number first: the numbers run from %1 without gaps.
      QStringList numbered = english.filter(QRegularExpression(QStringLiteral("^%")));
      numbered.removeDuplicates();
      // "%%1" with arg(i + 1) gives "%1" for i = 0 and "%2" for i = 1. A text with %1 and %3 fails
      // at i = 1, where "%3" meets "%2".
      for (qsizetype i = 0; i < numbered.size(); ++i)
        QVERIFY2(numbered[i] == QStringLiteral("%%1").arg(i + 1), qPrintable(key));
      if (!english.isEmpty()) ++withPlaceholders;
    }
    // If the pattern matched nothing, the loop would pass without having compared a placeholder.
    QVERIFY(withPlaceholders > 0);
    QCOMPARE(en.updateDialogContent().count(QStringLiteral("{version}")), 1);
  }

  void buildSettingsInBothLanguages() {
    for (const AppLocale locale : {AppLocale::zh, AppLocale::en}) {
      const AppStrings strings(locale);
      QCOMPARE(strings.loginLiHint(), AppConfig::current().liHint);
      QCOMPARE(strings.aboutOrvelEmail(), build_info::contactEmail());
    }
  }

  // A demo on other ports shows its own address as the wizard's example (the table reads the
  // hint from the configuration, see above).
  void hintFollowsTheEnvironment() {
    // The spaces around the address check that the value is trimmed.
    qputenv("VARROWMEDE_LI_HINT", " 127.0.0.1:20443 ");
    const AppConfig configured = AppConfig::fromEnvironment();
    // Unset before the first comparison: a failing QCOMPARE returns at once and would leave the
    // variable set for the tests that follow.
    qunsetenv("VARROWMEDE_LI_HINT");
    QCOMPARE(configured.liHint, QString("127.0.0.1:20443"));
    QCOMPARE(AppConfig::fromEnvironment().liHint, build_info::liHint());
  }

  void missingKeyYieldsTheKey() {
    const AppStrings strings(AppLocale::en);
    QCOMPARE(strings["no_such_key"], QString("no_such_key"));
    QCOMPARE(strings.value("Login failed"), QString("Login failed"));
    QCOMPARE(strings[""], QString(""));

    // The lookup QML calls on the value.
    const QMetaObject& meta = AppStrings::staticMetaObject;
    // indexOfMethod() needs the normalized signature, without const or reference. For an unknown
    // method it gives -1, and the method fetched with that is invalid.
    const QMetaMethod method = meta.method(meta.indexOfMethod("value(QString)"));
    QVERIFY(method.isValid());
    for (const QString& key : {QString("err_login_failed"), QString("no_such_key")}) {
      QString result;
      // invokeOnGadget() takes a non-const pointer, hence the cast. value() can be called on a
      // const object, as above, so the constant is not changed.
      QVERIFY(method.invokeOnGadget(const_cast<AppStrings*>(&strings),
                                    Q_RETURN_ARG(QString, result), Q_ARG(QString, key)));
      QCOMPARE(result, strings[key]);
    }
    QCOMPARE(AppStrings::forLocale(AppLocale::en)["err_login_failed"], QString("Login failed"));
  }

  void accessorsFollowTheKeys() {
    // Keys whose accessor is not simply the key in camel case. A new accessor of that kind needs
    // an entry here.
    const QHash<QString, QString> exceptions{{"connect_btn_connect", "connectButtonConnect"},
                                             {"connect_btn_disconnect", "connectButtonDisconnect"},
                                             {"retry", "retryLabel"}};
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    // The order of the fields must match the initializer that APP_STRING expands to below.
    struct Accessor {
      QString key;
      QString name;
      QString text;
    };
    // The include expands to one initializer per table row, with the accessor's name as a string
    // and the text it returns for Chinese. The macro's EN and ZH arguments are not used.
    const QList<Accessor> accessors{
#define APP_STRING(KEY, ACCESSOR, EN, ZH) {KEY, #ACCESSOR, zh.ACCESSOR()},
#include "core/i18n/string_table.inc"
#undef APP_STRING
    };
    for (const Accessor& accessor : accessors) {
      QCOMPARE(accessor.name, exceptions.value(accessor.key, lowerCamel(accessor.key)));
      QCOMPARE(accessor.text, zh[accessor.key]);
    }

    // Each accessor reads its own row, in the language of the value it is called on.
    const auto& en = AppStrings::forLocale(AppLocale::en);
    QCOMPARE(en.errLoginFailed(), en["err_login_failed"]);
    QVERIFY(en.errLoginFailed() != zh.errLoginFailed());
  }

  void valuesOfOneLanguageShareTheirTable() {
    const AppStrings made(AppLocale::en);
    // QHash is implicitly shared, so a new value costs no copy of the table. A non-const access
    // that detaches it would break this.
    QVERIFY(made.texts().isSharedWith(AppStrings::forLocale(AppLocale::en).texts()));
    QVERIFY(!made.texts().isSharedWith(AppStrings::forLocale(AppLocale::zh).texts()));
    QCOMPARE(AppStrings().locale(), AppLocale::zh);
  }

  void ofChoosesByLanguage_data() {
    QTest::addColumn<std::optional<QLocale>>("locale");
    QTest::addColumn<AppLocale>("expected");
    QTest::newRow("no locale") << std::optional<QLocale>() << AppLocale::zh;
    // Without a locale the choice is Chinese, but a known locale that is not Chinese, such as fr
    // or ja, gets English.
    for (const char* name : {"en", "en_US", "fr", "ja"})
      QTest::newRow(name) << std::optional<QLocale>(QLocale(name)) << AppLocale::en;
    // The language alone decides; script and territory make no difference.
    for (const char* name : {"zh", "zh_CN", "zh_TW", "zh_Hant_HK"})
      QTest::newRow(name) << std::optional<QLocale>(QLocale(name)) << AppLocale::zh;
  }
  void ofChoosesByLanguage() {
    QFETCH(std::optional<QLocale>, locale);
    QFETCH(AppLocale, expected);
    const AppStrings& strings = AppStrings::of(locale);
    QCOMPARE(strings.locale(), expected);
    // Compares addresses: of() must hand out the shared object itself, not an equal copy.
    QCOMPARE(&strings, &AppStrings::forLocale(expected));
  }
};

QTEST_GUILESS_MAIN(TstAppStrings)
#include "tst_app_strings.moc"
