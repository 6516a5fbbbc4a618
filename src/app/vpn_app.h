#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>
#include <memory>

#include "app/add_service_page_state.h"
#include "app/window_notice.h"
#include "core/config/app_config.h"
#include "core/i18n/locale_controller.h"
#include "core/services/engine_service_watch.h"
#include "core/state/app_controller.h"
#include "core/state/app_dependencies.h"

class QQmlEngine;

// The root screen's state: owns the locale, the dependencies and the controller, builds them
// without blocking the window, decides what the window shows, receives import links, schedules
// the first-run prompt and the update dialog, and handles the close button. The screens reach it
// as the singleton VpnApp of module Varrowmede (declared in qml_types).
class DesktopNotifier;
class TrayIcon;
class WindowPlacement;
class VpnApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(AppController* controller READ controller NOTIFY controllerChanged)
  Q_PROPERTY(LocaleController* localeController READ localeController CONSTANT)
  Q_PROPERTY(QString screen READ screen NOTIFY stateChanged)
  Q_PROPERTY(bool showTutorial READ showTutorial NOTIFY stateChanged)
  Q_PROPERTY(int tutorialStep READ tutorialStep NOTIFY stateChanged)
  Q_PROPERTY(bool addingService READ addingService NOTIFY stateChanged)
  Q_PROPERTY(int tabIndex READ tabIndex WRITE setTabIndex NOTIFY stateChanged)
  Q_PROPERTY(AddServicePageState* wizard READ wizard NOTIFY stateChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  // What the user chose: "zh", "en" or "system".
  Q_PROPERTY(QString languageChoice READ languageChoice NOTIFY languageChanged)
  Q_PROPERTY(bool simulatedEngine READ simulatedEngine NOTIFY controllerChanged)
  // False while the engine is the engine service and that does not serve this user: the Connect
  // page then says so instead of offering to connect.
  Q_PROPERTY(bool engineServiceReady READ engineServiceReady NOTIFY engineServiceChanged)
  Q_PROPERTY(QString startError READ startError NOTIFY stateChanged)
  // The application's name, with the tunnel's state once signed in.
  Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY windowTitleChanged)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

 public:
  using OptionsFactory = std::function<AppDependencies::Options()>;

  explicit VpnApp(OptionsFactory optionsFactory = {}, QObject* parent = nullptr);
  ~VpnApp() override;

  // Makes this object the singleton VpnApp of the screens that `engine` loads from now on. The
  // engine must not outlive it.
  void exposeTo(QQmlEngine& engine);
  // The object exposed to `engine`, if any.
  static VpnApp* exposedTo(QQmlEngine& engine);

  // Starts the asynchronous start; the window shows the loading screen until it ends.
  void start();
  // The window the root state shows and hides; with it comes the tray icon, where the desktop
  // has a tray.
  void setWindow(QQuickWindow* window);
  // Brings the window back and to the front: from the tray, minimised, or behind others.
  Q_INVOKABLE void showWindow();
  TrayIcon* tray() const { return _tray.get(); }
  // The link the program was started with, handled once the window has started.
  void setInitialLink(const QString& link) {
    if (!link.isEmpty()) _waitingLinks.prepend(link);
  }

  AppController* controller() const { return _controller.get(); }
  LocaleController* localeController() const { return _localeController.get(); }
  AppDependencies* dependencies() const { return _dependencies.get(); }
  QString screen() const;
  bool showTutorial() const { return _showTutorial; }
  int tutorialStep() const { return _tutorialStep; }
  bool addingService() const { return _addingService; }
  int tabIndex() const { return _tabIndex; }
  void setTabIndex(int index);
  AddServicePageState* wizard() const { return _wizard.get(); }
  QString language() const { return _localeController->languageCode(); }
  QString languageChoice() const { return _languageChoice; }
  // Shows the window in "zh", "en" or the system's language ("system") and keeps the choice.
  Q_INVOKABLE void chooseLanguage(const QString& choice);
  bool simulatedEngine() const { return _dependencies && _dependencies->simulatedEngine; }
  bool engineServiceReady() const { return !_engineService || _engineService->running(); }
  // Set once started when the engine is the engine service.
  EngineServiceWatch* engineService() const { return _engineService.get(); }
  // The user started the service: asks it again at once.
  Q_INVOKABLE void recheckEngineService() {
    if (_engineService) _engineService->recheck();
  }
  // Why the window cannot start (e.g. an unknown engine setting); empty normally.
  QString startError() const { return _startError; }
  QString windowTitle() const;
  static QString appVersion() { return build_info::version(); }
  Q_INVOKABLE void quitAfterStartError() { emit exitRequested(2); }

  // The text of a key in the window's language.
  Q_INVOKABLE QString t(const QString& key) const;
  Q_INVOKABLE QString statusLabel(int status) const;

  Q_INVOKABLE void advanceTutorial();
  Q_INVOKABLE void dismissTutorial();
  Q_INVOKABLE void _showAddService();
  Q_INVOKABLE void closeAddService() { _closeAddService(); }
  Q_INVOKABLE void acceptExternalControl();
  Q_INVOKABLE void launchUpdate();
  // Puts the update's whole address on the clipboard; the screen shows it with secrets masked.
  Q_INVOKABLE void copyUpdateLink() const;
  // Opens an address outside the program; the desktop's launcher unless a test replaces it.
  std::function<bool(const QUrl&)> openUrl;
  // The first window's size: `wanted`, smaller where the screen's free area is.
  Q_INVOKABLE QSize fittedWindowSize(QSize wanted) const;
  // Opens the in-app browser over the home on an address (with a title, or none).
  Q_INVOKABLE void openBrowser(const QString& url, const QString& title) {
    emit browserRequested(url, title);
  }
  // An import link from the command line or a second start. One that is not used says why in a
  // notice over the window (noticeRequested), never with anything the link holds.
  Q_INVOKABLE void handleLink(const QString& link);

  // The window's close button lands here; a connected tunnel first asks closeDialogRequested.
  Q_INVOKABLE void onWindowClose();
  // "exit", "minimize" or anything else (cancel).
  Q_INVOKABLE void answerCloseDialog(const QString& answer);

 signals:
  void controllerChanged();
  void stateChanged();
  void languageChanged();
  void windowTitleChanged();
  void engineServiceChanged();
  // Shown after the current frame by the window.
  void externalControlPromptRequested();
  void updateDialogRequested(const QVariant& info);
  void closeDialogRequested();
  void browserRequested(const QString& url, const QString& title);
  // A short notice for the user, shown over whatever screen is up.
  void noticeRequested(const QString& text);
  // The update's address could not be opened: the window says so and shows it.
  void updateLinkUnopened(const QString& shownAddress);
  // The process should end with this exit code.
  void exitRequested(int code);

 private:
  QCoro::Task<void> _initAsync();
  QCoro::Task<void> _checkExternalControlPrompt();
  QCoro::Task<void> _dismissTutorial();
  QCoro::Task<void> _disconnectAndExit();
  QCoro::Task<void> _restorePlacement();
  void _onControllerChanged();
  void _refreshView();
  void _maybeShowExternalControlDialog();
  void _maybeShowUpdateDialog();
  void _closeAddService();
  void _cleanupBeforeExit();
  void _exit();
  void _applyLanguage(const QString& choice);
  // The first run's question about external control is still to come or open.
  bool _externalControlQuestionOpen();

  OptionsFactory _optionsFactory;
  std::unique_ptr<LocaleController> _localeController;
  std::unique_ptr<AppDependencies> _dependencies;
  std::unique_ptr<EngineServiceWatch> _engineService;
  std::unique_ptr<AppController> _controller;
  std::unique_ptr<AddServicePageState> _wizard;
  QPointer<QQuickWindow> _window;
  // Links that came before the window had started, the password inside them too: in memory only.
  QStringList _waitingLinks;
  WindowNotice _notice;
  // The question about external control has been put to the user in this run.
  bool _externalControlAsked = false;
  QString _startError;
  QString _languageChoice = QStringLiteral("zh");
  int _tabIndex = 0;
  bool _showTutorial = false;
  int _tutorialStep = 0;
  bool _addingService = false;
  bool _externalControlPromptPending = false;
  bool _updateDialogShown = false;
  bool _started = false;  // the first-run flags have been read
  std::unique_ptr<DesktopNotifier> _notifier;
  std::unique_ptr<TrayIcon> _tray;
  std::unique_ptr<WindowPlacement> _placement;
  bool _failedAutoSignInShown = false;
  bool _closing = false;
  bool _startRequested = false;
};
