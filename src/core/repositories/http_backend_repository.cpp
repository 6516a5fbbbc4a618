#include "core/repositories/http_backend_repository.h"

#include <QCoro/QCoroNetworkReply>
#include <QDateTime>
#include <QJsonArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <vector>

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
#include "core/log/diagnostic_log.h"
#include "core/repositories/node_debug_file.h"

using json_text::isAbsent;
using json_text::textForm;

namespace {

const QString kLogSource = QStringLiteral("HttpBackendRepository");
const QString kHeartbeatSource = QStringLiteral("Heartbeat");
const QString kLiInfoPath = QStringLiteral("/api/v1/li/info");
constexpr int kDefaultPort = 443;
constexpr qint64 kEnvelopeSuccess = 200;
constexpr qint64 kVersionNotApplicable = 400;

ApiClient::Headers bearer(const QString& token) {
  return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

// The value of `key`, or of `fallback` when `key` is absent or null.
QJsonValue valueOr(const QJsonObject& object, const QString& key, const QString& fallback) {
  const QJsonValue value = object.value(key);
  return isAbsent(value) ? object.value(fallback) : value;
}

std::optional<QString> optionalText(const QJsonValue& value) {
  if (isAbsent(value)) return std::nullopt;
  return textForm(value);
}

QString textOr(const QJsonValue& value, const QString& fallback) {
  return isAbsent(value) ? fallback : textForm(value);
}

// A member that must be a number when present; a real is truncated.
std::optional<qint64> optionalNumber(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (isAbsent(value)) return std::nullopt;
  if (!value.isDouble()) {
    throw FormatError(QStringLiteral("\"") + key + QStringLiteral("\" is not a number"));
  }
  return json_text::truncatedInteger(value.toDouble());
}

// A member that must be a list when present.
QJsonArray optionalList(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (isAbsent(value)) return {};
  if (!value.isArray()) {
    throw FormatError(QStringLiteral("\"") + key + QStringLiteral("\" is not a list"));
  }
  return value.toArray();
}

QList<LiNode> parseNodes(const QJsonObject& object) {
  QList<LiNode> nodes;
  for (const QJsonValue& element : optionalList(object, QStringLiteral("nodes"))) {
    if (element.isObject()) nodes.append(HttpBackendRepository::_parseNode(element.toObject()));
  }
  return nodes;
}

QStringList textForms(const QJsonArray& array) {
  QStringList texts;
  texts.reserve(array.size());
  for (const QJsonValue& element : array) texts.append(textForm(element));
  return texts;
}

int clampToInt(qint64 value) {
  return static_cast<int>(
      std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString keyList(const QJsonObject& object) {
  return QLatin1Char('[') + object.keys().join(QStringLiteral(", ")) + QLatin1Char(']');
}

// ASCII word characters, as a regular expression's \b sees them.
struct WordTable {
  bool word[128] = {};
  constexpr WordTable() {
    for (int c = '0'; c <= '9'; ++c) word[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) word[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) word[c] = true;
    word[static_cast<int>('_')] = true;
  }
};
constexpr WordTable kWordTable;

inline bool isWordChar(char16_t c) {
  return c < 128 && kWordTable.word[c];
}
inline bool isDigitChar(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// Reads an address block starting at `p`. Returns its length, or 0 when none starts there, and
// packs it into `key`: each group as its digit count and value (so "01" and "1" differ), which
// identifies the text in 56 bits and is never 0. Groups are digits followed by a literal
// separator, so a longer digit run can never be split to make a match: a group matches exactly
// when its whole run has one to three digits.
qsizetype matchCidrAt(const char16_t* s, qsizetype n, qsizetype p, quint64& key) {
  qsizetype q = p;
  key = 0;
  for (int group = 0; group < 4; ++group) {
    const qsizetype start = q;
    unsigned value = 0;
    while (q < n && q - start < 4 && isDigitChar(s[q])) value = value * 10 + (s[q++] - u'0');
    const qsizetype digits = q - start;
    if (digits < 1 || digits > 3) return 0;
    const char16_t separator = group < 3 ? u'.' : u'/';
    if (q >= n || s[q] != separator) return 0;
    ++q;
    key = (key << 12) | (quint64(digits) << 10) | value;
  }
  const qsizetype start = q;
  unsigned value = 0;
  while (q < n && q - start < 3 && isDigitChar(s[q])) value = value * 10 + (s[q++] - u'0');
  const qsizetype digits = q - start;
  if (digits < 1 || digits > 2) return 0;
  if (q < n && isWordChar(s[q])) return 0;
  key = (key << 8) | (quint64(digits - 1) << 7) | value;
  return q - p;
}

// An open-addressing set of non-zero keys: route tables hold up to millions of blocks, and a
// node-based set spends most of the extraction time in allocation.
class KeySet {
 public:
  KeySet() : _slots(1024, 0) {}

  // True when the key was not in the set yet.
  bool insert(quint64 key) {
    if ((_size + 1) * 4 > _slots.size() * 3) grow();
    const size_t mask = _slots.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
      if (_slots[i] == key) return false;
      if (_slots[i] == 0) {
        _slots[i] = key;
        ++_size;
        return true;
      }
    }
  }

 private:
  static size_t slotOf(quint64 key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  }
  void grow() {
    std::vector<quint64> old = std::move(_slots);
    _slots.assign(old.size() * 2, 0);
    const size_t mask = _slots.size() - 1;
    for (const quint64 key : old) {
      if (key == 0) continue;
      size_t i = slotOf(key, mask);
      while (_slots[i] != 0) i = (i + 1) & mask;
      _slots[i] = key;
    }
  }

  std::vector<quint64> _slots;
  size_t _size = 0;
};

}  // namespace

HttpBackendRepository::HttpBackendRepository(ApiClient* api, Timing timing, QObject* parent)
    : QObject(parent), _api(api), _timing(timing) {}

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
    co_return std::nullopt;
  }
}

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
  if (!self || !reply) co_return std::nullopt;
  if (!finished) {
    reply->abort();
    co_return std::nullopt;
  }
  if (limit->exceeded()) co_return std::nullopt;
  reply_errors::throwIfFailed(*reply);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) co_return std::nullopt;
  const QString text =
      charset::decodeByContentType(reply->readAll(), reply->rawHeader("Content-Type")).trimmed();
  if (text.isEmpty()) co_return std::nullopt;
  const std::optional<QJsonValue> value = json_text::parseValue(text.toUtf8());
  if (!value || !value->isObject()) co_return std::nullopt;
  const QJsonObject object = value->toObject();

  if (object.contains(QStringLiteral("code"))) {
    const std::optional<qint64> code = optionalNumber(object, QStringLiteral("code"));
    if (code && *code != kEnvelopeSuccess) co_return std::nullopt;
    const QJsonValue data = object.value(QStringLiteral("data"));
    if (!data.isObject()) co_return std::nullopt;
    co_return _parseLiInfo(address, data.toObject());
  }
  const QJsonValue nodes = object.value(QStringLiteral("nodes"));
  if (isAbsent(nodes) || (nodes.isArray() && nodes.toArray().isEmpty())) {
    co_return std::nullopt;
  }
  co_return _parseLiInfo(address, object);
}

