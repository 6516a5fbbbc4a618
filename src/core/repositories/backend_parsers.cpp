/*
 * Turns the backend's JSON replies into records and extracts address blocks from route tables.
 * Replies that carry a code go through _unwrapData, which returns the inner data object or raises
 * ApiException; the record parsers then read members by key, mostly replacing absent or null ones
 * with defaults. Route tables take their own path: _parseRouteList tries JSON first,
 * _coerceRouteField handles a list packed inside a string, and _extractCidrs scans whatever is
 * left as plain text. That scan relies on KeySet to drop repeats and on SharedTexts to store the
 * results in a single allocation.
 */
#include "core/repositories/backend_parsers.h"

#include <QDateTime>
#include <QJsonArray>
#include <algorithm>
#include <limits>
#include <vector>

#include "core/api/api_exception.h"
#include "core/api/charset.h"
#include "core/api/json_text.h"
#include "core/common/errors.h"
#include "core/common/ids.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/node_debug_file.h"

using json_text::isAbsent;
using json_text::textForm;

namespace {

// The node line keeps the source name the log has always given it.
const QString kLogSource = QStringLiteral("HttpBackendRepository");
const QString kHeartbeatSource = QStringLiteral("Heartbeat");
constexpr int kDefaultPort = 443;
// _parseVersion reads this code as "no update" instead of a failure.
constexpr qint64 kVersionNotApplicable = 400;

// Only an absent or null member gives none. An empty string is still a present value, so a caller
// that wants empty to mean missing must test for it, as _parseHeartbeat does for the url.
std::optional<QString> optionalText(const QJsonValue& value) {
  if (isAbsent(value)) return std::nullopt;
  return textForm(value);
}

// A member that must be a list when present.
QJsonArray optionalList(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (isAbsent(value)) return {};
  // A wrong kind raises instead of giving an empty list, so a malformed reply is not mistaken for
  // one without entries.
  if (!value.isArray()) {
    throw FormatError(QStringLiteral("\"") + key + QStringLiteral("\" is not a list"));
  }
  return value.toArray();
}

// Every element is converted and none is dropped or checked, so a route list given as a JSON array
// keeps its repeats, unlike one that went through _extractCidrs.
QStringList textForms(const QJsonArray& array) {
  QStringList texts;
  texts.reserve(array.size());
  for (const QJsonValue element : array) texts.append(textForm(element));
  return texts;
}

// Names only, no values: this text goes to the log without redaction.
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

// The bound must be tested before the table is indexed. Characters outside ASCII therefore count
// as separators and end a run.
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
  // The key is built up while reading, so it means something only when the returned length is not
  // 0.
  key = 0;
  for (int group = 0; group < 4; ++group) {
    const qsizetype start = q;
    unsigned value = 0;
    while (q < n && q - start < 4 && isDigitChar(s[q])) value = value * 10 + (s[q++] - u'0');
    const qsizetype digits = q - start;
    // The loop above reads up to four digits, just enough to recognise a run that is too long:
    // "1234." gives 4 and fails here.
    if (digits < 1 || digits > 3) return 0;
    const char16_t separator = group < 3 ? u'.' : u'/';
    if (q >= n || s[q] != separator) return 0;
    ++q;
    // Twelve bits per group: two for the digit count (1 to 3) and ten for the value (at most 999).
    // "10" packs to 2 * 1024 + 10 = 2058, while "010" packs to 3 * 1024 + 10 = 3082.
    key = (key << 12) | (quint64(digits) << 10) | value;
  }
  const qsizetype start = q;
  unsigned value = 0;
  while (q < n && q - start < 3 && isDigitChar(s[q])) value = value * 10 + (s[q++] - u'0');
  const qsizetype digits = q - start;
  if (digits < 1 || digits > 2) return 0;
  if (q < n && isWordChar(s[q])) return 0;
  // Eight bits for the prefix: the top one tells one digit from two, the other seven hold at most
  // 99. "8" packs to 8 and "08" to 128 + 8 = 136. With the four groups this makes 4 * 12 + 8 = 56
  // bits.
  key = (key << 8) | (quint64(digits - 1) << 7) | value;
  return q - p;
}

