#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <optional>

// The demo's certificate authority and server certificate in a data directory, made at first use
// by demo-ca.sh (built into the program) with the openssl command line.
class DemoCertificates {
 public:
  // The server certificate names 127.0.0.1, localhost and extraAddress.
  DemoCertificates(QString dataDir, QString extraAddress)
      : _dataDir(std::move(dataDir)), _extraAddress(std::move(extraAddress)) {}

  QString caFile() const { return _dataDir + QStringLiteral("/ca.pem"); }

  // Runs the script (it keeps what exists and is still good) and loads the server certificate
  // and key. An error text when that fails.
  QCoro::Task<std::optional<QString>> ensure();

  // The TLS setup of every listener; valid after ensure() has succeeded.
  QSslConfiguration tls() const { return _tls; }

 private:
  QString _dataDir;
  QString _extraAddress;
  QSslConfiguration _tls;
};
