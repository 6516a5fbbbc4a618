#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

#include "core/repositories/backend_records.h"

// Reading the backend's replies into records, and the route table in its several shapes. The
// underscored steps are reachable by tests, fuzz targets and benchmarks. A member of the wrong kind
// raises FormatError; the envelope's error code raises ApiException.
namespace backend_parsers {

LiInfo _parseLiInfo(const QString& domain, const QJsonObject& reply);
LiNode _parseNode(const QJsonObject& node);
UserConfig _parseUserConfig(const QJsonObject& data);
QStringList _toStringList(const QJsonValue& value);
QJsonObject _unwrapData(const QJsonObject& reply, const QString& what);
HeartbeatResponse _parseHeartbeat(const QJsonObject& reply);
std::optional<VersionInfo> _parseVersion(const QJsonObject& reply, const QString& currentVersion);
QStringList _parseRouteList(const QString& text);
QStringList _coerceRouteField(const QJsonValue& value);
// The address blocks in the text, each once, in the order first seen. The entries share one
// allocation: any one of them kept keeps all their texts (not the text scanned) in memory.
QStringList _extractCidrs(QStringView text);
QString _decodeResponseBody(const QByteArray& bytes);

// ---- Shared with the repository, which reads a few members of its replies itself ----

// The envelope's code for success.
inline constexpr qint64 kEnvelopeSuccess = 200;

// The value of `key`, or of `fallback` when `key` is absent or null.
QJsonValue valueOr(const QJsonObject& object, const QString& key, const QString& fallback);
// The text form of the value, or `fallback` when it is absent or null.
QString textOr(const QJsonValue& value, const QString& fallback);
// A member that must be a number when present; a real is truncated.
std::optional<qint64> optionalNumber(const QJsonObject& object, const QString& key);
// The objects of the "nodes" list; other elements are passed over.
QList<LiNode> parseNodes(const QJsonObject& object);
// The value clamped to the range of int.
int clampToInt(qint64 value);

}  // namespace backend_parsers
