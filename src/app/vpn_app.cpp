#include "app/vpn_app.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "app/deep_link.h"
#include "app/desktop_notifier.h"
#include "app/tray_icon.h"
#include "app/window_placement.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "core/storage/storage_keys.h"
#include "engine/engine_choice.h"

namespace {
const QString kSource = QStringLiteral("VpnApp");
// The engine's dynamic property that holds the object exposed to it.
constexpr const char* kExposedProperty = "_varrowmedeVpnApp";

// The update's address when it is one the program may hand to the desktop, else nothing.
std::optional<QUrl> updateLink(const AppController* controller) {
  if (!controller || !controller->versionInfo()) return std::nullopt;
  QUrl url(controller->versionInfo()->downloadUrl, QUrl::StrictMode);
  // The address comes from the server: any other scheme could start a local program or open a
  // local file through the desktop's launcher.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return std::nullopt;
  }
  return url;
}

// A query item of a signed download address that lets anyone who reads it fetch the file.
bool carriesSecret(const QString& name) {
  if (diagnostic_log::isSensitiveName(name)) return true;
  const QString folded = name.toLower();
  static const char* const kWords[] = {"signature", "secret", "credential", "auth"};
  for (const char* word : kWords) {
    if (folded.contains(QLatin1String(word))) return true;
  }
  return folded == QLatin1String("sig") || folded == QLatin1String("key");
}

// The address as the screen may show it: what carries a secret is masked.
QString shownAddress(QUrl url) {
  QUrlQuery query(url);
  QList<std::pair<QString, QString>> items = query.queryItems();
  for (auto& [name, value] : items) {
    if (carriesSecret(name) && !value.isEmpty()) value = diagnostic_log::kMask;
  }
  query.setQueryItems(items);
  url.setQuery(query);
  if (url.hasFragment()) url.setFragment(diagnostic_log::kMask);
  return url.toDisplayString(QUrl::RemovePassword);
}
}  // namespace

VpnApp::VpnApp(OptionsFactory optionsFactory, QObject* parent)
    : QObject(parent),
      _optionsFactory(std::move(optionsFactory)),
      _localeController(std::make_unique<LocaleController>()) {
  openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  QObject::connect(_localeController.get(), &LocaleController::changed, this, [this] {
    const AppLocale locale = _localeController->locale();
    AppStrings::setInterfaceLocale(locale);
    if (_controller) _controller->setLocale(locale);
    if (_wizard) _wizard->setLocale(locale);
    if (_tray) _tray->refresh();
    emit languageChanged();
    emit windowTitleChanged();
  });
}

// After _exit() this is a second clean-up; it finds the pointers already empty and does nothing
// more.
VpnApp::~VpnApp() {
  _cleanupBeforeExit();
}

// Later calls do nothing, even after a failed start.
void VpnApp::start() {
  if (_startRequested) return;
  _startRequested = true;
  startDetached(_initAsync(), QStringLiteral("initAsync"), kSource);
}

