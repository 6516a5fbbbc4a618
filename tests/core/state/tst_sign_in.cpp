/*
 * Tests how AppController turns typed service details into a signed-in session and a saved list of
 * services. A test starts a FakeBackend, builds a ControllerRig on it and drives the controller's
 * coroutines with run(). It then checks two sides: the state the controller shows, and the
 * requests the backend recorded, which tell how far a call got. The rig's prefs and secure stores
 * hold what survives a restart: the list of entries, and the password of an entry under a key made
 * from its id.
 */
#include <QtTest>

#include "controller_rig.h"
#include "core/api/api_exception.h"
#include "core/common/errors.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

namespace {

// These texts are compared whole with what the controller returns, so a change of wording there
// has to be repeated here.
const QString kNotFound = QStringLiteral("服务地址不存在，请再次检查您输入的服务信息是否正确");
const QString kFieldEmpty = QStringLiteral("服务地址、用户名、密码不能为空");
const QString kNetwork = QStringLiteral("当前设备网络不可用");

// The service's own host as the wizard would type it.
QString serviceAddress(FakeBackend& backend) {
  return backend.url();
}

// The real repository, except that reading the description fails with the given error.
class FailingInfoRepository : public HttpBackendRepository {
 public:
  FailingInfoRepository(ApiClient* api, QString message)
      : HttpBackendRepository(api), _message(std::move(message)) {}
  QCoro::Task<std::optional<LiInfo>> fetchLiInfo(QString) override {
    // The co_return below is not reached, but it makes this function a coroutine. The exception is
    // therefore kept in the task and rethrown where the task is awaited, as a failed request would
    // be, instead of escaping from the call itself.
    throw ApiException(_message, 403, false);
    co_return std::nullopt;
  }

 private:
  QString _message;
};

}  // namespace

class TstSignIn : public QObject {
  Q_OBJECT

