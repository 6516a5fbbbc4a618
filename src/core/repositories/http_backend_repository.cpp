/*
 * Turns backend requests into coroutines that return parsed results. JSON calls go through the
 * ApiClient and their replies are read by backend_parsers. Two calls differ: looking up a service
 * at its own address uses a short-lived HttpClient, and the route table is streamed so that its
 * size, time and progress can be checked chunk by chunk. A coroutine may still be waiting when the
 * repository is destroyed, so the ones that need a member after a wait first test a QPointer to
 * the repository.
 */
#include "core/repositories/http_backend_repository.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>

#include "core/api/api_exception.h"
#include "core/api/body_limit.h"
#include "core/api/charset.h"
#include "core/api/http_client.h"
#include "core/api/http_client_error.h"
#include "core/api/json_text.h"
#include "core/api/reply_errors.h"
#include "core/api/wire_url.h"
#include "core/common/errors.h"
#include "core/common/ids.h"
#include "core/config/app_config.h"
#include "core/i18n/app_strings.h"
#include "core/repositories/backend_parsers.h"

using backend_parsers::clampToInt;
using backend_parsers::kEnvelopeSuccess;
using backend_parsers::optionalNumber;
using backend_parsers::parseNodes;
using backend_parsers::textOr;
using backend_parsers::valueOr;
using json_text::isAbsent;
using json_text::textForm;

namespace {

// Serves two hosts: the service itself in _fetchLiInfoOnce, and the backend, where the X-Li-Domain
// header says which service is meant.
const QString kLiInfoPath = QStringLiteral("/api/v1/li/info");

ApiClient::Headers bearer(const QString& token) {
  return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

}  // namespace

HttpBackendRepository::HttpBackendRepository(ApiClient* api, Timing timing, QObject* parent)
    : QObject(parent), _api(api), _timing(timing) {}

// Call this again for each request instead of holding the reference across a wait: the ApiClient
// is owned elsewhere, and once it is destroyed the QPointer is null and this throws.
ApiClient& HttpBackendRepository::_client() const {
  if (!_api) throw HttpClientError(QStringLiteral("HTTP client closed"));
  return *_api;
}

// ---- Service description and sign-in ----

QCoro::Task<std::optional<LiInfo>> HttpBackendRepository::fetchLiInfo(QString address) {
  try {
    co_return co_await _fetchLiInfoOnce(address);
  } catch (const CertificateError&) {
    // Not "no such service": the user must learn that the server's identity failed.
    throw;
  } catch (...) {
    // Failed replies and parser errors end like a timeout or an unusable body, so the caller has a
    // single "nothing found" result to handle.
    co_return std::nullopt;
  }
}

// Makes a single attempt and accepts two reply shapes: an envelope with "code" and "data", or the
// bare description with a "nodes" entry.
QCoro::Task<std::optional<LiInfo>> HttpBackendRepository::_fetchLiInfoOnce(QString address) {
  // The service's own address is cleaned up as the backend's base URL is.
  const QUrl url = wireUrl(ApiClient::_normalizeBaseUrl(address) + kLiInfoPath);
  if (!url.isValid() || url.host().isEmpty()) co_return std::nullopt;
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json");

  // A client of its own: the service's host is not the backend, and nothing is shared with it.
  auto client = std::make_unique<HttpClient>();
  QPointer<QNetworkReply> reply = client->get(request);
  const BodyLimit* limit = new BodyLimit(reply.data(), BodyLimit::kJson);
  QPointer<HttpBackendRepository> self(this);
  const bool finished = co_await qCoro(reply.data()).waitForFinished(_timing.liInfoLimit);
  // The repository or the reply may have been destroyed during the wait, so both are tested before
  // the reply is touched.
  if (!self || !reply) co_return std::nullopt;
  if (!finished) {
    // The time limit only ends the wait; the transfer itself goes on until it is aborted.
    reply->abort();
    co_return std::nullopt;
  }
  // Asked before the reply's own error, so an oversized body gives nullopt here whatever error the
  // transfer ended with.
  if (limit->exceeded()) co_return std::nullopt;
  // A CertificateError from here passes through fetchLiInfo to the caller; anything else thrown
  // becomes nullopt there.
  reply_errors::throwIfFailed(*reply);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) co_return std::nullopt;
  const QString text =
      charset::decodeByContentType(reply->readAll(), reply->rawHeader("Content-Type")).trimmed();
  if (text.isEmpty()) co_return std::nullopt;
  const std::optional<QJsonValue> value = json_text::parseValue(text.toUtf8());
  if (!value || !value->isObject()) co_return std::nullopt;
  const QJsonObject object = value->toObject();

