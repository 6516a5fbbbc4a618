#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/repositories/backend_records.h"

// Every call to the service backend. Failures are ApiException or FormatError unless an
// operation says otherwise.
class BackendRepository {
 public:
  using ProgressCallback = std::function<void(double)>;
  virtual ~BackendRepository() = default;

  // Every failure gives none, except a server certificate that failed verification
  // (CertificateError): that is not an unknown service.
  virtual QCoro::Task<std::optional<LiInfo>> fetchLiInfo(QString address) = 0;
  virtual QCoro::Task<LoginSession> loginAndCreateSession(QString liUrl, QString username,
                                                          QString password) = 0;
  virtual QCoro::Task<NetworkConfig> fetchNetworkConfig(QString token) = 0;
  virtual QCoro::Task<QStringList> downloadRouteTable(QString token, ProgressCallback onProgress,
                                                      QString url) = 0;
  virtual QCoro::Task<HeartbeatResponse> sendHeartbeat(QString token, QString deviceInfo,
                                                       QString sessionId) = 0;
  virtual QCoro::Task<LiInfo> refreshLiInfo(QString token, QString liUrl) = 0;
  virtual QCoro::Task<std::optional<VersionInfo>> checkVersion(QString currentVersion) = 0;
  virtual QCoro::Task<void> uploadLog(QString token, QString liUrl, QString log,
                                      QString username) = 0;
};