 private slots:
  // An empty expected text means success, because the method returns an optional error message.
  // The scenario names select the setup in the test body.
  void resolveServiceAddress_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("expected");
    QTest::newRow("usable") << "ok" << QString();
    QTest::newRow("blank") << "blank" << kFieldEmpty;
    QTest::newRow("probe fails") << "probe-timeout" << kNetwork;
    QTest::newRow("probe finds no address") << "probe-empty" << kNetwork;
    QTest::newRow("no description") << "404" << kNotFound;
    QTest::newRow("description without nodes") << "no-nodes" << kNotFound;
    QTest::newRow("enveloped, empty node list") << "envelope-empty" << kNotFound;
  }
  void resolveServiceAddress() {
    QFETCH(QString, scenario);
    QFETCH(QString, expected);
    FakeBackend backend;
    ControllerRig rig(backend);
    // The probe scenarios replace networkProbe, the others change what the backend serves. A probe
    // that throws and one that returns an empty list must give the same message.
    if (scenario == "probe-timeout") {
      rig.c().networkProbe = [](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
        throw TimeoutError("lookup timed out");
        co_return {};
      };
    } else if (scenario == "probe-empty") {
      rig.c().networkProbe = [](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
        co_return {};
      };
    } else if (scenario == "404") {
      backend.routes.remove("/api/v1/li/info");
    } else if (scenario == "no-nodes") {
      backend.liInfo.remove("nodes");
    } else if (scenario == "envelope-empty") {
      // Here the description sits inside a code/data envelope. The node list is present but empty,
      // which has to count the same as a missing one.
      backend.liInfo = QJsonObject{{"code", 200}, {"data", QJsonObject{{"nodes", QJsonArray{}}}}};
    }
    // The blank address is three spaces, so it is found empty only if it is trimmed before the
    // check. The other scenarios pad a real address with two spaces on both sides, which must not
    // spoil it.
    const QString address = scenario == "blank" ? "   " : "  " + serviceAddress(backend) + "  ";
    const std::optional<QString> result = run(rig.c().resolveServiceAddress(address));
    QCOMPARE(result.value_or(QString()), expected);
    // Shows the order of the checks: a blank address or a failed probe ends the call before the
    // description is requested, so zero requests are expected. The other four scenarios ask
    // exactly once, with no retry after a failure.
    const bool asked = scenario == "ok" || scenario == "404" || scenario == "no-nodes" ||
                       scenario == "envelope-empty";
    QCOMPARE(backend.requests("/api/v1/li/info").size(), asked ? 1 : 0);
    // While an address is still being tried out, the request goes without X-Li-Domain. A full
    // login does send that header, as loginSignsInAndSavesTheService checks.
    if (asked) QVERIFY(!backend.requests("/api/v1/li/info").first().hasHeader("X-Li-Domain"));
  }

  void resolveServiceAddressFailures_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("disabled") << "service disabled"
                              << "目标服务已经被禁用";
    QTest::newRow("禁用") << "服务已禁用"
                          << "目标服务已经被禁用";
    // A 403 alone does not mean disabled: the message decides. Text that matches neither the
    // English nor the Chinese wording falls back to the general "not found" message.
    QTest::newRow("other") << "forbidden" << kNotFound;
  }
  void resolveServiceAddressFailures() {
    QFETCH(QString, message);
    QFETCH(QString, expected);
    FakeBackend backend;
    ControllerRig rig(backend, false);
    // The rig only lends its api, vpn and stores here; the controller under test is c. It gets a
    // raw pointer to the failing repository, so that must be declared first: locals are destroyed
    // in reverse order, and c goes before it.
    FailingInfoRepository failing(rig.api.get(), message);
    AppController c(&failing, rig.vpn.get(), &rig.prefs, &rig.secure);
    QCOMPARE(run(c.resolveServiceAddress("svc.example")).value_or(QString()), expected);
  }

  // Address and user count as missing when they hold nothing but white space, including a tab. The
  // password row is truly empty, since a password of spaces is valid.
  void loginRequiresEveryField_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::newRow("address blank") << "  "
                                   << "alice"
                                   << "pw";
    QTest::newRow("user blank") << "svc"
                                << " \t"
                                << "pw";
    QTest::newRow("password empty") << "svc"
                                    << "alice"
                                    << "";
  }
  void loginRequiresEveryField() {
    QFETCH(QString, address);
    QFETCH(QString, user);
    QFETCH(QString, pass);
    FakeBackend backend;
    ControllerRig rig(backend);
    run(rig.c().login(address, user, pass));
    // A refused login must leave three things behind: the message, a controller that is not busy
    // and can be used again, and no request at all, not even for the description.
    QCOMPARE(rig.c().lastError().value_or(QString()), kFieldEmpty);
    QVERIFY(!rig.c().busy());
    QCOMPARE(backend.http().requestCount(), 0);
  }

  void loginSignsInAndSavesTheService() {
    FakeBackend backend;
    backend.accounts.insert("bob", " ");  // a password of one space is a password
    ControllerRig rig(backend);
    QSignalSpy changed(&rig.c(), &AppController::changed);
    // Address and user are padded and must arrive trimmed. The password is a single space and must
    // pass through unchanged: trimming it would turn it into an empty field and refuse the login.
    run(rig.c().login(" " + backend.url() + " ", "  bob  ", " "));
    AppController& c = rig.c();
    QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or(QString())));
    QVERIFY(c.loggedIn());
    QCOMPARE(c.session().token(), QString("tok-bob"));
    QCOMPARE(c.session().sessionId(), QString("sess-bob"));
    QCOMPARE(c.username(), QString("bob"));
    QCOMPARE(c.liUrl(), backend.url());
    QCOMPARE(c.session().password(), QString(" "));
    QVERIFY(c.session().userConfig() && c.session().userConfig()->wireguard);
    QCOMPARE(c.networkConfig()->mtu, std::optional<int>(1400));
    QCOMPARE(c.selectedNode()->name, QString("Tokyo"));  // the only node is chosen
    // A lower bound, because the exact number of notifications is not part of the contract.
    QVERIFY(changed.count() >= 2);

    const auto login = backend.requests("/api/v1/auth/login");
    QCOMPARE(login.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(login.first().body).object();
    QCOMPARE(body.value("username").toString(), QString("bob"));
    QCOMPARE(body.value("password").toString(), QString(" "));
    QCOMPARE(backend.requests("/api/v1/li/info").first().header("X-Li-Domain"),
             backend.url().toUtf8());

    QCOMPARE(c.services().size(), 1);
    const ServiceEntry& entry = c.services().first();
    QVERIFY(entry.isActive);
    QCOMPARE(entry.serverName, QString("Demo Service"));
    // The password goes to the secure store under "svc_pwd_" plus the entry's id, while the entry
    // itself is found in the preferences. The id ties the two together, so it must stay the same
    // for the life of the entry.
    QCOMPARE(rig.secure.values.value("svc_pwd_" + entry.id), QString(" "));
    QVERIFY(rig.prefs.values.value("saved_services").toString().contains(entry.id));
  }

  void failedLoginKeepsTheEarlierSession() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    QVERIFY(run(c.login(backend.url(), "alice", "alice-pw")));
    QVERIFY(c.loggedIn());
    // The failed sign-in is reported as such, and the session in use keeps what it had.
    QVERIFY(!run(c.login("other.example", "bob", "wrong")));
    QVERIFY(c.loggedIn());
    QCOMPARE(c.session().token(), QString("tok-alice"));
    QCOMPARE(c.liUrl(), backend.url());
    QCOMPARE(c.username(), QString("alice"));
    QCOMPARE(c.session().password(), QString("alice-pw"));
    QVERIFY(c.lastError()->startsWith("登录失败: "));

    // Same address and user, wrong password: the saved password must not be overwritten by the one
    // that failed, and no second entry may appear.
    QVERIFY(!run(c.login(backend.url(), "alice", "wrong")));
    QCOMPARE(*c.lastError(), QString("登录失败: 用户认证 失败: 用户名或密码错误"));
    QCOMPARE(c.session().password(), QString("alice-pw"));
    QCOMPARE(c.services().size(), 1);
  }

  // The counterpart of the test above: with no earlier session to protect, the trimmed address and
  // user of the failed attempt stay visible, so they need not be typed again.
  void failedFirstLoginShowsWhatWasTried() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    QVERIFY(!run(c.login(backend.url(), " alice ", "wrong")));
    QVERIFY(!c.loggedIn());
    QCOMPARE(c.liUrl(), backend.url());
    QCOMPARE(c.username(), QString("alice"));
  }

  void loginWhileBusyDoesNothing() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppControllerTestAccess::of(rig.c())._setActivity(AppController::Activity::connecting);
    // The spy is created after the activity is forced, so a notification from that setup step is
    // not counted against the login.
    QSignalSpy changed(&rig.c(), &AppController::changed);
    run(rig.c().login(backend.url(), "alice", "alice-pw"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(backend.http().requestCount(), 0);
    run(rig.c().switchService("x"));
    QCOMPARE(changed.count(), 0);
  }

  // An entry is identified by address and user together. Carol at the same address gets a second
  // entry, while alice's return finds her first one again, with its id and its place in the list,
  // and takes the active mark back.
  void secondSignInReusesTheEntry() {
    FakeBackend backend;
    backend.accounts.insert("carol", "carol-pw");
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    // A copy, not a reference: the later logins change the list, and the old lastConnected is
    // needed for the comparison at the end.
    const ServiceEntry first = c.services().first();
    run(c.login(backend.url(), "carol", "carol-pw"));
    QCOMPARE(c.services().size(), 2);
    QVERIFY(!c.services()[0].isActive);
    QVERIFY(c.services()[1].isActive);
    // Lets the clock move on. The last check asks for a strictly later time, which two sign-ins
    // within the same tick would not give.
    QTest::qWait(2);
    run(c.login(backend.url(), "alice", "alice-pw"));
    QCOMPARE(c.services().size(), 2);
    QCOMPARE(c.services()[0].id, first.id);
    QVERIFY(c.services()[0].isActive);
    QVERIFY(!c.services()[1].isActive);
    QVERIFY(*c.services()[0].lastConnected > *first.lastConnected);
  }

  void switchServiceUsesOnlyTheTargetsSavedPassword() {
    FakeBackend backend;
    backend.accounts.insert("carol", "carol-pw");
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    run(c.login(backend.url(), "carol", "carol-pw"));
    const QString aliceId = c.services()[0].id;
    // Added while carol is signed in, so that the empty list after the switch shows that split
    // routes do not carry over to another service.
    QVERIFY(!c.addSplitRoute("10.0.0.1", "n"));

    run(c.switchService(aliceId));
    QVERIFY(!c.lastError());
    QCOMPARE(c.username(), QString("alice"));
    QCOMPARE(c.session().token(), QString("tok-alice"));
    QCOMPARE(c.session().password(), QString("alice-pw"));
    QVERIFY(c.splitRoutes().isEmpty());
    QVERIFY(c.services()[0].isActive);
    // The switch tells the engine to disconnect even though this test does not start a connection.
    QVERIFY(rig.engine.methodsCalled().contains("disconnect"));
    const auto logins = backend.requests("/api/v1/auth/login");
    // Until the switch the session held carol's password, so the last login request shows that the
    // target's own saved one was used.
    QCOMPARE(QJsonDocument::fromJson(logins.last().body).object().value("password").toString(),
             QString("alice-pw"));
  }

  void switchServiceWithoutPasswordSignsOut() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    // The entry is put into the list directly, without a login, so no password is stored for it.
    // Switching to it cannot sign in.
    AppControllerTestAccess::of(c)._setServices(
        c.services() +
        QList{ServiceEntry{"other", "other.example", "dave", "", std::nullopt, false}});
    const int loginsBefore = backend.requests("/api/v1/auth/login").size();
    run(c.switchService("other"));
    // The old session is dropped completely, yet address, user and the active mark move to the
    // chosen entry. What remains is a signed-out controller that lacks just the password.
    QVERIFY(!c.loggedIn());
    QVERIFY(c.session().password().isEmpty());
    QVERIFY(!c.liInfo());
    QCOMPARE(c.liUrl(), QString("other.example"));
    QCOMPARE(c.username(), QString("dave"));
    QVERIFY(c.services()[1].isActive);
    QVERIFY(!c.services()[0].isActive);
    QCOMPARE(backend.requests("/api/v1/auth/login").size(), loginsBefore);
  }

  void updateAndRemove() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    const QString id = c.services().first().id;
    // Renaming touches the saved entry only. The id stays, so the password stored under it is
    // still found.
    run(c.updateServiceUsername(id, "alice2"));
    QCOMPARE(c.services().first().username, QString("alice2"));
    QCOMPARE(c.username(), QString("alice"));  // the current sign-in is untouched
    QVERIFY(rig.secure.values.contains("svc_pwd_" + id));

    run(c.removeService(id));
    QVERIFY(c.services().isEmpty());
    QVERIFY(c.loggedIn());
    QVERIFY(!rig.secure.values.contains("svc_pwd_" + id));  // the secret goes with the entry
  }

  void removeServiceLogsAPasswordThatCannotBeDeleted() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    AppControllerTestAccess::of(c)._setServices(
        c.services() + QList{ServiceEntry{"x", "l", "u", "", std::nullopt, true}});
    // Makes the secure store fail for this one key. The entry must go all the same, and the
    // failure is only logged, once.
    rig.secure.failingKeys.insert("svc_pwd_x");
    LogCapture log;
    run(c.removeService("x"));
    QVERIFY(c.services().isEmpty());
    QCOMPARE(log.count("removeServicePassword failed: "), 1);
  }

  void findServiceByUrl() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    const auto date = [](int day) {
      return LocalDateTime::fromLocal(QDateTime(QDate(2024, 1, day), QTime(8, 0)));
    };
    // The match is exact, so "svc/" loses although its date is the latest. Among the rest the
    // latest date wins, and on a tie the entry listed first: "new" and "same" both have day 2, and
    // "new" is returned.
    AppControllerTestAccess::of(c)._setServices(
        {ServiceEntry{"undated", "svc", "a", "", std::nullopt, false},
         ServiceEntry{"old", "svc", "b", "", date(1), false},
         ServiceEntry{"new", "svc", "c", "", date(2), false},
         ServiceEntry{"same", "svc", "d", "", date(2), false},
         ServiceEntry{"other", "svc/", "e", "", date(9), false}});
    QCOMPARE(c.findServiceByUrl("svc")->id, QString("new"));
    QVERIFY(!c.findServiceByUrl("SVC"));
    AppControllerTestAccess::of(c)._setServices(
        {ServiceEntry{"undated", "svc", "a", "", std::nullopt, false},
         ServiceEntry{"ancient", "svc", "b", "",
                      LocalDateTime::fromLocal(QDateTime(QDate(1999, 1, 1), QTime(0, 0))), false}});
    // A missing date is not simply the oldest: it ranks above 1999 here, but below the January
    // 2024 dates in the list before.
    QCOMPARE(c.findServiceByUrl("svc")->id, QString("undated"));
  }

  void autoLoginAfterRestart() {
    FakeBackend backend;
    backend.accounts.insert("carol", "carol-pw");
    ControllerRig rig(backend);
    run(rig.c().login(backend.url(), "alice", "alice-pw"));
    run(rig.c().login(backend.url(), "carol", "carol-pw"));

    // A new controller on the same stores plays the part of a restart. It has to be signed in
    // already when makeController returns.
    AppController& restarted = rig.makeController();
    QCOMPARE(restarted.username(), QString("carol"));  // the active entry
    QVERIFY(restarted.loggedIn());

    run(restarted.removeService(restarted.services()[1].id));
    AppController& again = rig.makeController();
    QCOMPARE(again.username(), QString("alice"));  // no active entry: the first
    QVERIFY(again.loggedIn());
  }

  void noAutoLoginWithoutSavedPassword() {
    FakeBackend backend;
    ControllerRig rig(backend, false);
    // Must be set before the controller is made, which loads the list. The size check proves that
    // the entry was read, so the missing login comes from the missing password and not from an
    // unread list.
    rig.prefs.values.insert("saved_services",
                            R"([{"id":"a","liUrl":"svc","username":"u","isActive":true}])");
    AppController& c = rig.makeController();
    QCOMPARE(c.services().size(), 1);
    QVERIFY(!c.loggedIn());
    QCOMPARE(backend.http().requestCount(), 0);
  }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSignIn)
#include "tst_sign_in.moc"