QCoro::Task<LoginSession> HttpBackendRepository::loginAndCreateSession(QString liUrl,
                                                                       QString username,
                                                                       QString password) {
  QPointer<HttpBackendRepository> self(this);
  ApiClient::Headers liHeaders;
  liHeaders.append({QStringLiteral("X-Li-Domain"), liUrl});
  const QJsonObject liReply = co_await _client().getJson(kLiInfoPath, liHeaders);
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  LoginSession session;
  session.liInfo = _parseLiInfo(liUrl, liReply);

  OrderedJsonObject loginBody;
  loginBody.insert(QStringLiteral("username"), username);
  loginBody.insert(QStringLiteral("password"), password);
  loginBody.insert(QStringLiteral("client_nonce"), newUuidV4());
  const QJsonObject loginReply =
      co_await _client().postJson(QStringLiteral("/api/v1/auth/login"), loginBody);
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  const QJsonObject data = _unwrapData(loginReply, QStringLiteral("用户认证"));
  session.token =
      textOr(valueOr(data, QStringLiteral("access_token"), QStringLiteral("token")), QString());
  optionalNumber(data, QStringLiteral("expire"));
  const QJsonValue sessionId = data.value(QStringLiteral("session_id"));
  session.sessionId = isAbsent(sessionId) ? QString() : textForm(sessionId);
  if (session.sessionId.isEmpty()) session.sessionId = newUuidV4();

  // The user's configuration is optional: without it the sign-in still stands.
  try {
    const QJsonObject configReply =
        co_await _client().getJson(QStringLiteral("/api/v1/user/config"), bearer(session.token));
    session.userConfig = _parseUserConfig(_unwrapData(configReply, QStringLiteral("用户配置")));
  } catch (...) {
    session.userConfig = UserConfig{};
  }
  if (!self) throw HttpClientError(QStringLiteral("repository closed"));
  co_return session;
}

