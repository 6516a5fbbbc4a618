/*
 * Rethrows a stored exception to find its type; VarrowmedeError is caught before its base
 * std::exception, so its prefixed text wins.
 */
#include "core/common/errors.h"

QString errorText(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const VarrowmedeError& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}