  // A "code" key marks an envelope. A code other than kEnvelopeSuccess means no service; when no
  // number comes back, the decision falls to "data", which must be an object.
  if (object.contains(QStringLiteral("code"))) {
    const std::optional<qint64> code = optionalNumber(object, QStringLiteral("code"));
    if (code && *code != kEnvelopeSuccess) co_return std::nullopt;
    const QJsonValue data = object.value(QStringLiteral("data"));
    if (!data.isObject()) co_return std::nullopt;
    co_return backend_parsers::_parseLiInfo(address, data.toObject());
  }
  // Without an envelope, "nodes" is what tells a description from some other JSON object:
  // {"nodes": []} gives nullopt, as does an object without the key.
  const QJsonValue nodes = object.value(QStringLiteral("nodes"));
  if (isAbsent(nodes) || (nodes.isArray() && nodes.toArray().isEmpty())) {
    co_return std::nullopt;
  }
  co_return backend_parsers::_parseLiInfo(address, object);
}

// Runs three requests in a fixed order: the service description, the sign-in, and the user's
// configuration, which needs the token from the second. A failure in either of the first two ends
// the whole call. The checks on self come before the next _client(), which reads a member.
QCoro::Task<LoginSession> HttpBackendRepository::loginAndCreateSession(QString liUrl,
                                                                       QString username,
                                                                       QString password) {
  QPointer<HttpBackendRepository> self(this);
  ApiClient::Headers liHeaders;
  liHeaders.append({QStringLiteral("X-Li-Domain"), liUrl});
  const QJsonObject liReply = co_await _client().getJson(kLiInfoPath, liHeaders);
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  LoginSession session;
  session.liInfo = backend_parsers::_parseLiInfo(liUrl, liReply);

  OrderedJsonObject loginBody;
  loginBody.insert(QStringLiteral("username"), username);
  loginBody.insert(QStringLiteral("password"), password);
  loginBody.insert(QStringLiteral("client_nonce"), newUuidV4());
  const QJsonObject loginReply =
      co_await _client().postJson(QStringLiteral("/api/v1/auth/login"), loginBody);
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  const QJsonObject data =
      backend_parsers::_unwrapData(loginReply, AppStrings::defaults().stepUserAuth());
  session.token =
      textOr(valueOr(data, QStringLiteral("access_token"), QStringLiteral("token")), QString());
  optionalNumber(data, QStringLiteral("expire"));
  const QJsonValue sessionId = data.value(QStringLiteral("session_id"));
  // An absent or empty id is replaced by a new UUID, so the returned session has an id that
  // sendHeartbeat can be given.
  session.sessionId = isAbsent(sessionId) ? QString() : textForm(sessionId);
  if (session.sessionId.isEmpty()) session.sessionId = newUuidV4();

  // The user's configuration is optional: without it the sign-in still stands.
  try {
    const QJsonObject configReply =
        co_await _client().getJson(QStringLiteral("/api/v1/user/config"), bearer(session.token));
    session.userConfig = backend_parsers::_parseUserConfig(
        backend_parsers::_unwrapData(configReply, AppStrings::defaults().stepUserConfig()));
  } catch (...) {
    session.userConfig = UserConfig{};
  }
  // The catch-all above also swallows errors from a wait during which the repository went away, so
  // that case is only noticed here.
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  co_return session;
}

// ---- Network configuration and route table ----

