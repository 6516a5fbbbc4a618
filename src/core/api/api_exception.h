#pragma once

#include <QString>
#include <optional>

#include "core/common/errors.h"

// The one error record of backend calls: an HTTP status or an envelope code, a text for the user
// or the log, and whether the retry loop may repeat the call.
class ApiException : public VarrowmedeError {
 public:
  ApiException(QString message, std::optional<int> status, bool retryable);

  std::optional<int> status() const { return _status; }
  bool retryable() const { return _retryable; }
  QString toString() const override;

 private:
  std::optional<int> _status;
  bool _retryable;
};