QCoro::Task<void> VpnApp::_initAsync() {
  QPointer<VpnApp> self(this);
  // Built outside the co_await expression: g++ 12 mis-compiles a conditional inside one.
  AppDependencies::Options options;
  if (_optionsFactory) options = _optionsFactory();
  if (!options.chooseEngine) options.chooseEngine = chooseEngine;
  std::unique_ptr<AppDependencies> deps;
  try {
    deps = co_await AppDependencies::build(std::move(options));
  } catch (const ConfigError& error) {
    if (!self) co_return;
    logDiagnostic(QStringLiteral("start failed: ") + error.message(), kSource);
    _startError = t(QStringLiteral("err_engine_setting")) + QStringLiteral(": ") + error.message();
    emit stateChanged();
    co_return;
  }
  if (!self || _closing) co_return;
  _dependencies = std::move(deps);
  // First, while the loading screen shows: the window goes back where it was.
  co_await _restorePlacement();
  if (!self || _closing) co_return;
  if (!_dependencies->engineServiceSocket.isEmpty()) {
    // Known before the home shows, so that it never offers a connect the service cannot make.
    _engineService = std::make_unique<EngineServiceWatch>(_dependencies->engineServiceSocket);
    QObject::connect(_engineService.get(), &EngineServiceWatch::changed, this, [this] {
      if (_tray) _tray->refresh();
      emit engineServiceChanged();
    });
    co_await _engineService->check();
    if (!self || _closing) co_return;
  }
  // Before anything shows a text: the saved language.
  try {
    const std::optional<QString> choice =
        co_await _dependencies->preferences->read(storage_keys::language);
    if (!self || _closing) co_return;
    if (choice) _applyLanguage(*choice);
  } catch (...) {
    if (!self) co_return;
    logDiagnostic(QStringLiteral("read language failed: ") + errorText(std::current_exception()),
                  kSource);
  }
  _controller = std::make_unique<AppController>(
      _dependencies->repository.get(), _dependencies->vpnService.get(),
      _dependencies->preferences.get(), _dependencies->secureStore.get());
  _controller->setLocale(_localeController->locale());
  // Only the window connects at start, and only through an engine that can connect.
  _controller->canConnectAtStart = [this] { return engineServiceReady(); };
  if (_tray) _tray->setController(_controller.get());
  _notifier = std::make_unique<DesktopNotifier>(_controller.get(),
                                                [this](const QString& key) { return t(key); });

  bool tutorialSeen = false;
  try {
    tutorialSeen =
        (co_await _dependencies->preferences->read(storage_keys::tutorialSeen)).value_or(false);
  } catch (...) {
    if (self)
      logDiagnostic(
          QStringLiteral("read tutorial_seen failed: ") + errorText(std::current_exception()),
          kSource);
  }
  if (!self || _closing) co_return;
  _showTutorial = !tutorialSeen;
  co_await _checkExternalControlPrompt();
  if (!self || _closing || !_controller) co_return;
  _started = true;
  QObject::connect(_controller.get(), &AppController::changed, this, &VpnApp::_onControllerChanged);
  emit controllerChanged();
  _refreshView();
  // Now that it is known whether this is the first run.
  for (const QString& link : std::exchange(_waitingLinks, QStringList())) handleLink(link);
}

QCoro::Task<void> VpnApp::_checkExternalControlPrompt() {
  QPointer<VpnApp> self(this);
  try {
    const bool prompted =
        (co_await _dependencies->preferences->read(storage_keys::externalControlPrompted))
            .value_or(false);
    if (!self || prompted || _closing) co_return;
    // Set before the write, so the prompt still appears in this run when the write fails.
    _externalControlPromptPending = true;
    // Written when the prompt is scheduled, so it is offered at most once per installation.
    co_await _dependencies->preferences->write(storage_keys::externalControlPrompted, true);
  } catch (...) {
    if (self)
      logDiagnostic(
          QStringLiteral("externalControlPrompt failed: ") + errorText(std::current_exception()),
          kSource);
  }
}

// The first match wins, so the order matters: a start error hides everything, and the tutorial
// comes before the sign-in screens. A signed-in user who is adding a service gets the wizard, not
// home.
QString VpnApp::screen() const {
  if (!_startError.isEmpty()) return QStringLiteral("startError");
  if (!_controller || !_started) return QStringLiteral("loading");
  if (_showTutorial) return QStringLiteral("tutorial");
  // A returning user sees the sign-in run, not an empty wizard.
  if (!_controller->loggedIn() && !_addingService && _controller->autoSigningIn())
    return QStringLiteral("signingIn");
  if (!_controller->loggedIn() || _addingService) return QStringLiteral("wizard");
  return QStringLiteral("home");
}

QString VpnApp::windowTitle() const {
  QString name = t(QStringLiteral("app_title"));
  if (!_controller || !_controller->loggedIn()) return name;
  return name + QStringLiteral(" · ") + statusLabel(static_cast<int>(_controller->status()));
}

void VpnApp::_onControllerChanged() {
  emit windowTitleChanged();
  // The changed signal comes many times; the check starts after sign-in and not again once it has
  // been started.
  if (_controller->loggedIn() && !_controller->versionCheckStarted()) {
    startDetached(_controller->checkVersion(), QStringLiteral("checkVersion"), kSource);
  }
  _refreshView();
}

