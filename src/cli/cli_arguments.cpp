/*
 * Holds the table of commands and what is derived from it: parse() checks an argument list against
 * the rows, and helpText() prints the same rows as help. parse() walks the arguments once, from
 * left to right; the first word that is not an option picks the command, and from then on that
 * command's own options are known besides the global ones. After the walk it checks the number of
 * positional arguments and the rules that the table cannot express. It gives back either the
 * filled arguments or a usage error with the command's name, from which usageErrorText() makes the
 * message and the pointer to the right help.
 */
#include "cli/cli_arguments.h"

#include <QList>

namespace {

const QString kProgram = QStringLiteral("varrowmede-cli");

// valueName has two uses: it tells parse() whether a value follows, and it is the text shown for
// that value in the help and in error messages.
struct OptionSpec {
  const char* name;
  const char* valueName;  // nullptr for a flag
  bool repeatable;
  const char* help;
};

// Both positional bounds are inclusive, and code that takes positional.first() relies on the
// minimum. `details` may be null, while the synopsis may only be empty, as it is put into texts
// without a test.
struct CommandSpec {
  const char* name;
  const char* synopsis;  // after the command name
  int minPositional;
  int maxPositional;
  QList<OptionSpec> options;
  const char* summary;
  const char* details;
};

// Built on first use and kept until the program ends, so the pointers that findCommand() and
// findOption() give out stay valid. The order of the rows is the order in the global help. A rule
// for an option that must be given, or for its permitted values, has no column here and stands at
// the end of parse().
const QList<CommandSpec>& commands() {
  static const QList<CommandSpec> table{
      {"services", "", 0, 0, {}, "List the saved services; * marks the active one.", nullptr},
      {"add",
       "ADDRESS --username USER",
       1,
       1,
       {{"username", "USER", false, "the user name to sign in with (required)"}},
       "Check a service address, sign in and save the service.",
       "The password is read from standard input when it is not a terminal (its first line),\n"
       "else asked for without echo. It is kept in the system's protected storage."},
      {"switch",
       "ID",
       1,
       1,
       {},
       "Make a saved service the active one and sign in to it with its saved password.",
       "ID is an entry's id as `services` shows it, or a unique beginning of it."},
      {"rename",
       "ID NAME",
       2,
       2,
       {},
       "Change the user name of a saved service.",
       "The saved password and the current sign-in stay as they are."},
      {"remove", "ID", 1, 1, {}, "Remove a saved service and its saved password.", nullptr},
      {"report", "", 0, 0, {}, "Print the diagnostic report of the current state.", nullptr},
      {"upload-log",
       "[--service ID]",
       0,
       0,
       {{"service", "ID", false, "upload to this saved service's address instead"}},
       "Upload the diagnostic report to the service that is signed in.",
       nullptr},
      {"check-update", "", 0, 0, {}, "Ask the backend whether a newer client exists.", nullptr},
      {"split",
       "on|off",
       1,
       1,
       {},
       "Turn split routing on (only the service's networks go through the tunnel) or off.",
       nullptr},
      {"connect",
       "[--service ID] [--node NAME] [--protocol ssl|wireguard] [--bypass TARGET]...",
       0,
       0,
       {{"service", "ID", false, "switch to this saved service first"},
        {"node", "NAME", false,
         "the node: its full name, a unique part of it, or its number (1, 2, ...)"},
        {"protocol", "ssl|wireguard", false, "the protocol; picks a node that offers it"},
        {"bypass", "TARGET", true, "reach TARGET (x.x.x.x or x.x.x.*) directly; repeatable"}},
       "Sign in, connect and stay in the foreground until interrupted.",
       "Signs in with the saved password, or with one read from standard input (when it is not\n"
       "a terminal) or asked for. Prints status changes, heartbeat events and pushed messages.\n"
       "Ctrl+C (SIGINT) or SIGTERM disconnects and exits with 0.\n"
       "Exit status: 1 when the connect fails or the tunnel is lost, 3 when the server orders a\n"
       "disconnect."},
      {"status",
       "",
       0,
       0,
       {},
       "Show the VPN engine's state and, while a tunnel exists, its traffic and times.",
       "Asks only the engine: no saved service or sign-in is needed, and on the engine service\n"
       "a tunnel that another program (the window, another CLI) raised is shown too. With\n"
       "--json, one object with the engine's members (state, interface, address, addresses,\n"
       "endpoint, transport, rxBytes, txBytes, latestHandshake, lastReceived, connectedSince;\n"
       "null when not known).\n"
       "Exit status: 0 when the engine answered, 1 when it could not be asked."},
  };
  return table;
}

// The match is exact, including case. Null for an empty or unknown name is an expected answer:
// helpText() then turns to the global help.
const CommandSpec* findCommand(const QString& name) {
  for (const CommandSpec& spec : commands()) {
    if (name == QLatin1String(spec.name)) return &spec;
  }
  return nullptr;
}

const OptionSpec* findOption(const CommandSpec& spec, const QString& name) {
  for (const OptionSpec& option : spec.options) {
    if (name == QLatin1String(option.name)) return &option;
  }
  return nullptr;
}

QString globalOptionsText() {
  return QStringLiteral(
      "Global options:\n"
      "  --json         one JSON object per line on standard output\n"
      "  --lang zh|en   language of the texts (default: zh)\n"
      "  --verbose      diagnostic log lines on standard error\n"
      "  -h, --help     this help; `COMMAND --help` for one command\n"
      "  --version      the client's version\n");
}

}  // namespace

