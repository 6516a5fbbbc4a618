/*
 * Implements the ordered argument map, the error type and the callback form of a channel call. The
 * callback form wraps invoke() in a detached coroutine that turns its outcome, value or exception,
 * into one call of the callback.
 */
#include "core/services/channel.h"

#include "core/common/async.h"
#include "core/common/ordered_pairs.h"

namespace {

QCoro::Task<void> callThrough(QCoro::Task<QVariant> task, ChannelTransport::CallDone done) {
  QVariant result;
  std::exception_ptr error;
  try {
    result = co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  // Runs outside the try block, so an exception thrown by the callback is not mistaken for a
  // failed call and reported to it a second time.
  done(result, error);
}

}  // namespace

void ChannelTransport::call(QString method, CallDone done) {
  startDetached(callThrough(invoke(std::move(method), std::nullopt), std::move(done)),
                QStringLiteral("channel call"), QStringLiteral("Channel"));
}

ChannelMap::ChannelMap(std::initializer_list<QPair<QString, QVariant>> entries) {
  for (const auto& entry : entries) insert(entry.first, entry.second);
}

void ChannelMap::insert(const QString& key, const QVariant& value) {
  ordered_pairs::set(_entries, key, value);
}

bool ChannelMap::contains(const QString& key) const {
  return ordered_pairs::find(_entries, key) != nullptr;
}

QVariant ChannelMap::value(const QString& key) const {
  const QVariant* found = ordered_pairs::find(_entries, key);
  return found ? *found : QVariant();
}

QStringList ChannelMap::keys() const {
  QStringList keys;
  for (const auto& entry : _entries) keys.append(entry.first);
  return keys;
}

ChannelError::ChannelError(QString code, std::optional<QString> message, QVariant details)
    : _code(std::move(code)), _message(std::move(message)), _details(std::move(details)) {
  // Built once here because what() returns a pointer into these bytes, which must live as long as
  // the error.
  _utf8 = text().toUtf8();
}

bool isNotImplemented(const std::exception_ptr& error) {
  // The pointer must not be null, so callers check for success first.
  try {
    std::rethrow_exception(error);
  } catch (const ChannelError& e) {
    return e.code() == QLatin1String("NOT_IMPLEMENTED");
  } catch (...) {
    return false;
  }
}

QString ChannelError::text() const {
  QString detailsText;
  if (_details.isValid() && !_details.isNull()) {
    detailsText = _details.canConvert<QString>() ? _details.toString()
                                                 : QString::fromUtf8(_details.typeName());
  }
  // Code "X" with message "failed" gives "X: failed"; with neither message nor details, trimming
  // leaves "X:".
  return (_code + QStringLiteral(": ") + _message.value_or(QString()) + QLatin1Char(' ') +
          detailsText)
      .trimmed();
}