QCoro::Task<NetworkConfig> HttpBackendRepository::fetchNetworkConfig(QString token) {
  // The reply may be an envelope or the bare configuration; only one with a "code" key is
  // unwrapped.
  QJsonObject reply =
      co_await _client().getJson(QStringLiteral("/api/v1/vpn/network-config"), bearer(token));
  if (reply.contains(QStringLiteral("code")))
    reply = backend_parsers::_unwrapData(reply, AppStrings::defaults().stepNetworkConfig());
  NetworkConfig config;
  config.nodes = parseNodes(reply);
  // An array is the route list itself, while a string starting with "http" is an address that
  // downloadRouteTable can fetch. Any other value leaves both fields at their defaults.
  const QJsonValue routes = reply.value(QStringLiteral("routes"));
  if (routes.isArray()) {
    config.routes = backend_parsers::_toStringList(routes);
  } else if (routes.isString() && routes.toString().startsWith(QLatin1String("http"))) {
    config.routeTableUrl = routes.toString();
  }
  config.dnsServers = backend_parsers::_toStringList(reply.value(QStringLiteral("dns_servers")));
  const std::optional<qint64> mtu = optionalNumber(reply, QStringLiteral("mtu"));
  // The number is read as 64 bits, so it is brought into int range first; a missing one leaves the
  // default in place.
  if (mtu) config.mtu = clampToInt(*mtu);
  co_return config;
}

// Downloads in two timed phases: routeHeadLimit covers the wait for the head, then routeBodyLimit
// covers the body as a whole. Progress reaches 1.0 when the body is complete but not yet parsed,
// so a parse error can still follow it.
QCoro::Task<QStringList> HttpBackendRepository::downloadRouteTable(QString token,
                                                                   ProgressCallback onProgress,
                                                                   QString url) {
  // onProgress is taken by value and so lives in the coroutine's frame, which keeps this reference
  // valid across the waits.
  const auto report = [&onProgress](double fraction) {
    if (onProgress) onProgress(fraction);
  };
  report(0.0);
  ApiClient& api = _client();
  // A url that does not start with "http" is taken as a path on the backend.
  const QString target = url.startsWith(QLatin1String("http")) ? url : api.baseUrl() + url;
  QNetworkRequest request(wireUrl(target));
  // The token is the backend's: a table hosted elsewhere, or reached without TLS, is fetched
  // without it.
  if (_mayCarryToken(request.url(), QUrl(api.baseUrl()))) {
    request.setRawHeader("Authorization", (QStringLiteral("Bearer ") + token).toUtf8());
  }
  request.setRawHeader("Accept", "application/json");

  QPointer<HttpBackendRepository> self(this);
  std::unique_ptr<StreamedResponse> response = api.startStreaming(request);
  const bool headArrived = co_await response->waitForHead(_timing.routeHeadLimit);
  // Tested before _timing is read again below, since that is a member.
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  if (!headArrived) {
    response->cancel();
    throw TimeoutError(QStringLiteral("route table: no response within ") +
                       QString::number(_timing.routeHeadLimit.count()) + QStringLiteral(" ms"));
  }

  const int status = response->statusCode();
  if (status >= 300 && status <= 399) {
    // Redirects are not followed; one is a failed download, not a table.
    response->cancel();
    throw ApiException(AppStrings::defaults().errStepFailed().arg(
                           AppStrings::defaults().stepRouteTable(), QString::number(status)),
                       status, false);
  }
  const qint64 declared = response->contentLength();
  // 0 stands for "no length declared": nothing is reserved and progress stays at 0.5 until the
  // end.
  const qint64 total = std::max<qint64>(declared, 0);
  const qint64 maxBytes = _timing.routeBodyMaxBytes;
  const QString tooLarge = QStringLiteral("route table larger than ") + QString::number(maxBytes) +
                           QStringLiteral(" bytes");
  // Refuses a large table before reading its body, and bounds the reserve() below. The default
  // limit is 67108864 bytes: exactly that many pass, one more fails. The loop checks the received
  // size again, because a length may be missing.
  if (declared > maxBytes) {
    response->cancel();
    throw FormatError(tooLarge);
  }
  // One deadline for the whole body, not one per chunk, so a slow trickle cannot stretch the
  // download. With the default 120000 ms, a chunk that starts after 119000 ms gets at most 1000
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + _timing.routeBodyLimit;
  QByteArray body;
  if (total > 0) body.reserve(total);
  for (;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<QByteArray> chunk;
    std::exception_ptr failure;
    try {
      if (remaining.count() <= 0) {
        throw TimeoutError(QStringLiteral("route table: body not received within ") +
                           QString::number(_timing.routeBodyLimit.count()) + QStringLiteral(" ms"));
      }
      chunk = co_await response->readChunk(remaining);
    } catch (...) {
      // The error is kept for a moment so that the test of self comes first on both paths; a
      // destroyed repository is reported as closed even when the read failed too.
      failure = std::current_exception();
    }
    if (!self) throw HttpClientError(QStringLiteral("repository closed"));
    if (failure) {
      response->cancel();
      std::rethrow_exception(failure);
    }
    // No chunk means the end of the body.
    if (!chunk) break;
    body.append(*chunk);
    if (body.size() > maxBytes) {
      response->cancel();
      throw FormatError(tooLarge);
    }
    // With 1000 bytes declared, 250 received report 0.25; a body longer than declared is held at
    // 1.0.
    report(total < 1 ? 0.5
                     : std::clamp(static_cast<double>(body.size()) / static_cast<double>(total),
                                  0.0, 1.0));
  }
  report(1.0);
  co_return backend_parsers::_parseRouteList(backend_parsers::_decodeResponseBody(body));
}

