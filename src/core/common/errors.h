#pragma once

#include <QString>
#include <exception>

// Errors that pass through co_await unchanged. Each carries a readable text form for log lines.
class VarrowmedeError : public std::exception {
 public:
  explicit VarrowmedeError(QString message)
      : _message(std::move(message)), _utf8(_message.toUtf8()) {}
  const QString& message() const { return _message; }
  virtual QString toString() const { return _message; }
  const char* what() const noexcept override { return _utf8.constData(); }

 private:
  QString _message;
  QByteArray _utf8;
};

// A reply that cannot be decoded, or a member of the wrong kind.
class FormatError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("FormatException: ") + message(); }
};

// A call that passed its time limit.
class TimeoutError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("TimeoutException: ") + message(); }
};

// A connection that cannot be made or broke.
class SocketError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("SocketException: ") + message(); }
};

// A server whose certificate failed verification: not a passing network fault, so never retried.
class CertificateError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("CertificateException: ") + message(); }
};

// Storage (preferences or protected storage) that failed to read or write.
class StorageError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("StorageException: ") + message(); }
};

// A setting that cannot be served (e.g. an unknown engine); the message is for the user.
class ConfigError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
};

// The text form of any error caught as std::exception_ptr, for log lines and user texts.
QString errorText(const std::exception_ptr& error);