LiInfo HttpBackendRepository::_parseLiInfo(const QString& domain, const QJsonObject& reply) {
  LiInfo info;
  info.domain = domain;
  const QJsonValue interval = reply.value(QStringLiteral("heartbeat_interval"));
  qint64 seconds = LiInfo::kMinHeartbeatSeconds;
  if (interval.isDouble()) {
    seconds = json_text::truncatedInteger(interval.toDouble());
  } else if (!isAbsent(interval)) {
    seconds = json_text::parseDecimal(textForm(interval)).value_or(LiInfo::kMinHeartbeatSeconds);
  }
  info.heartbeatInterval = static_cast<int>(
      std::clamp<qint64>(seconds, LiInfo::kMinHeartbeatSeconds, LiInfo::kMaxHeartbeatSeconds));
  info.nodes = parseNodes(reply);
  info.serviceName =
      textOr(valueOr(reply, QStringLiteral("service_name"), QStringLiteral("server_name")), domain);
  info.webWhitelist = _toStringList(reply.value(QStringLiteral("web_whitelist")));
  info.backupDomains = _toStringList(reply.value(QStringLiteral("backup_domains")));
  info.routeTableUrl = optionalText(reply.value(QStringLiteral("route_table_url")));
  info.customServiceUrl = optionalText(reply.value(QStringLiteral("custom_service_url")));
  info.orvelUrl = optionalText(reply.value(QStringLiteral("orvel_url")));
  info.serviceUrl = optionalText(reply.value(QStringLiteral("service_url")));
  info.aboutDescription = optionalText(reply.value(QStringLiteral("about_description")));
  info.aboutTeam = optionalText(reply.value(QStringLiteral("about_team")));
  info.aboutEmail = optionalText(reply.value(QStringLiteral("about_email")));
  info.aboutWebsite = optionalText(reply.value(QStringLiteral("about_website")));
  return info;
}

LiNode HttpBackendRepository::_parseNode(const QJsonObject& node) {
  const QString raw = diagnostic_log::redactedText(node);
  logDiagnostic(QStringLiteral("_parseNode raw: ") + raw, kLogSource);
  node_debug_file::append(QLatin1Char('[') +
                          QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                          QStringLiteral("] _parseNode raw: ") + raw + QLatin1Char('\n'));

  LiNode result;
  result.id = optionalNumber(node, QStringLiteral("id")).value_or(0);
  result.name = textOr(node.value(QStringLiteral("name")), QString());
  result.url = textOr(node.value(QStringLiteral("url")), QString());
  const QString protocol = textOr(node.value(QStringLiteral("protocol")), QString()).toLower();
  if (protocol == QLatin1String("wireguard")) {
    result.protocol = VpnProtocol::wireguard;
  } else if (protocol == QLatin1String("ssl")) {
    result.protocol = VpnProtocol::ssl;
  } else {
    result.protocol = VpnProtocol::autoSelect;
  }
  const QJsonValue port = node.value(QStringLiteral("port"));
  if (port.isDouble()) {
    result.port = json_text::truncatedInt(port.toDouble());
  } else if (!isAbsent(port)) {
    result.port = clampToInt(json_text::parseDecimal(textForm(port)).value_or(kDefaultPort));
  } else {
    result.port = kDefaultPort;
  }
  result.publicKey = textOr(
      valueOr(node, QStringLiteral("public_key"), QStringLiteral("server_public_key")), QString());
  result.dnsServers =
      _toStringList(valueOr(node, QStringLiteral("dns_servers"), QStringLiteral("dns")));
  result.doh = _toStringList(node.value(QStringLiteral("doh")));

  // The WireGuard entry: the first element of userinfo.wireguard, when it is an object.
  QJsonObject entry = node;
  const QJsonValue userinfo = node.value(QStringLiteral("userinfo"));
  if (userinfo.isObject()) {
    const QJsonValue wireguard = userinfo.toObject().value(QStringLiteral("wireguard"));
    if (wireguard.isArray() && !wireguard.toArray().isEmpty() &&
        wireguard.toArray().first().isObject()) {
      entry = wireguard.toArray().first().toObject();
    }
  }
  result.clientPrivateKey =
      textOr(valueOr(entry, QStringLiteral("privatekey"), QStringLiteral("client_private_key")),
             QString());
  result.clientIpAddress = textOr(
      valueOr(entry, QStringLiteral("ipaddress"), QStringLiteral("client_ip_address")), QString());
  return result;
}

