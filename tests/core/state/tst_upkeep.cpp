/*
 * Tests the work a signed-in AppController does beside the connection itself: heartbeats and the
 * orders their replies carry, refreshing the service description, the diagnostic report, log
 * upload and the version check. SignedIn does the common setup, so a test begins with a token and
 * a session id. Replies queued there travel through _doHeartbeat to the action they name: a
 * message, a disconnect or a refresh. Where timing does not matter, tests call _doHeartbeat
 * directly. Work set off by a reply may end after that call, so its result is awaited with the
 * QTRY macros.
 */
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include "controller_rig.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

using namespace std::chrono_literals;
using test_support::ScriptedReply;

namespace {

// A signed-in controller whose heartbeat second lasts 5 ms.
struct SignedIn {
  // Declared before the rig that is built on it, so it is also destroyed after it.
  FakeBackend backend;
  std::unique_ptr<ControllerRig> rig;
  QList<QJsonObject> heartbeatReplies;  // served in order; then {"action":"confirm"}
  // Any value but 200 takes precedence over heartbeatReplies, and queued replies stay in the queue
  // meanwhile.
  int heartbeatStatus = 200;

  SignedIn() {
    backend.node.insert("url", "127.0.0.1");
    // JSON values are copies, so changing the node does not reach the description. The list has to
    // be built again from the changed node.
    backend.liInfo.insert("nodes", QJsonArray{backend.node});
    // The handler keeps a pointer to this object, so a SignedIn must stay where it was constructed
    // and not be copied or moved.
    backend.routes.insert("/api/v1/vpn/heartbeat", [this](const auto&) {
      if (heartbeatStatus != 200) return ScriptedReply::text(heartbeatStatus, "");
      if (heartbeatReplies.isEmpty()) return FakeBackend::json(QJsonObject{{"action", "confirm"}});
      return FakeBackend::json(heartbeatReplies.takeFirst());
    });
    rig = std::make_unique<ControllerRig>(backend);
    // Shortens the service's seconds: an interval of 60 becomes 60 x 5 ms = 300 ms. It is set
    // before the login, so that no heartbeat can be timed with the normal length.
    rig->c().timing.heartbeatSecond = 5ms;
    run(rig->c().login(backend.url(), "alice", "alice-pw"));
    QVERIFY(rig->c().loggedIn());
  }
  AppController& c() { return rig->c(); }
  int beats() const { return backend.requests("/api/v1/vpn/heartbeat").size(); }
};

QJsonObject notification(const QString& id, const QString& text) {
  return QJsonObject{{"action", "notify"},
                     {"notification", QJsonObject{{"id", id}, {"text", text}}}};
}

}  // namespace

class TstUpkeep : public QObject {
  Q_OBJECT

 private slots:
  void firstBeatComesOneIntervalAfterConnected() {
    SignedIn s;  // interval 60 "seconds" = 300 ms
    QElapsedTimer sinceConnected;
    s.rig->engine.forceState("connected");
    QTRY_COMPARE(s.c().status(), VpnStatus::connected);
    // Started only when the controller reports the connection, which may be slightly after its own
    // timer began. The bound below is therefore 250 ms and not the full 300 ms. A beat sent at
    // once on connecting would still fail it.
    sinceConnected.start();
    QTRY_VERIFY_WITH_TIMEOUT(s.beats() >= 1, 3000);
    QVERIFY2(sinceConnected.elapsed() >= 250,
             qPrintable(QString::number(sinceConnected.elapsed())));
    const QJsonObject body =
        QJsonDocument::fromJson(s.backend.requests("/api/v1/vpn/heartbeat").first().body).object();
    QCOMPARE(body.value("session_id").toString(), QString("sess-alice"));
    QVERIFY(body.value("device_info").toString().startsWith(build_info::platformName() + "/"));
    QCOMPARE(s.backend.requests("/api/v1/vpn/heartbeat").first().header("Authorization"),
             QByteArray("Bearer tok-alice"));

    s.rig->engine.forceState("disconnected");
    // An interval without a value means that the heartbeat has stopped.
    QTRY_VERIFY(!s.c().upkeep().heartbeatInterval());
  }

