/*
 * Runs one parsed command to its end and yields the exit status. run() checks the engine setting
 * and, for the commands that need it, the engine service; it then builds the dependencies and
 * either asks the engine alone for `status` or creates the controller, waits until that has loaded
 * and hands over to _dispatch(). The commands work through the controller and print through
 * _output; `connect` also stays until its monitor reports an end or the user interrupts. The
 * runner may be destroyed while a coroutine is suspended, so a coroutine that needs members after
 * a co_await keeps a QPointer to it and tests that first.
 */
#include "cli/cli_runner.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cli/cli_text.h"
#include "cli/connect_monitor.h"
#include "cli/status_text.h"
#include "cli/terminal.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/i18n/app_strings.h"
#include "core/models/split_route.h"
#include "core/services/engine_service_watch.h"
#include "engine/engine_choice.h"

namespace {

// About six rounds of the engine's status poll.
constexpr std::chrono::milliseconds kStatusWait{3000};
// How long after the tunnel is up the freed heap is given back: the work the connect set off has
// settled by then.
constexpr std::chrono::milliseconds kHeapTrimDelay{2000};

// glibc keeps the pages of freed blocks inside its heap for reuse, a few MiB after a connect;
// other C libraries give them back by themselves or not at all.
void trimFreedHeap() {
#ifdef __GLIBC__
  // The argument 0 asks for no spare room to be left at the top of the heap.
  malloc_trim(0);
#endif
}

// A running engine answers a question at once; one that does not is as good as absent.
constexpr std::chrono::milliseconds kEngineAnswerWait{5000};

using cli_text::external;

QJsonObject entryJson(const ServiceEntry& entry) {
  return entry.toJson().toObject();
}

// The marker takes two characters in either case, so the ids line up; _add() relies on that width
// when it cuts the marker off. The server name and the last connection are left out when there are
// none.
QString entryLine(const ServiceEntry& entry) {
  QString line = entry.isActive ? QStringLiteral("* ") : QStringLiteral("  ");
  line += external(entry.id) + QStringLiteral("  ") + external(entry.liUrl) + QStringLiteral("  ") +
          external(entry.username);
  if (!entry.serverName.isEmpty()) line += QStringLiteral("  ") + external(entry.serverName);
  if (entry.lastConnected) line += QStringLiteral("  ") + entry.lastConnectedText();
  return line;
}

// Blocks its thread until the input has been read, so it must run on a worker; _readPassword()
// sees to that.
std::optional<QString> blockingReadPassword(const QString& prompt) {
  return terminal::readPassword(prompt);
}

// Why the engine could not be asked, for the user; channel errors lead with their sentence.
QString engineQuestionFailure(const std::exception_ptr& error, const AppStrings& strings) {
  // Throwing the stored error again lets the handlers pick by type. The pointer must not be null;
  // _status() calls this only with a failure at hand.
  try {
    std::rethrow_exception(error);
  } catch (const ChannelError& e) {
    return strings.engineFailureText(e.text());
  } catch (const FormatError& e) {
    return strings.engineErrEngineProtocol() + QStringLiteral(" (") + e.message() +
           QLatin1Char(')');
  } catch (...) {
    return errorText(error);
  }
}

}  // namespace

// The output is set up from the member, not from the parameter, which has been moved from by then.
// _arguments must therefore be declared before _output in the class.
CliRunner::CliRunner(CliArguments arguments, QObject* parent)
    : QObject(parent),
      _arguments(std::move(arguments)),
      _output(_arguments.json, _arguments.locale) {}

// run() releases everything itself on its normal way out; this covers a runner destroyed earlier.
// _release() may run twice, as it tests each pointer and resets it.
CliRunner::~CliRunner() {
  _release();
}

void CliRunner::_release() {
  // The controller first: it holds references into the dependencies.
  if (_controller) {
    _controller->dispose();
    _controller.reset();
  }
  if (_dependencies) {
    _dependencies->dispose();
    _dependencies.reset();
  }
}

