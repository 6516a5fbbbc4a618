#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <variant>

#include "core/i18n/app_locale.h"

// The command line of varrowmede-cli, checked against the table of commands; nothing here touches
// the controller.
struct CliArguments {
  QString command;  // empty with only --help or --version
  QStringList positional;
  QMap<QString, QStringList> options;  // option name without dashes -> its values, in order
  bool json = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  AppLocale locale = AppLocale::zh;

  bool has(const QString& option) const { return options.contains(option); }
  QString value(const QString& option) const { return options.value(option).value(0); }
  QStringList values(const QString& option) const { return options.value(option); }
};

struct CliUsageError {
  QString message;
  QString command;  // the command whose help the user should read; empty for the global help
};

namespace cli_arguments {

std::variant<CliArguments, CliUsageError> parse(const QStringList& arguments);

// The help text of one command, or the global one for an empty name.
QString helpText(const QString& command);

// "varrowmede-cli: MESSAGE" and where to read more.
QString usageErrorText(const CliUsageError& error);

}  // namespace cli_arguments