// An open-addressing set of non-zero keys: route tables hold up to millions of blocks, and a
// node-based set spends most of the extraction time in allocation.
class KeySet {
 public:
  // True when the key was not in the set yet.
  bool insert(quint64 key) {
    // Keeps the table at most three quarters full, so there is always a free slot to end the probe
    // loop below. With 1024 slots, the insert that finds 768 keys stored grows the table first, as
    // 769 * 4 exceeds 1024 * 3.
    if ((_size + 1) * 4 > _slots.size() * 3) grow();
    const size_t mask = _slots.size() - 1;
    // Linear probing, wrapping at the end through the mask, which needs a power-of-two table. Keys
    // are never removed, so the first free slot proves the key is absent.
    for (size_t i = slotOf(key);; i = (i + 1) & mask) {
      if (_slots[i] == key) return false;
      if (_slots[i] == 0) {
        _slots[i] = key;
        ++_size;
        return true;
      }
    }
  }

 private:
  // The product's top bits: every bit of the key reaches them, so keys that differ only in the
  // first group (the key's top bits) still spread over the table.
  size_t slotOf(quint64 key) const {
    // The shift leaves exactly _bits bits, a valid index only while the table has 2^_bits slots:
    // with 10 bits the result lies in 0 to 1023.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - _bits));
  }
  void grow() {
    std::vector<quint64> old = std::move(_slots);
    // Must change before the keys are placed again, because slotOf reads it. The number of keys
    // stays the same, so _size is left alone.
    ++_bits;
    _slots.assign(size_t(1) << _bits, 0);
    const size_t mask = _slots.size() - 1;
    // The old keys are already distinct, so each one only needs a free slot and no comparison.
    for (const quint64 key : old) {
      if (key == 0) continue;
      size_t i = slotOf(key);
      while (_slots[i] != 0) i = (i + 1) & mask;
      _slots[i] = key;
    }
  }

  // Declared before _slots because members are initialised in declaration order and the first
  // table's size is computed from it.
  int _bits = 10;
  std::vector<quint64> _slots = std::vector<quint64>(size_t(1) << _bits, 0);
  size_t _size = 0;
};

// The texts of the blocks found, one after another, each ending in a zero, in one QString's data.
// The entries handed out are QStrings over that one data (a reference each): one allocation for
// all of them instead of one per entry, which at a million entries is most of the time taken.
// QString's functions rely on its data ending in a zero, which is why each text keeps one.
class SharedTexts {
 public:
  void append(const char16_t* text, qsizetype length) {
    // One doubling, or the first 4096 characters, is always enough, since a block takes at most 18
    // characters and its zero.
    if (_used + length + 1 > _buffer.size()) {
      _buffer.resize(std::max<qsizetype>(_buffer.size() * 2, 4096));
      // Resizing may move the data, so the write pointer has to be fetched again.
      _out = reinterpret_cast<char16_t*>(_buffer.data());
    }
    std::copy_n(text, length, _out + _used);
    _out[_used + length] = u'\0';
    _used += length + 1;
    _lengths.push_back(static_cast<quint8>(length));
  }

  QStringList take() {
    QStringList entries;
    // Nothing was appended, so the buffer has no allocation for entries to refer to.
    if (_lengths.empty()) return entries;
    _buffer.resize(_used);
    _buffer.squeeze();  // what the entries keep alive is what they hold
    entries.reserve(static_cast<qsizetype>(_lengths.size()));
    QStringPrivate& data = _buffer.data_ptr();
    // Read only after the squeeze, which may have moved the data.
    char16_t* text = data.data();
    for (const quint8 length : _lengths) {
      // A QString built from a raw header takes over a reference without adding one, so it is
      // counted here. Without this the data would be freed while other entries still point into
      // it.
      data.d_ptr()->ref();
      entries.append(QString(QStringPrivate(data.d_ptr(), text, length)));
      text += length + 1;
    }
    // Gives up the collector's own reference, leaving the data to the entries, and makes the
    // object ready for reuse.
    _buffer = QString();
    _out = nullptr;
    _used = 0;
    _lengths.clear();
    return entries;
  }

 private:
  QString _buffer;
  char16_t* _out = nullptr;
  qsizetype _used = 0;
  std::vector<quint8> _lengths;  // a block is at most 18 characters long
};

}  // namespace

// ---- Shared with the repository ----

