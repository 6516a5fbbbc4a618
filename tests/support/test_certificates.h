#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace test_support {

// A throw-away CA and a server certificate for 127.0.0.1 and localhost signed by it, made with the
// openssl command line in a temporary directory that is removed with this object.
class TestCertificates {
 public:
  // None when openssl is missing or fails; `error` then says why.
  static std::unique_ptr<TestCertificates> create(QString* error = nullptr);

  QString caFile() const { return _dir.filePath(QStringLiteral("ca.pem")); }
  QString serverCertificateFile() const { return _dir.filePath(QStringLiteral("server.pem")); }
  QString serverKeyFile() const { return _dir.filePath(QStringLiteral("server.key")); }
  QString directory() const { return _dir.path(); }

 private:
  TestCertificates() = default;
  QTemporaryDir _dir;
};

}  // namespace test_support
