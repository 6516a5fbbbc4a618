/*
 * Checks how ServiceEntry turns into JSON and back, together with LocalDateTime, the type of its
 * date. Writing keeps a fixed key order and date text; reading fills gaps with defaults but throws
 * FormatError for a value of the wrong kind. A date is held as a QDateTime in local time plus the
 * microseconds that QDateTime cannot hold, and the tests look at both parts.
 */
#include <QJsonDocument>
#include <QtTest>

#include "core/common/errors.h"
#include "core/models/service_entry.h"

class TstServiceEntry : public QObject {
  Q_OBJECT

 private slots:
  void toJsonKeepsKeyOrderAndDateText_data() {
    QTest::addColumn<int>("micros");
    QTest::addColumn<QString>("dateText");
    QTest::newRow("whole milliseconds") << 0 << "2024-03-07T09:05:02.120";
    QTest::newRow("with microseconds") << 45 << "2024-03-07T09:05:02.120045";
  }
  void toJsonKeepsKeyOrderAndDateText() {
    QFETCH(int, micros);
    QFETCH(QString, dateText);
    ServiceEntry entry{"id-1", "vpn.example.com", "alice", "Office", std::nullopt, true};
    // 120 milliseconds in the QTime and 45 extra microseconds must join to .120045, so the extra
    // part has to be padded to three digits.
    entry.lastConnected =
        LocalDateTime::fromLocal(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2, 120)), micros);
    const OrderedJsonObject json = entry.toJson();
    // QJsonObject sorts its keys, which would put isActive second, so the order is checked on the
    // ordered type and again on the exact text.
    QCOMPARE(json.keys(),
             (QStringList{"id", "liUrl", "username", "serverName", "lastConnected", "isActive"}));
    QCOMPARE(json.value("lastConnected").toString(), dateText);
    QVERIFY(json.value("isActive").isBool());
    QCOMPARE(QString::fromUtf8(json.toJson()),
             QString("{\"id\":\"id-1\",\"liUrl\":\"vpn.example.com\",\"username\":\"alice\","
                     "\"serverName\":\"Office\",\"lastConnected\":\"%1\",\"isActive\":true}")
                 .arg(dateText));
    // Read back, the entry is the same to the microsecond.
    QCOMPARE(ServiceEntry::fromJson(QJsonDocument::fromJson(json.toJson()).object()), entry);
  }

  void roundTripWithoutDate() {
    const ServiceEntry entry{"id-2", "https://a.example", "bob", "", std::nullopt, false};
    const OrderedJsonObject json = entry.toJson();
    QVERIFY(json.value("lastConnected").isNull());
    // Going through QJsonObject drops the key order, so this also shows that reading does not
    // depend on it.
    QCOMPARE(ServiceEntry::fromJson(json.toObject()), entry);
  }

  void fromJsonDefaults_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("hasDate");
    QTest::addColumn<bool>("active");
    QTest::newRow("empty object") << QByteArray("{}") << false << false;
    QTest::newRow("nulls") << QByteArray(
                                  R"({"id":null,"liUrl":null,"username":null,)"
                                  R"("serverName":null,"lastConnected":null,"isActive":null})")
                           << false << false;
    // Text that is no date leaves the field unset, unlike a number in the same place, which
    // fromJson refuses with FormatError.
    QTest::newRow("date not a date")
        << QByteArray(R"({"lastConnected":"yesterday"})") << false << false;
    // 2024 is a leap year, yet February still ends on the 29th, so the 30th gives no date rather
    // than a day in March.
    QTest::newRow("impossible date")
        << QByteArray(R"({"lastConnected":"2024-02-30T10:00:00"})") << false << false;
    QTest::newRow("space separator")
        << QByteArray(R"({"lastConnected":"2024-01-02 03:04:05"})") << true << false;
    QTest::newRow("utc zone")
        << QByteArray(R"({"lastConnected":"2024-01-02T03:04:05.5Z","isActive":true})") << true
        << true;
  }
  void fromJsonDefaults() {
    QFETCH(QByteArray, json);
    QFETCH(bool, hasDate);
    QFETCH(bool, active);
    const ServiceEntry entry = ServiceEntry::fromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(entry.id, QString());
    QCOMPARE(entry.liUrl, QString());
    QCOMPARE(entry.lastConnected.has_value(), hasDate);
    QCOMPARE(entry.isActive, active);
  }

  void zoneIsConvertedToLocalTime() {
    const auto parsed = LocalDateTime::parse("2024-01-02T03:04:05.123456Z");
    QVERIFY(parsed);
    // Comparing in UTC makes the result the same in whatever time zone the test runs; .123456
    // splits into 123 milliseconds here and 456 in extraMicros.
    QCOMPARE(parsed->dateTime.toUTC(), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 123), Qt::UTC));
    QCOMPARE(parsed->extraMicros, 456);
    QCOMPARE(parsed->dateTime.timeSpec(), Qt::LocalTime);
  }

  // A stored year far from now is kept and compared like any other (no overflow).
  void farYearsCompare() {
    // This year lies about 455,000 years after 1970, while signed 64-bit microseconds reach only
    // about 292,000, so the order cannot come from one such count. The two values differ only in
    // the last microsecond.
    const auto a = LocalDateTime::parse("457224-05-01T10:20:30.123456");
    const auto b = LocalDateTime::parse("457224-05-01T10:20:30.123457");
    QVERIFY(a && b);
    QVERIFY(*a == *LocalDateTime::parse("457224-05-01T10:20:30.123456"));
    QVERIFY(*a < *b);
    QVERIFY(*LocalDateTime::parse("2024-01-01T00:00:00") < *a);
  }

  void fromJsonRejectsWrongTypes_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("number id") << QByteArray(R"({"id":5})");
    QTest::newRow("string isActive") << QByteArray(R"({"isActive":"true"})");
    QTest::newRow("number date") << QByteArray(R"({"lastConnected":17})");
    QTest::newRow("list username") << QByteArray(R"({"username":[]})");
  }
  void fromJsonRejectsWrongTypes() {
    QFETCH(QByteArray, json);
    QVERIFY_THROWS_EXCEPTION(FormatError,
                             ServiceEntry::fromJson(QJsonDocument::fromJson(json).object()));
  }

  void copyWithReplacesOnlyGivenFields() {
    const ServiceEntry entry{"id", "u", "old", "S", LocalDateTime::now(), true};
    const ServiceEntry renamed = entry.copyWith(QString("new"));
    QCOMPARE(renamed.username, QString("new"));
    QCOMPARE(renamed.isActive, true);
    QCOMPARE(renamed.lastConnected, entry.lastConnected);
    // std::nullopt means keep the old value, whereas false is a given value and is applied.
    const ServiceEntry inactive = entry.copyWith(std::nullopt, false);
    QCOMPARE(inactive.username, QString("old"));
    QCOMPARE(inactive.isActive, false);
  }
};

QTEST_GUILESS_MAIN(TstServiceEntry)
#include "tst_service_entry.moc"