namespace cli_arguments {

// Stops at the first fault. For `varrowmede-cli --json connect --node=2 --protocol ssl` the result
// has json set, the command "connect", and the options node with "2" and protocol with "ssl".
std::variant<CliArguments, CliUsageError> parse(const QStringList& arguments) {
  CliArguments result;
  const CommandSpec* spec = nullptr;
  bool optionsEnded = false;
  // Captures `spec` by reference, so an error found after the command names it, and one found
  // before leaves the name empty and so leads to the global help.
  const auto fail = [&spec](const QString& message) {
    return CliUsageError{message, spec ? QString::fromLatin1(spec->name) : QString()};
  };

  // Element 0 is the program's own name.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // A lone "-" is an ordinary word, and after "--" so is everything else; that is how a
    // positional argument can begin with a dash.
    const bool isOption =
        !optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1;
    if (!isOption) {
      if (!spec) {
        // Only sets the flag and leaves the command open, so `help connect` gives the same result
        // as `connect --help`.
        if (argument == QLatin1String("help")) {
          result.help = true;
          continue;
        }
        spec = findCommand(argument);
        if (!spec) return fail(QStringLiteral("unknown command \"%1\"").arg(argument));
        result.command = argument;
      } else {
        // Surplus words are collected too; the count is checked after the walk, when it is known
        // whether help was asked for.
        result.positional.append(argument);
      }
      continue;
    }
    if (argument == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
      result.help = true;
      continue;
    }
    // -h is the one short option. A word such as "-5" therefore needs "--" before it to pass as a
    // positional argument.
    if (!argument.startsWith(QLatin1String("--"))) {
      return fail(QStringLiteral("unknown option \"%1\"").arg(argument));
    }
    QString name = argument.mid(2);
    std::optional<QString> inlineValue;
    // Split at the first equals sign only: `--node=a=b` gives the name "node" and the value "a=b".
    if (const qsizetype equals = name.indexOf(QLatin1Char('=')); equals >= 0) {
      inlineValue = name.mid(equals + 1);
      name = name.left(equals);
    }
    // Without an inline value the next argument is taken whatever it looks like, even with leading
    // dashes. Moving `i` on keeps the loop from reading that argument a second time.
    const auto takeValue = [&]() -> std::optional<QString> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };

