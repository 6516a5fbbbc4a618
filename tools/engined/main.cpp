// varrowmede-engined: the VPN engine service. Runs as root (systemd in an install, the tests
// directly), serves the engine's line protocol on a socket in a root-owned folder to root and the
// members of its group, and takes the tunnel down when it stops.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <cstdio>

#include "core/common/async.h"
#include "core/config/app_config.h"
#include "engine/engine_host.h"
#include "engine/linux/linux_platform.h"
#include "engine/tunnel_state_machine.h"
#include "termination_signals.h"

namespace {

// Returns the exit code for a bad command line, so main() can report and leave in one statement.
// Failures after the options are accepted exit with 1 instead.
int usage(const QString& text) {
  std::fprintf(stderr, "varrowmede-engined: %s\n", qPrintable(text));
  return 2;
}

// The socket's folder: one this program makes is root's and readable by all, so that group
// members reach the socket inside. A folder that exists already (/tmp for a test) keeps its mode.
bool prepareFolder(const QString& path, QString* error) {
  if (QFileInfo(path).isDir()) return true;
  if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0755) != 0) {
    *error = QStringLiteral("cannot prepare %1").arg(path);
    return false;
  }
  return true;
}

bool positiveNumber(const QString& text, int* value) {
  bool ok = false;
  *value = text.toInt(&ok);
  return ok && *value > 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("varrowmede-engined"));
  QCoreApplication::setApplicationVersion(build_info::version());
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The Varrowmede VPN engine service."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("The socket's path."),
                                  QStringLiteral("PATH"), QString::fromLatin1(kSystemEngineSocket));
  const QCommandLineOption stateDir(
      QStringLiteral("state-dir"),
      QStringLiteral("Where the undo journal and the resolver backup are kept (root's, 0700)."),
      QStringLiteral("DIR"), QStringLiteral("/var/lib/varrowmede"));
  const QCommandLineOption groupOption(
      QStringLiteral("group"), QStringLiteral("The group whose members may drive the engine."),
      QStringLiteral("NAME"), QStringLiteral("varrowmede"));
  const QCommandLineOption interface(QStringLiteral("interface"),
                                     QStringLiteral("The tunnel interface's name."),
                                     QStringLiteral("NAME"), QStringLiteral("vwm0"));
  const QCommandLineOption resolvConf(QStringLiteral("resolv-conf"),
                                      QStringLiteral("The resolver file written without "
                                                     "systemd-resolved."),
                                      QStringLiteral("PATH"), QStringLiteral("/etc/resolv.conf"));
  const QCommandLineOption handshake(QStringLiteral("handshake-timeout-ms"),
                                     QStringLiteral("How long a WireGuard handshake may take."),
                                     QStringLiteral("MS"), QStringLiteral("10000"));
  const QCommandLineOption noKernel(QStringLiteral("no-kernel-wireguard"),
                                    QStringLiteral("Use wireguard-go even where the kernel has "
                                                   "WireGuard."));
  const QCommandLineOption noResolved(QStringLiteral("no-resolved"),
                                      QStringLiteral("Write the resolver file even where "
                                                     "systemd-resolved runs."));
  const QCommandLineOption extraCa(QStringLiteral("extra-ca"),
                                   QStringLiteral("A PEM file of roots trusted for SSL-VPN servers "
                                                  "besides the system's."),
                                   QStringLiteral("FILE"));
  const QCommandLineOption silence(
      QStringLiteral("peer-silence-ms"),
      QStringLiteral("How long a WireGuard server may stay quiet before it is asked for a sign of "
                     "life; it counts as lost after about three times as long."),
      QStringLiteral("MS"), QStringLiteral("15000"));
  const QCommandLineOption deadPeer(
      QStringLiteral("ssl-dead-peer-s"),
      QStringLiteral("Dead-peer detection of SSL-VPN servers at least this often."),
      QStringLiteral("S"), QStringLiteral("15"));
  const QCommandLineOption reconnectWindow(
      QStringLiteral("ssl-reconnect-s"),
      QStringLiteral("How long a lost SSL-VPN connection is tried again before the tunnel ends."),
      QStringLiteral("S"), QStringLiteral("30"));
  parser.addOptions({socket, stateDir, groupOption, interface, resolvConf, handshake, noKernel,
                     noResolved, extraCa, silence, deadPeer, reconnectWindow});
  parser.process(app);

  LinuxPlatform::Options options;
  options.stateDir = parser.value(stateDir);
  options.interfaceName = parser.value(interface);
  options.resolvConf = parser.value(resolvConf);
  options.allowResolved = !parser.isSet(noResolved);
  options.wireGuard.kernelWireGuard = !parser.isSet(noKernel);
  if (parser.isSet(extraCa)) {
    options.ssl.extraRoots = QSslCertificate::fromPath(parser.value(extraCa));
    if (options.ssl.extraRoots.isEmpty())
      return usage(QStringLiteral("--extra-ca: no certificate in ") + parser.value(extraCa));
  }
  if (!positiveNumber(parser.value(handshake), &options.wireGuard.handshakeTimeoutMs))
    return usage(QStringLiteral("--handshake-timeout-ms takes a positive number"));
  int quiet = 0;
  if (!positiveNumber(parser.value(silence), &quiet))
    return usage(QStringLiteral("--peer-silence-ms takes a positive number"));
  // The same proportions as the defaults: 15 s quiet, 12 s for each of two answers, 6 s for a
  // new handshake.
  options.wireGuard.quietBeforeProbeMs = quiet;
  options.wireGuard.probeAnswerMs = quiet * 4 / 5;
  options.wireGuard.rehandshakeMs = quiet * 2 / 5;
  options.wireGuard.watchIntervalMs = qBound(100, quiet / 15, 1000);
  if (!positiveNumber(parser.value(deadPeer), &options.ssl.deadPeerSeconds))
    return usage(QStringLiteral("--ssl-dead-peer-s takes a positive number"));
  if (!positiveNumber(parser.value(reconnectWindow), &options.ssl.reconnectTimeoutS))
    return usage(QStringLiteral("--ssl-reconnect-s takes a positive number"));

  EngineHost::AccessPolicy policy;
  policy.who = EngineHost::AccessPolicy::Who::group;
  policy.singleOwner = true;
  if (const struct group* found = ::getgrnam(parser.value(groupOption).toLocal8Bit().constData())) {
    policy.groupId = found->gr_gid;
  } else {
    // Without the group only root may drive the engine.
    std::fprintf(stderr, "varrowmede-engined: no group %s: only root is served\n",
                 qPrintable(parser.value(groupOption)));
    policy.groupId = 0;
  }

  QString error;
  const QString socketPath = parser.value(socket);
  if (!prepareFolder(QFileInfo(socketPath).absolutePath(), &error)) {
    std::fprintf(stderr, "varrowmede-engined: %s\n", qPrintable(error));
    return 1;
  }

  LinuxPlatform platform(options);
  TunnelStateMachine engine(platform);
  EngineHost host(&engine, policy);
  TerminationSignals termination;
  bool stopping = false;
  QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [&] {
    if (std::exchange(stopping, true)) return;
    startDetached(
        [](TunnelStateMachine& machine) -> QCoro::Task<void> {
          co_await machine.shutdown();
          QCoreApplication::quit();
        }(engine),
        QStringLiteral("shutdown"), QStringLiteral("Engine"));
  });
  // What a crashed or killed run left goes before anyone is served.
  startDetached(
      [](LinuxPlatform& linux, TunnelStateMachine& machine, EngineHost& server,
         QString path) -> QCoro::Task<void> {
        co_await linux.recover();
        machine.resume();
        if (!server.listen(path)) {
          std::fprintf(stderr, "varrowmede-engined: cannot listen: %s\n",
                       qPrintable(server.errorString()));
          QCoreApplication::exit(1);
          co_return;
        }
        std::printf("varrowmede-engined: listening on %s\n", qPrintable(path));
        std::fflush(stdout);
      }(platform, engine, host, socketPath),
      QStringLiteral("start"), QStringLiteral("Engine"));
  return app.exec();
}
