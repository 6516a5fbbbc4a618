#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QVariant>

// Decides the embedded web engine's certificate errors the way the HTTP client trusts a service:
// a chain the engine refused for an unknown authority is accepted only when it verifies, host
// name included, against the extra roots of VARROWMEDE_EXTRA_CA. Every other error stays refused.
class ExtraRootTrust : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the web view")

 public:
  explicit ExtraRootTrust(QList<QSslCertificate> extraRoots, QObject* parent = nullptr);

  // `error` is the engine's WebEngineCertificateError, as QML hands it over.
  Q_INVOKABLE bool accepts(const QVariant& error) const;

  // True when `chain` (the server's certificate first) leads to one of `roots` and names `host`.
  static bool chainVerifies(const QList<QSslCertificate>& chain, const QString& host,
                            const QList<QSslCertificate>& roots);

 private:
  QList<QSslCertificate> _extraRoots;
};