// A missing port counts as 443, so a URL without a port matches one with :443 but not one with
// :8443. When the backend itself is reached over plain http, the answer is false even for its own
// host.
bool HttpBackendRepository::_mayCarryToken(const QUrl& target, const QUrl& backend) {
  const auto https = QStringLiteral("https");
  return target.scheme() == https && backend.scheme() == https &&
         target.host().compare(backend.host(), Qt::CaseInsensitive) == 0 &&
         target.port(443) == backend.port(443);
}

// ---- Heartbeat, service refresh, version check, log upload ----

QCoro::Task<HeartbeatResponse> HttpBackendRepository::sendHeartbeat(QString token,
                                                                    QString deviceInfo,
                                                                    QString sessionId) {
  OrderedJsonObject body;
  body.insert(QStringLiteral("session_id"), sessionId);
  body.insert(QStringLiteral("device_info"), deviceInfo);
  // Only locals are used after this wait, so no check on the repository is needed.
  const QJsonObject reply =
      co_await _client().postJson(QStringLiteral("/api/v1/vpn/heartbeat"), body, bearer(token));
  co_return backend_parsers::_parseHeartbeat(reply);
}

// Repeats the first request of loginAndCreateSession, this time with the bearer token.
QCoro::Task<LiInfo> HttpBackendRepository::refreshLiInfo(QString token, QString liUrl) {
  ApiClient::Headers headers;
  headers.append({QStringLiteral("X-Li-Domain"), liUrl});
  headers.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token});
  const QJsonObject reply = co_await _client().getJson(kLiInfoPath, headers);
  co_return backend_parsers::_parseLiInfo(liUrl, reply);
}

QCoro::Task<std::optional<VersionInfo>> HttpBackendRepository::checkVersion(
    QString currentVersion) {
  // The path is put together as text, so both values are percent-encoded: "a+b" goes out as
  // "a%2Bb", and an "&" cannot start a new parameter. The encoded form is pure ASCII, so
  // fromLatin1 loses nothing.
  const QString path = QStringLiteral("/api/v1/client/version/check?version=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(currentVersion)) +
                       QStringLiteral("&apps_type=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(build_info::platformName()));
  const QJsonObject reply = co_await _client().getJson(path);
  co_return backend_parsers::_parseVersion(reply, currentVersion);
}

QCoro::Task<void> HttpBackendRepository::uploadLog(QString token, QString liUrl, QString log,
                                                   QString username) {
  ApiClient::Headers headers = bearer(token);
  // Without a service address the header is left out instead of being sent empty.
  if (!liUrl.isEmpty()) headers.append({QStringLiteral("X-Li-Domain"), liUrl});
  OrderedJsonObject body;
  body.insert(QStringLiteral("username"), username);
  body.insert(QStringLiteral("log"), log);
  // Any JSON object counts as accepted; every failure, an HTTP 404 included, is the caller's.
  co_await _client().postJson(QStringLiteral("/api/v1/client/log/upload"), body, headers);
}
