#include "core/api/reply_errors.h"

#include "core/api/http_client_error.h"
#include "core/common/errors.h"

namespace reply_errors {

namespace {

bool inRange(int code, int low, int high) {
  return code >= low && code <= high;
}

}  // namespace

bool isHttpAnswer(const QNetworkReply& reply) {
  return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

void throwIfFailed(const QNetworkReply& reply) {
  const QNetworkReply::NetworkError error = reply.error();
  if (error == QNetworkReply::NoError) return;
  const int code = static_cast<int>(error);
  // Content (4xx) and server (5xx) errors are answers with a complete body.
  if (isHttpAnswer(reply) && (inRange(code, 201, 299) || inRange(code, 401, 499))) return;
  const QString text = reply.errorString();
  switch (error) {
    case QNetworkReply::OperationCanceledError:
      throw HttpClientError(QStringLiteral("request cancelled"));
    case QNetworkReply::TimeoutError:
      throw TimeoutError(text);
    case QNetworkReply::SslHandshakeFailedError:
      // Only a rejected certificate is the server's identity failing; other handshake faults
      // (a peer that does not speak TLS) are connection failures like any other.
      if (reply.property(kCertificateRejected).toBool()) throw CertificateError(text);
      break;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      throw HttpClientError(text);
    default:
      break;
  }
  // Network layer (1..99) and proxy (101..199) failures: the connection cannot be made or broke.
  if (inRange(code, 1, 199)) throw SocketError(text);
  throw HttpClientError(text);
}

}  // namespace reply_errors