UserConfig HttpBackendRepository::_parseUserConfig(const QJsonObject& data) {
  UserConfig config;
  const QJsonValue wireguard = data.value(QStringLiteral("wireguard"));
  if (wireguard.isObject()) {
    const QJsonObject object = wireguard.toObject();
    WireGuardUserConfig identity{textOr(object.value(QStringLiteral("privatekey")), QString()),
                                 textOr(object.value(QStringLiteral("ipaddress")), QString())};
    if (!identity.privateKey.isEmpty() || !identity.ipAddress.isEmpty()) {
      config.wireguard = identity;
    }
  }
  config.forcedRouteTableUrl = optionalText(data.value(QStringLiteral("forced_route_table_url")));
  return config;
}

QStringList HttpBackendRepository::_toStringList(const QJsonValue& value) {
  if (value.isArray()) return textForms(value.toArray());
  if (value.isString() && !value.toString().isEmpty()) return {value.toString()};
  return {};
}

QJsonObject HttpBackendRepository::_unwrapData(const QJsonObject& reply, const QString& what) {
  const std::optional<qint64> code = optionalNumber(reply, QStringLiteral("code"));
  if (!code || *code == kEnvelopeSuccess) {
    const QJsonValue data = reply.value(QStringLiteral("data"));
    return data.isObject() ? data.toObject() : QJsonObject();
  }
  const QString detail = textOr(reply.value(QStringLiteral("msg")), QString::number(*code));
  throw ApiException(what + QStringLiteral(" 失败: ") + detail, clampToInt(*code), false);
}

// ---- Network configuration and route table ----

QCoro::Task<NetworkConfig> HttpBackendRepository::fetchNetworkConfig(QString token) {
  QJsonObject reply =
      co_await _client().getJson(QStringLiteral("/api/v1/vpn/network-config"), bearer(token));
  if (reply.contains(QStringLiteral("code")))
    reply = _unwrapData(reply, QStringLiteral("网络配置"));
  NetworkConfig config;
  config.nodes = parseNodes(reply);
  const QJsonValue routes = reply.value(QStringLiteral("routes"));
  if (routes.isArray()) {
    config.routes = _toStringList(routes);
  } else if (routes.isString() && routes.toString().startsWith(QLatin1String("http"))) {
    config.routeTableUrl = routes.toString();
  }
  config.dnsServers = _toStringList(reply.value(QStringLiteral("dns_servers")));
  const std::optional<qint64> mtu = optionalNumber(reply, QStringLiteral("mtu"));
  if (mtu) config.mtu = clampToInt(*mtu);
  co_return config;
}

QCoro::Task<QStringList> HttpBackendRepository::downloadRouteTable(QString token,
                                                                   ProgressCallback onProgress,
                                                                   QString url) {
  const auto report = [&onProgress](double fraction) {
    if (onProgress) onProgress(fraction);
  };
  report(0.0);
  ApiClient& api = _client();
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
    throw ApiException(QStringLiteral("路由表 失败: ") + QString::number(status), status, false);
  }
  const qint64 declared = response->contentLength();
  const qint64 total = std::max<qint64>(declared, 0);
  const qint64 maxBytes = _timing.routeBodyMaxBytes;
  const QString tooLarge = QStringLiteral("route table larger than ") + QString::number(maxBytes) +
                           QStringLiteral(" bytes");
  if (declared > maxBytes) {
    response->cancel();
    throw FormatError(tooLarge);
  }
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
      failure = std::current_exception();
    }
    if (!self) throw HttpClientError(QStringLiteral("repository closed"));
    if (failure) {
      response->cancel();
      std::rethrow_exception(failure);
    }
    if (!chunk) break;
    body.append(*chunk);
    if (body.size() > maxBytes) {
      response->cancel();
      throw FormatError(tooLarge);
    }
    report(total < 1 ? 0.5
                     : std::clamp(static_cast<double>(body.size()) / static_cast<double>(total),
                                  0.0, 1.0));
  }
  report(1.0);
  co_return _parseRouteList(_decodeResponseBody(body));
}

