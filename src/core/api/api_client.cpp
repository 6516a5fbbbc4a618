/*
 * Carries out backend calls as coroutines over one network access manager. A JSON call is wrapped
 * as a repeatable attempt, which the retry loop runs until it gives an object or an error that
 * must not be repeated; each attempt builds its own request, waits for the full body under a time
 * limit and a size cap, then parses it. Streaming calls share only the sending step and skip the
 * rest. Replies are tracked so that closing the client can abort them, and code resuming after a
 * wait checks that the client still exists and is open before touching it.
 */
#include "core/api/api_client.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QNetworkReply>
#include <QUrl>

#include "core/api/api_exception.h"
#include "core/api/body_limit.h"
#include "core/api/charset.h"
#include "core/api/http_client.h"
#include "core/api/http_client_error.h"
#include "core/api/json_text.h"
#include "core/api/reply_errors.h"
#include "core/api/send_once.h"
#include "core/api/wire_url.h"
#include "core/common/errors.h"
#include "core/common/ordered_pairs.h"
#include "core/i18n/app_strings.h"

namespace {

// Deletes the reply once the attempt is over, whichever way it ends.
struct ReplyRelease {
  QPointer<QNetworkReply> reply;
  // Runs on exceptions too. The deletion is deferred because the coroutine may have been resumed
  // from one of the reply's own signals.
  ~ReplyRelease() {
    if (!reply) return;
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
  }
};

}  // namespace

ApiClient::ApiClient(QString baseUrl, std::unique_ptr<QNetworkAccessManager> client, Timing timing,
                     QObject* parent)
    : QObject(parent), _baseUrl(std::move(baseUrl)), _client(std::move(client)), _timing(timing) {}

ApiClient::~ApiClient() {
  dispose();
}

QString ApiClient::_normalizeBaseUrl(const QString& url) {
  QString normalized = url.trimmed();
  if (normalized.isEmpty()) return normalized;
  if (!normalized.startsWith(QLatin1String("http://")) &&
      !normalized.startsWith(QLatin1String("https://"))) {
    normalized.prepend(QLatin1String("https://"));
  }
  if (normalized.endsWith(QLatin1Char('/'))) normalized.chop(1);
  return normalized;
}

std::unique_ptr<QNetworkAccessManager> ApiClient::_createDefaultClient() {
  return std::make_unique<HttpClient>();
}

QCoro::Task<QJsonObject> ApiClient::getJson(QString path, Headers headers) {
  Attempt attempt = [this, path, headers]() {
    return _attempt(QByteArrayLiteral("GET"), path, QByteArray(), headers);
  };
  co_return co_await _withRetry(std::move(attempt));
}

QCoro::Task<QJsonObject> ApiClient::postJson(QString path, OrderedJsonObject body,
                                             Headers headers) {
  // Serialized once, so that every attempt sends the same bytes.
  const QByteArray text = body.toJson();
  Attempt attempt = [this, path, text, headers]() {
    return _attempt(QByteArrayLiteral("POST"), path, text, headers);
  };
  co_return co_await _withRetry(std::move(attempt));
}

