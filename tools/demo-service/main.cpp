/*
 * Starts the demo service and runs the event loop until a termination signal or the service itself
 * asks to quit. The exit code is 2 for options that do not parse and 1 for a failed start.
 */
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <cstdio>

#include "demo_options.h"
#include "demo_service.h"
#include "http_util.h"
#include "termination_signals.h"

namespace {

QCoro::Task<void> startService(QPointer<DemoService> service) {
  const std::optional<QString> error = co_await service->start();
  if (!error) co_return;
  std::fprintf(stderr, "varrowmede-demo-service: %s\n", qUtf8Printable(*error));
  QCoreApplication::exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("varrowmede-demo-service"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));

  const std::optional<DemoOptions> options = parseDemoOptions(QCoreApplication::arguments());
  if (!options) return 2;

  TerminationSignals termination;
  DemoService service(*options);
  QObject::connect(&termination, &TerminationSignals::terminationRequested, &app,
                   &QCoreApplication::quit);
  QObject::connect(&service, &DemoService::quitRequested, &app, &QCoreApplication::quit);

  // The task is not awaited: it runs up to its first suspension, and the event loop below carries
  // it on.
  startService(&service);
  const int code = QCoreApplication::exec();
  // Code 0 means a requested stop; a failed start has already reported its error on stderr.
  if (code == 0) printLine(QStringLiteral("stopped"));
  return code;
}
