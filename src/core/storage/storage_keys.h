#pragma once

#include <QString>
#include <QVariant>

// Every key the client stores, in one place. Preference keys hold plain values; secure keys live
// only in protected storage.
template <typename T>
struct PreferenceKey {
  const char* text;
  T defaultValue;
  QString name() const { return QString::fromLatin1(text); }
};

struct SecureKey {
  QString text;
};

namespace storage_keys {

inline const PreferenceKey<QString> savedServices{"saved_services", QString()};
// Unreadable "saved_services" texts kept aside so a later save cannot lose them.
inline const PreferenceKey<QString> savedServicesUnreadable{"saved_services_unreadable", QString()};
inline const PreferenceKey<bool> splitRoutingEnabled{"split_routing_enabled", true};
// Whether a full tunnel leaves the local network (printers, office devices) reachable.
inline const PreferenceKey<bool> allowLocalNetwork{"allow_local_network", true};
inline const PreferenceKey<bool> externalControlEnabled{"external_control_enabled", false};
inline const PreferenceKey<bool> tutorialSeen{"tutorial_seen", false};
inline const PreferenceKey<bool> externalControlPrompted{"external_control_prompted", false};
// The window's language: "zh", "en" or "system"; Chinese when absent.
inline const PreferenceKey<QString> language{"language", QString()};
// Where the window was when last left: its normal (not maximised) geometry, frame not included,
// as "x,y,width,height" in logical pixels; and whether it was maximised.
inline const PreferenceKey<QString> windowGeometry{"window_geometry", QString()};
inline const PreferenceKey<bool> windowMaximized{"window_maximized", false};
// Whether the window connects the last node once its automatic sign-in at start has worked.
inline const PreferenceKey<bool> connectAtStart{"connect_at_start", false};
// Whether a message the service pushes shows as a desktop notification.
inline const PreferenceKey<bool> messageNotifications{"message_notifications", true};

inline SecureKey servicePassword(const QString& entryId) {
  return SecureKey{QStringLiteral("svc_pwd_") + entryId};
}
inline SecureKey wireGuardPrivateKey() {
  return SecureKey{QStringLiteral("wg_client_private_key")};
}

}  // namespace storage_keys
