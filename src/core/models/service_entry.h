#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <optional>

#include "core/common/ordered_json.h"
#include "core/models/local_date_time.h"

// One saved service. Immutable: changes make a new entry through copyWith.
class ServiceEntry {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id CONSTANT)
  Q_PROPERTY(QString liUrl MEMBER liUrl CONSTANT)
  Q_PROPERTY(QString username MEMBER username CONSTANT)
  Q_PROPERTY(QString serverName MEMBER serverName CONSTANT)
  Q_PROPERTY(QString lastConnectedText READ lastConnectedText CONSTANT)
  Q_PROPERTY(bool isActive MEMBER isActive CONSTANT)

 public:
  QString id;
  QString liUrl;
  QString username;
  QString serverName;
  std::optional<LocalDateTime> lastConnected;
  bool isActive = false;

  // Members "id", "liUrl", "username", "serverName", "lastConnected", "isActive", in that order.
  OrderedJsonObject toJson() const;
  // Throws FormatError for a member of the wrong JSON type.
  static ServiceEntry fromJson(const QJsonObject& json);
  ServiceEntry copyWith(std::optional<QString> newUsername = std::nullopt,
                        std::optional<bool> newIsActive = std::nullopt) const;

  QString lastConnectedText() const {
    return lastConnected ? lastConnected->toIsoText() : QString();
  }
  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};

Q_DECLARE_METATYPE(ServiceEntry)
