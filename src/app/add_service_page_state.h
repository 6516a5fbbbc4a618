#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "core/i18n/app_locale.h"
#include "core/state/app_controller.h"

// The add-service wizard's own state: the three fields, the step and the error text. The screen
// only shows it; every rule of the wizard lives here.
class AddServicePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the root state makes the wizard's state")
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY changed)
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool passwordHidden READ passwordHidden NOTIFY changed)
  Q_PROPERTY(Step step READ step NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ _isBusy NOTIFY changed)

 public:
  enum class Step { inputForm, verifying, error, done };
  Q_ENUM(Step)

  AddServicePageState(AppController* controller, AppLocale locale, QObject* parent = nullptr);
  void setLocale(AppLocale locale) { _locale = locale; }
  ~AddServicePageState() override;

  QString address() const { return _address; }
  QString username() const { return _username; }
  QString password() const { return _password; }
  bool passwordHidden() const { return _passwordHidden; }
  Step step() const { return _step; }
  QString errorText() const { return _errorText.value_or(QString()); }
  bool _isBusy() const { return _step == Step::verifying; }

  void setAddress(const QString& value);
  void setUsername(const QString& value);
  void setPassword(const QString& value);
  Q_INVOKABLE void togglePasswordHidden();

  Q_INVOKABLE void submit();
  QCoro::Task<void> _submit();
  void _backToForm();
  // For the screen: back from the error step to the form.
  Q_INVOKABLE void backToForm() { _backToForm(); }
  void _applyPendingLiUrl();
  QCoro::Task<void> _autoFillForUrl(QString url);
  // The form filled with a saved service whose sign-in failed, showing the error when there is
  // one; the user types the password.
  void showFailedSignIn(const QString& address, const QString& username,
                        const std::optional<QString>& error);

  // Pause between "done" and leaving the wizard; tests shorten it.
  std::chrono::milliseconds donePause{600};
  // The shell's action for leaving the wizard.
  std::function<void()> onDone;

 signals:
  void changed();

 private:
  void setStep(Step step, std::optional<QString> error = std::nullopt);

  QPointer<AppController> _controller;
  AppLocale _locale;
  QString _address;
  QString _username;
  QString _password;
  bool _passwordHidden = true;
  Step _step = Step::inputForm;
  std::optional<QString> _errorText;
  QMetaObject::Connection _subscription;
};
