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

#include "core/config/app_config.h"
#include "engine/engine_host.h"
#include "engine/linux/linux_engine.h"
#include "termination_signals.h"

namespace {

// Returns the exit code for a bad command line, so main() can report and leave in one statement.
// Failures after the options are accepted exit with 1 instead.
int usage(const QString& text) {
  std::fprintf(stderr, "varrowmede-engined: %s\n", qPrintable(text));
  return 2;
}

// The socket's folder: root's, readable by all so that group members reach the socket inside.
bool prepareFolder(const QString& path, QString* error) {
  // mkpath() also succeeds when the folder already exists. The mode is set separately because new
  // folders follow the umask: under 077 the folder would come out as 0700 and group members could
  // not reach the socket.
  if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0755) != 0) {
    *error = QStringLiteral("cannot prepare %1").arg(path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("varrowmede-engined"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The Varrowmede VPN engine service."));
  parser.addHelpOption();
  const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("The socket's path."),
                                  QStringLiteral("PATH"), QString::fromLatin1(kSystemEngineSocket));
  const QCommandLineOption stateDir(QStringLiteral("state-dir"),
                                    QStringLiteral("Where the resolver backup is kept."),
                                    QStringLiteral("DIR"), QStringLiteral("/run/varrowmede"));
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
  parser.addOptions({socket, stateDir, groupOption, interface, resolvConf, handshake, noKernel,
                     noResolved, extraCa});
  parser.process(app);

  LinuxEngine::Options options;
  options.stateDir = parser.value(stateDir);
  options.interfaceName = parser.value(interface);
  options.resolvConf = parser.value(resolvConf);
  // Both switches turn a feature off, so their absence means true.
  options.kernelWireGuard = !parser.isSet(noKernel);
  options.allowResolved = !parser.isSet(noResolved);
  if (parser.isSet(extraCa)) {
    // An unreadable file and one without a PEM certificate both give an empty list. Stopping here
    // makes the mistake visible at start rather than later, as a server whose certificate is not
    // accepted.
    options.extraRoots = QSslCertificate::fromPath(parser.value(extraCa));
    if (options.extraRoots.isEmpty())
      return usage(QStringLiteral("--extra-ca: no certificate in ") + parser.value(extraCa));
  }
  bool ok = false;
  // The whole text must be a number: "10s" clears ok, while "0" and "-1" parse and fail the range
  // check.
  options.handshakeTimeoutMs = parser.value(handshake).toInt(&ok);
  if (!ok || options.handshakeTimeoutMs <= 0)
    return usage(QStringLiteral("--handshake-timeout-ms takes a positive number"));

  EngineHost::AccessPolicy policy;
  policy.who = EngineHost::AccessPolicy::Who::group;
  policy.singleOwner = true;
  // getgrnam() returns a pointer to static storage that a later lookup may overwrite, so the id is
  // copied out at once. It gives null for an unknown group and also when the lookup itself fails.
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
  // The system is first changed here, after every option has been checked. The socket's parent
  // folder is set to 0755 even if it existed before, so the socket needs a folder of its own:
  // "/run/x/e.sock" changes "/run/x". The first failure skips the second call, and error names the
  // folder concerned.
  if (!prepareFolder(options.stateDir, &error) ||
      !prepareFolder(QFileInfo(socketPath).absolutePath(), &error)) {
    std::fprintf(stderr, "varrowmede-engined: %s\n", qPrintable(error));
    return 1;
  }

  LinuxEngine engine(options);
  // Has to finish before listen(), so that no client can start a connection while the cleanup is
  // still at work. The engine is also declared before the host that points to it and therefore
  // outlives it.
  engine.cleanupLeftovers();
  EngineHost host(&engine, policy);
  if (!host.listen(socketPath)) {
    std::fprintf(stderr, "varrowmede-engined: cannot listen: %s\n", qPrintable(host.errorString()));
    return 1;
  }
  // Until this point SIGINT and SIGTERM keep their default action and end the process at once. A
  // signal that arrives between here and exec() is not lost: its byte waits in the pipe until the
  // loop starts reading.
  TerminationSignals termination;
  QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [&] {
    // Runs as an ordinary slot on the event loop, not inside the signal handler, so it may do any
    // work. The engine is shut down before the loop is told to end.
    engine.shutdown();
    QCoreApplication::quit();
  });
  std::printf("varrowmede-engined: listening on %s\n", qPrintable(socketPath));
  std::fflush(stdout);
  const int code = app.exec();
  // Covers a loop that ended for another reason than a signal. After a signal this is the second
  // call, so shutdown() must stay harmless when repeated.
  engine.shutdown();
  return code;
}