QCoro::Task<int> CliRunner::run() {
  QPointer<CliRunner> self(this);
  // An engine setting that names no engine is a usage error, never a silent fallback.
  if (!EngineSetting::parse(AppConfig::current().engine)) {
    _output.error(unknownEngineMessage(AppConfig::current().engine), QStringLiteral("engine"));
    co_return kUsage;
  }
  // Comes before anything is built, so a command that cannot reach its engine service leaves
  // nothing to release.
  if (const int ready = co_await _checkEngineService(); ready != kSuccess) co_return ready;
  if (!self) co_return kFailure;
  // A named value: g++ 12 destroys a temporary argument of a coroutine twice.
  AppDependencies::Options options;
  options.chooseEngine = chooseEngine;
  std::unique_ptr<AppDependencies> dependencies;
  try {
    // Only a ConfigError becomes an exit status here; other exceptions pass on to whoever awaits
    // run().
    dependencies = co_await AppDependencies::build(std::move(options));
  } catch (const ConfigError& error) {
    if (!self) co_return kFailure;
    _output.error(error.message(), QStringLiteral("engine"));
    co_return kUsage;
  }
  // The result stays in a local until the runner is known to exist; storing it in the member
  // straight from the co_await could write into a destroyed object.
  if (!self) co_return kFailure;
  _dependencies = std::move(dependencies);
  if (_dependencies->simulatedEngine) _announceSimulatedEngine();
  AppStrings::setInterfaceLocale(_arguments.locale);  // the lower layers' failures too
  // Only the engine is asked: no saved service is loaded, nobody signs in.
  if (_arguments.command == QLatin1String("status")) {
    const int code = co_await _status();
    // No controller exists on this path, so only the dependencies are released.
    if (self) _release();
    co_return code;
  }
  _controller = std::make_unique<AppController>(
      _dependencies->repository.get(), _dependencies->vpnService.get(),
      _dependencies->preferences.get(), _dependencies->secureStore.get());
  _controller->setLocale(_arguments.locale);
  // Loading ends with the automatic sign-in to the active service.
  if (!_controller->loaded()) co_await qCoro(_controller.get(), &AppController::loadFinished);
  if (!self) co_return kFailure;
  const int code = co_await _dispatch();
  // The code is a local value and can be given back even when the runner is gone.
  if (!self) co_return code;
  _release();
  co_return code;
}

// The commands that drive or ask the engine, when that is the engine service: without the service
// they say what to do before anything else (no sign-in, no call that could only fail). The other
// commands need no engine.
QCoro::Task<int> CliRunner::_checkEngineService() {
  const QString& command = _arguments.command;
  if (command != QLatin1String("connect") && command != QLatin1String("status")) co_return kSuccess;
  std::optional<QString> service;
  // A configuration that names no usable engine is a usage error, as in run(), and not a failure
  // of the command.
  try {
    service = engineServiceSocket(AppConfig::current());
  } catch (const ConfigError& error) {
    _output.error(error.message(), QStringLiteral("engine"));
    co_return kUsage;
  }
  // No socket means that the engine is not the service, so there is nothing to probe.
  if (!service) co_return kSuccess;
  QPointer<CliRunner> self(this);
  const EngineServiceState state = co_await probeEngineService(*service);
  if (!self) co_return kFailure;
  // Each state other than running gets the same message, since the remedy for the user is the same
  // text.
  if (state == EngineServiceState::running) co_return kSuccess;
  _output.error(_output.strings().engineNotRunning());
  co_return kFailure;
}

// Nobody should take the simulated engine for a tunnel: said on standard error for every command,
// and as an event in the JSON stream of the commands that drive the tunnel.
void CliRunner::_announceSimulatedEngine() const {
  _output.warning(_output.strings().cliSimulatedEngine());
  const QString command = _arguments.command;
  // The text is empty because this branch runs only with --json, where the object is printed
  // instead.
  if (_output.json() && (command == QLatin1String("connect") || command == QLatin1String("split")))
    _output.result(QString(), QJsonObject{{QStringLiteral("event"), QStringLiteral("engine")},
                                          {QStringLiteral("engine"), QStringLiteral("simulated")},
                                          {QStringLiteral("tunnel"), false}});
}

