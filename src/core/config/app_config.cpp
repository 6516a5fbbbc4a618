#include "core/config/app_config.h"

#include <QDir>
#include <QStandardPaths>
#include <QSysInfo>
#include <optional>

namespace {

std::optional<AppConfig>& slot() {
  static std::optional<AppConfig> config;
  return config;
}

// The value is trimmed first, so a variable that is unset, empty or only white space gives the
// fallback.
QString envOr(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name).trimmed();
  return value.isEmpty() ? fallback : value;
}

}  // namespace

AppConfig AppConfig::fromEnvironment() {
  AppConfig c;
  c.backendUrl = envOr("VARROWMEDE_BACKEND_URL", build_info::defaultBackendUrl());
  c.probeHost = envOr("VARROWMEDE_PROBE_HOST", build_info::defaultProbeHost());
  c.engine = envOr("VARROWMEDE_ENGINE", QStringLiteral("auto"));
  c.engineServiceSocket =
      envOr("VARROWMEDE_ENGINE_SOCKET", QString::fromLatin1(kSystemEngineSocket));
  QString defaultDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  if (defaultDir.isEmpty()) defaultDir = QDir::homePath() + QStringLiteral("/.varrowmede");
  c.configDir = envOr("VARROWMEDE_CONFIG_DIR", defaultDir);
  c.extraCaFile = envOr("VARROWMEDE_EXTRA_CA", QString());
  c.engineTrace = envOr("VARROWMEDE_ENGINE_TRACE", QString());
  c.liHint = envOr("VARROWMEDE_LI_HINT", build_info::liHint());
  bool ok = false;
  const int second = qEnvironmentVariable("VARROWMEDE_HEARTBEAT_SECOND_MS").toInt(&ok);
  if (ok && second > 0) c.heartbeatSecondMs = second;
  return c;
}

const AppConfig& AppConfig::current() {
  if (!slot()) slot() = fromEnvironment();
  return *slot();
}

void AppConfig::override(const AppConfig& config) {
  // Writes into the slot that current() hands out by reference, so a caller holding that reference
  // sees the new values.
  slot() = config;
}

std::optional<EngineSetting> EngineSetting::parse(const QString& text) {
  const QLatin1String socketScheme("socket:");
  if (text == QLatin1String("auto"))
    return EngineSetting{Kind::automatic, QString::fromLatin1(kSystemEngineSocket)};
  if (text == QLatin1String("system"))
    return EngineSetting{Kind::system, QString::fromLatin1(kSystemEngineSocket)};
  if (text == QLatin1String("simulated")) return EngineSetting{Kind::simulated, QString()};
  // The size check refuses a bare "socket:" without a name; "socket:demo" gives the name "demo".
  if (text.startsWith(socketScheme) && text.size() > socketScheme.size())
    return EngineSetting{Kind::socket, text.mid(socketScheme.size())};
  return std::nullopt;
}

namespace build_info {
QString version() {
  return QStringLiteral(VARROWMEDE_VERSION);
}
QString platformName() {
#ifdef Q_OS_WIN
  return QStringLiteral("windows");
#else
  return QSysInfo::kernelType();
#endif
}
QString defaultBackendUrl() {
  return QStringLiteral(VARROWMEDE_DEFAULT_BACKEND_URL);
}
QString defaultProbeHost() {
  return QStringLiteral(VARROWMEDE_PROBE_HOST);
}
QString website() {
  return QStringLiteral(VARROWMEDE_WEBSITE);
}
QString contactEmail() {
  return QStringLiteral(VARROWMEDE_CONTACT_EMAIL);
}
QString liHint() {
  return QStringLiteral(VARROWMEDE_LI_HINT);
}
}  // namespace build_info
