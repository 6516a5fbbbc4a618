/*
 * Builds the backend error record and its one-line text form for logs.
 */
#include "core/api/api_exception.h"

ApiException::ApiException(QString message, std::optional<int> status, bool retryable)
    : VarrowmedeError(std::move(message)), _status(status), _retryable(retryable) {}

// Status 503 with the message "busy" gives "ApiException(status: 503, retryable: true, message:
// busy)" if retryable; a missing status prints as null.
QString ApiException::toString() const {
  const QString status = _status ? QString::number(*_status) : QStringLiteral("null");
  return QStringLiteral("ApiException(status: ") + status + QStringLiteral(", retryable: ") +
         (_retryable ? QStringLiteral("true") : QStringLiteral("false")) +
         QStringLiteral(", message: ") + message() + QLatin1Char(')');
}
