// varrowmede-engine-host: the simulated VPN engine in a process of its own, reached over a local
// socket (VARROWMEDE_ENGINE=socket:NAME in the client). It stands in for the native engine
// wherever a separate process matters: an engine that hangs, fails or vanishes mid-connect.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <QSocketNotifier>
#endif

#include "engine/engine_host.h"
#include "engine/simulated_engine.h"

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("varrowmede-engine-host"));
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Serves the simulated VPN engine on a local socket. Standard input takes one "
                     "order a line: \"lose CAUSE\" loses the tunnel as a silent server would "
                     "(a full tunnel keeps blocking the traffic outside it)."));
  parser.addHelpOption();
  const QCommandLineOption name(QStringLiteral("name"),
                                QStringLiteral("The local socket's name (required)."),
                                QStringLiteral("NAME"));
  const QCommandLineOption trace(QStringLiteral("trace"),
                                 QStringLiteral("Append one JSON line per call to FILE (secrets "
                                                "masked)."),
                                 QStringLiteral("FILE"));
  const QCommandLineOption outcome(
      QStringLiteral("connect-outcome"),
      QStringLiteral("connects (default), error, disconnected or stays-connecting."),
      QStringLiteral("OUTCOME"), QStringLiteral("connects"));
  const QCommandLineOption delay(QStringLiteral("connect-delay-ms"),
                                 QStringLiteral("Time from connecting to the final state."),
                                 QStringLiteral("MS"), QStringLiteral("400"));
  const QCommandLineOption hang(QStringLiteral("hang"),
                                QStringLiteral("Never answer METHOD (repeatable)."),
                                QStringLiteral("METHOD"));
  parser.addOptions({name, trace, outcome, delay, hang});
  parser.process(app);
  if (!parser.isSet(name)) {
    std::fprintf(stderr, "varrowmede-engine-host: --name is required\n");
    return 2;
  }

  SimulatedEngine engine(parser.value(trace));
  const QString chosen = parser.value(outcome);
  if (chosen == QLatin1String("error")) {
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::endsInError;
  } else if (chosen == QLatin1String("disconnected")) {
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::endsDisconnected;
  } else if (chosen == QLatin1String("stays-connecting")) {
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
  } else if (chosen != QLatin1String("connects")) {
    std::fprintf(stderr, "varrowmede-engine-host: unknown --connect-outcome %s\n",
                 qPrintable(chosen));
    return 2;
  }
  bool delayOk = false;
  engine.knobs.connectDelayMs = parser.value(delay).toInt(&delayOk);
  if (!delayOk || engine.knobs.connectDelayMs < 0) {
    std::fprintf(stderr, "varrowmede-engine-host: --connect-delay-ms takes a number\n");
    return 2;
  }
  engine.knobs.hangingMethods = parser.values(hang);

#ifdef Q_OS_UNIX
  // What only the far side can do: a tunnel that goes away by itself, when a test says so.
  QSocketNotifier orders(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&orders, &QSocketNotifier::activated, &engine, [&orders, &pending, &engine] {
    char buffer[1024];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      orders.setEnabled(false);  // end of input: serving goes on
      return;
    }
    pending.append(buffer, count);
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(pending.left(end)).trimmed();
      pending.remove(0, end + 1);
      if (line.startsWith(QLatin1String("lose "))) {
        engine.loseTunnel(line.mid(5).trimmed());
        std::printf("lost the tunnel: %s\n", qPrintable(engine.lastError()));
      } else if (!line.isEmpty()) {
        std::printf("unknown order: %s\n", qPrintable(line));
      }
      std::fflush(stdout);
    }
  });
#endif

  EngineHost host(&engine);
  if (!host.listen(parser.value(name))) {
    std::fprintf(stderr, "varrowmede-engine-host: cannot listen: %s\n",
                 qPrintable(host.errorString()));
    return 1;
  }
  std::printf("listening on %s\n", qPrintable(parser.value(name)));
  std::fflush(stdout);
  return app.exec();
}
