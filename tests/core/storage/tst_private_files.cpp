// The modes of what the client writes into its configuration folder, whatever the umask, for new
// files and for files an older version left readable by others.
#include <sys/stat.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/node_debug_file.h"
#include "core/storage/preferences_store.h"
#include "core/storage/private_files.h"
#include "core/storage/storage_keys.h"
#include "test_util.h"

namespace {

int modeOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The umask of the process for one test: 0 lets every bit through that the code asks for.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : _saved(::umask(mask)) {}
  ~UmaskScope() { ::umask(_saved); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t _saved;
};

// The log and the node debug file are process-wide: pointed back at nothing, even on failure.
struct GlobalFilesReset {
  ~GlobalFilesReset() {
    diagnostic_log::setLogFile(QString());
    node_debug_file::setDirectory(QString());
  }
};

}  // namespace

class TstPrivateFiles : public QObject {
  Q_OBJECT

 private slots:
  void modes_data() {
    QTest::addColumn<QString>("file");  // relative to the temporary folder
    QTest::addColumn<bool>("preexisting");
    QTest::addColumn<int>("mode");
    const struct {
      const char* name;
      const char* file;
      int mode;
    } kFiles[] = {
        {"config folder", "client", 0700},
        {"preferences", "client/preferences.ini", 0600},
        {"log", "client/varrowmede.log", 0600},
        {"rolled log", "client/varrowmede.log.1", 0600},
        {"node debug file", "client/varrowmede_node_debug.log", 0600},
        {"engine trace", "trace.jsonl", 0600},
    };
    for (const auto& row : kFiles) {
      // A rolled log is never made at start: only an old one can be there.
      if (QByteArray(row.file).endsWith(".1")) {
        QTest::addRow("%s, was readable by others", row.name) << row.file << true << row.mode;
        continue;
      }
      QTest::addRow("%s, new", row.name) << row.file << false << row.mode;
      QTest::addRow("%s, was readable by others", row.name) << row.file << true << row.mode;
    }
  }
  void modes() {
    QFETCH(QString, file);
    QFETCH(bool, preexisting);
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GlobalFilesReset reset;
    UmaskScope umask(0);
    AppConfig config = AppConfig::current();
    config.configDir = dir.filePath("client");
    config.engineTrace = dir.filePath("trace.jsonl");
    const QString target = dir.filePath(file);
    if (preexisting) {
      QVERIFY(QDir().mkpath(config.configDir));
      QVERIFY(QFile::setPermissions(config.configDir, QFileDevice::Permissions(0x7755)));
      if (target != config.configDir) {
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[General]\nolder=1\n");  // also a valid preferences file
        old.close();
        QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x6644)));
        QCOMPARE(modeOf(target), 0644);
      } else {
        QCOMPARE(modeOf(target), 0755);
      }
    }

    // What a front end's start and a session write.
    QVERIFY(prepareConfigFolder(config));
    logDiagnostic(QStringLiteral("a line"), QStringLiteral("Test"));
    {
      SettingsPreferencesStore preferences(config.configDir);
      run(preferences.write(storage_keys::tutorialSeen, true));
    }
    node_debug_file::append(QStringLiteral("[node] n1\n"));

    QVERIFY2(QFileInfo::exists(target), qPrintable(target));
    QCOMPARE(QString::number(modeOf(target), 8), QString::number(mode, 8));
  }

  void nodeDebugFileGoesToTheConfigFolder() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GlobalFilesReset reset;
    AppConfig config = AppConfig::current();
    config.configDir = dir.filePath("client");
    config.engineTrace.clear();
    QVERIFY(prepareConfigFolder(config));
    QCOMPARE(node_debug_file::path(),
             QDir(config.configDir).filePath(QStringLiteral("varrowmede_node_debug.log")));
    // Without a folder nothing is written anywhere, beside the executable least of all.
    node_debug_file::setDirectory(QString());
    QVERIFY(node_debug_file::path().isEmpty());
    node_debug_file::append(QStringLiteral("[node] n1\n"));
    QVERIFY(!QFileInfo::exists(QDir(QCoreApplication::applicationDirPath())
                                   .filePath(QStringLiteral("varrowmede_node_debug.log"))));
  }

  void sharedFolderKeepsItsMode() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.filePath("shared");
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QVERIFY(private_files::ensureDirectory(shared));
    QCOMPARE(modeOf(shared), 01777);
  }
};

QTEST_GUILESS_MAIN(TstPrivateFiles)
#include "tst_private_files.moc"
