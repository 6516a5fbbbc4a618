#include <QtTest>

#include "core/state/app_controller.h"
#include "core/storage/preferences_store.h"
#include "core/storage/secure_store.h"
#include "support/app_controller_test_access.h"

// Credentials go into a page address only when the address belongs to the service: on its web
// whitelist or under its own Orvel or service page, and on that host, not one that merely starts
// with the same letters.
class TstBuildAuthUrl : public QObject {
  Q_OBJECT

 private slots:
  void buildAuthUrl_data() {
    QTest::addColumn<bool>("hasLiInfo");
    QTest::addColumn<QStringList>("whitelist");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");  // "=" for unchanged

    const QString creds = "username=alice&token=t%2Fk%2B1&session_id=sess";
    const QStringList none;
    QTest::newRow("no liInfo") << false << QStringList{"https://"} << "https://svc.example.com/app"
                               << "=";
    QTest::newRow("not qualifying, byte for byte")
        << true << none << "https://other.example/a%20b?x=%zz&y#frag"
        << "=";
    QTest::newRow("service page") << true << none << "https://svc.example.com/app"
                                  << "https://svc.example.com/app?" + creds;
    QTest::newRow("under the orvel page, fragment kept")
        << true << none << "https://orvel.example.com/portal/deep?x=1#top"
        << "https://orvel.example.com/portal/deep?x=1&" + creds + "#top";
    QTest::newRow("existing parameters replaced in place")
        << true << none << "https://svc.example.com/app?token=old&a=1&username=bob"
        << "https://svc.example.com/app?token=t%2Fk%2B1&a=1&username=alice&session_id=sess";
    QTest::newRow("other parameters first, form encoded")
        << true << none << "https://svc.example.com/app?q=a+b&e=%C3%A9"
        << "https://svc.example.com/app?q=a+b&e=%C3%A9&" + creds;
    QTest::newRow("whitelisted host")
        << true << QStringList{"https://wl.example.com"} << "https://wl.example.com/x"
        << "https://wl.example.com/x?" + creds;
    QTest::newRow("whitelisted host, default port written")
        << true << QStringList{"https://wl.example.com"} << "https://wl.example.com:443/x"
        << "https://wl.example.com:443/x?" + creds;
    QTest::newRow("whitelisted host, other port")
        << true << QStringList{"https://wl.example.com"} << "https://wl.example.com:8443"
        << "=";
    QTest::newRow("whitelisted host and port")
        << true << QStringList{"https://wl.example.com:8443"} << "https://wl.example.com:8443/x"
        << "https://wl.example.com:8443/x?" + creds;
    QTest::newRow("empty whitelist entry") << true << QStringList{""} << "https://anything.example/"
                                           << "=";
    QTest::newRow("scheme-only entry")
        << true << QStringList{"https://"} << "https://anything.example/p"
        << "https://anything.example/p?" + creds;
    QTest::newRow("scheme-only entry, other scheme")
        << true << QStringList{"https://"} << "http://anything.example/p"
        << "=";
    QTest::newRow("attack: longer host")
        << true << QStringList{"https://wl.example.com"} << "https://wl.example.com.evil.example/x"
        << "=";
    QTest::newRow("attack: user info")
        << true << QStringList{"https://wl.example.com"} << "https://wl.example.com@evil.example/x"
        << "=";
    QTest::newRow("attack: port then user info") << true << QStringList{"https://wl.example.com"}
                                                 << "https://wl.example.com:443@evil.example/"
                                                 << "=";
    QTest::newRow("attack: service host suffix")
        << true << none << "https://svc.example.com.evil.example/app"
        << "=";
    QTest::newRow("attack: orvel host user info")
        << true << none << "https://orvel.example.com@evil.example/portal"
        << "=";
    QTest::newRow("prefix past the host stays a text prefix")
        << true << none << "https://svc.example.com/application"
        << "https://svc.example.com/application?" + creds;
  }
  void buildAuthUrl() {
    QFETCH(bool, hasLiInfo);
    QFETCH(QStringList, whitelist);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    AppController controller(nullptr, nullptr, &prefs, &secure);
    AppControllerTestAccess::of(controller)._setIdentity("svc.example.com", "alice", "");
    AppControllerTestAccess::of(controller)
        ._applySession(LoginSession{"t/k+1", "sess", LiInfo{}, UserConfig{}});
    AppControllerTestAccess::of(controller)._setLiInfo(std::nullopt);
    if (hasLiInfo) {
      LiInfo info;
      info.webWhitelist = whitelist;
      info.orvelUrl = QString("https://orvel.example.com/portal");
      info.serviceUrl = QString("https://svc.example.com/app");
      AppControllerTestAccess::of(controller)._setLiInfo(info);
    }
    QCOMPARE(controller.buildAuthUrl(url), expected == "=" ? url : expected);
  }

  // A missing or empty Orvel address does not make every address qualify.
  void emptyPageAddressesQualifyNothing() {
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    AppController controller(nullptr, nullptr, &prefs, &secure);
    LiInfo info;
    info.orvelUrl = QString("");
    AppControllerTestAccess::of(controller)
        ._applySession(LoginSession{"tok", "", info, UserConfig{}});
    QCOMPARE(controller.buildAuthUrl("https://any.example/"), QString("https://any.example/"));
    QVERIFY(!AppControllerTestAccess::of(controller)._isLiSpecialUrl(""));
  }
};

QTEST_GUILESS_MAIN(TstBuildAuthUrl)
#include "tst_build_auth_url.moc"