    // The global options are looked at before the command's own, so they work on either side of
    // the command, and a table row cannot reuse their names.
    if (name == QLatin1String("json") || name == QLatin1String("verbose") ||
        name == QLatin1String("version")) {
      if (inlineValue) return fail(QStringLiteral("--%1 takes no value").arg(name));
      if (name == QLatin1String("json")) result.json = true;
      if (name == QLatin1String("verbose")) result.verbose = true;
      if (name == QLatin1String("version")) result.version = true;
      continue;
    }
    // Given twice, the last language counts.
    if (name == QLatin1String("lang")) {
      const std::optional<QString> value = takeValue();
      if (!value) return fail(QStringLiteral("--lang needs a value: zh or en"));
      if (*value == QLatin1String("zh")) {
        result.locale = AppLocale::zh;
      } else if (*value == QLatin1String("en")) {
        result.locale = AppLocale::en;
      } else {
        return fail(QStringLiteral("--lang must be zh or en, not \"%1\"").arg(*value));
      }
      continue;
    }
    // Before the command is known there is no row to search, so `--node 2 connect` fails here
    // while `connect --node 2` passes.
    const OptionSpec* option = spec ? findOption(*spec, name) : nullptr;
    if (!option) {
      return fail(spec ? QStringLiteral("%1 has no option \"--%2\"").arg(spec->name, name)
                       : QStringLiteral("unknown option \"--%1\"").arg(name));
    }
    if (!option->valueName) {
      if (inlineValue) return fail(QStringLiteral("--%1 takes no value").arg(name));
      result.options[name].append(QString());
      continue;
    }
    const std::optional<QString> value = takeValue();
    // `--node=` is refused just like `--node` at the end of the line, so a stored value is never
    // empty.
    if (!value || value->isEmpty()) {
      return fail(QStringLiteral("--%1 needs a value: %2").arg(name, option->valueName));
    }
    // Checked before the value is appended. `--bypass A --bypass B` collects both in order, while
    // a second --node is an error.
    if (!option->repeatable && result.options.contains(name)) {
      return fail(QStringLiteral("--%1 is given twice").arg(name));
    }
    result.options[name].append(*value);
  }

  // Help and version need no complete command line, so `add --help` passes without an address.
  // Faults found during the walk still come first: an unknown option before --help is reported.
  if (result.help || result.version) return result;
  if (!spec) return fail(QStringLiteral("no command given"));
  const auto count = result.positional.size();
  if (count < spec->minPositional) {
    return fail(QStringLiteral("%1 needs %2").arg(spec->name, spec->synopsis));
  }
  if (count > spec->maxPositional) {
    // The last surplus word is named: `switch a b c` complains about "c".
    return fail(QStringLiteral("unexpected argument \"%1\"").arg(result.positional.last()));
  }
  if (result.command == QLatin1String("add") && !result.has(QStringLiteral("username"))) {
    return fail(QStringLiteral("add needs --username USER"));
  }
  // The count check above has made sure that there is a first argument.
  if (result.command == QLatin1String("split") &&
      result.positional.first() != QLatin1String("on") &&
      result.positional.first() != QLatin1String("off")) {
    return fail(QStringLiteral("split takes on or off, not \"%1\"").arg(result.positional.first()));
  }
  // CliRunner takes each value other than "wireguard" for ssl, so this check is what keeps a
  // misspelt protocol from becoming ssl.
  if (result.command == QLatin1String("connect") && result.has(QStringLiteral("protocol"))) {
    const QString protocol = result.value(QStringLiteral("protocol"));
    if (protocol != QLatin1String("ssl") && protocol != QLatin1String("wireguard")) {
      return fail(QStringLiteral("--protocol takes ssl or wireguard, not \"%1\"").arg(protocol));
    }
  }
  return result;
}

QString helpText(const QString& command) {
  const CommandSpec* spec = findCommand(command);
  if (!spec) {
    QString text = QStringLiteral(
                       "Usage: %1 [global options] COMMAND [arguments]\n\n"
                       "The Varrowmede client without a window: the same saved services, "
                       "protected storage and\nengine as the window.\n\nCommands:\n")
                       .arg(kProgram);
    // The names are padded to 14 characters; the longest, "check-update", has 12 and so keeps two
    // blanks before its summary.
    for (const CommandSpec& entry : commands()) {
      text += QStringLiteral("  %1%2\n")
                  .arg(QString::fromLatin1(entry.name).leftJustified(14), entry.summary);
    }
    text += QLatin1Char('\n') + globalOptionsText();
    text += QStringLiteral(
        "\nThe backend, extra CA roots and configuration directory come from "
        "VARROWMEDE_BACKEND_URL,"
        "\nVARROWMEDE_EXTRA_CA and VARROWMEDE_CONFIG_DIR, as for the window.\n"
        "Exit status: 0 success, 1 failure, 2 bad arguments, 3 disconnect ordered by the "
        "server.\n");
    return text;
  }
  // The form of arg() with several strings fills all places in one pass, so a percent sign inside
  // one text is not taken for the next place.
  QString text = QStringLiteral("Usage: %1 %2 %3\n\n%4\n")
                     .arg(kProgram, spec->name, spec->synopsis, spec->summary);
  if (spec->details)
    text += QLatin1Char('\n') + QString::fromUtf8(spec->details) + QLatin1Char('\n');
  if (!spec->options.isEmpty()) {
    text += QStringLiteral("\nOptions:\n");
    for (const OptionSpec& option : spec->options) {
      QString left = QStringLiteral("--") + option.name;
      if (option.valueName) left += QLatin1Char(' ') + QString::fromLatin1(option.valueName);
      // The widest entry, "--protocol ssl|wireguard", has 24 characters and fits the 26. A longer
      // one would not be cut but would push its help text out of the column.
      text += QStringLiteral("  %1 %2\n").arg(left.leftJustified(26), option.help);
    }
  }
  text += QLatin1Char('\n') + globalOptionsText();
  return text;
}

// `switch` without an ID gives "varrowmede-cli: switch needs ID" and, on the next line, "Try
// 'varrowmede-cli switch --help'.".
QString usageErrorText(const CliUsageError& error) {
  const QString hint = error.command.isEmpty()
                           ? QStringLiteral("Try '%1 --help'.").arg(kProgram)
                           : QStringLiteral("Try '%1 %2 --help'.").arg(kProgram, error.command);
  return QStringLiteral("%1: %2\n%3\n").arg(kProgram, error.message, hint);
}

}  // namespace cli_arguments
