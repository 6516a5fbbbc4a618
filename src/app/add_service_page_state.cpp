/*
 * Carries the add-service form from its fields to a finished sign-in. Field and step changes are
 * reported through one signal, and a submit with all fields filled moves the step to verifying,
 * then to done or error. A link address waiting in the controller fills an empty form, along with
 * the matching service's saved user name and password. The coroutines can outlast this object, so
 * after a wait they check a guarded pointer before touching members again.
 */
#include "app/add_service_page_state.h"

#include <QCoro/QCoroTimer>

#include "core/common/async.h"
#include "core/i18n/app_strings.h"

namespace {
const QString kSource = QStringLiteral("AddServicePage");
}

AddServicePageState::AddServicePageState(AppController* controller, AppLocale locale,
                                         QObject* parent)
    : QObject(parent), _controller(controller), _locale(locale) {
  if (_controller) {
    _subscription = QObject::connect(_controller, &AppController::changed, this,
                                     &AddServicePageState::_applyPendingLiUrl);
  }
  _applyPendingLiUrl();
}

AddServicePageState::~AddServicePageState() {
  QObject::disconnect(_subscription);
}

void AddServicePageState::setAddress(const QString& value) {
  if (_address == value) return;
  _address = value;
  emit changed();
}

void AddServicePageState::setUsername(const QString& value) {
  if (_username == value) return;
  _username = value;
  emit changed();
}

void AddServicePageState::setPassword(const QString& value) {
  if (_password == value) return;
  _password = value;
  emit changed();
}

void AddServicePageState::togglePasswordHidden() {
  _passwordHidden = !_passwordHidden;
  emit changed();
}

void AddServicePageState::setStep(Step step, std::optional<QString> error) {
  // The error is replaced on each step change, so a call without one clears the previous text.
  _step = step;
  _errorText = std::move(error);
  emit changed();
}

void AddServicePageState::showFailedSignIn(const QString& address, const QString& username,
                                           const std::optional<QString>& error) {
  // Assigned directly rather than through the setters, so the screen gets a single change signal,
  // from setStep.
  _address = address;
  _username = username;
  setStep(error ? Step::error : Step::inputForm, error);
}

void AddServicePageState::_applyPendingLiUrl() {
  if (!_controller) return;
  const QString pending = _controller->pendingLiUrl();
  if (pending.isEmpty() || !_address.isEmpty()) return;
  // The address is set before the lookup starts: while it is non-empty, further controller changes
  // stop at the check above.
  setAddress(pending);
  startDetached(_autoFillForUrl(pending), QStringLiteral("autoFillForUrl"), kSource);
}

QCoro::Task<void> AddServicePageState::_autoFillForUrl(QString url) {
  QPointer<AddServicePageState> self(this);
  if (!_controller) co_return;
  const std::optional<ServiceEntry> entry = _controller->findServiceByUrl(url);
  if (!entry) co_return;
  if (_username.isEmpty()) setUsername(entry->username);
  const std::optional<QString> saved = co_await _controller->getSavedPassword(entry->id);
  if (!self) co_return;
  // Tested after the wait, so a password typed in the meantime is kept.
  if (saved && !saved->isEmpty() && _password.isEmpty()) setPassword(*saved);
  emit changed();
}

void AddServicePageState::submit() {
  // A QCoro task runs at once up to its first wait, so the step is already verifying when a second
  // call arrives.
  if (_isBusy()) return;
  startDetached(_submit(), QStringLiteral("submit"), kSource);
}

QCoro::Task<void> AddServicePageState::_submit() {
  QPointer<AddServicePageState> self(this);
  const AppStrings& texts = AppStrings::forLocale(_locale);
  if (!_controller) co_return;
  const QString address = _address.trimmed();
  const QString user = _username.trimmed();
  if (address.isEmpty() || user.isEmpty() || _password.isEmpty()) {
    setStep(Step::error, texts.errFieldEmpty());
    co_return;
  }
  setStep(Step::verifying);
  const std::optional<QString> problem = co_await _controller->resolveServiceAddress(address);
  if (!self || !_controller) co_return;
  if (problem) {
    setStep(Step::error, *problem);
    co_return;
  }
  // Cleared first, so an error left by an earlier attempt is not shown as this one's.
  _controller->clearLastError();
  const bool signedIn = co_await _controller->login(address, user, _password);
  if (!self || !_controller) co_return;
  // This sign-in's own outcome: a session already in use says nothing about it.
  if (signedIn) {
    setStep(Step::done);
    // Copied before the pause because the object may be gone when it ends; nothing after the pause
    // uses a member.
    const std::chrono::milliseconds pause = donePause;
    const std::function<void()> finish = onDone;
    co_await QCoro::sleepFor(pause);
    // The shell decides what to show next, whether or not this screen is still there.
    if (finish) finish();
    co_return;
  }
  setStep(Step::error, _controller->lastError().value_or(texts.errCredentialsWrong()));
}

void AddServicePageState::_backToForm() {
  setStep(Step::inputForm);
}
