/*
 * Takes a fresh SimulatedEngine for each data row through disconnected, connected and disconnected
 * again, asking for statistics at every stage. A row gives the protocol, the address handed to
 * connect and the address expected back. The two questions asked while connected are compared with
 * each other, so both must fall within one session.
 */
#include <QtTest>

#include "engine/simulated_engine.h"
#include "test_util.h"

// The simulated engine's made-up tunnel figures: the address it was given (a gateway's for SSL
// VPN when none was), the transport that says what they are, and counters that grow with every
// question.
class TstSimulatedStatistics : public QObject {
  Q_OBJECT

 private slots:
  void figuresOfTheConnect_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QVariant>("address");
    QTest::newRow("WireGuard, the user's address") << "wireguard"
                                                   << "10.7.0.2/32" << QVariant("10.7.0.2/32");
    // No address is expected as a QVariant holding nullptr, not as an empty string; its isNull()
    // is what selects the empty list further down.
    QTest::newRow("WireGuard without one")
        << "wireguard" << QString() << QVariant::fromValue(nullptr);
    QTest::newRow("SSL VPN, the node's address") << "ssl"
                                                 << "10.9.0.4/32" << QVariant("10.9.0.4/32");
    QTest::newRow("SSL VPN, the gateway's") << "ssl" << QString() << QVariant("10.77.0.10/32");
  }
  void figuresOfTheConnect() {
    QFETCH(QString, protocol);
    QFETCH(QString, given);
    QFETCH(QVariant, address);
    SimulatedEngine engine;
    engine.knobs.connectDelayMs = 0;
    // Comparing the whole map makes any extra key fail, not just a wrong state.
    QCOMPARE(run(engine.handle("getStatistics", std::nullopt)).toMap(),
             (QVariantMap{{"state", "disconnected"}}));

    ChannelMap map;
    // Each key starts as a null string, so the map stays complete if connectKeys() grows; the
    // inserts below replace the values that matter here.
    for (const QString& key : SimulatedEngine::connectKeys()) map.insert(key, QString());
    map.insert("server", "192.0.2.1");
    map.insert("port", 443);
    map.insert("protocol", protocol);
    map.insert("clientIpAddress", given);
    for (const char* key : {"dnsServers", "doh", "dnsFallback", "routes"})
      map.insert(key, QStringList());
    map.insert("splitRouting", true);
    run(engine.handle("connect", map));
    // Polls while running the event loop, so the state may change after handle() has returned.
    QTRY_COMPARE(engine.state(), QString("connected"));

    const QVariantMap first = run(engine.handle("getStatistics", std::nullopt)).toMap();
    QCOMPARE(first.value("state"), QVariant("connected"));
    QCOMPARE(first.value("transport"), QVariant("simulated"));
    QCOMPARE(first.value("address"), address);
    QCOMPARE(first.value("addresses").toStringList(),
             address.isNull() ? QStringList() : QStringList{address.toString()});
    QVERIFY(first.value("connectedSince").toLongLong() > 0);
    // Asked again at once, the counters have grown all the same.
    const QVariantMap second = run(engine.handle("getStatistics", std::nullopt)).toMap();
    QVERIFY(second.value("rxBytes").toLongLong() > first.value("rxBytes").toLongLong());
    QVERIFY(second.value("txBytes").toLongLong() > first.value("txBytes").toLongLong());
    // Unlike the counters, the start time must not move between questions.
    QCOMPARE(second.value("connectedSince"), first.value("connectedSince"));

    // Down, only the state is told.
    run(engine.handle("disconnect", std::nullopt));
    QTRY_COMPARE(engine.state(), QString("disconnected"));
    QCOMPARE(run(engine.handle("getStatistics", std::nullopt)).toMap(),
             (QVariantMap{{"state", "disconnected"}}));
  }
};

QTEST_GUILESS_MAIN(TstSimulatedStatistics)
#include "tst_simulated_statistics.moc"
