#pragma once

#include "core/common/errors.h"

// A failure of the HTTP client itself (a closed client, a request that cannot be formed, a
// protocol error): never repeated by the retry loop.
class HttpClientError : public VarrowmedeError {
 public:
  using VarrowmedeError::VarrowmedeError;
  QString toString() const override { return QStringLiteral("ClientException: ") + message(); }
};
