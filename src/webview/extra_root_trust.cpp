#include "webview/extra_root_trust.h"

#include <dlfcn.h>

#include <QMetaProperty>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include "core/log/diagnostic_log.h"

namespace {

const QString kSource = QStringLiteral("ExtraRootTrust");
// QWebEngineCertificateError::CertificateAuthorityInvalid.
constexpr int kAuthorityInvalid = -202;

QVariant gadgetProperty(const QVariant& gadget, const char* name) {
  const QMetaObject* meta = gadget.metaType().metaObject();
  if (!meta) return QVariant();
  const int index = meta->indexOfProperty(name);
  return index < 0 ? QVariant() : meta->property(index).readOnGadget(gadget.constData());
}

// The chain the engine was shown. Qt WebEngine is loaded only once a page is shown and nothing
// of ours links it (a run without pages never loads it), so its accessor is looked up in the
// loaded library; without it nothing is trusted.
QList<QSslCertificate> presentedChain(const QVariant& error) {
  if (qstrcmp(error.metaType().name(), "QWebEngineCertificateError") != 0) return {};
  void* library = dlopen("libQt6WebEngineCore.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return {};
  // QList<QSslCertificate> QWebEngineCertificateError::certificateChain() const
  using Accessor = QList<QSslCertificate> (*)(const void*);
  auto* accessor = reinterpret_cast<Accessor>(
      dlsym(library, "_ZNK26QWebEngineCertificateError16certificateChainEv"));
  QList<QSslCertificate> chain = accessor ? accessor(error.constData()) : QList<QSslCertificate>();
  dlclose(library);
  return chain;
}

}  // namespace

ExtraRootTrust::ExtraRootTrust(QList<QSslCertificate> extraRoots, QObject* parent)
    : QObject(parent), _extraRoots(std::move(extraRoots)) {}

bool ExtraRootTrust::accepts(const QVariant& error) const {
  if (_extraRoots.isEmpty()) return false;
  if (gadgetProperty(error, "type").toInt() != kAuthorityInvalid) return false;
  const QUrl url = gadgetProperty(error, "url").toUrl();
  const bool trusted = chainVerifies(presentedChain(error), url.host(), _extraRoots);
  // The host alone: the page's address may carry credentials.
  logDiagnostic(QStringLiteral("certificate of ") + url.host() +
                    (trusted ? QStringLiteral(" accepted: it leads to an extra root")
                             : QStringLiteral(" refused: it leads to no trusted root")),
                kSource);
  return trusted;
}

bool ExtraRootTrust::chainVerifies(const QList<QSslCertificate>& chain, const QString& host,
                                   const QList<QSslCertificate>& roots) {
  if (chain.isEmpty() || host.isEmpty() || roots.isEmpty()) return false;
  // QSslCertificate::verify checks against the default configuration's roots: for this one call
  // they are the extra roots alone.
  const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
  QSslConfiguration narrowed = saved;
  narrowed.setCaCertificates(roots);
  QSslConfiguration::setDefaultConfiguration(narrowed);
  const QList<QSslError> errors = QSslCertificate::verify(chain, host);
  QSslConfiguration::setDefaultConfiguration(saved);
  return errors.isEmpty();
}