// A new command needs a row in the table of cli_arguments.cpp and a branch here. `status` has no
// branch because run() handles it before there is a controller.
QCoro::Task<int> CliRunner::_dispatch() {
  const QString& command = _arguments.command;
  if (command == QLatin1String("services")) co_return co_await _services();
  if (command == QLatin1String("add")) co_return co_await _add();
  if (command == QLatin1String("switch")) co_return co_await _switch();
  if (command == QLatin1String("rename")) co_return co_await _rename();
  if (command == QLatin1String("remove")) co_return co_await _remove();
  if (command == QLatin1String("report")) co_return co_await _report();
  if (command == QLatin1String("upload-log")) co_return co_await _uploadLog();
  if (command == QLatin1String("check-update")) co_return co_await _checkUpdate();
  if (command == QLatin1String("split")) co_return co_await _split();
  if (command == QLatin1String("connect")) co_return co_await _connect();
  // parse() has already refused names outside its table, so this is reached only by a row that has
  // no branch above.
  co_return _usageError(QStringLiteral("unknown command \"%1\"").arg(command));
}

// Gives the same wording as a fault found by parse(), for rules that can be checked only with the
// controller's data, and points to the help of the present command.
int CliRunner::_usageError(const QString& message) const {
  _output.warning(cli_arguments::usageErrorText(CliUsageError{message, _arguments.command}));
  return kUsage;
}

// `fallback` points to the member function of AppStrings that supplies the text when the
// controller has kept no message of its own.
int CliRunner::_failWithLastError(Text fallback) const {
  _output.error(_controller->lastError().value_or((_output.strings().*fallback)()));
  return kFailure;
}

// An exact id wins at once, even where it also begins another one. With the ids "ab", "abc" and
// "b1", "ab" finds the first, "b" finds "b1", and "a" is ambiguous. Errors are printed here, so
// callers only have to return a failure.
std::optional<ServiceEntry> CliRunner::_findEntry(const QString& idOrPrefix) const {
  std::optional<ServiceEntry> match;
  int count = 0;
  for (const ServiceEntry& entry : _controller->services()) {
    if (entry.id == idOrPrefix) return entry;
    // Each id begins with the empty string, so an empty argument is kept from matching all of
    // them.
    if (!idOrPrefix.isEmpty() && entry.id.startsWith(idOrPrefix)) {
      match = entry;
      ++count;
    }
  }
  if (count == 1) return match;
  if (count > 1) {
    _output.error(_output.strings().cliAmbiguousId().arg(idOrPrefix));
  } else {
    _output.error(_output.strings().cliUnknownId().arg(idOrPrefix));
  }
  return std::nullopt;
}

// When no entry is marked active the first one stands in; the result is empty only when there are
// no services.
std::optional<ServiceEntry> CliRunner::_activeEntry() const {
  for (const ServiceEntry& entry : _controller->services()) {
    if (entry.isActive) return entry;
  }
  if (_controller->services().isEmpty()) return std::nullopt;
  return _controller->services().first();
}

QCoro::Task<std::optional<QString>> CliRunner::_readPassword() {
  // The prompt is composed here and handed to the worker as a copy, so the worker does not touch
  // _output.
  const QString prompt = _output.strings().loginPassword() + QStringLiteral(": ");
  // Off the event loop's thread: the engine's status poll and the heartbeat go on meanwhile.
  co_return co_await QtConcurrent::run(&blockingReadPassword, prompt);
}

