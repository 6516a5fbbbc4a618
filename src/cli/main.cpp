#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <variant>

#include "cli/cli_arguments.h"
#include "cli/cli_runner.h"
#include "cli/terminal.h"
#include "core/config/app_config.h"
#include "core/storage/private_files.h"

namespace {

QCoro::Task<void> runAndExit(QPointer<CliRunner> runner) {
  const int code = co_await runner->run();
  QCoreApplication::exit(code);
}

void print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  // The same organisation and name as the window: one settings store, one protected storage.
  QCoreApplication::setOrganizationName(QStringLiteral("Varrowmede"));
  QCoreApplication::setApplicationName(QStringLiteral("Varrowmede"));
  QCoreApplication::setApplicationVersion(build_info::version());
  terminal::prepareConsole();

  const auto parsed = cli_arguments::parse(QCoreApplication::arguments());
  if (const auto* error = std::get_if<CliUsageError>(&parsed)) {
    print(stderr, cli_arguments::usageErrorText(*error));
    return CliRunner::kUsage;
  }
  const CliArguments& arguments = *std::get_if<CliArguments>(&parsed);
  if (arguments.help) {
    print(stdout, cli_arguments::helpText(arguments.command));
    return 0;
  }
  if (arguments.version) {
    print(stdout, QStringLiteral("varrowmede-cli ") + build_info::version() + QLatin1Char('\n'));
    return 0;
  }

  // The diagnostic lines still reach the log file; standard error shows them with --verbose.
  if (!arguments.verbose) QLoggingCategory::setFilterRules(QStringLiteral("varrowmede.*=false"));
  const AppConfig& config = AppConfig::current();
  if (!prepareConfigFolder(config)) {
    print(stderr, QStringLiteral("varrowmede-cli: cannot create %1\n").arg(config.configDir));
  }

  CliRunner runner(arguments);
  // Started from the event loop: exit() before exec() would be lost.
  QTimer::singleShot(0, &runner, [&runner] { runAndExit(&runner); });
  return QCoreApplication::exec();
}