QJsonValue backend_parsers::valueOr(const QJsonObject& object, const QString& key,
                                    const QString& fallback) {
  // Only absent or null moves on to the second key; an empty string or a value of the wrong kind
  // under the first key still wins. The result may itself be absent when both are.
  const QJsonValue value = object.value(key);
  return isAbsent(value) ? object.value(fallback) : value;
}

QString backend_parsers::textOr(const QJsonValue& value, const QString& fallback) {
  return isAbsent(value) ? fallback : textForm(value);
}

std::optional<qint64> backend_parsers::optionalNumber(const QJsonObject& object,
                                                      const QString& key) {
  const QJsonValue value = object.value(key);
  if (isAbsent(value)) return std::nullopt;
  // Numbers sent as text are refused too: "200" in quotes raises FormatError.
  if (!value.isDouble()) {
    throw FormatError(QStringLiteral("\"") + key + QStringLiteral("\" is not a number"));
  }
  return json_text::truncatedInteger(value.toDouble());
}

QList<LiNode> backend_parsers::parseNodes(const QJsonObject& object) {
  QList<LiNode> nodes;
  const QJsonArray elements = optionalList(object, QStringLiteral("nodes"));
  for (const QJsonValue element : elements) {
    // A FormatError from one node, such as an id that is not a number, leaves this loop and fails
    // the whole list.
    if (element.isObject()) nodes.append(_parseNode(element.toObject()));
  }
  return nodes;
}

