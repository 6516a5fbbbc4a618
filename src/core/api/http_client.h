#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <optional>

// The HTTP client of backend calls: standard certificate verification against the system's roots
// plus the extra roots of a PEM file (added, never replacing them), no cookies kept or sent, and
// no redirect followed.
class HttpClient : public QNetworkAccessManager {
  Q_OBJECT

 public:
  // Extra roots from AppConfig::current().extraCaFile.
  explicit HttpClient(QObject* parent = nullptr);
  // Extra roots from the given PEM file; an empty path adds none.
  HttpClient(const QString& extraCaFile, QObject* parent);

  // Built at the first request: loading the TLS library and the roots is left out of start-up.
  const QSslConfiguration& tlsConfiguration() const;
  const QList<QSslCertificate>& extraRoots() const;
  // The roots in a PEM file (none for an empty path), logging a file that holds none.
  static QList<QSslCertificate> readExtraRoots(const QString& extraCaFile);

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;

 private:
  void _prepareTls() const;

  QString _extraCaFile;
  mutable std::optional<QSslConfiguration> _tls;
  mutable QList<QSslCertificate> _extraRoots;
};
