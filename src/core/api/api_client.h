#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "core/api/streamed_response.h"
#include "core/common/ordered_json.h"

class QNetworkReply;

// Every call to the service backend: JSON headers, a time limit on each attempt, the retry of
// transient failures, the status test and the JSON object reply. Failures are ApiException;
// a reply that is not JSON is a FormatError; a closed client is an HttpClientError.
class ApiClient : public QObject {
  Q_OBJECT

 public:
  // Header names and values in the order they are sent.
  using Headers = QList<QPair<QString, QString>>;
  using Attempt = std::function<QCoro::Task<QJsonObject>()>;

  struct Timing {
    std::chrono::milliseconds attemptLimit{12000};  // connect, send and the full body
    std::chrono::milliseconds retryStep{200};       // wait = failures so far x step
  };
  static constexpr int kMaxAttempts = 3;

  // A complete response as the parsing steps see it.
  struct Response {
    int status = 0;
    QByteArray body;
  };

  ApiClient(QString baseUrl, std::unique_ptr<QNetworkAccessManager> client, Timing timing,
            QObject* parent = nullptr);
  ApiClient(QString baseUrl, std::unique_ptr<QNetworkAccessManager> client,
            QObject* parent = nullptr)
      : ApiClient(std::move(baseUrl), std::move(client), Timing{}, parent) {}
  ~ApiClient() override;

  const QString& baseUrl() const { return _baseUrl; }
  QNetworkAccessManager* client() const { return _client.get(); }
  const Timing& timing() const { return _timing; }

  // Trims, adds "https://" when no http(s) scheme is given, drops one trailing "/".
  static QString _normalizeBaseUrl(const QString& url);
  // A new client with standard certificate verification (plus VARROWMEDE_EXTRA_CA roots).
  static std::unique_ptr<QNetworkAccessManager> _createDefaultClient();

  QCoro::Task<QJsonObject> getJson(QString path, Headers headers = {});
  QCoro::Task<QJsonObject> postJson(QString path, OrderedJsonObject body, Headers headers = {});

  // Sends a request the caller prepared and returns once its head has arrived: no time limit,
  // no retry, no status test.
  QCoro::Task<std::unique_ptr<StreamedResponse>> sendStreaming(QNetworkRequest request);
  // The same without waiting for the head, so that the caller can bound that wait itself.
  std::unique_ptr<StreamedResponse> startStreaming(const QNetworkRequest& request);

  // Closes the client: transfers in flight are abandoned and every later call fails.
  void dispose();
  bool isDisposed() const { return _disposed; }

  static Headers _jsonHeaders(const Headers& headers);
  QCoro::Task<QJsonObject> _withRetry(Attempt attempt);
  static QJsonObject _parseJsonResponse(const Response& response);
  static QString _decodeBody(const Response& response);

 private:
  QCoro::Task<QJsonObject> _attempt(QByteArray verb, QString path, QByteArray body,
                                    Headers headers);
  QNetworkReply* _send(const QByteArray& verb, const QNetworkRequest& request,
                       const QByteArray& body);
  void _ensureOpen() const;

  QString _baseUrl;
  std::unique_ptr<QNetworkAccessManager> _client;
  Timing _timing;
  bool _disposed = false;
  QList<QPointer<QNetworkReply>> _transfers;
};
