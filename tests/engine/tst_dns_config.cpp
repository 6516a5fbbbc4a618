/*
 * Exercises DnsConfigurator along its two routes: rewriting a resolv.conf file and calling the
 * resolved service over D-Bus. init() gives each test a fresh folder and paths with the bus route
 * switched off; a bus test switches it on before constructing its configurator, and skips when
 * fakeOnBus() fails. The fake answers in a thread of its own and stores each call as text, which
 * the test collects with takeCalls() and compares. The bus daemon and the fake are shared by the
 * tests and end in cleanupTestCase(), so leftover calls and chosen errors are cleared between
 * tests.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>
#include <stdexcept>

#include "engine/linux/dns_config.h"
#include "engine/undo_journal.h"
#include "test_util.h"

namespace {

// systemd-resolved's manager object as seen on a private bus: records every call in a readable
// form ("SetLinkDNS(ia(iay)) 7 [2:10.8.0.1]") and answers with success or a chosen error.
class FakeResolved : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return QString(); }

  // Returning false leaves a message for another interface unhandled here. For the manager
  // interface the text is the member, its signature and the arguments: RevertLink with signature
  // "i" and argument 7 becomes "RevertLink(i) 7". Refused calls are recorded as well.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.resolve1.Manager")) return false;
    QStringList parts{message.member() + QLatin1Char('(') + message.signature() + QLatin1Char(')')};
    for (const QVariant& argument : message.arguments()) parts.append(describe(argument));
    QString errorName;
    {
      // The lock covers only the two shared fields; the text is built before it and the reply is
      // sent after it.
      QMutexLocker lock(&_mutex);
      _calls.append(parts.join(QLatin1Char(' ')));
      errorName = _errors.value(message.member());
    }
    // Sent after the call is recorded, so a caller that has its reply can rely on takeCalls()
    // containing that call. A member without an entry in `_errors` yields an empty name and so a
    // success reply.
    connection.send(errorName.isEmpty() ? message.createReply()
                                        : message.createErrorReply(
                                              errorName, QStringLiteral("refused by the fake")));
    return true;
  }

  // Reads and empties the list under one lock, so the next check sees only the calls made since
  // this one.
  QStringList takeCalls() {
    QMutexLocker lock(&_mutex);
    return std::exchange(_calls, {});
  }
  // The error stays in force for every later call of this member until reset().
  void failWith(const QString& member, const QString& errorName) {
    QMutexLocker lock(&_mutex);
    _errors.insert(member, errorName);
  }
  void reset() {
    QMutexLocker lock(&_mutex);
    _calls.clear();
    _errors.clear();
  }

 private:
  // a(iay) as [family:address, ...], a(sb) as [domain:routing-only, ...].
  static QString describe(const QVariant& value) {
    // Plain values such as the link index or a flag arrive as ordinary variants; the arrays of
    // structures arrive still packed and are taken apart below.
    if (!value.canConvert<QDBusArgument>()) return value.toString();
    const QDBusArgument argument = value.value<QDBusArgument>();
    // Read before beginArray(), while the position is still at the whole array and not at one of
    // its elements.
    const QString signature = argument.currentSignature();
    QStringList items;
    argument.beginArray();
    while (!argument.atEnd()) {
      argument.beginStructure();
      if (signature == QLatin1String("a(iay)")) {
        int family = 0;
        QByteArray bytes;
        argument >> family >> bytes;
        // The four bytes are in network order, so 10, 8, 0, 1 become 0x0A080001 and print as
        // 10.8.0.1. The quint8 casts keep bytes above 127 from being sign-extended. Any other
        // length is shown as hex, so fd00::53 appears as fd00, 26 zeros and 53.
        const QString address =
            bytes.size() == 4
                ? QHostAddress(quint32((quint8(bytes[0]) << 24) | (quint8(bytes[1]) << 16) |
                                       (quint8(bytes[2]) << 8) | quint8(bytes[3])))
                      .toString()
                : QString::fromLatin1(bytes.toHex());
        items.append(QStringLiteral("%1:%2").arg(family).arg(address));
      } else if (signature == QLatin1String("a(sb)")) {
        QString domain;
        bool routingOnly = false;
        argument >> domain >> routingOnly;
        items.append(domain + QLatin1Char(':') +
                     (routingOnly ? QLatin1String("true") : QLatin1String("false")));
      } else {
        // An unexpected element type leaves a visible mark, which makes the comparison with the
        // expected text fail.
        items.append(QStringLiteral("?"));
      }
      argument.endStructure();
    }
    argument.endArray();
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
  }

  // Guards both fields below: the handler uses them in the fake's thread, the tests in their own.
  QMutex _mutex;
  QStringList _calls;
  // D-Bus error name by method name.
  QHash<QString, QString> _errors;
};

}  // namespace

// The resolv.conf path on files in a temporary folder; the resolved path against a fake on a
// private bus. The machine's resolver and system bus are never touched.
class TestDnsConfig : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so that each test can drop its folder and the next can start with an empty
  // one.
  std::unique_ptr<QTemporaryDir> _dir;
  DnsConfigurator::Paths _paths;
  QProcess _bus;
  // Stays empty when no daemon could be started, which is what makes the bus tests skip.
  QString _busAddress;
  // Lets the fake answer while the test's own thread is waiting for the reply.
  QThread _fakeThread;
  std::unique_ptr<FakeResolved> _fake;

  // Registers the fake as org.freedesktop.resolve1 on the private bus; false when there is none.
  bool fakeOnBus() {
    if (_busAddress.isEmpty()) return false;
    // The fake is registered once for the whole run; later calls only wipe what the previous test
    // recorded or set to fail.
    if (_fake) {
      _fake->reset();
      return true;
    }
    _fake = std::make_unique<FakeResolved>();
    _fakeThread.start();
    // Moved before it is registered, so that calls are handled in this thread from the first one
    // on.
    _fake->moveToThread(&_fakeThread);
    QDBusConnection connection =
        QDBusConnection::connectToBus(_busAddress, QStringLiteral("fake-resolved"));
    // The object is registered before the service name is claimed, so a client that sees the name
    // finds the object behind it.
    return connection.isConnected() &&
           connection.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"),
                                            _fake.get()) &&
           connection.registerService(QStringLiteral("org.freedesktop.resolve1"));
  }

  QString backup() const { return _paths.stateDir + QStringLiteral("/resolv.conf.backup"); }

  static QByteArray read(const QString& path) {
    QFile file(path);
    // A marker instead of an empty result: the tests also restore an empty file, and a missing one
    // must not compare equal to it.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
    return file.readAll();
  }

  // Rewrites an existing file in place, as another program might, and reports a short write as
  // failure.
  static bool write(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
  }

  // Follows symbolic links, as stat does. 0 stands for failure, so a test that compares inodes
  // checks first that the starting value is not 0.
  static ino_t inode(const QString& path) {
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
  }

  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. A failed
  // stat gives 0, which matches neither mode the tests expect.
  static mode_t mode(const QString& path) {
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  // The nameserver lines of a resolv.conf, in order; every other line must be a comment.
  static QStringList nameservers(const QByteArray& content, bool* onlyComments) {
    QStringList servers;
    *onlyComments = true;
    for (const QByteArray& line : content.split('\n')) {
      if (line.isEmpty()) continue;
      if (line.startsWith("nameserver ")) {
        servers.append(QString::fromLatin1(line.mid(11)));
      } else if (!line.startsWith('#')) {
        *onlyComments = false;
      }
    }
    return servers;
  }

  static DnsConfigurator::Request request(int index, const QStringList& servers, bool allDomains,
                                          const QStringList& domains = {}) {
    DnsConfigurator::Request request;
    request.interfaceIndex = index;
    // The parse result is dereferenced unchecked, so callers must pass valid address literals.
    for (const QString& server : servers) request.servers.append(*IpAddress::parse(server));
    request.domains = domains;
    request.allDomains = allDomains;
    return request;
  }

  // One line of each kind the rewrite treats differently: the comment and the nameserver give way,
  // the search list is merged with the tunnel's domains, and the options are carried over.
  const QByteArray kOriginal =
      "# from DHCP\nsearch corp.example\nnameserver 192.0.2.53\noptions edns0 trust-ad\n";

 private slots:
  void initTestCase() {
    // Whatever happens next, this process's system bus is never the machine's.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vwm-no-bus");
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // Each early return leaves `_busAddress` empty: the file tests still run and only the bus
    // tests skip.
    if (daemon.isEmpty()) return;
    _bus.setProgram(daemon);
    // Without a fork the daemon stays our direct child, so terminate() reaches it. Its address
    // goes to standard output, where it is read below.
    _bus.setArguments({"--session", "--nofork", "--print-address=1"});
    // Runs in the child before the daemon is executed and asks the kernel to send it SIGTERM when
    // its parent dies, so an aborted run leaves no daemon behind.
    _bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _bus.start();
    if (!_bus.waitForStarted(5000)) return;
    // Loops until a whole line has arrived, since the address may come in pieces; five seconds
    // without output, or the daemon's exit, also end it.
    while (!_bus.canReadLine() && _bus.waitForReadyRead(5000)) {
    }
    _busAddress = QString::fromUtf8(_bus.readLine()).trimmed();
    // From here on a connection to the system bus made by this process reaches the private daemon,
    // and with it the fake.
    if (!_busAddress.isEmpty()) qputenv("DBUS_SYSTEM_BUS_ADDRESS", _busAddress.toUtf8());
  }

  void cleanupTestCase() {
    // The order matters: the connection is closed first so that no new calls come in, the thread
    // is stopped next, and only then is the fake deleted, when no handler can still be running in
    // it.
    if (_fake) {
      QDBusConnection::disconnectFromBus(QStringLiteral("fake-resolved"));
      _fakeThread.quit();
      _fakeThread.wait();
      _fake.reset();
    }
    if (_bus.state() != QProcess::NotRunning) {
      _bus.terminate();
      if (!_bus.waitForFinished(5000)) {
        _bus.kill();
        _bus.waitForFinished();
      }
    }
  }

  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    // Starts from defaults again, because some tests change the state folder or allow the bus
    // route.
    _paths = DnsConfigurator::Paths{};
    // A state folder that does not exist yet, below one that does not either.
    _paths.stateDir = _dir->filePath(QStringLiteral("var/state"));
    _paths.resolvConf = _dir->filePath(QStringLiteral("resolv.conf"));
    _paths.allowResolved = false;
    QVERIFY(write(_paths.resolvConf, kOriginal));
  }

  void cleanup() { _dir.reset(); }

  void methodIsResolvConf() {
    DnsConfigurator dns(_paths);
    // With the bus route off the answer is the file, and merely asking must not count as applying.
    QCOMPARE(run(dns.method()), QStringLiteral("resolv.conf"));
    QVERIFY(!dns.applied());
  }

  void applyWritesServersAndKeepsOriginal_data() {
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QStringList>("domains");
    QTest::addColumn<QByteArray>("lines");  // after the marker
    const QByteArray kept = "options edns0 trust-ad\n";
    QTest::newRow("one") << QStringList{"10.8.0.1"} << QStringList{}
                         << "nameserver 10.8.0.1\nsearch corp.example\n" + kept;
    QTest::newRow("four: the resolver reads three")
        << QStringList{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4"} << QStringList{}
        << "nameserver 10.8.0.1\nnameserver 10.8.0.2\nnameserver 10.8.0.3\nsearch "
           "corp.example\n" +
               kept;
    // corp.example is in the original search list and in the tunnel's domains but is expected
    // once; the original entry comes first and intranet.example is appended.
    QTest::newRow("IPv6 and the tunnel's domains")
        << QStringList{"fd00::53", "10.8.0.1"} << QStringList{"intranet.example", "corp.example"}
        << "nameserver fd00::53\nnameserver 10.8.0.1\nsearch corp.example intranet.example\n" +
               kept;
  }
  void applyWritesServersAndKeepsOriginal() {
    QFETCH(QStringList, servers);
    QFETCH(QStringList, domains);
    QFETCH(QByteArray, lines);
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, servers, true, domains)));
    QVERIFY(dns.applied());

    const QByteArray written = read(_paths.resolvConf);
    QVERIFY(written.startsWith('#'));
    // Skips the marker line, whose wording is not compared here; only its leading '#' is checked
    // above.
    QCOMPARE(written.mid(written.indexOf('\n') + 1), lines);

    QCOMPARE(read(backup()), kOriginal);
    // Backup and folder are for their owner alone, whatever the mode of resolv.conf itself.
    QCOMPARE(mode(backup()), mode_t(0600));
    QCOMPARE(mode(_paths.stateDir), mode_t(0700));
    // Nothing but the backup in the state folder (no temporary file left over).
    QCOMPARE(
        QDir(_paths.stateDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{QStringLiteral("resolv.conf.backup")});
  }

  void secondApplyKeepsFirstBackup() {
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    run(dns.apply(request(7, {"10.9.0.1", "10.9.0.2"}, true)));
    bool onlyComments = false;
    QCOMPARE(nameservers(read(_paths.resolvConf), &onlyComments),
             (QStringList{"10.9.0.1", "10.9.0.2"}));
    QCOMPARE(read(backup()), kOriginal);
    run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  // These originals would change if the restore went through parsed lines instead of raw bytes.
  void revertRestoresByteForByte_data() {
    QTest::addColumn<QByteArray>("original");
    QTest::newRow("usual") << kOriginal;
    QTest::newRow("no final newline") << QByteArray("nameserver 192.0.2.1");
    // An empty file is still a file: it has to come back empty, not be removed as in the case
    // where none existed.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("crlf, tabs, utf-8")
        << QByteArray("# r\xc3\xa9seau\r\nnameserver\t192.0.2.1\r\n\r\noptions ndots:2 \n");
    // The engine's comment in the second line must not make the file count as the engine's own;
    // otherwise it would get no backup.
    QTest::newRow("our own comment further down")
        << QByteArray("nameserver 192.0.2.1\n# Written by the Varrowmede VPN engine\n");
  }
  void revertRestoresByteForByte() {
    QFETCH(QByteArray, original);
    QVERIFY(write(_paths.resolvConf, original));
    DnsConfigurator dns(_paths);
    run(dns.apply(request(3, {"10.8.0.1"}, true)));
    // Makes sure the apply really changed the file, as the comparison after the revert would
    // otherwise prove nothing.
    QVERIFY(read(_paths.resolvConf) != original);
    run(dns.revert());
    QVERIFY(!dns.applied());
    QCOMPARE(read(_paths.resolvConf), original);
    // The backup has to go with the revert, or a later cleanup could take it for the remains of a
    // crash.
    QVERIFY(!QFileInfo::exists(backup()));
    run(dns.revert());  // a second revert changes nothing
    QCOMPARE(read(_paths.resolvConf), original);
  }

  void cleanupLeftoversRestoresAfterCrash() {
    {
      // A run that dies with the servers applied: nothing reverts.
      DnsConfigurator crashed(_paths);
      run(crashed.apply(request(7, {"10.8.0.1"}, true)));
    }
    QVERIFY(read(_paths.resolvConf) != kOriginal);
    // Gets only the paths, so everything it needs must be on disk; the object that applied the
    // servers is gone.
    DnsConfigurator::cleanupLeftovers(_paths);
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    QVERIFY(!QFileInfo::exists(backup()));
    DnsConfigurator::cleanupLeftovers(_paths);  // nothing left to do
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  void nextRunKeepsCrashedRunsBackup() {
    {
      DnsConfigurator crashed(_paths);
      run(crashed.apply(request(7, {"10.8.0.1"}, true)));
    }
    // The next run applies without cleaning up first: the backup must stay the machine's file,
    // not the crashed run's.
    DnsConfigurator next(_paths);
    // A new object knows nothing of the earlier run and has to recognise the file on disk as the
    // engine's own output.
    run(next.apply(request(9, {"10.9.0.1"}, true)));
    QCOMPARE(read(backup()), kOriginal);
    run(next.revert());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  void cleanupWithoutBackupChangesNothing() {
    DnsConfigurator::cleanupLeftovers(_paths);
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    // The folder did not exist before, and a cleanup with nothing to do must not create it.
    QVERIFY(!QFileInfo::exists(_paths.stateDir));
  }

  // A file someone else wrote after ours (a DHCP client, or the machine after a reboot) is newer
  // than the backup: it stays, and the backup goes.
  void foreignRewriteIsKept_data() {
    // Both ways of undoing, the live revert and the cleanup from disk, must come to the same
    // decision.
    QTest::addColumn<bool>("throughCleanup");
    QTest::newRow("revert") << false;
    QTest::newRow("cleanup after a crash") << true;
  }
  void foreignRewriteIsKept() {
    QFETCH(bool, throughCleanup);
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    const QByteArray foreign("nameserver 198.51.100.7\n");
    // The new content lacks the engine's first line, so it no longer looks like the file that was
    // applied.
    QVERIFY(write(_paths.resolvConf, foreign));
    if (throughCleanup)
      DnsConfigurator::cleanupLeftovers(_paths);
    else
      run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), foreign);
    QVERIFY(!QFileInfo::exists(backup()));
  }

  void applyAfterForeignRewriteBacksUpTheNewFile() {
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    const QByteArray foreign("nameserver 198.51.100.7\n");
    QVERIFY(write(_paths.resolvConf, foreign));
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    // The first backup is out of date by now. Keeping it would make the revert bring back the
    // content from before the other program's change.
    QCOMPARE(read(backup()), foreign);
    run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), foreign);
  }

  // A bind-mounted resolv.conf (as in containers) must be written through the same file: a second
  // name of the same inode shows every change, which a rename over the path would not.
  void writesInPlace() {
    // Both names lie in the temporary folder because a hard link cannot cross file systems.
    const QString otherName = _dir->filePath(QStringLiteral("mounted-view"));
    QVERIFY(::link(QFile::encodeName(_paths.resolvConf).constData(),
                   QFile::encodeName(otherName).constData()) == 0);
    const ino_t before = inode(_paths.resolvConf);
    QVERIFY(before != 0);

    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    // The inode shows that the path still names the same file; the comparison after it shows that
    // the second name sees the new content.
    QCOMPARE(inode(_paths.resolvConf), before);
    QCOMPARE(read(otherName), read(_paths.resolvConf));
    bool onlyComments = false;
    QCOMPARE(nameservers(read(otherName), &onlyComments), QStringList{"10.8.0.1"});

    // The restore has to write in place as well; putting the backup back by a rename would cut off
    // the second name.
    run(dns.revert());
    QCOMPARE(inode(_paths.resolvConf), before);
    QCOMPARE(read(otherName), kOriginal);
  }

  void writesThroughSymlink() {
    const QString target = _dir->filePath(QStringLiteral("stub-resolv.conf"));
    // The file moves aside and its old path becomes a link to it. Writing must follow the link,
    // since replacing it with a plain file would leave the target unchanged.
    QVERIFY(QFile::rename(_paths.resolvConf, target));
    QVERIFY(QFile::link(target, _paths.resolvConf));

    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    QVERIFY(QFileInfo(_paths.resolvConf).isSymLink());
    bool onlyComments = false;
    QCOMPARE(nameservers(read(target), &onlyComments), QStringList{"10.8.0.1"});
    run(dns.revert());
    QVERIFY(QFileInfo(_paths.resolvConf).isSymLink());
    QCOMPARE(read(target), kOriginal);
  }

  // No backup, no change: a state folder that cannot be made (below a plain file).
  void failedBackupLeavesResolvConf() {
    // A plain file as parent makes creating the folder fail even for root, which a folder without
    // write permission would not.
    const QString plainFile = _dir->filePath(QStringLiteral("plain"));
    QVERIFY(write(plainFile, "x"));
    _paths.stateDir = plainFile + QStringLiteral("/state");
    const ino_t before = inode(_paths.resolvConf);

    DnsConfigurator dns(_paths);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, run(dns.apply(request(7, {"10.8.0.1"}, true))));
    QVERIFY(!dns.applied());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    QCOMPARE(inode(_paths.resolvConf), before);
    // After a failed apply there is nothing to undo, and a revert must neither throw nor touch the
    // file.
    run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  void failedApplyKeepsEarlierState() {
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    const QByteArray applied = read(_paths.resolvConf);
    // The space in "a b" makes the second request invalid. It has to be refused before anything is
    // written, so the first request's servers stay in place and can still be reverted.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             run(dns.apply(request(7, {"10.8.0.1"}, true, {"a b"}))));
    QCOMPARE(read(_paths.resolvConf), applied);
    QVERIFY(dns.applied());
    run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  // Nothing but addresses and domain names goes into the file.
  void rejectsWhatCannotGoIntoTheFile_data() {
    // Written out unchecked, the domain with the line break would add a nameserver line of its
    // own, and the one with the space would read as two search domains.
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QStringList>("domains");
    QTest::newRow("no server") << QStringList{} << QStringList{};
    QTest::newRow("a line break in a domain")
        << QStringList{"10.8.0.1"} << QStringList{"corp.example\nnameserver 203.0.113.66"};
    QTest::newRow("a space in a domain") << QStringList{"10.8.0.1"} << QStringList{"a b"};
  }
  void rejectsWhatCannotGoIntoTheFile() {
    QFETCH(QStringList, servers);
    QFETCH(QStringList, domains);
    DnsConfigurator dns(_paths);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             run(dns.apply(request(7, servers, true, domains))));
    QVERIFY(!dns.applied());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    // No backup either: the request is refused before the first step that leaves a trace on disk.
    QVERIFY(!QFileInfo::exists(backup()));
  }

  // Without a resolver file the tunnel's is made, and goes again with the tunnel, also after a
  // crash.
  void missingResolvConfIsMadeForTheTunnel_data() {
    QTest::addColumn<bool>("crash");
    QTest::newRow("revert") << false;
    QTest::newRow("cleanup after a crash") << true;
  }
  void missingResolvConfIsMadeForTheTunnel() {
    QFETCH(bool, crash);
    // Takes away the file that init() wrote, so the configurator finds none to back up.
    QVERIFY(QFile::remove(_paths.resolvConf));
    {
      DnsConfigurator dns(_paths);
      run(dns.apply(request(7, {"10.8.0.1"}, true)));
      // Index 0 is the marker line and index 1 the first server; value() gives an empty array if
      // the line is missing.
      QCOMPARE(read(_paths.resolvConf).split('\n').value(1), QByteArray("nameserver 10.8.0.1"));
      if (!crash) run(dns.revert());
    }
    if (crash) DnsConfigurator::cleanupLeftovers(_paths);
    // Absence is the original state here, so undoing means removing the file and not leaving an
    // empty one.
    QVERIFY(!QFileInfo::exists(_paths.resolvConf));
    // Whatever was noted about the missing file must be gone too, or the next run could act on it.
    QCOMPARE(QDir(_paths.stateDir).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  // Every change is in the journal before it is made; the journal's entry undoes it after a
  // crash; a revert takes the entry out.
  void journalRecordsWhatToUndo() {
    // Declared outside the block so that it outlives the configurator, as a journal outlives a
    // crashed run.
    UndoJournal journal;
    {
      DnsConfigurator crashed(_paths, &journal);
      run(crashed.apply(request(7, {"10.8.0.1"}, true)));
      QCOMPARE(journal.entries().size(), 1);
      QCOMPARE(journal.entries().first().kind, QStringLiteral("dns"));
    }
    // undo() is given the paths and the entry's data but not the journal, so the entry is still
    // there afterwards and is removed by hand with forget().
    run(DnsConfigurator::undo(_paths, journal.entries().first().data));
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    journal.forget(journal.entries().first().id);

    DnsConfigurator dns(_paths, &journal);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    run(dns.apply(request(7, {"10.8.0.2"}, true)));
    QCOMPARE(journal.entries().size(), 1);  // one entry for the tunnel's DNS, however often set
    run(dns.revert());
    QVERIFY(journal.isEmpty());
  }

  // The expected calls carry the routing rules. "~." marked routing-only sends lookups for all
  // names to the link, while the tunnel's own domains are sent with false, as search domains. The
  // default route is false only for a split tunnel with known domains; without any, it has to be
  // true or the link would get no lookups.
  void resolvedApplyAndRevert_data() {
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<bool>("allDomains");
    QTest::addColumn<QStringList>("domains");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("full tunnel") << QStringList{"10.8.0.1", "10.8.0.2"} << true << QStringList{}
                                 << QStringList{"SetLinkDNS(ia(iay)) 7 [2:10.8.0.1,2:10.8.0.2]",
                                                "SetLinkDomains(ia(sb)) 7 [~.:true]",
                                                "SetLinkDefaultRoute(ib) 7 true"};
    QTest::newRow("full tunnel with the server's domain")
        << QStringList{"10.8.0.1"} << true << QStringList{"corp.example"}
        << QStringList{"SetLinkDNS(ia(iay)) 7 [2:10.8.0.1]",
                       "SetLinkDomains(ia(sb)) 7 [~.:true,corp.example:false]",
                       "SetLinkDefaultRoute(ib) 7 true"};
    QTest::newRow("split, domains known: only they go to the tunnel")
        << QStringList{"10.8.0.1"} << false << QStringList{"corp.example", "intranet.example"}
        << QStringList{"SetLinkDNS(ia(iay)) 7 [2:10.8.0.1]",
                       "SetLinkDomains(ia(sb)) 7 [corp.example:false,intranet.example:false]",
                       "SetLinkDefaultRoute(ib) 7 false"};
    QTest::newRow("split, no domain known: the link takes what no other does")
        << QStringList{"10.8.0.1"} << false << QStringList{}
        << QStringList{"SetLinkDNS(ia(iay)) 7 [2:10.8.0.1]", "SetLinkDomains(ia(sb)) 7 []",
                       "SetLinkDefaultRoute(ib) 7 true"};
    // resolved takes them all: the limit of three is the file's.
    QTest::newRow("four servers, one IPv6")
        << QStringList{"10.8.0.1", "10.8.0.2", "10.8.0.3", "fd00::53"} << true << QStringList{}
        << QStringList{
               "SetLinkDNS(ia(iay)) 7 "
               "[2:10.8.0.1,2:10.8.0.2,2:10.8.0.3,10:fd000000000000000000000000000053]",
               "SetLinkDomains(ia(sb)) 7 [~.:true]", "SetLinkDefaultRoute(ib) 7 true"};
  }
  void resolvedApplyAndRevert() {
    QFETCH(QStringList, servers);
    QFETCH(bool, allDomains);
    QFETCH(QStringList, domains);
    QFETCH(QStringList, calls);
    if (!fakeOnBus()) QSKIP("no private bus (dbus-daemon)");
    _paths.allowResolved = true;
    DnsConfigurator dns(_paths);
    QCOMPARE(run(dns.method()), QStringLiteral("resolved"));
    run(dns.apply(request(7, servers, allDomains, domains)));
    QVERIFY(dns.applied());
    // Comparing whole lists fixes the order of the calls as well as their content, and rules out
    // extra ones.
    QCOMPARE(_fake->takeCalls(), calls);
    run(dns.revert());
    QVERIFY(!dns.applied());
    QCOMPARE(_fake->takeCalls(), QStringList{"RevertLink(i) 7"});
    // On this route the file stays as it was and no state folder appears, since resolved itself
    // drops a link's settings on RevertLink.
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    QVERIFY(!QFileInfo::exists(_paths.stateDir));
  }

  // Only an unknown SetLinkDefaultRoute is tolerated. The same method refused with AccessDenied
  // fails the apply, as does an error from either of the other two calls, and RevertLink must then
  // come last so that the link is not left half configured.
  void resolvedErrors_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("errorName");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("lastCall");
    QTest::newRow("no SetLinkDefaultRoute (older resolved)")
        << "SetLinkDefaultRoute"
        << "org.freedesktop.DBus.Error.UnknownMethod" << true << "SetLinkDefaultRoute(ib) 7 true";
    QTest::newRow("servers refused")
        << "SetLinkDNS"
        << "org.freedesktop.resolve1.NoSuchLink" << false << "RevertLink(i) 7";
    QTest::newRow("domains refused")
        << "SetLinkDomains"
        << "org.freedesktop.DBus.Error.AccessDenied" << false << "RevertLink(i) 7";
    QTest::newRow("default route refused")
        << "SetLinkDefaultRoute"
        << "org.freedesktop.DBus.Error.AccessDenied" << false << "RevertLink(i) 7";
  }
  void resolvedErrors() {
    QFETCH(QString, member);
    QFETCH(QString, errorName);
    QFETCH(bool, succeeds);
    QFETCH(QString, lastCall);
    if (!fakeOnBus()) QSKIP("no private bus (dbus-daemon)");
    // Has to follow fakeOnBus(), which clears the chosen errors when the fake already exists.
    _fake->failWith(member, errorName);
    _paths.allowResolved = true;
    DnsConfigurator dns(_paths);
    QString reason;
    try {
      run(dns.apply(request(7, {"10.8.0.1"}, true)));
    } catch (const std::runtime_error& error) {
      reason = QString::fromUtf8(error.what());
    }
    // An empty reason means that nothing was thrown. On failure the message must carry the D-Bus
    // error name, so the cause can be told from the text alone.
    QCOMPARE(reason.isEmpty(), succeeds);
    if (!succeeds) QVERIFY2(reason.contains(errorName), qPrintable(reason));
    QCOMPARE(dns.applied(), succeeds);
    const QStringList calls = _fake->takeCalls();
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.last(), lastCall);
    QCOMPARE(read(_paths.resolvConf), kOriginal);
  }

  // A second apply on another link first takes the servers off the old one.
  void resolvedMovesToAnotherLink() {
    if (!fakeOnBus()) QSKIP("no private bus (dbus-daemon)");
    _paths.allowResolved = true;
    DnsConfigurator dns(_paths);
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    // Drops the calls of the first apply, so that the first entry below belongs to the second one.
    _fake->takeCalls();
    run(dns.apply(request(9, {"10.8.0.1"}, true)));
    const QStringList calls = _fake->takeCalls();
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls.first(), QStringLiteral("RevertLink(i) 7"));
    QVERIFY(calls.contains(QStringLiteral("SetLinkDNS(ia(iay)) 9 [2:10.8.0.1]")));
    run(dns.revert());
    // Only link 9 is left to revert; link 7 was released when the servers moved.
    QCOMPARE(_fake->takeCalls(), QStringList{"RevertLink(i) 9"});
  }

  // Told not to, the configurator writes the file even with resolved on the bus.
  void resolvedNotAllowed() {
    if (!fakeOnBus()) QSKIP("no private bus (dbus-daemon)");
    // `_paths` still has allowResolved false from init(), even though the fake is reachable on the
    // bus.
    DnsConfigurator dns(_paths);
    QCOMPARE(run(dns.method()), QStringLiteral("resolv.conf"));
    run(dns.apply(request(7, {"10.8.0.1"}, true)));
    QVERIFY(read(_paths.resolvConf) != kOriginal);
    run(dns.revert());
    QCOMPARE(read(_paths.resolvConf), kOriginal);
    // An empty list shows that not even a trial call was made to the manager.
    QCOMPARE(_fake->takeCalls(), QStringList());
  }
};

// A core application is enough for processes and D-Bus, so the tests need no display.
QTEST_GUILESS_MAIN(TestDnsConfig)
#include "tst_dns_config.moc"