// Re-evaluates what the window shows, as a rebuild would.
void VpnApp::_refreshView() {
  const QString current = screen();
  if (current == QLatin1String("wizard")) {
    if (!_wizard) {
      _wizard =
          std::make_unique<AddServicePageState>(_controller.get(), _localeController->locale());
      QPointer<VpnApp> self(this);
      // The wizard calls this itself, and the refresh that follows may remove the wizard.
      _wizard->onDone = [self] {
        if (self) self->_closeAddService();
      };
      // Once: the service that could not be signed in to at start, with what went wrong.
      const std::optional<ServiceEntry> failed = _controller->failedAutoSignIn();
      if (failed && !_failedAutoSignInShown) {
        _failedAutoSignInShown = true;
        _wizard->showFailedSignIn(failed->liUrl, failed->username, _controller->lastError());
      }
    }
  } else if (_wizard) {
    // Deleted later because this can run inside the wizard's own onDone; deleting it at once would
    // destroy an object whose code is still running. The pointer is already empty here, so the
    // next visit makes a fresh wizard.
    _wizard.release()->deleteLater();
  }
  // Sent after the wizard has been made or dropped, so that readers find it matching the screen.
  emit stateChanged();
  if (current == QLatin1String("wizard") || current == QLatin1String("home")) {
    _maybeShowExternalControlDialog();
  }
  if (current == QLatin1String("home")) _maybeShowUpdateDialog();
}

void VpnApp::_maybeShowExternalControlDialog() {
  if (!_externalControlPromptPending) return;
  _externalControlPromptPending = false;
  QTimer::singleShot(0, this, [this] {
    if (_closing) return;
    _externalControlAsked = true;
    emit externalControlPromptRequested();
  });
}

void VpnApp::_maybeShowUpdateDialog() {
  if (_updateDialogShown || !_controller || !_controller->versionInfo()) return;
  _updateDialogShown = true;
  // A copy, because the controller may be gone when the timer fires.
  const QVariant info = QVariant::fromValue(*_controller->versionInfo());
  QTimer::singleShot(0, this, [this, info] {
    if (!_closing) emit updateDialogRequested(info);
  });
}

void VpnApp::setTabIndex(int index) {
  // Tabs run from 0 to 2; other values and the current tab change nothing and send no signal.
  if (index < 0 || index > 2 || index == _tabIndex) return;
  _tabIndex = index;
  emit stateChanged();
}

void VpnApp::exposeTo(QQmlEngine& engine) {
  // Stored as a guarded pointer, so exposedTo() finds null rather than a dangling address once
  // this object is destroyed.
  engine.setProperty(kExposedProperty, QVariant::fromValue(QPointer<VpnApp>(this)));
}

VpnApp* VpnApp::exposedTo(QQmlEngine& engine) {
  if (VpnApp* app = engine.property(kExposedProperty).value<QPointer<VpnApp>>()) return app;
  // A program that still hands the root state over as the context property "vpnApp" (before
  // the singleton) gets the same object.
  return qobject_cast<VpnApp*>(
      engine.rootContext()->contextProperty(QStringLiteral("vpnApp")).value<QObject*>());
}

void VpnApp::_applyLanguage(const QString& choice) {
  AppLocale locale = AppLocale::zh;
  if (choice == QLatin1String("en")) {
    locale = AppLocale::en;
  } else if (choice == QLatin1String("system")) {
    locale = appLocaleForLanguage(QLocale::languageToCode(QLocale::system().language()));
  } else if (choice != QLatin1String("zh")) {
    return;  // an unknown stored value keeps the default
  }
  // Two choices can mean the same locale: going from "system" to "en" on an English desktop
  // changes no text, but the choice shown in the settings has changed and still needs the signal.
  const bool choiceChanged = _languageChoice != choice;
  _languageChoice = choice;
  if (_localeController->locale() != locale) {
    _localeController->setLocale(locale);  // emits languageChanged
  } else if (choiceChanged) {
    emit languageChanged();
  }
}

void VpnApp::chooseLanguage(const QString& choice) {
  if (choice == _languageChoice) return;
  _applyLanguage(choice);
  // An unknown choice was turned down above and is not saved. Before the dependencies exist, a
  // valid one holds for this run without being stored.
  if (_languageChoice != choice || !_dependencies) return;
  // The store and the value are passed as parameters, which the coroutine keeps in its own frame;
  // captures would be lost with the temporary lambda while the write is still pending.
  startDetached(
      [](PreferencesStore* preferences, QString value) -> QCoro::Task<void> {
        co_await preferences->write(storage_keys::language, std::move(value));
      }(_dependencies->preferences.get(), choice),
      QStringLiteral("saveLanguage"), kSource);
}

