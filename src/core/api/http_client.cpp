#include "core/api/http_client.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QSet>
#include <QSslSocket>

#include "core/api/reply_errors.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"

namespace {

// Backend calls authenticate with bearer tokens; a cookie from a reply must neither be kept nor
// sent back.
class NoCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// The system's roots, read once per process and each kept once: Debian's folder holds every root
// twice (a file of its own and the bundle of all), some 290 certificates and well over a MiB
// once parsed, which every client (the sign-in and the endpoint lookup make one per connect)
// read and held again. Certificates are shared, so the lists made from this one hold no copies.
const QList<QSslCertificate>& systemRoots() {
  static const QList<QSslCertificate> roots = [] {
    QList<QSslCertificate> unique;
    QSet<QSslCertificate> seen;
    for (const QSslCertificate& root : QSslConfiguration::systemCaCertificates()) {
      if (seen.contains(root)) continue;
      seen.insert(root);
      unique.append(root);
    }
    return unique;
  }();
  return roots;
}

}  // namespace

HttpClient::HttpClient(QObject* parent) : HttpClient(AppConfig::current().extraCaFile, parent) {}

HttpClient::HttpClient(const QString& extraCaFile, QObject* parent)
    : QNetworkAccessManager(parent), _extraCaFile(extraCaFile) {
  setCookieJar(new NoCookieJar(this));
  // A redirect is an answer with its status, never followed: following one would carry the
  // bearer token, or re-post a sign-in with its password, to wherever the server points.
  setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

const QSslConfiguration& HttpClient::tlsConfiguration() const {
  _prepareTls();
  return *_tls;
}

const QList<QSslCertificate>& HttpClient::extraRoots() const {
  _prepareTls();
  return _extraRoots;
}

void HttpClient::_prepareTls() const {
  if (_tls) return;
  _tls = QSslConfiguration::defaultConfiguration();
  // Verification stays at its standard strictness; only the set of trusted roots can grow.
  _tls->setPeerVerifyMode(QSslSocket::VerifyPeer);
  _extraRoots = readExtraRoots(_extraCaFile);
  if (_extraRoots.isEmpty()) return;
  // Setting a list turns off the on-demand loading of the system's roots, so the list must hold
  // them explicitly.
  _tls->setCaCertificates(systemRoots() + _extraRoots);
}

QList<QSslCertificate> HttpClient::readExtraRoots(const QString& extraCaFile) {
  if (extraCaFile.isEmpty()) return {};
  QList<QSslCertificate> roots = QSslCertificate::fromPath(extraCaFile, QSsl::Pem);
  if (roots.isEmpty()) {
    logDiagnostic(QStringLiteral("no certificate read from VARROWMEDE_EXTRA_CA ") + extraCaFile,
                  QStringLiteral("HttpClient"));
  }
  return roots;
}

QNetworkReply* HttpClient::createRequest(Operation op, const QNetworkRequest& request,
                                         QIODevice* outgoingData) {
  QNetworkRequest prepared(request);
  prepared.setSslConfiguration(tlsConfiguration());
  prepared.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  prepared.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  QNetworkReply* reply = QNetworkAccessManager::createRequest(op, prepared, outgoingData);
  // Errors are never ignored; the mark only lets a rejected certificate be told from a broken
  // connection.
  connect(reply, &QNetworkReply::sslErrors, reply,
          [reply] { reply->setProperty(reply_errors::kCertificateRejected, true); });
  return reply;
}