// A plain narrowing cast would wrap: 4294967739 would turn into 443, whereas here it becomes
// 2147483647.
int backend_parsers::clampToInt(qint64 value) {
  return static_cast<int>(
      std::clamp<qint64>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// ---- Replies and the route table ----

LiInfo backend_parsers::_parseLiInfo(const QString& domain, const QJsonObject& reply) {
  LiInfo info;
  info.domain = domain;
  const QJsonValue interval = reply.value(QStringLiteral("heartbeat_interval"));
  // Stays in force when the interval is absent, null or text that is not a decimal number.
  qint64 seconds = LiInfo::kMinHeartbeatSeconds;
  if (interval.isDouble()) {
    seconds = json_text::truncatedInteger(interval.toDouble());
  } else if (!isAbsent(interval)) {
    seconds = json_text::parseDecimal(textForm(interval)).value_or(LiInfo::kMinHeartbeatSeconds);
  }
  // Keeps the bounds LiInfo promises: 10 becomes 30 and 7200 becomes 3600.
  info.heartbeatInterval = static_cast<int>(
      std::clamp<qint64>(seconds, LiInfo::kMinHeartbeatSeconds, LiInfo::kMaxHeartbeatSeconds));
  info.nodes = parseNodes(reply);
  // Tries service_name, then server_name, then the domain, so a reply without either name still
  // has something to show.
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

LiNode backend_parsers::_parseNode(const QJsonObject& node) {
  // Recorded before any member is read, so a node that raises FormatError further down has already
  // been logged. Both the log and the debug file receive the redacted text, never the node itself.
  const QString raw = diagnostic_log::redactedText(node);
  logDiagnostic(QStringLiteral("_parseNode raw: ") + raw, kLogSource);
  node_debug_file::append(QLatin1Char('[') +
                          QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                          QStringLiteral("] _parseNode raw: ") + raw + QLatin1Char('\n'));

  LiNode result;
  result.id = optionalNumber(node, QStringLiteral("id")).value_or(0);
  result.name = textOr(node.value(QStringLiteral("name")), QString());
  result.url = textOr(node.value(QStringLiteral("url")), QString());
  // Lower-cased so that "WireGuard" and "wireguard" agree. A missing or unknown protocol becomes
  // autoSelect instead of an error.
  const QString protocol = textOr(node.value(QStringLiteral("protocol")), QString()).toLower();
  if (protocol == QLatin1String("wireguard")) {
    result.protocol = VpnProtocol::wireguard;
  } else if (protocol == QLatin1String("ssl")) {
    result.protocol = VpnProtocol::ssl;
  } else {
    result.protocol = VpnProtocol::autoSelect;
  }
  // Accepts a number or its text form, so 8443 and "8443" give the same port; absent or unreadable
  // values give the default.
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
  // Either key may hold a list or a single string, as _toStringList accepts both.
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
      // From here on the node's own members are no longer consulted: if this entry lacks a key or
      // address, the result is empty even when the node has one. Without such an entry both are
      // read from the node.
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

UserConfig backend_parsers::_parseUserConfig(const QJsonObject& data) {
  UserConfig config;
  const QJsonValue wireguard = data.value(QStringLiteral("wireguard"));
  if (wireguard.isObject()) {
    const QJsonObject object = wireguard.toObject();
    WireGuardUserConfig identity{textOr(object.value(QStringLiteral("privatekey")), QString()),
                                 textOr(object.value(QStringLiteral("ipaddress")), QString())};
    // An identity with neither member is stored as none, so that has_value tells whether the user
    // has one; a single non-empty member is enough to keep it.
    if (!identity.privateKey.isEmpty() || !identity.ipAddress.isEmpty()) {
      config.wireguard = identity;
    }
  }
  config.forcedRouteTableUrl = optionalText(data.value(QStringLiteral("forced_route_table_url")));
  return config;
}

// Lenient, unlike optionalList: a non-empty string becomes a list of one, and numbers, objects,
// empty strings or absent values give an empty list without raising.
QStringList backend_parsers::_toStringList(const QJsonValue& value) {
  if (value.isArray()) return textForms(value.toArray());
  if (value.isString() && !value.toString().isEmpty()) return {value.toString()};
  return {};
}

QJsonObject backend_parsers::_unwrapData(const QJsonObject& reply, const QString& what) {
  const std::optional<qint64> code = optionalNumber(reply, QStringLiteral("code"));
  // An absent or null code counts as success, so only an explicit other code is a failure.
  if (!code || *code == kEnvelopeSuccess) {
    const QJsonValue data = reply.value(QStringLiteral("data"));
    // Missing or non-object data becomes an empty object, and callers then see every member as
    // absent.
    return data.isObject() ? data.toObject() : QJsonObject();
  }
  // The code is known to be present here, as the branch above took the case without one. It stands
  // in for a missing msg, giving for instance "403" as the detail.
  const QString detail = textOr(reply.value(QStringLiteral("msg")), QString::number(*code));
  throw ApiException(AppStrings::defaults().errStepFailed().arg(what, detail), clampToInt(*code),
                     false);
}

QString backend_parsers::_decodeResponseBody(const QByteArray& bytes) {
  return charset::decodeUtf8(bytes);
}

QStringList backend_parsers::_parseRouteList(const QString& text) {
  const std::optional<QJsonValue> value = json_text::parseValue(text.toUtf8());
  // Text that is not JSON is taken as a plain list and scanned for blocks.
  if (!value) return _extractCidrs(text);
  if (value->isArray()) return textForms(value->toArray());
  if (value->isObject()) {
    const QJsonObject object = value->toObject();
    // Only an object with a code is treated as an envelope; otherwise "routes" is read from the
    // object itself.
    const QJsonObject payload = object.contains(QStringLiteral("code"))
                                    ? _unwrapData(object, AppStrings::defaults().stepRouteTable())
                                    : object;
    return _coerceRouteField(payload.value(QStringLiteral("routes")));
  }
  if (value->isString()) return _coerceRouteField(*value);
  // A bare number, boolean or null holds no routes.
  return {};
}

QStringList backend_parsers::_coerceRouteField(const QJsonValue& value) {
  if (value.isArray()) return textForms(value.toArray());
  if (!value.isString()) return {};
  const QString text = value.toString();
  if (text.trimmed().isEmpty()) return {};
  // The string may contain JSON of its own, either a list or an object with a "routes" list. Only
  // this one further level is unpacked.
  const std::optional<QJsonValue> inner = json_text::parseValue(text.toUtf8());
  if (inner && inner->isArray()) return textForms(inner->toArray());
  if (inner && inner->isObject()) {
    const QJsonValue routes = inner->toObject().value(QStringLiteral("routes"));
    if (routes.isArray()) return textForms(routes.toArray());
  }
  // Reached by plain text and also by JSON of another shape, whose whole text is scanned.
  return _extractCidrs(text);
}

QStringList backend_parsers::_extractCidrs(QStringView text) {
  const char16_t* s = text.utf16();
  const qsizetype n = text.size();
  SharedTexts found;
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
        // A repeated block is stepped over but not stored, which keeps the order of first
        // appearance.
        if (seen.insert(key)) found.append(s + i, length);
        i += length;
        continue;
      }
    }
    while (i < n && isWordChar(s[i])) ++i;
  }
  return found.take();
}

HeartbeatResponse backend_parsers::_parseHeartbeat(const QJsonObject& reply) {
  // An envelope with an error code raises here, before anything below is logged.
  const QJsonObject res = reply.contains(QStringLiteral("code"))
                              ? _unwrapData(reply, AppStrings::defaults().stepHeartbeat())
                              : reply;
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
  // Accepts true, the number 1 and the texts "1" and "true". The text comparison is
  // case-sensitive, so "TRUE" does not count.
  const bool fdSaysYes =
      (fd.isBool() && fd.toBool()) || (fd.isDouble() && fd.toDouble() == 1.0) ||
      (fd.isString() && (fdText == QLatin1String("1") || fdText == QLatin1String("true")));
  // Tested first so that a disconnect outranks any action: "notify" together with force_disconnect
  // 1 disconnects, and the notification is not read.
  if (action == QLatin1String("force_disconnect") || fdSaysYes) {
    response.type = HeartbeatReturnType::forceDisconnect;
  } else if (action == QLatin1String("notify")) {
    response.type = HeartbeatReturnType::notification;
  } else if (action == QLatin1String("li_update")) {
    response.type = HeartbeatReturnType::liUpdate;
  } else {
    // An unknown or missing action is treated as a plain confirmation.
    response.type = HeartbeatReturnType::confirm;
  }
  if (response.type != HeartbeatReturnType::notification) return response;

  const QJsonValue notification = res.value(QStringLiteral("notification"));
  // The type stays notification with no message set, so the receiver must check the message before
  // using it.
  if (isAbsent(notification)) return response;
  if (!notification.isObject())
    throw FormatError(QStringLiteral("\"notification\" is not an object"));
  const QJsonObject object = notification.toObject();
  PushMessage message;
  message.id = textOr(object.value(QStringLiteral("id")), QString());
  // Only an absent or null id is replaced by a fresh one; an empty string is kept as sent.
  if (isAbsent(object.value(QStringLiteral("id")))) message.id = newUuidV4();
  message.text = optionalText(object.value(QStringLiteral("text")));
  const std::optional<QString> url = optionalText(object.value(QStringLiteral("url")));
  if (url && !url->isEmpty()) message.url = url;
  // Strict on purpose of kind: only a JSON true counts, so 1 or "true" leaves it off, unlike
  // force_disconnect above.
  message.carryCredentials = object.value(QStringLiteral("carry_credentials")) == QJsonValue(true);
  message.receivedAt = LocalDateTime::now();
  response.message = message;
  return response;
}

std::optional<VersionInfo> backend_parsers::_parseVersion(const QJsonObject& reply,
                                                          const QString& currentVersion) {
  const std::optional<qint64> code = optionalNumber(reply, QStringLiteral("code"));
  // Must come before _unwrapData, which would raise ApiException for this code. A reply without a
  // code does not match and carries on.
  if (code == kVersionNotApplicable) return std::nullopt;
  const QJsonObject data = reply.contains(QStringLiteral("code"))
                               ? _unwrapData(reply, AppStrings::defaults().stepVersionCheck())
                               : reply;
  const QString latest = textOr(data.value(QStringLiteral("latest_version")), QString());
  // Compared as text for equality only, with no ordering of versions: "1.2" and "1.2.0" count as
  // different.
  if (latest.isEmpty() || latest == currentVersion) return std::nullopt;
  VersionInfo info;
  info.latestVersion = latest;
  const QJsonValue required = data.value(QStringLiteral("is_required"));
  const QString requiredText = textForm(required);
  // Lower-cased first, so "TRUE" is accepted here, unlike in the heartbeat.
  info.isRequired = required == QJsonValue(true) || requiredText == QLatin1String("1") ||
                    requiredText.toLower() == QLatin1String("true");
  info.downloadUrl = textOr(data.value(QStringLiteral("download_url")), QString());
  info.description = optionalText(data.value(QStringLiteral("description")));
  // The value is not kept; the call matters because it raises FormatError when update_time is
  // present but not a number.
  optionalNumber(data, QStringLiteral("update_time"));
  return info;
}