QString VpnApp::t(const QString& key) const {
  return AppStrings::forLocale(_localeController->locale())[key];
}

QString VpnApp::statusLabel(int status) const {
  return vpnStatusLabel(static_cast<VpnStatus>(status), _localeController->locale());
}

void VpnApp::advanceTutorial() {
  // Step 1 still moves on to 2; the next call, at 2, ends the tutorial.
  if (_tutorialStep > 1) {
    dismissTutorial();
    return;
  }
  ++_tutorialStep;
  emit stateChanged();
}

void VpnApp::dismissTutorial() {
  startDetached(_dismissTutorial(), QStringLiteral("dismissTutorial"), kSource);
}

QCoro::Task<void> VpnApp::_dismissTutorial() {
  QPointer<VpnApp> self(this);
  // Hidden before the write, so a slow or failing store does not hold the user in the tutorial.
  _showTutorial = false;
  _refreshView();
  if (!_dependencies) co_return;
  try {
    co_await _dependencies->preferences->write(storage_keys::tutorialSeen, true);
  } catch (...) {
    if (self)
      logDiagnostic(
          QStringLiteral("write tutorial_seen failed: ") + errorText(std::current_exception()),
          kSource);
  }
}

void VpnApp::_showAddService() {
  _addingService = true;
  _refreshView();
}

void VpnApp::_closeAddService() {
  // This returns to home only for a signed-in user; without a sign-in, screen() still answers
  // wizard.
  _addingService = false;
  _refreshView();
}

void VpnApp::acceptExternalControl() {
  if (_controller) {
    startDetached(_controller->setExternalControlEnabled(true),
                  QStringLiteral("setExternalControlEnabled"), kSource);
  }
}

void VpnApp::launchUpdate() {
  if (!_controller || !_controller->versionInfo()) return;
  const std::optional<QUrl> url = updateLink(_controller.get());
  // The host only, in both lines: the rest of the address may carry a token.
  const QString host = QUrl(_controller->versionInfo()->downloadUrl).host();
  if (!url) {
    logDiagnostic(
        QStringLiteral("update link refused: not an https address (host \"%1\")").arg(host),
        kSource);
    return;
  }
  if (openUrl(*url)) return;
  // No browser, or none that takes it: the user can still open the address by hand.
  logDiagnostic(
      QStringLiteral("update link: the desktop could not open it (host \"%1\")").arg(host),
      kSource);
  emit updateLinkUnopened(shownAddress(*url));
}

void VpnApp::copyUpdateLink() const {
  if (const std::optional<QUrl> url = updateLink(_controller.get())) {
    QGuiApplication::clipboard()->setText(url->toString(QUrl::FullyEncoded));
  }
}

QSize VpnApp::fittedWindowSize(QSize wanted) const {
  return window_placement::firstWindowSize(wanted);
}

QCoro::Task<void> VpnApp::_restorePlacement() {
  if (_placement || !_window || !_dependencies) co_return;
  _placement = std::make_unique<WindowPlacement>(_window, _dependencies->preferences.get());
  co_await _placement->restore();
}

void VpnApp::handleLink(const QString& link) {
  if (_closing) return;
  const std::optional<ImportLink> parsed = parseImportLink(link);
  if (parsed && (!_controller || !_started)) {
    _waitingLinks.append(link);  // handled once the window has started
    return;
  }
  LinkContext context;
  if (_controller) {
    context.signedIn = _controller->loggedIn();
    context.externalControl = _controller->externalControlEnabled();
    context.externalControlQuestionOpen =
        !context.externalControl && _externalControlQuestionOpen();
    context.busy = _controller->busy();
  }
  const LinkUse use = linkUse(parsed, context);
  if (use == LinkUse::signIn) {
    _controller->startLogin(parsed->liUrl, parsed->username, parsed->password);
  } else if (use == LinkUse::fillAddress) {
    _controller->setPendingLiUrl(parsed->liUrl);
  } else {
    // What a link holds stays out of the log and off the screen: it may carry a password.
    logDiagnostic(QStringLiteral("import link ignored: ") + linkIgnoredReason(use), kSource);
    QString notice = t(QLatin1String(linkNoticeKey(use)));
    if (use == LinkUse::signedIn) notice = notice.arg(_controller->serviceLabel());
    emit noticeRequested(notice);
    _notice.show(_window, notice);
  }
}