  void intervalFollowsTheService_data() {
    QTest::addColumn<QVariant>("interval");
    QTest::addColumn<int>("expectedSeconds");
    QTest::newRow("no description") << QVariant() << 30;
    QTest::newRow("hourly") << QVariant(3600) << 3600;
  }
  void intervalFollowsTheService() {
    QFETCH(QVariant, interval);
    QFETCH(int, expectedSeconds);
    SignedIn s;
    // An invalid QVariant stands for a service with no description at all, where the fallback of
    // 30 applies.
    if (interval.isValid()) {
      LiInfo info = *s.c().liInfo();
      info.heartbeatInterval = interval.toInt();
      AppControllerTestAccess::of(s.c())._setLiInfo(info);
    } else {
      AppControllerTestAccess::of(s.c())._setLiInfo(std::nullopt);
    }
    // Called directly, as only the computed interval matters. Waiting for a beat would take 18
    // seconds in the hourly row.
    AppControllerTestAccess::of(s.c())._onConnected();
    // The interval is kept in scaled time: 30 gives 150 ms and 3600 gives 18000 ms.
    QCOMPARE(s.c().upkeep().heartbeatInterval()->count(), expectedSeconds * 5);
  }

  // The third failure in a row writes an extra line and starts the count again, so four failures
  // are numbered 1, 2, 3, 1. The user sees no error and the tunnel is left alone.
  void failuresAreNumberedAndNeverDisconnect() {
    SignedIn s;
    s.heartbeatStatus = 503;
    LogCapture log;
    for (int i = 0; i < 4; ++i) run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QStringList lines;
    for (const QString& m : log.messages) {
      // Cuts the message at its first colon, which drops the error detail and leaves the numbered
      // part.
      if (m.startsWith("heartbeat")) lines.append(m.section(':', 0, 0));
    }
    QCOMPARE(lines,
             (QStringList{"heartbeat failed (#1)", "heartbeat failed (#2)", "heartbeat failed (#3)",
                          "heartbeat unreachable after 3 attempts, keeping connection alive",
                          "heartbeat failed (#1)"}));
    QVERIFY(log.first("heartbeat failed (#1)").contains("ApiException(status: 503"));
    QVERIFY(!s.c().lastError());
    QVERIFY(!s.rig->engine.methodsCalled().contains("disconnect"));

    // The count stands at 1 after the fourth failure. One success sets it to 0, so the next
    // failure is #1 again; without the reset it would be #2.
    s.heartbeatStatus = 200;
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QCOMPARE(s.c().heartbeatFailures(), 0);
    s.heartbeatStatus = 503;
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QCOMPARE(log.messages.last().section(':', 0, 0), QString("heartbeat failed (#1)"));
  }

  void noRequestWithoutSession() {
    SignedIn s;
    const SessionPart& session = s.c().session();
    // Keeps the token and empties only the session id, which shows that a token alone is not
    // enough to send a heartbeat.
    AppControllerTestAccess::of(s.c())._applySession(
        LoginSession{session.token(), "", *session.liInfo(), *session.userConfig()});
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QCOMPARE(s.beats(), 0);
  }

  void forcedDisconnect() {
    SignedIn s;
    // The action alone decides: the flag of the same name is false here, and the disconnect still
    // happens.
    s.heartbeatReplies = {QJsonObject{{"action", "force_disconnect"}, {"force_disconnect", false}}};
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QCOMPARE(s.c().lastError().value_or(""), QString("服务端要求断开连接"));
    // The disconnect may reach the engine after the heartbeat call has returned, so it is awaited.
    QTRY_VERIFY(s.rig->engine.methodsCalled().contains("disconnect"));
  }

