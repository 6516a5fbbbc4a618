#pragma once

#include <QCoro/QCoroTask>
#include <QSslConfiguration>
#include <QString>
#include <optional>

// The demo's certificate authority and server certificate in a data directory, made at first use
// by demo-ca.sh (built into the program) with the openssl command line.
class DemoCertificates {
 public:
  explicit DemoCertificates(QString dataDir) : _dataDir(std::move(dataDir)) {}

  QString caFile() const { return _dataDir + QStringLiteral("/ca.pem"); }

  // Runs the script (it keeps what exists and is still good) and loads the server certificate
  // and key. An error text when that fails.
  QCoro::Task<std::optional<QString>> ensure();

  // The TLS setup of every listener; valid after ensure() has succeeded.
  QSslConfiguration tls() const { return _tls; }

 private:
  QString _dataDir;
  QSslConfiguration _tls;
};
