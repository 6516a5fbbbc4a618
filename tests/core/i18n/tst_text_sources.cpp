#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <algorithm>

#include "core/i18n/app_strings.h"

// The interface texts have one source, the string table: the sources ask it for texts by key and
// hold no Chinese text of their own. Both are checked by reading the source tree as it is.

namespace {

// Not interface texts: log lines stay as they are written, and a word the service's own answers
// carry is matched as the service writes it.
const QList<std::pair<QString, QString>> kNotInterfaceTexts{
    {QStringLiteral("src/core/services/platform_vpn_service.cpp"), QStringLiteral("条=")},
    {QStringLiteral("src/core/state/app_controller_connect.cpp"), QStringLiteral("条 mtu=")},
    {QStringLiteral("src/core/state/app_controller.cpp"), QStringLiteral("禁用")},
};

QString sourceRoot() {
  return QStringLiteral(VARROWMEDE_SOURCE_DIR);
}

struct Literal {
  int line;
  QString text;  // as written between the quotes, escapes included
};

bool isIdentifierChar(QChar c) {
  return c.isLetterOrNumber() || c == u'_';
}

// A C++ quote that follows a number is a digit separator (1'000), not a character literal.
bool isDigitSeparator(const QString& source, qsizetype at) {
  qsizetype start = at;
  while (start > 0 && (isIdentifierChar(source[start - 1]) || source[start - 1] == u'\'' ||
                       source[start - 1] == u'.'))
    --start;
  return start < at && source[start].isDigit();
}

// R"delim( … )delim", with or without an encoding prefix (u8R, uR, UR, LR).
bool opensRawString(const QString& source, qsizetype quote) {
  if (quote == 0 || source[quote - 1] != u'R') return false;
  qsizetype start = quote - 1;
  while (start > 0 && isIdentifierChar(source[start - 1])) --start;
  const QString prefix = source.mid(start, quote - 1 - start);
  return prefix.isEmpty() || prefix == u"u8" || prefix == u"u" || prefix == u"U" || prefix == u"L";
}

// The string literals of a C++ or QML source, comments skipped. Enough of each language's
// lexical rules to never take a comment for a literal or the inside of a literal for code.
QList<Literal> stringLiterals(const QString& source, bool cpp) {
  QList<Literal> literals;
  const qsizetype size = source.size();
  int line = 1;
  qsizetype i = 0;
  const auto countLines = [&](qsizetype from, qsizetype to) {
    for (qsizetype k = from; k < to && k < size; ++k)
      if (source[k] == u'\n') ++line;
  };
  while (i < size) {
    const QChar c = source[i];
    const QChar next = i + 1 < size ? source[i + 1] : QChar();
    if (c == u'\n') {
      ++line;
      ++i;
    } else if (c == u'/' && next == u'/') {
      i = source.indexOf(u'\n', i);
      if (i < 0) i = size;
    } else if (c == u'/' && next == u'*') {
      qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
      end = end < 0 ? size : end + 2;
      countLines(i, end);
      i = end;
    } else if (cpp && c == u'"' && opensRawString(source, i)) {
      const qsizetype open = source.indexOf(u'(', i);
      const QString close = u')' + source.mid(i + 1, open - i - 1) + u'"';
      qsizetype end = source.indexOf(close, open);
      if (end < 0) end = size;
      literals.append({line, source.mid(open + 1, end - open - 1)});
      countLines(i, end);
      i = end + close.size();
    } else if (c == u'"' || (c == u'\'' && !(cpp && isDigitSeparator(source, i))) ||
               (!cpp && c == u'`')) {
      qsizetype end = i + 1;
      while (end < size && source[end] != c) {
        if (source[end] == u'\\') ++end;
        // Only a template literal runs over lines; anything else ends at the line's end.
        else if (source[end] == u'\n' && c != u'`')
          break;
        ++end;
      }
      literals.append({line, source.mid(i + 1, end - i - 1)});
      countLines(i, end);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return literals;
}

bool isCjk(char32_t code) {
  return (code >= 0x2E80 && code <= 0x2FDF) ||  // radicals
         (code >= 0x3000 && code <= 0x31FF) ||  // punctuation, kana, bopomofo
         (code >= 0x3400 && code <= 0x4DBF) || (code >= 0x4E00 && code <= 0x9FFF) ||
         (code >= 0xF900 && code <= 0xFAFF) || (code >= 0xFE30 && code <= 0xFE4F) ||
         (code >= 0xFF00 && code <= 0xFFEF) ||  // full-width forms, such as "："
         (code >= 0x20000 && code <= 0x3134F);
}

// Written out or as a \u / \U escape.
bool holdsCjk(const QString& literal) {
  for (const char32_t code : literal.toUcs4())
    if (isCjk(code)) return true;
  static const QRegularExpression escape(QString(R"(\\(?:u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8})))"));
  for (auto it = escape.globalMatch(literal); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const QString digits = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
    if (isCjk(digits.toUInt(nullptr, 16))) return true;
  }
  return false;
}

struct SourceFile {
  QString path;  // from the checkout's root, with '/'
  QString text;
  bool cpp;
};

QList<SourceFile> sourceFiles() {
  QList<SourceFile> files;
  const QDir root(sourceRoot());
  QDirIterator it(root.filePath(QStringLiteral("src")),
                  {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml"),
                   QStringLiteral("*.js")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const bool cpp = path.endsWith(u".cpp") || path.endsWith(u".h");
    files.append({root.relativeFilePath(path), QString::fromUtf8(file.readAll()), cpp});
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

int lineAt(const QString& text, qsizetype offset) {
  return int(QStringView(text).left(offset).count(u'\n')) + 1;
}

}  // namespace

class TstTextSources : public QObject {
  Q_OBJECT

 private slots:
  void literalsOutsideComments_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("cpp");
    QTest::addColumn<QStringList>("literals");
    QTest::newRow("line comment") << QStringLiteral("// \"甲\"\nx = \"a\";") << true
                                  << QStringList{"a"};
    QTest::newRow("block comment")
        << QStringLiteral("/* \"甲\"\n */ f(\"b\");") << true << QStringList{"b"};
    QTest::newRow("comment marks in a literal") << QStringLiteral("\"http://x\" + \"/*\" + \"乙\"")
                                                << true << QStringList{"http://x", "/*", "乙"};
    QTest::newRow("escaped quote")
        << QString("\"a\\\"甲\" \"b\"") << true << QStringList{"a\\\"甲", "b"};
    QTest::newRow("character literals") << QString("c == '\"' || c == '\\'' ? \"甲\" : \"\"")
                                        << true << QStringList{"\"", "\\'", "甲", ""};
    QTest::newRow("digit separator")
        << QStringLiteral("n = 1'000'000; s = \"甲\";") << true << QStringList{"甲"};
    QTest::newRow("raw string") << QStringLiteral("QStringLiteral(R\"x(a \"甲\" )\" b)x\")") << true
                                << QStringList{"a \"甲\" )\" b"};
    QTest::newRow("prefixed raw string")
        << QStringLiteral("u8R\"(甲)\" + LR\"(乙)\"") << true << QStringList{"甲", "乙"};
    QTest::newRow("QML single quotes")
        << QStringLiteral("text: '甲' // \"no\"") << false << QStringList{"甲"};
    QTest::newRow("QML apostrophe in a comment")
        << QStringLiteral("// it's\ntext: \"甲\"") << false << QStringList{"甲"};
    QTest::newRow("QML template literal")
        << QStringLiteral("text: `甲\n${x}`") << false << QStringList{"甲\n${x}"};
  }
  void literalsOutsideComments() {
    QFETCH(QString, source);
    QFETCH(bool, cpp);
    QFETCH(QStringList, literals);
    QStringList found;
    for (const Literal& literal : stringLiterals(source, cpp)) found.append(literal.text);
    QCOMPARE(found, literals);
  }

  void literalLines() {
    const QString source = QStringLiteral("/*\n\n*/ a(\"x\");\nb(R\"(1\n2)\");\nc('y');\n");
    const QList<Literal> literals = stringLiterals(source, true);
    QCOMPARE(literals.size(), 3);
    QCOMPARE(literals[0].line, 3);
    QCOMPARE(literals[1].line, 4);
    QCOMPARE(literals[2].line, 6);
  }

  void chineseInALiteral_data() {
    QTest::addColumn<QString>("literal");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("ASCII") << QStringLiteral("Login failed: %1") << false;
    QTest::newRow("ideographs") << QStringLiteral("登录失败") << true;
    QTest::newRow("full-width colon") << QStringLiteral("\uFF1A") << true;
    QTest::newRow("ideographic full stop") << QStringLiteral("\u3002") << true;
    QTest::newRow("escaped") << QString("\\u767b") << true;
    QTest::newRow("long escape") << QString("\\U00004e2d") << true;
    QTest::newRow("other escapes") << QString("\\u00e9 \\u2022 é") << false;
  }
  void chineseInALiteral() {
    QFETCH(QString, literal);
    QFETCH(bool, chinese);
    QCOMPARE(holdsCjk(literal), chinese);
  }

  // Chinese written into a source would show in every language and bypass the table.
  void noChineseLiteralOutsideTheTable() {
    const QList<SourceFile> files = sourceFiles();
    QVERIFY2(files.size() > 50, qPrintable(sourceRoot()));
    QStringList found;
    QList<std::pair<QString, QString>> unusedExceptions = kNotInterfaceTexts;
    for (const SourceFile& file : files) {
      for (const Literal& literal : stringLiterals(file.text, file.cpp)) {
        if (!holdsCjk(literal.text)) continue;
        const std::pair<QString, QString> entry{file.path, literal.text};
        if (kNotInterfaceTexts.contains(entry)) {
          unusedExceptions.removeAll(entry);
          continue;
        }
        found.append(QStringLiteral("%1:%2: \"%3\"")
                         .arg(file.path, QString::number(literal.line), literal.text));
      }
    }
    QVERIFY2(found.isEmpty(),
             qPrintable(QStringLiteral("Chinese outside the string table:\n") + found.join(u'\n')));
    QStringList unusedIn;
    for (const auto& entry : unusedExceptions) unusedIn.append(entry.first);
    QVERIFY2(unusedIn.isEmpty(),
             qPrintable(QStringLiteral("an exception matches nothing in ") + unusedIn.join(u' ')));
  }

  // A key the table lacks shows as the raw key on screen; each way of naming a key by literal is
  // read back from the sources. The accessors need no check: a missing one does not compile.
  void keysUsedInTheSources_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("pattern");  // the key is the last capture
    QTest::addColumn<QString>("sample");   // a key the sources are known to name this way
    QTest::newRow("QML vpnApp.t") << QStringLiteral(".qml")
                                  << QString("\\bvpnApp\\.t\\(\\s*([\"'])(.*?)\\1\\s*\\)")
                                  << QStringLiteral("connect_auto");
    QTest::newRow("controller text")
        << QStringLiteral(".cpp") << QString("\\btext\\(\\s*\"([a-z][a-z0-9_]*)\"\\s*\\)")
        << QStringLiteral("err_field_empty");
  }
  void keysUsedInTheSources() {
    QFETCH(QString, suffix);
    QFETCH(QString, pattern);
    QFETCH(QString, sample);
    const QRegularExpression use(pattern);
    QVERIFY(use.isValid());
    const auto& en = AppStrings::forLocale(AppLocale::en);
    const auto& zh = AppStrings::forLocale(AppLocale::zh);
    QSet<QString> used;
    QStringList problems;
    for (const SourceFile& file : sourceFiles()) {
      if (!file.path.endsWith(suffix)) continue;
      for (auto it = use.globalMatch(file.text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString key = match.captured(match.lastCapturedIndex());
        used.insert(key);
        const QString where =
            QStringLiteral("%1:%2: %3")
                .arg(file.path, QString::number(lineAt(file.text, match.capturedStart())), key);
        if (!AppStrings::keys().contains(key))
          problems.append(where + QStringLiteral(" is not in the table"));
        else if (en[key].trimmed().isEmpty() || zh[key].trimmed().isEmpty())
          problems.append(where + QStringLiteral(" has an empty text"));
      }
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    QVERIFY2(used.contains(sample), "the pattern no longer finds the uses it is meant for");
  }

  // Only a literal key can be checked against the table.
  void qmlNamesKeysLiterally() {
    const QRegularExpression call(QString("\\bvpnApp\\.t\\(\\s*(?![\"'][^\"']*[\"']\\s*\\))"));
    QStringList problems;
    for (const SourceFile& file : sourceFiles()) {
      if (file.cpp) continue;
      for (auto it = call.globalMatch(file.text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        problems.append(QStringLiteral("%1:%2").arg(
            file.path, QString::number(lineAt(file.text, match.capturedStart()))));
      }
    }
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("vpnApp.t without a literal key:\n") +
                                            problems.join(u'\n')));
  }
};

QTEST_GUILESS_MAIN(TstTextSources)
#include "tst_text_sources.moc"