  void notificationsNewestFirst() {
    SignedIn s;
    s.heartbeatReplies = {notification("m1", "first"), notification("m2", "second"),
                          QJsonObject{{"action", "notify"}}};
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());  // no message attached: nothing changes
    QCOMPARE(s.c().messages().size(), 2);
    QCOMPARE(s.c().messages()[0].id, QString("m2"));
    QCOMPARE(s.c().messages()[1].textOrEmpty(), QString("first"));
  }

  // The current address is tried first, then the backups in their listed order. The first one that
  // answers becomes the new service address.
  void serviceRefreshWalksTheBackupAddresses() {
    SignedIn s;
    LiInfo info = *s.c().liInfo();
    info.backupDomains = {"backup-one.example", "backup-two.example"};
    AppControllerTestAccess::of(s.c())._setLiInfo(info);
    const QString original = s.c().liUrl();
    // Replaces the login's route. The addresses are all served by this one backend, and only the
    // X-Li-Domain header tells which of them is being asked.
    s.backend.routes.insert("/api/v1/li/info", [](const test_support::HttpRequestRecord& r) {
      if (r.header("X-Li-Domain") == "backup-two.example") {
        // A refresh accepts an empty node list, unlike resolveServiceAddress, which rejects it
        // when an address is first entered.
        return FakeBackend::json(
            QJsonObject{{"service_name", "Refreshed"}, {"nodes", QJsonArray{}}});
      }
      return ScriptedReply::text(404, "gone");
    });
    s.heartbeatReplies = {QJsonObject{{"action", "li_update"}}};
    LogCapture log;
    run(AppControllerTestAccess::of(s.c())._doHeartbeat());
    QTRY_COMPARE(s.c().liUrl(), QString("backup-two.example"));
    QCOMPARE(s.c().liInfo()->serviceName, QString("Refreshed"));
    QCOMPARE(log.count("refreshLi failed for " + original + ": "), 1);
    QCOMPARE(log.count("refreshLi failed for backup-one.example: "), 1);
    QCOMPARE(s.backend.requests("/api/v1/li/info").last().header("Authorization"),
             QByteArray("Bearer tok-alice"));

    // Now no address answers. The controller keeps the last one that worked, and the summary line
    // is logged for this walk only, not for the earlier one that ended in success.
    s.backend.routes.insert("/api/v1/li/info",
                            [](const auto&) { return ScriptedReply::text(404, ""); });
    run(AppControllerTestAccess::of(s.c())._refreshLi());
    QCOMPARE(log.count("all backup domains failed"), 1);
    QCOMPARE(s.c().liUrl(), QString("backup-two.example"));
  }

  // The same labels whatever the interface language.
  void reportLines_data() {
    QTest::addColumn<AppLocale>("locale");
    QTest::newRow("zh") << AppLocale::zh;
    QTest::newRow("en") << AppLocale::en;
  }
  void reportLines() {
    QFETCH(AppLocale, locale);
    SignedIn s;
    AppController& c = s.c();
    c.setLocale(locale);
    // Without a selected node and a last error the report leaves out both of their lines, which
    // gives the short form of 8 lines.
    c.selectNode(std::nullopt);
    c.clearLastError();
    QStringList lines = c.diagnosticReport().split('\n');
    QCOMPARE(lines.takeLast(), QString());  // every line ends with a line feed
    QCOMPARE(lines.size(), 8);
    QCOMPARE(lines[0], QString("=== Varrowmede 日志 ==="));
    QVERIFY(
        QRegularExpression(R"(^时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)").match(lines[1]).hasMatch());
    QCOMPARE(lines[2], QString("用户: alice"));
    QCOMPARE(lines[3], "服务器: " + s.backend.url());
    QCOMPARE(lines[4], QString("VPN 状态: disconnected"));
    QCOMPARE(lines[5], QString("消息数: 0"));
    QCOMPARE(lines[6], QString("分流规则数: 0"));
    QVERIFY(lines[7].startsWith("设备信息: " + build_info::platformName() + "/"));

    c.selectNode(c.availableNodes().first());
    AppControllerTestAccess::of(c)._setLastError(QString("连接失败: x"));
    lines = c.diagnosticReport().split('\n');
    // The 8 lines from above, plus one for the node and one for the error, plus the empty string
    // after the final line feed, which is not taken off this time. The new lines come before the
    // message count.
    QCOMPARE(lines.size(), 11);
    QCOMPARE(lines[5], QString("节点: Tokyo (127.0.0.1:51820)"));
    QCOMPARE(lines[6], QString("最后错误: 连接失败: x"));
  }

  void reportHoldsNoSecret() {
    SignedIn s;
    AppController& c = s.c();
    AppControllerTestAccess::of(c)._setIdentity(c.liUrl(), c.username(), "Pw-7f3a91");
    AppControllerTestAccess::of(c)._applySession(
        LoginSession{"Tok-5be2c0", "Sess-d41e77", *c.liInfo(), UserConfig{}});
    const QString report = c.diagnosticReport();
    // Searches for the distinctive part without its prefix, so a secret that was only shortened at
    // the front would be found too.
    QVERIFY(!report.contains("7f3a91"));
    QVERIFY(!report.contains("5be2c0"));
    QVERIFY(!report.contains("d41e77"));
  }

  void uploadLog_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("result");
    QTest::newRow("current service") << "" << 200 << "success";
    QTest::newRow("chosen service") << "other.example" << 200 << "success";
    QTest::newRow("404 is a failure") << "" << 404 << "fail";
    QTest::newRow("server error") << "" << 500 << "fail";
  }
  void uploadLog() {
    QFETCH(QString, address);
    QFETCH(int, status);
    QFETCH(QString, result);
    SignedIn s;
    s.backend.routes.insert("/api/v1/client/log/upload",
                            [status](const auto&) { return ScriptedReply::json(status, "{}"); });
    AppController& c = s.c();
    QList<bool> uploading;
    // Records the uploading flag at every notification. It must be true at the first and false at
    // the last, so a front end that follows the signal sees both the start and the end.
    QObject::connect(&c, &AppController::changed, [&] { uploading.append(c.logUploading()); });
    LogCapture log;
    run(c.uploadLog(address.isEmpty() ? std::nullopt : std::optional<QString>(address)));
    QCOMPARE(c.logUploadResult().value_or(""), result);
    QVERIFY(uploading.size() >= 2);  // status events may notify in between
    QCOMPARE(uploading.first(), true);
    QCOMPARE(uploading.last(), false);
    const auto requests = s.backend.requests("/api/v1/client/log/upload");
    // The number of requests is left open, but a failure must be logged just once however many
    // were sent.
    QVERIFY(!requests.isEmpty());
    // With no address given the header names the current service; a chosen one replaces it for
    // this upload without changing the user name in the body.
    QCOMPARE(requests.first().header("X-Li-Domain"),
             (address.isEmpty() ? s.backend.url() : address).toUtf8());
    const QJsonObject body = QJsonDocument::fromJson(requests.first().body).object();
    QCOMPARE(body.value("username").toString(), QString("alice"));
    QVERIFY(body.value("log").toString().startsWith("=== Varrowmede 日志 ==="));
    QCOMPARE(log.count("uploadLog failed: "), result == "fail" ? 1 : 0);

    c.clearLog();
    QVERIFY(!c.logUploadResult());
  }

  void uploadNeedsAToken() {
    SignedIn s;
    AppControllerTestAccess::of(s.c())._finishLogUpload(false);
    // Removes the token. The upload must then end as a failure by itself, without sending a
    // request.
    AppControllerTestAccess::of(s.c())._signOut();
    run(s.c().uploadLog());
    QCOMPARE(s.c().logUploadResult().value_or(""), QString("fail"));
    QCOMPARE(s.backend.requests("/api/v1/client/log/upload").size(), 0);
  }

  void versionCheckOncePerRun() {
    SignedIn s;
    int status = 500;
    QJsonObject reply{{"code", 200}, {"data", QJsonObject{{"latest_version", "0.2.0"}}}};
    // Captures status by reference, so the assignment further down changes the answers of this
    // same route.
    s.backend.routes.insert("/api/v1/client/version/check", [&](const auto&) {
      ScriptedReply r =
          status == 200 ? FakeBackend::json(reply) : ScriptedReply::text(status, "down");
      // Keeps a check pending long enough for the second start to meet it while it is still
      // running.
      r.delay = 50ms;
      return r;
    });
    AppController& c = s.c();
    const auto requests = [&] { return s.backend.requests("/api/v1/client/version/check").size(); };
    LogCapture log;
    // A failure (after its retries) allows a later check.
    run(c.checkVersion());
    QVERIFY(!c.versionCheckStarted());
    QCOMPARE(log.count("checkVersion failed: "), 1);
    const int afterFailure = requests();
    // One check sends three requests when the server keeps answering 500: the first try and two
    // retries. They still make a single log line.
    QCOMPARE(afterFailure, 3);
    QCOMPARE(s.backend.requests("/api/v1/client/version/check").first().target,
             QByteArray("/api/v1/client/version/check?version=0.1.0&apps_type=") +
                 build_info::platformName().toUtf8());

    status = 200;
    c.startCheckVersion();
    c.startCheckVersion();  // while the first is pending: no second request
    QTRY_VERIFY(c.versionInfo().has_value());
    // Two starts add one request, so the total goes from 3 to 4.
    QCOMPARE(requests(), afterFailure + 1);
    QCOMPARE(c.versionInfo()->latestVersion, QString("0.2.0"));
    // After a success the answer is kept for the rest of the run, so this check returns without a
    // request and the total stays at 4.
    run(c.checkVersion());
    QCOMPARE(requests(), afterFailure + 1);
  }
};

QTEST_GUILESS_MAIN(TstUpkeep)
#include "tst_upkeep.moc"