bool HttpBackendRepository::_mayCarryToken(const QUrl& target, const QUrl& backend) {
  const auto https = QStringLiteral("https");
  return target.scheme() == https && backend.scheme() == https &&
         target.host().compare(backend.host(), Qt::CaseInsensitive) == 0 &&
         target.port(443) == backend.port(443);
}

QString HttpBackendRepository::_decodeResponseBody(const QByteArray& bytes) {
  return charset::decodeUtf8(bytes);
}

QStringList HttpBackendRepository::_parseRouteList(const QString& text) {
  const std::optional<QJsonValue> value = json_text::parseValue(text.toUtf8());
  if (!value) return _extractCidrs(text);
  if (value->isArray()) return textForms(value->toArray());
  if (value->isObject()) {
    const QJsonObject object = value->toObject();
    const QJsonObject payload = object.contains(QStringLiteral("code"))
                                    ? _unwrapData(object, QStringLiteral("路由表"))
                                    : object;
    return _coerceRouteField(payload.value(QStringLiteral("routes")));
  }
  if (value->isString()) return _coerceRouteField(*value);
  return {};
}

QStringList HttpBackendRepository::_coerceRouteField(const QJsonValue& value) {
  if (value.isArray()) return textForms(value.toArray());
  if (!value.isString()) return {};
  const QString text = value.toString();
  if (text.trimmed().isEmpty()) return {};
  const std::optional<QJsonValue> inner = json_text::parseValue(text.toUtf8());
  if (inner && inner->isArray()) return textForms(inner->toArray());
  if (inner && inner->isObject()) {
    const QJsonValue routes = inner->toObject().value(QStringLiteral("routes"));
    if (routes.isArray()) return textForms(routes.toArray());
  }
  return _extractCidrs(text);
}

QStringList HttpBackendRepository::_extractCidrs(QStringView text) {
  const char16_t* s = text.utf16();
  const qsizetype n = text.size();
  QStringList found;
  KeySet seen;
  qsizetype i = 0;
  while (i < n) {
    if (!isWordChar(s[i])) {
      ++i;
      continue;
    }
    // A match can only begin where a run of word characters begins with a digit.
    if (isDigitChar(s[i])) {
      quint64 key = 0;
      const qsizetype length = matchCidrAt(s, n, i, key);
      if (length > 0) {
        if (seen.insert(key)) {
          found.append(QString(reinterpret_cast<const QChar*>(s + i), length));
        }
        i += length;
        continue;
      }
    }
    while (i < n && isWordChar(s[i])) ++i;
  }
  return found;
}

// ---- Heartbeat, service refresh, version check, log upload ----

QCoro::Task<HeartbeatResponse> HttpBackendRepository::sendHeartbeat(QString token,
                                                                    QString deviceInfo,
                                                                    QString sessionId) {
  OrderedJsonObject body;
  body.insert(QStringLiteral("session_id"), sessionId);
  body.insert(QStringLiteral("device_info"), deviceInfo);
  const QJsonObject reply =
      co_await _client().postJson(QStringLiteral("/api/v1/vpn/heartbeat"), body, bearer(token));
  co_return _parseHeartbeat(reply);
}