QCoro::Task<int> CliRunner::_services() {
  const QList<ServiceEntry>& services = _controller->services();
  QJsonArray list;
  QStringList lines;
  for (const ServiceEntry& entry : services) {
    list.append(entryJson(entry));
    lines.append(entryLine(entry));
  }
  // The remark is for the readable output only; the JSON object carries an empty array instead.
  if (lines.isEmpty()) {
    lines.append(_output.strings().cliNoServices());
  }
  _output.result(lines.join(QLatin1Char('\n')),
                 QJsonObject{{QStringLiteral("services"), list},
                             {QStringLiteral("signedIn"), _controller->loggedIn()}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_add() {
  QPointer<CliRunner> self(this);
  const QString address = _arguments.positional.first().trimmed();
  const QString user = _arguments.value(QStringLiteral("username")).trimmed();
  // The address comes first, so that nobody types a password for a service that cannot be used.
  // The result is the problem's text, or empty when there is none.
  const std::optional<QString> problem = co_await _controller->resolveServiceAddress(address);
  if (!self) co_return kFailure;
  if (problem) {
    _output.error(*problem);
    co_return kFailure;
  }
  // A password that could not be read becomes an empty one, and login() decides about it.
  const QString password = (co_await _readPassword()).value_or(QString());
  if (!self) co_return kFailure;
  const bool signedIn = co_await _controller->login(address, user, password);
  if (!self) co_return kFailure;
  if (!signedIn) {
    co_return _failWithLastError(&AppStrings::errLoginFailed);
  }
  // login() tells only whether it worked, so the entry it saved is looked up as the active one.
  const std::optional<ServiceEntry> entry = _activeEntry();
  if (!entry) co_return _failWithLastError(&AppStrings::cliServiceNotSaved);
  // The next run signs in by itself only if protected storage really kept the password.
  const std::optional<QString> saved = co_await _controller->getSavedPassword(entry->id);
  if (!self) co_return kFailure;
  // The value is compared, not just its presence: an older password kept for the same entry would
  // not let the next run sign in.
  const bool passwordSaved = saved && *saved == password;
  if (!passwordSaved) {
    // Only a warning, since the sign-in worked and the service is saved.
    _output.warning(_output.strings().cliPasswordNotKept());
  }
  // mid(2) cuts off the active marker or the blanks in its place, which mean something only in a
  // list.
  _output.result(_output.strings().verifySuccess() + QStringLiteral(" ") + entryLine(*entry).mid(2),
                 QJsonObject{{QStringLiteral("event"), QStringLiteral("added")},
                             {QStringLiteral("service"), entryJson(*entry)},
                             {QStringLiteral("passwordSaved"), passwordSaved}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_switch() {
  QPointer<CliRunner> self(this);
  // The entry is a copy, so it stays usable across the co_await, whatever happens to the
  // controller's list meanwhile.
  const std::optional<ServiceEntry> entry = _findEntry(_arguments.positional.first());
  if (!entry) co_return kFailure;
  co_await _controller->switchService(entry->id);
  if (!self) co_return kFailure;
  // Failure shows in lastError(). Not being signed in without an error is no failure: the switch
  // worked and the text says that a password is missing.
  if (_controller->lastError()) co_return _failWithLastError(&AppStrings::cliSwitchFailed);
  const bool signedIn = _controller->loggedIn();
  const QString text = signedIn ? _output.strings().cliSwitchedSignedIn()
                                : _output.strings().cliSwitchedNoPassword();
  _output.result(text.arg(external(entry->liUrl) + QStringLiteral(" (") +
                          external(entry->username) + QLatin1Char(')')),
                 QJsonObject{{QStringLiteral("event"), QStringLiteral("switched")},
                             {QStringLiteral("id"), entry->id},
                             {QStringLiteral("signedIn"), signedIn}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_rename() {
  QPointer<CliRunner> self(this);
  const QString name = _arguments.positional.at(1).trimmed();
  // parse() counts arguments but does not look into them, so a name made of blanks gets this far.
  if (name.isEmpty()) co_return _usageError(QStringLiteral("the new user name is empty"));
  const std::optional<ServiceEntry> entry = _findEntry(_arguments.positional.first());
  if (!entry) co_return kFailure;
  co_await _controller->updateServiceUsername(entry->id, name);
  if (!self) co_return kFailure;
  _output.result(_output.strings().cliRenamed().arg(external(entry->id), external(name)),
                 QJsonObject{{QStringLiteral("event"), QStringLiteral("renamed")},
                             {QStringLiteral("id"), entry->id},
                             {QStringLiteral("username"), name}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_remove() {
  QPointer<CliRunner> self(this);
  const std::optional<ServiceEntry> entry = _findEntry(_arguments.positional.first());
  if (!entry) co_return kFailure;
  co_await _controller->removeService(entry->id);
  if (!self) co_return kFailure;
  // The id comes from the copy taken before the removal.
  _output.result(_output.strings().cliRemoved().arg(external(entry->id)),
                 QJsonObject{{QStringLiteral("event"), QStringLiteral("removed")},
                             {QStringLiteral("id"), entry->id}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_report() {
  const QString report = _controller->diagnosticReport();
  // Its lines hold the service's names and error texts.
  QStringList lines = report.split(QLatin1Char('\n'));
  // A text that ends with a line break splits into one empty piece too many: "a\nb\n" gives "a",
  // "b" and "". Without this the output would end with a blank line.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  for (QString& line : lines) line = external(line);
  // Splitting first keeps the report's own line breaks away from external(). The JSON object
  // carries the report uncleaned.
  _output.result(lines.join(QLatin1Char('\n')), QJsonObject{{QStringLiteral("report"), report}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_uploadLog() {
  QPointer<CliRunner> self(this);
  // Being signed in is needed even with --service, which changes only the address of the upload.
  if (!_controller->loggedIn()) {
    co_return _failWithLastError(&AppStrings::cliNotSignedIn);
  }
  std::optional<QString> address;
  if (_arguments.has(QStringLiteral("service"))) {
    const std::optional<ServiceEntry> entry =
        _findEntry(_arguments.value(QStringLiteral("service")));
    if (!entry) co_return kFailure;
    address = entry->liUrl;
  }
  // Set up before the upload starts, because a QCoro task runs at once up to its first suspension.
  InterruptWatcher interrupts;
  QCoro::Task<void> upload = _controller->uploadLog(address);
  const bool ended = co_await _untilInterrupted(std::move(upload), &interrupts);
  if (!self) co_return kFailure;
  if (!ended) co_return kSuccess;  // interrupted: nothing more to report
  // The task has no result, so the outcome is read from the controller; each value other than
  // "success" counts as a failure.
  const bool uploaded = _controller->logUploadResult() == QStringLiteral("success");
  if (!uploaded) {
    _output.error(_output.strings().settingsLogUploadFail());
    co_return kFailure;
  }
  _output.result(_output.strings().settingsLogUploadSuccess(),
                 QJsonObject{{QStringLiteral("event"), QStringLiteral("log-uploaded")}});
  co_return kSuccess;
}

// Three outcomes: version information means an update; none after a check that started means up to
// date; none without a started check is a failure. The second question is needed because missing
// information alone does not tell the last two apart.
QCoro::Task<int> CliRunner::_checkUpdate() {
  QPointer<CliRunner> self(this);
  co_await _controller->checkVersion();
  if (!self) co_return kFailure;
  if (_controller->versionInfo()) {
    // A reference into the controller, which is good here because nothing is awaited while it is
    // in use.
    const VersionInfo& info = *_controller->versionInfo();
    QString text = _output.strings().updateDialogContent();
    text.replace(QStringLiteral("{version}"), external(info.latestVersion));
    if (!info.downloadUrl.isEmpty()) text += QStringLiteral(": ") + external(info.downloadUrl);
    if (info.isRequired) text += QLatin1Char('\n') + _output.strings().updateDialogRequired();
    if (info.description && !info.description->isEmpty())
      text += QLatin1Char('\n') + external(*info.description);
    _output.result(text, QJsonObject{{QStringLiteral("update"), true},
                                     {QStringLiteral("latestVersion"), info.latestVersion},
                                     {QStringLiteral("downloadUrl"), info.downloadUrl},
                                     {QStringLiteral("isRequired"), info.isRequired},
                                     {QStringLiteral("description"), info.descriptionOrEmpty()}});
    co_return kSuccess;
  }
  if (!_controller->versionCheckStarted()) {
    _output.error(_output.strings().cliVersionCheckFailed());
    co_return kFailure;
  }
  _output.result(_output.strings().settingsUpToDate(),
                 QJsonObject{{QStringLiteral("update"), false}});
  co_return kSuccess;
}

QCoro::Task<int> CliRunner::_split() {
  QPointer<CliRunner> self(this);
  // parse() lets only "on" and "off" through, so whatever is not "on" means off.
  const bool on = _arguments.positional.first() == QLatin1String("on");
  co_await _controller->setSplitRoutingEnabled(on);
  if (!self) co_return kFailure;
  _output.result(_output.strings().settingsSplitRouting() + QStringLiteral(": ") +
                     (on ? _output.strings().cliOn() : _output.strings().cliOff()),
                 QJsonObject{{QStringLiteral("splitRoutingEnabled"), on}});
  co_return kSuccess;
}

// Called only while nobody is signed in. It settles why: there is no service, the saved password
// has failed, or none is saved, in which case one is read now. When it returns something other
// than kSuccess, the message has already been printed.
QCoro::Task<int> CliRunner::_signInForConnect() {
  QPointer<CliRunner> self(this);
  const std::optional<ServiceEntry> entry = _activeEntry();
  if (!entry) {
    _output.error(_output.strings().cliNoServiceToConnect());
    co_return kFailure;
  }
  const std::optional<QString> saved = co_await _controller->getSavedPassword(entry->id);
  if (!self) co_return kFailure;
  // With a saved password the automatic sign-in has already been tried: its failure stands.
  if (saved && !saved->isEmpty()) co_return _failWithLastError(&AppStrings::errLoginFailed);
  const std::optional<QString> password = co_await _readPassword();
  if (!self) co_return kFailure;
  // No input and an empty line are treated alike, and no sign-in is tried with them.
  if (!password || password->isEmpty()) {
    _output.error(_output.strings().cliNoSavedPassword().arg(entry->liUrl));
    co_return kFailure;
  }
  const bool signedIn = co_await _controller->login(entry->liUrl, entry->username, *password);
  if (!self) co_return kFailure;
  if (!signedIn) {
    co_return _failWithLastError(&AppStrings::errLoginFailed);
  }
  co_return kSuccess;
}

// Turns --node and --protocol into selections in the controller. A node is matched by its exact
// name, then by its number, then by a unique part of its name. With the nodes "Paris" and "Tokyo
// 1", "1" means Paris, as the number goes before the part, and "tok" means Tokyo 1. With
// --protocol alone the first node that offers it is taken; with neither option the controller's
// own choice stays.
int CliRunner::_chooseNodeAndProtocol() {
  AppController& controller = *_controller;
  const QList<LiNode> nodes = controller.availableNodes();
  std::optional<VpnProtocol> protocol;
  if (_arguments.has(QStringLiteral("protocol"))) {
    // Only two values pass parse(), so the other one is ssl.
    protocol = _arguments.value(QStringLiteral("protocol")) == QLatin1String("wireguard")
                   ? VpnProtocol::wireguard
                   : VpnProtocol::ssl;
  }
  QStringList names;
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    // The numbers start at 1 and follow the order of `nodes`, the same counting that --node uses
    // below.
    names.append(QStringLiteral("%1. %2 (%3)")
                     .arg(i + 1)
                     .arg(external(nodes[i].name), vpnProtocolName(nodes[i].protocol)));
  }
  const QString nodeList = QStringLiteral("\n  ") + names.join(QStringLiteral("\n  "));

  std::optional<LiNode> chosen;
  if (_arguments.has(QStringLiteral("node"))) {
    const QString wanted = _arguments.value(QStringLiteral("node"));
    bool isNumber = false;
    const int number = wanted.toInt(&isNumber);
    QList<LiNode> partial;
    for (const LiNode& node : nodes) {
      if (node.name == wanted) {
        chosen = node;
        break;
      }
      // Case matters for the full name but not for a part. The parts are collected during the same
      // pass and ignored once a full match is found.
      if (node.name.contains(wanted, Qt::CaseInsensitive)) partial.append(node);
    }
    // A text that is no number leaves 0 in `number`; the range test keeps the index inside the
    // list.
    if (!chosen && isNumber && number >= 1 && number <= nodes.size()) chosen = nodes[number - 1];
    if (!chosen && partial.size() == 1) chosen = partial.first();
    if (!chosen) {
      return _usageError(QStringLiteral("no single node matches \"%1\"; the nodes are:%2")
                             .arg(external(wanted), nodeList));
    }
  } else if (protocol) {
    for (const LiNode& node : nodes) {
      // A node that selects its protocol automatically counts as offering either one. The first
      // match in list order is taken.
      if (node.protocol == *protocol || node.protocol == VpnProtocol::autoSelect) {
        chosen = node;
        break;
      }
    }
    if (!chosen) {
      return _usageError(QStringLiteral("no node offers %1; the nodes are:%2")
                             .arg(vpnProtocolName(*protocol), nodeList));
    }
  }
  // The node goes first, because the protocols asked for next are those of the controller's node
  // and the call takes no node itself.
  if (chosen) controller.selectNode(*chosen);
  if (protocol) {
    // Catches a node named with --node that does not offer the wanted protocol; the search by name
    // pays no heed to it.
    if (!controller.availableProtocolsForNode().contains(*protocol)) {
      return _usageError(
          QStringLiteral("the node \"%1\" does not offer %2")
              .arg(chosen ? external(chosen->name) : QString(), vpnProtocolName(*protocol)));
    }
    controller.selectProtocol(*protocol);
  }
  return kSuccess;
}

// First settles the service, the sign-in, the node and the direct routes, each of which can end
// the command before a tunnel is tried. Then the attempt is raced against an interrupt, and the
// session lasts until the monitor or the user ends it. The exit status is fixed before the tunnel
// is taken down, so a slow teardown does not change it.
QCoro::Task<int> CliRunner::_connect() {
  QPointer<CliRunner> self(this);
  AppController& controller = *_controller;

  if (_arguments.has(QStringLiteral("service"))) {
    const std::optional<ServiceEntry> entry =
        _findEntry(_arguments.value(QStringLiteral("service")));
    if (!entry) co_return kFailure;
    // A service that is active and signed in needs no switch. An active one that is not signed in
    // is switched to again, for the sign-in that goes with it.
    if (!entry->isActive || !controller.loggedIn()) {
      co_await controller.switchService(entry->id);
      if (!self) co_return kFailure;
      if (controller.lastError()) co_return _failWithLastError(&AppStrings::cliSwitchFailed);
    }
  }
  // Also reached after a switch to a service without a saved password, which leaves no error but
  // nobody signed in.
  if (!controller.loggedIn()) {
    const int signedIn = co_await _signInForConnect();
    if (!self) co_return kFailure;
    if (signedIn != kSuccess) co_return signedIn;
  }
  if (const int chosen = _chooseNodeAndProtocol(); chosen != kSuccess) co_return chosen;
  for (const QString& target : _arguments.values(QStringLiteral("bypass"))) {
    // The controller checks each target; the first one it refuses ends the command before any
    // connect.
    if (const std::optional<QString> problem = controller.addSplitRoute(target, QString())) {
      co_return _usageError(
          QStringLiteral("--bypass %1: %2").arg(external(target), external(*problem)));
    }
  }

  // Only from here on: until now Ctrl+C simply ends the process, also during a password prompt.
  InterruptWatcher interrupts;
  // Made before connect() is called, as the interrupted path below needs it too.
  ConnectMonitor monitor(&controller, &_output);
  // An interrupt during the attempt (a slow route table, a slow engine) ends the wait at once.
  QCoro::Task<void> attempt = controller.connect();
  const bool attempted = co_await _untilInterrupted(std::move(attempt), &interrupts);
  if (!self) co_return kFailure;
  if (!attempted) {
    // The monitor hears of the stop before the disconnect can change the status.
    monitor.beginStopping();
    // No member is used after this co_await, so no test of `self` follows.
    co_await controller.disconnect();
    co_return kSuccess;
  }
  // A failed connect shows in lastError(); an exception from the task has already been thrown
  // again by _untilInterrupted().
  if (controller.lastError()) {
    _output.error(*controller.lastError());
    co_return kFailure;
  }
  // The field follows the engine's status poll, which may still tell of the time before.
  co_await _waitForStatus(VpnStatus::connected);
  if (!self) co_return kFailure;
  // The wait above has a limit of three seconds, so this is reached even when the connected status
  // has not been seen.
  monitor.enterForeground();
  // The connect's work (sign-in replies, the route table) is over: the heap gives back the pages
  // it freed instead of keeping them for the hours the session may last.
  QTimer::singleShot(kHeapTrimDelay, &monitor, [] { trimFreedHeap(); });

  // The end or an interrupt may have come before anyone listens to the signals; waiting for a
  // signal that has already passed would never return. When both have happened, the monitor's code
  // goes first.
  std::optional<int> code = monitor.endCode();
  if (!code && interrupts.interrupted()) code = monitor.interruptCode();
  if (!code) {
    // An interrupt is passed on as the monitor's own signal, so that one wait covers both ways to
    // end. With the monitor as context the connection goes when the monitor does.
    QObject::connect(&interrupts, &InterruptWatcher::interruptRequested, &monitor,
                     [&monitor] { emit monitor.ended(monitor.interruptCode()); });
    const std::chrono::milliseconds noLimit{-1};
    const auto ended = co_await nextSignal(&monitor, &ConnectMonitor::ended, noLimit);
    if (!self) co_return kFailure;
    // The signal's first argument is the exit status; a wait that ends without the signal counts
    // as a failure.
    code = ended ? std::get<0>(*ended) : kFailure;
  }

  // Whatever ended the session, the tunnel is taken down before the process goes.
  monitor.beginStopping();
  co_await controller.disconnect();
  if (!self) co_return kFailure;
  // The final status comes with the engine's next status poll.
  co_await _waitForStatus(VpnStatus::disconnected);
  co_return *code;
}

// Three things can come of asking: an answer, an exception kept in `failure`, or neither when the
// time limit has run out. The last leaves `statistics` empty and is reported as no answer.
QCoro::Task<int> CliRunner::_status() {
  QPointer<CliRunner> self(this);
  VpnService* engine = _dependencies->vpnService.get();
  std::optional<TunnelStatistics> statistics;
  std::exception_ptr failure;
  try {
    // Held in a named variable for the compiler's sake, as explained in run().
    QCoro::Task<TunnelStatistics> asked = engine->getStatistics();
    statistics = co_await withTimeout(std::move(asked), kEngineAnswerWait);
  } catch (...) {
    // Kept for later because C++ does not allow a co_await inside a handler, and the second
    // question below needs one.
    failure = std::current_exception();
  }
  if (!self) co_return kFailure;
  // An engine without the statistics still tells its state.
  if (failure && isNotImplemented(failure)) {
    // Cleared so that only the outcome of the second question counts from here on.
    failure = nullptr;
    try {
      QCoro::Task<VpnStatus> asked = engine->getStatus();
      const std::optional<VpnStatus> state =
          co_await withTimeout(std::move(asked), kEngineAnswerWait);
      if (state) {
        // Only the state is filled in; the other members keep their defaults.
        statistics.emplace();
        statistics->state = *state;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return kFailure;
  }
  if (failure) {
    _output.error(engineQuestionFailure(failure, _output.strings()));
    co_return kFailure;
  }
  if (!statistics) {
    _output.error(_output.strings().cliEngineNoAnswer());
    co_return kFailure;
  }
  const QStringList lines =
      status_text::lines(*statistics, _output.strings(), QDateTime::currentDateTime());
  _output.result(lines.join(QLatin1Char('\n')), statistics->toJson());
  // Tells that the engine has answered, not that a tunnel is up: a disconnected engine is a
  // success too.
  co_return kSuccess;
}

// Runs `task` until it ends or the user interrupts. True means that it ended, false that it is
// still unfinished; its exception is thrown on. An interrupted task is not cancelled, only no
// longer waited for, so the caller has to undo its work, as _connect() does with disconnect().
QCoro::Task<bool> CliRunner::_untilInterrupted(QCoro::Task<void> task,
                                               InterruptWatcher* interrupts) {
  // Shared with the running task, which may finish after this function has returned and still
  // needs a place for its result.
  auto state = std::make_shared<async_detail::RaceState<bool>>();
  async_detail::runIntoVoid(std::move(task), state);
  // Either event may already have happened, and its signal would then be missed.
  if (!state->finished && !interrupts->interrupted()) {
    // One gate for both events, so the wait resumes exactly once.
    async_detail::Completion gate;
    // Later events are ignored once the gate is open. The gate is also the context of both
    // connections, so they end with this frame and cannot reach its locals afterwards.
    bool opened = false;
    const auto open = [&gate, &opened] {
      if (opened) return;
      opened = true;
      emit gate.done();
    };
    QObject::connect(&state->completion, &async_detail::Completion::done, &gate, open);
    QObject::connect(interrupts, &InterruptWatcher::interruptRequested, &gate, open);
    co_await qCoro(&gate, &async_detail::Completion::done);
  }
  // The task's state decides, not the event that opened the gate: a task that has finished counts
  // as ended even when an interrupt came as well. _connect() then still finds the interrupt by
  // asking the watcher.
  if (!state->finished) co_return false;
  if (state->error) std::rethrow_exception(state->error);
  co_return true;
}

// Gives no result: after at most about three seconds the callers go on, whether the status was
// reached or not.
QCoro::Task<void> CliRunner::_waitForStatus(VpnStatus wanted) {
  QPointer<CliRunner> self(this);
  QElapsedTimer waited;
  waited.start();
  // changed() may tell of something other than the status, so the condition is tested again after
  // each signal. The runner and the controller are tested too, as either may go during the wait.
  while (self && _controller && _controller->status() != wanted &&
         waited.elapsed() < kStatusWait.count()) {
    // Each round waits only for the rest of the time: after 1200 ms there are 1800 ms left, so
    // frequent signals do not stretch the limit.
    const auto left = kStatusWait - std::chrono::milliseconds(waited.elapsed());
    co_await nextSignal(_controller.get(), &AppController::changed, left);
  }
}
