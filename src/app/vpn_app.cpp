#include "app/vpn_app.h"

#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include "app/deep_link.h"
#include "app/desktop_notifier.h"
#include "app/tray_icon.h"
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
}  // namespace

VpnApp::VpnApp(OptionsFactory optionsFactory, QObject* parent)
    : QObject(parent),
      _optionsFactory(std::move(optionsFactory)),
      _localeController(std::make_unique<LocaleController>()) {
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

VpnApp::~VpnApp() {
  _cleanupBeforeExit();
}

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
  if (_tray) _tray->setController(_controller.get());
  _notifier = std::make_unique<DesktopNotifier>(_controller.get(),
                                                [this](const QString& key) { return t(key); });
  if (!_initialLink.isEmpty()) handleLink(std::exchange(_initialLink, QString()));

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
}

QCoro::Task<void> VpnApp::_checkExternalControlPrompt() {
  QPointer<VpnApp> self(this);
  try {
    const bool prompted =
        (co_await _dependencies->preferences->read(storage_keys::externalControlPrompted))
            .value_or(false);
    if (!self || prompted || _closing) co_return;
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
    _wizard.release()->deleteLater();
  }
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
    if (!_closing) emit externalControlPromptRequested();
  });
}

void VpnApp::_maybeShowUpdateDialog() {
  if (_updateDialogShown || !_controller || !_controller->versionInfo()) return;
  _updateDialogShown = true;
  const QVariant info = QVariant::fromValue(*_controller->versionInfo());
  QTimer::singleShot(0, this, [this, info] {
    if (!_closing) emit updateDialogRequested(info);
  });
}

void VpnApp::setTabIndex(int index) {
  if (index < 0 || index > 2 || index == _tabIndex) return;
  _tabIndex = index;
  emit stateChanged();
}

void VpnApp::exposeTo(QQmlEngine& engine) {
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
  if (_languageChoice != choice || !_dependencies) return;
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
  const QUrl url(_controller->versionInfo()->downloadUrl, QUrl::StrictMode);
  // The address comes from the server: any other scheme could start a local program or open a
  // local file through the desktop's launcher.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    // The host only: the rest of the address may carry a token.
    logDiagnostic(
        QStringLiteral("update link refused: not an https address (host \"%1\")").arg(url.host()),
        kSource);
    return;
  }
  // A launcher that cannot open it leaves the program as it was.
  QDesktopServices::openUrl(url);
}

void VpnApp::handleLink(const QString& link) {
  const std::optional<ImportLink> parsed = parseImportLink(link);
  if (!parsed) return;
  if (!_controller) {
    _initialLink = link;  // handled once the controller exists
    return;
  }
  if (!_controller->externalControlEnabled() || _controller->loggedIn()) return;
  if (!parsed->username.isEmpty() && !parsed->password.isEmpty()) {
    _controller->startLogin(parsed->liUrl, parsed->username, parsed->password);
    return;
  }
  _controller->setPendingLiUrl(parsed->liUrl);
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
  emit closeDialogRequested();
}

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
  _window->showNormal();
  _window->raise();
  _window->requestActivate();
}

QCoro::Task<void> VpnApp::_disconnectAndExit() {
  QPointer<VpnApp> self(this);
  if (_controller) co_await _controller->disconnectNow();
  if (self) _exit();
}

void VpnApp::_exit() {
  if (_closing) return;
  _closing = true;
  _cleanupBeforeExit();
  if (_window) _window->destroy();
  emit exitRequested(0);
}

void VpnApp::_cleanupBeforeExit() {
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