ApiClient::Headers ApiClient::_jsonHeaders(const Headers& headers) {
  Headers merged{{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                 {QStringLiteral("Accept"), QStringLiteral("application/json")}};
  // Header names are compared without regard to case.
  const auto sameName = [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
  };
  // A caller's "accept" is thus matched with the default "Accept" instead of counting as a
  // different header.
  for (const auto& header : headers) {
    ordered_pairs::set(merged, header.first, header.second, sameName);
  }
  return merged;
}

// Three kinds of failure count towards kMaxAttempts: retryable ApiExceptions, timeouts and socket
// errors. Any other exception, such as a closed client, leaves the loop at once. With the default
// timing the waits are 200 ms after the first failure and 400 ms after the second; the third
// failure is final.
QCoro::Task<QJsonObject> ApiClient::_withRetry(Attempt attempt) {
  QPointer<ApiClient> self(this);
  int failures = 0;
  for (;;) {
    // Set when the failure is final. The wait below has to stand outside the handlers, because
    // co_await is not allowed inside a catch block.
    std::exception_ptr giveUp;
    try {
      QCoro::Task<QJsonObject> task = attempt();
      co_return co_await std::move(task);
    } catch (const ApiException& e) {
      ++failures;
      if (!e.retryable() || failures >= kMaxAttempts) giveUp = std::current_exception();
    } catch (const TimeoutError&) {
      ++failures;
      if (failures >= kMaxAttempts) {
        // Callers get an ApiException without a status in place of the low-level error, with a
        // text from the app's strings.
        giveUp = std::make_exception_ptr(
            ApiException(AppStrings::defaults().errRequestTimeout(), std::nullopt, true));
      }
    } catch (const SocketError&) {
      ++failures;
      if (failures >= kMaxAttempts) {
        giveUp = std::make_exception_ptr(
            ApiException(AppStrings::defaults().errRequestNetwork(), std::nullopt, true));
      }
    }
    if (giveUp) std::rethrow_exception(giveUp);
    const auto wait = failures * _timing.retryStep;
    co_await QCoro::sleepFor(wait);
    // The client may have been closed or destroyed during the wait, and the attempt holds a plain
    // pointer to it.
    if (!self || _disposed) throw HttpClientError(QStringLiteral("HTTP client closed"));
  }
}

void ApiClient::_ensureOpen() const {
  if (_disposed || !_client) throw HttpClientError(QStringLiteral("HTTP client closed"));
}

// Starts the transfer and records it for dispose(). The list holds guarded pointers, which turn
// null when a reply is deleted; it does not own the replies.
QNetworkReply* ApiClient::_send(const QByteArray& verb, const QNetworkRequest& request,
                                const QByteArray& body) {
  QNetworkReply* reply = nullptr;
  if (verb == "GET") {
    reply = _client->get(request);
  } else {
    reply = sendOnce(*_client, verb, request, body);
  }
  // Forget transfers that have gone, so the list stays as long as what is in flight.
  _transfers.removeIf([](const QPointer<QNetworkReply>& r) { return r.isNull(); });
  _transfers.append(reply);
  return reply;
}

QCoro::Task<QJsonObject> ApiClient::_attempt(QByteArray verb, QString path, QByteArray body,
                                             Headers headers) {
  _ensureOpen();
  const QUrl url = wireUrl(_baseUrl + path);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    throw HttpClientError(QStringLiteral("invalid request URL: ") + _baseUrl + path);
  }
  QNetworkRequest request(url);
  for (const auto& header : _jsonHeaders(headers)) {
    request.setRawHeader(header.first.toUtf8(), header.second.toUtf8());
  }

  // Guards the code after the wait: this may be gone by then, so self has to be tested before any
  // member is read.
  QPointer<ApiClient> self(this);
  ReplyRelease release{_send(verb, request, body)};
  // Owned by the reply, so it lives exactly as long; the test of release.reply after the wait
  // covers this pointer too.
  const BodyLimit* limit = new BodyLimit(release.reply.data(), BodyLimit::kJson);
  const bool finished = co_await qCoro(release.reply.data()).waitForFinished(_timing.attemptLimit);
  if (!self || _disposed || !release.reply) {
    throw HttpClientError(QStringLiteral("HTTP client closed"));
  }
  if (!finished) {
    // The attempt is over: abort it so that a late answer is never read.
    release.reply->abort();
    throw TimeoutError(QStringLiteral("no complete response within the time limit"));
  }
  // Tested before the reply's own error: the cap aborts the transfer, which would otherwise look
  // like a cancelled request.
  if (limit->exceeded()) {
    throw FormatError(QStringLiteral("the response is larger than ") +
                      BodyLimit::sizeText(limit->maxBytes()));
  }
  reply_errors::throwIfFailed(*release.reply);
  Response response;
  response.status = release.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.body = release.reply->readAll();
  co_return _parseJsonResponse(response);
}

QString ApiClient::_decodeBody(const Response& response) {
  return charset::decodeUtf8(response.body);
}

// An empty or blank 2xx body, as with status 204, counts as an empty object. A 2xx body of "[1]"
// is valid JSON but no object, so it gives an ApiException that is not retried. Outside 2xx the
// body text itself becomes the message, or a text with the status number if it is blank.
QJsonObject ApiClient::_parseJsonResponse(const Response& response) {
  const QString text = _decodeBody(response).trimmed();
  const int status = response.status;
  if (status >= 200 && status <= 299) {
    if (text.isEmpty()) return QJsonObject();
    const std::optional<QJsonValue> value = json_text::parseValue(text.toUtf8());
    if (!value) throw FormatError(QStringLiteral("the response is not JSON"));
    if (!value->isObject())
      throw ApiException(AppStrings::defaults().errReplyNotObject(), status, false);
    return value->toObject();
  }
  // Server errors and "too many requests" may pass with time: 503 and 429 are repeated, 404 is
  // not.
  const bool retryable = status >= 500 || status == 429;
  const QString message =
      text.isEmpty() ? AppStrings::defaults().errServerStatus().arg(status) : text;
  throw ApiException(message, status, retryable);
}

std::unique_ptr<StreamedResponse> ApiClient::startStreaming(const QNetworkRequest& request) {
  _ensureOpen();
  // The verb travels in the request's custom verb attribute; without one the request is a GET. The
  // body sent is empty either way.
  const QByteArray verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
  return std::make_unique<StreamedResponse>(
      _send(verb.isEmpty() ? QByteArrayLiteral("GET") : verb, request, QByteArray()));
}

QCoro::Task<std::unique_ptr<StreamedResponse>> ApiClient::sendStreaming(QNetworkRequest request) {
  std::unique_ptr<StreamedResponse> response = startStreaming(request);
  co_await response->waitForHead();
  co_return response;
}

void ApiClient::dispose() {
  if (_disposed) return;
  // Set before the aborts, because they can resume waiting coroutines right here, and those must
  // find the client closed. For the same reason the loop walks a copy of the list.
  _disposed = true;
  // Aborting finishes each transfer at once, so whoever awaits it resumes and fails.
  const QList<QPointer<QNetworkReply>> transfers = _transfers;
  _transfers.clear();
  for (const auto& reply : transfers) {
    if (reply && !reply->isFinished()) reply->abort();
  }
  if (_client) _client->clearConnectionCache();
}
