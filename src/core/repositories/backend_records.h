#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

#include "core/models/local_date_time.h"
#include "core/models/vpn_status.h"

// One access node of a service.
class LiNode {
  Q_GADGET
  Q_PROPERTY(qint64 id MEMBER id CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(QString url MEMBER url CONSTANT)
  Q_PROPERTY(QString protocolName READ protocolName CONSTANT)
  Q_PROPERTY(int port MEMBER port CONSTANT)
  Q_PROPERTY(QStringList dnsServers MEMBER dnsServers CONSTANT)
  Q_PROPERTY(QStringList doh MEMBER doh CONSTANT)
  Q_PROPERTY(QString clientIpAddress MEMBER clientIpAddress CONSTANT)
  Q_PROPERTY(quint64 identity MEMBER identity CONSTANT)

 public:
  // Which node object this is: a copy made by assignment is the same node, one made by copyWith
  // or by parsing is another, even with the same content (the node selector marks only the
  // selected node itself).
  quint64 identity = nextIdentity();
  qint64 id = 0;
  QString name;
  QString url;
  VpnProtocol protocol = VpnProtocol::autoSelect;
  int port = 443;
  QString publicKey;
  QStringList dnsServers;
  QStringList doh;
  QString clientPrivateKey;
  QString clientIpAddress;

  // A copy carrying the given client address and private key.
  LiNode copyWith(const QString& newClientIpAddress, const QString& newClientPrivateKey) const {
    LiNode copy = *this;
    copy.identity = nextIdentity();
    copy.clientIpAddress = newClientIpAddress;
    copy.clientPrivateKey = newClientPrivateKey;
    return copy;
  }
  QString protocolName() const { return vpnProtocolName(protocol); }
  // Equal content; the identity plays no part.
  friend bool operator==(const LiNode& a, const LiNode& b) {
    return a.id == b.id && a.name == b.name && a.url == b.url && a.protocol == b.protocol &&
           a.port == b.port && a.publicKey == b.publicKey && a.dnsServers == b.dnsServers &&
           a.doh == b.doh && a.clientPrivateKey == b.clientPrivateKey &&
           a.clientIpAddress == b.clientIpAddress;
  }
  static quint64 nextIdentity();
};

// The same node objects: equal content and the same identities. A node parsed again is another
// node, even with the same content.
bool sameNodes(const QList<LiNode>& a, const QList<LiNode>& b);
bool sameNode(const std::optional<LiNode>& a, const std::optional<LiNode>& b);

// The description of one service.
class LiInfo {
  Q_GADGET
  Q_PROPERTY(QString domain MEMBER domain CONSTANT)
  Q_PROPERTY(QString serviceName MEMBER serviceName CONSTANT)
  Q_PROPERTY(int heartbeatInterval MEMBER heartbeatInterval CONSTANT)
  Q_PROPERTY(QStringList webWhitelist MEMBER webWhitelist CONSTANT)
  Q_PROPERTY(QStringList backupDomains MEMBER backupDomains CONSTANT)
  Q_PROPERTY(QString routeTableUrl READ routeTableUrlText CONSTANT)
  Q_PROPERTY(QString customServiceUrl READ customServiceUrlText CONSTANT)
  Q_PROPERTY(QString orvelUrl READ orvelUrlText CONSTANT)
  Q_PROPERTY(bool hasOrvelUrl READ hasOrvelUrl CONSTANT)
  Q_PROPERTY(QString serviceUrl READ serviceUrlText CONSTANT)
  Q_PROPERTY(QString aboutDescription READ aboutDescriptionText CONSTANT)
  Q_PROPERTY(QString aboutTeam READ aboutTeamText CONSTANT)
  Q_PROPERTY(QString aboutEmail READ aboutEmailText CONSTANT)
  Q_PROPERTY(QString aboutWebsite READ aboutWebsiteText CONSTANT)

 public:
  QString domain;
  QString serviceName;
  QList<LiNode> nodes;
  // The heartbeat interval, in seconds, always lies within these bounds.
  static constexpr int kMinHeartbeatSeconds = 30;
  static constexpr int kMaxHeartbeatSeconds = 3600;
  int heartbeatInterval = kMinHeartbeatSeconds;
  QStringList webWhitelist;
  QStringList backupDomains;
  std::optional<QString> routeTableUrl;
  std::optional<QString> customServiceUrl;
  std::optional<QString> orvelUrl;
  std::optional<QString> serviceUrl;
  std::optional<QString> aboutDescription;
  std::optional<QString> aboutTeam;
  std::optional<QString> aboutEmail;
  std::optional<QString> aboutWebsite;

