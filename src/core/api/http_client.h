#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// The HTTP client of backend calls: standard certificate verification against the system's roots
// plus the extra roots of a PEM file (added, never replacing them), and no cookies kept or sent.
class HttpClient : public QNetworkAccessManager {
  Q_OBJECT

 public:
  // Extra roots from AppConfig::current().extraCaFile.
  explicit HttpClient(QObject* parent = nullptr);
  // Extra roots from the given PEM file; an empty path adds none.
  HttpClient(const QString& extraCaFile, QObject* parent);

  const QSslConfiguration& tlsConfiguration() const { return _tls; }
  const QList<QSslCertificate>& extraRoots() const { return _extraRoots; }

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;

 private:
  QSslConfiguration _tls;
  QList<QSslCertificate> _extraRoots;
};
