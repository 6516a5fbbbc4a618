#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <optional>

#include "cli/cli_arguments.h"
#include "cli/cli_output.h"
#include "core/models/service_entry.h"
#include "core/state/app_controller.h"
#include "core/state/app_dependencies.h"

class InterruptWatcher;

// Runs one command of varrowmede-cli over the same dependencies and controller as the window.
// Every rule lives in the controller; this class only picks the operation, waits for it and
// reports the outcome. Yields the process's exit status.
class CliRunner : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSuccess = 0;
  static constexpr int kFailure = 1;
  static constexpr int kUsage = 2;

  CliRunner(CliArguments arguments, QObject* parent = nullptr);
  ~CliRunner() override;

  QCoro::Task<int> run();

 private:
  QCoro::Task<int> _dispatch();
  QCoro::Task<int> _checkEngineService();
  void _announceSimulatedEngine() const;
  QCoro::Task<int> _services();
  QCoro::Task<int> _add();
  QCoro::Task<int> _switch();
  QCoro::Task<int> _rename();
  QCoro::Task<int> _remove();
  QCoro::Task<int> _report();
  QCoro::Task<int> _uploadLog();
  QCoro::Task<int> _checkUpdate();
  QCoro::Task<int> _split();
  QCoro::Task<int> _connect();
  QCoro::Task<int> _status();
  QCoro::Task<int> _signInForConnect();
  QCoro::Task<std::optional<QString>> _readPassword();
  int _chooseNodeAndProtocol();
  QCoro::Task<void> _waitForStatus(VpnStatus wanted);
  // Waits for the task or an interrupt, whichever comes first: true when the task ended. An
  // interrupted task goes on by itself and ends with the clean-up.
  static QCoro::Task<bool> _untilInterrupted(QCoro::Task<void> task, InterruptWatcher* interrupts);
  void _release();

  // The saved entry named by an id or a unique beginning of one; prints why when there is none.
  std::optional<ServiceEntry> _findEntry(const QString& idOrPrefix) const;
  std::optional<ServiceEntry> _activeEntry() const;
  int _usageError(const QString& message) const;
  // A table text in the chosen language, named by its accessor.
  using Text = QString (AppStrings::*)() const;
  // Prints the controller's last error, or the fallback text when it has none.
  int _failWithLastError(Text fallback) const;

  CliArguments _arguments;
  CliOutput _output;
  std::unique_ptr<AppDependencies> _dependencies;
  std::unique_ptr<AppController> _controller;
};