  // The URL starts with a non-empty entry of the web whitelist (on that entry's host).
  bool isUrlInWhitelist(const QString& url) const;

  QString routeTableUrlText() const { return routeTableUrl.value_or(QString()); }
  QString customServiceUrlText() const { return customServiceUrl.value_or(QString()); }
  QString orvelUrlText() const { return orvelUrl.value_or(QString()); }
  bool hasOrvelUrl() const { return orvelUrl.has_value(); }
  QString serviceUrlText() const { return serviceUrl.value_or(QString()); }
  QString aboutDescriptionText() const { return aboutDescription.value_or(QString()); }
  QString aboutTeamText() const { return aboutTeam.value_or(QString()); }
  QString aboutEmailText() const { return aboutEmail.value_or(QString()); }
  QString aboutWebsiteText() const { return aboutWebsite.value_or(QString()); }
  friend bool operator==(const LiInfo&, const LiInfo&) = default;
};

// The user's own WireGuard identity.
struct WireGuardUserConfig {
  QString privateKey;
  QString ipAddress;
  friend bool operator==(const WireGuardUserConfig&, const WireGuardUserConfig&) = default;
};

// Per-user configuration of a sign-in. Empty when both members are none.
struct UserConfig {
  std::optional<QString> forcedRouteTableUrl;
  std::optional<WireGuardUserConfig> wireguard;
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// The result of a successful sign-in.
struct LoginSession {
  QString token;
  QString sessionId;
  LiInfo liInfo;
  UserConfig userConfig;
};

// The tunnel's network settings.
struct NetworkConfig {
  Q_GADGET
  Q_PROPERTY(QStringList dnsServers MEMBER dnsServers CONSTANT)
  Q_PROPERTY(int routeCount READ routeCount CONSTANT)
  // 0 when the service sets none.
  Q_PROPERTY(int mtu READ mtuOrZero CONSTANT)

 public:
  int routeCount() const { return int(routes.size()); }
  int mtuOrZero() const { return mtu.value_or(0); }

  QStringList dnsServers;
  QStringList routes;
  QList<LiNode> nodes;
  std::optional<int> mtu;
  std::optional<QString> routeTableUrl;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

enum class HeartbeatReturnType { confirm, notification, liUpdate, forceDisconnect };

// One message pushed by the backend.
class PushMessage {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString text READ textOrEmpty CONSTANT)
  Q_PROPERTY(QString url READ urlOrEmpty CONSTANT)
  Q_PROPERTY(bool carryCredentials MEMBER carryCredentials CONSTANT)

 public:
  QString id;
  std::optional<QString> text;
  std::optional<QString> url;
  bool carryCredentials = false;
  LocalDateTime receivedAt;

  QString textOrEmpty() const { return text.value_or(QString()); }
  QString urlOrEmpty() const { return url.value_or(QString()); }

  friend bool operator==(const PushMessage&, const PushMessage&) = default;
};

struct HeartbeatResponse {
  HeartbeatReturnType type = HeartbeatReturnType::confirm;
  std::optional<PushMessage> message;
};

// An available client update.
class VersionInfo {
  Q_GADGET
  Q_PROPERTY(QString latestVersion MEMBER latestVersion CONSTANT)
  Q_PROPERTY(QString downloadUrl MEMBER downloadUrl CONSTANT)
  Q_PROPERTY(bool isRequired MEMBER isRequired CONSTANT)
  Q_PROPERTY(QString description READ descriptionOrEmpty CONSTANT)

 public:
  QString latestVersion;
  QString downloadUrl;
  bool isRequired = false;
  std::optional<QString> description;

  QString descriptionOrEmpty() const { return description.value_or(QString()); }

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

Q_DECLARE_METATYPE(LiNode)
Q_DECLARE_METATYPE(LiInfo)
Q_DECLARE_METATYPE(PushMessage)
Q_DECLARE_METATYPE(VersionInfo)