HeartbeatResponse HttpBackendRepository::_parseHeartbeat(const QJsonObject& reply) {
  const QJsonObject res =
      reply.contains(QStringLiteral("code")) ? _unwrapData(reply, QStringLiteral("心跳")) : reply;
  logDiagnostic(QStringLiteral("heartbeat raw keys: ") + keyList(reply), kHeartbeatSource);
  logDiagnostic(QStringLiteral("heartbeat res keys: ") + keyList(res) + QStringLiteral(", res=") +
                    diagnostic_log::redactedText(res),
                kHeartbeatSource);
  const QString action = textOr(res.value(QStringLiteral("action")), QString());
  const QJsonValue fd = res.value(QStringLiteral("force_disconnect"));
  const QString fdText = textForm(fd);
  logDiagnostic(QStringLiteral("heartbeat action=") + action +
                    QStringLiteral(" force_disconnect=") + fdText + QStringLiteral(" type=") +
                    json_text::typeName(fd),
                kHeartbeatSource);

  HeartbeatResponse response;
  const bool fdSaysYes =
      (fd.isBool() && fd.toBool()) || (fd.isDouble() && fd.toDouble() == 1.0) ||
      (fd.isString() && (fdText == QLatin1String("1") || fdText == QLatin1String("true")));
  if (action == QLatin1String("force_disconnect") || fdSaysYes) {
    response.type = HeartbeatReturnType::forceDisconnect;
  } else if (action == QLatin1String("notify")) {
    response.type = HeartbeatReturnType::notification;
  } else if (action == QLatin1String("li_update")) {
    response.type = HeartbeatReturnType::liUpdate;
  } else {
    response.type = HeartbeatReturnType::confirm;
  }
  if (response.type != HeartbeatReturnType::notification) return response;

  const QJsonValue notification = res.value(QStringLiteral("notification"));
  if (isAbsent(notification)) return response;
  if (!notification.isObject())
    throw FormatError(QStringLiteral("\"notification\" is not an object"));
  const QJsonObject object = notification.toObject();
  PushMessage message;
  message.id = textOr(object.value(QStringLiteral("id")), QString());
  if (isAbsent(object.value(QStringLiteral("id")))) message.id = newUuidV4();
  message.text = optionalText(object.value(QStringLiteral("text")));
  const std::optional<QString> url = optionalText(object.value(QStringLiteral("url")));
  if (url && !url->isEmpty()) message.url = url;
  message.carryCredentials = object.value(QStringLiteral("carry_credentials")) == QJsonValue(true);
  message.receivedAt = LocalDateTime::now();
  response.message = message;
  return response;
}

QCoro::Task<LiInfo> HttpBackendRepository::refreshLiInfo(QString token, QString liUrl) {
  ApiClient::Headers headers;
  headers.append({QStringLiteral("X-Li-Domain"), liUrl});
  headers.append({QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token});
  const QJsonObject reply = co_await _client().getJson(kLiInfoPath, headers);
  co_return _parseLiInfo(liUrl, reply);
}

QCoro::Task<std::optional<VersionInfo>> HttpBackendRepository::checkVersion(
    QString currentVersion) {
  const QString path = QStringLiteral("/api/v1/client/version/check?version=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(currentVersion)) +
                       QStringLiteral("&apps_type=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(build_info::platformName()));
  const QJsonObject reply = co_await _client().getJson(path);
  co_return _parseVersion(reply, currentVersion);
}

std::optional<VersionInfo> HttpBackendRepository::_parseVersion(const QJsonObject& reply,
                                                                const QString& currentVersion) {
  const std::optional<qint64> code = optionalNumber(reply, QStringLiteral("code"));
  if (code == kVersionNotApplicable) return std::nullopt;
  const QJsonObject data = reply.contains(QStringLiteral("code"))
                               ? _unwrapData(reply, QStringLiteral("版本检查"))
                               : reply;
  const QString latest = textOr(data.value(QStringLiteral("latest_version")), QString());
  if (latest.isEmpty() || latest == currentVersion) return std::nullopt;
  VersionInfo info;
  info.latestVersion = latest;
  const QJsonValue required = data.value(QStringLiteral("is_required"));
  const QString requiredText = textForm(required);
  info.isRequired = required == QJsonValue(true) || requiredText == QLatin1String("1") ||
                    requiredText.toLower() == QLatin1String("true");
  info.downloadUrl = textOr(data.value(QStringLiteral("download_url")), QString());
  info.description = optionalText(data.value(QStringLiteral("description")));
  optionalNumber(data, QStringLiteral("update_time"));
  return info;
}

QCoro::Task<void> HttpBackendRepository::uploadLog(QString token, QString liUrl, QString log,
                                                   QString username) {
  ApiClient::Headers headers = bearer(token);
  if (!liUrl.isEmpty()) headers.append({QStringLiteral("X-Li-Domain"), liUrl});
  OrderedJsonObject body;
  body.insert(QStringLiteral("username"), username);
  body.insert(QStringLiteral("log"), log);
  // Any JSON object counts as accepted; every failure, an HTTP 404 included, is the caller's.
  co_await _client().postJson(QStringLiteral("/api/v1/client/log/upload"), body, headers);
}
