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
  // A reply with an HTTP status is the server's answer, whatever name Qt gives the status (400
  // and 407 fall outside Qt's content and server ranges, and some statuses have no name at all).
  // Only a connection that broke after the status (a network-layer error) is not.
  if (isHttpAnswer(reply) && !inRange(code, 1, 99)) return;
  const QString text = reply.errorString();
  switch (error) {
    case QNetworkReply::OperationCanceledError:
      throw HttpClientError(QStringLiteral("request cancelled"));
    case QNetworkReply::TimeoutError:
      throw TimeoutError(text);
    case QNetworkReply::ContentReSendError:
      // The connection closed while the request was out; it is not sent again behind our back.
      throw SocketError(text);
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
