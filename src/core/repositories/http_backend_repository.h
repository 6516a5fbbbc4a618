#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>

#include "core/api/api_client.h"
#include "core/repositories/backend_repository.h"

// The backend interface over the shared ApiClient, which it does not own.
class HttpBackendRepository : public QObject, public BackendRepository {
  Q_OBJECT

 public:
  struct Timing {
    std::chrono::milliseconds liInfoLimit{10000};      // the service's own host, one attempt
    std::chrono::milliseconds routeHeadLimit{30000};   // route table: until the head arrives
    std::chrono::milliseconds routeBodyLimit{120000};  // route table: the whole body after it
    qint64 routeBodyMaxBytes = qint64{64} * 1024 * 1024;
  };

  HttpBackendRepository(ApiClient* api, Timing timing, QObject* parent = nullptr);
  explicit HttpBackendRepository(ApiClient* api, QObject* parent = nullptr)
      : HttpBackendRepository(api, Timing{}, parent) {}

  ApiClient* api() const { return _api; }

  QCoro::Task<std::optional<LiInfo>> fetchLiInfo(QString address) override;
  QCoro::Task<LoginSession> loginAndCreateSession(QString liUrl, QString username,
                                                  QString password) override;
  QCoro::Task<NetworkConfig> fetchNetworkConfig(QString token) override;
  QCoro::Task<QStringList> downloadRouteTable(QString token, ProgressCallback onProgress,
                                              QString url) override;
  QCoro::Task<HeartbeatResponse> sendHeartbeat(QString token, QString deviceInfo,
                                               QString sessionId) override;
  QCoro::Task<LiInfo> refreshLiInfo(QString token, QString liUrl) override;
  QCoro::Task<std::optional<VersionInfo>> checkVersion(QString currentVersion) override;
  QCoro::Task<void> uploadLog(QString token, QString liUrl, QString log, QString username) override;

  // Whether a route table at `target` may be sent the backend's bearer token: only over https to
  // the backend's own origin.
  static bool _mayCarryToken(const QUrl& target, const QUrl& backend);

 private:
  QCoro::Task<std::optional<LiInfo>> _fetchLiInfoOnce(QString address);
  ApiClient& _client() const;

  QPointer<ApiClient> _api;
  Timing _timing;
};