bool VpnApp::_externalControlQuestionOpen() {
  // Still to come: after the tutorial, over the first screen built from the controller.
  if (_externalControlPromptPending) return true;
  if (!_externalControlAsked) return false;
  // Asked: open until the window's dialog has closed (or went with the screens it was over).
  const QObject* dialog =
      _window ? _window->findChild<QObject*>(QStringLiteral("externalControlDialog")) : nullptr;
  _externalControlAsked = dialog && dialog->property("visible").toBool();
  return _externalControlAsked;
}

void VpnApp::onWindowClose() {
  if (_closing) return;
  // A tunnel that is up or on its way up is not left to the engine without asking.
  const bool tunnelAtStake =
      _controller && (_controller->status() == VpnStatus::connected ||
                      _controller->status() == VpnStatus::connecting ||
                      _controller->activity() == AppController::Activity::connecting);
  if (!tunnelAtStake) {
    _exit();
    return;
  }
  // Nothing closes yet: the answer comes back through answerCloseDialog().
  emit closeDialogRequested();
}

// Any answer other than exit or minimize does nothing, and the window stays as it is.
void VpnApp::answerCloseDialog(const QString& answer) {
  if (answer == QLatin1String("exit")) {
    startDetached(_disconnectAndExit(), QStringLiteral("disconnectAndExit"), kSource);
  } else if (answer == QLatin1String("minimize")) {
    // Out of the way but at hand: in the tray where there is one.
    if (_window && _tray) {
      _window->hide();
    } else if (_window) {
      _window->showMinimized();
    }
  }
}

void VpnApp::setWindow(QQuickWindow* window) {
  _window = window;
  if (_window && _dependencies && !_placement) {
    startDetached(_restorePlacement(), QStringLiteral("restorePlacement"), kSource);
  }
  if (!_window || _tray || !TrayIcon::available()) return;
  TrayIcon::Actions actions;
  actions.showWindow = [this] { showWindow(); };
  actions.quit = [this] { answerCloseDialog(QStringLiteral("exit")); };
  actions.canConnect = [this] { return engineServiceReady(); };
  actions.toolTip = [this] {
    QString tip = t(QStringLiteral("app_title"));
    if (!engineServiceReady()) tip += QLatin1Char('\n') + t(QStringLiteral("engine_not_running"));
    if (!_controller || !_controller->loggedIn()) return tip;
    const QString service = _controller->serviceLabel();
    tip += QLatin1Char('\n') + statusLabel(static_cast<int>(_controller->status()));
    if (!service.isEmpty()) tip += QStringLiteral(" · ") + service;
    const QString node = TrayIcon::tunnelNodeName(*_controller);
    if (!node.isEmpty()) tip += QStringLiteral(" · ") + node;
    if (_controller->trafficBlocked())
      tip += QLatin1Char('\n') + t(QStringLiteral("connect_traffic_blocked"));
    return tip;
  };
  _tray =
      std::make_unique<TrayIcon>([this](const QString& key) { return t(key); }, std::move(actions));
  if (_controller) _tray->setController(_controller.get());
}

void VpnApp::showWindow() {
  if (!_window || _closing) return;
  // This brings back a window that was hidden to the tray as well as a minimized one.
  _window->showNormal();
  _window->raise();
  _window->requestActivate();
}

QCoro::Task<void> VpnApp::_disconnectAndExit() {
  QPointer<VpnApp> self(this);
  // The exit waits for the disconnect to finish, since _exit() disposes of the controller and the
  // engine behind it.
  if (_controller) co_await _controller->disconnectNow();
  if (self) _exit();
}

void VpnApp::_exit() {
  if (_closing) return;
  _closing = true;
  // Before the stores go.
  if (_placement) _placement->saveNow();
  _cleanupBeforeExit();
  if (_window) _window->destroy();
  emit exitRequested(0);
}

void VpnApp::_cleanupBeforeExit() {
  _placement.reset();
  _tray.reset();
  _engineService.reset();
  _wizard.reset();
  // The controller goes first: it holds references into the dependencies.
  if (_controller) {
    _controller->dispose();
    _controller.reset();
    emit controllerChanged();
  }
  if (_dependencies) {
    _dependencies->dispose();
    _dependencies.reset();
  }
}
