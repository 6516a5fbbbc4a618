#pragma once

#include <QNetworkReply>

namespace reply_errors {

// Set on a reply whose server certificate failed verification (HttpClient marks its replies).
inline constexpr char kCertificateRejected[] = "varrowmedeCertificateRejected";

// True when the reply carries an HTTP status: a 4xx or 5xx answer is a response, not a failure.
bool isHttpAnswer(const QNetworkReply& reply);

// Raises the failure of a finished reply that did not deliver a complete HTTP answer:
// SocketError when the connection could not be made or broke (refused, host not found, reset),
// CertificateError when the server's certificate failed verification, TimeoutError for the client's
// own transfer limit, HttpClientError for a cancelled request or a protocol error. Returns when the
// answer is complete.
void throwIfFailed(const QNetworkReply& reply);

}  // namespace reply_errors
