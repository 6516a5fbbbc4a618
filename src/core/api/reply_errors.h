#pragma once

#include <QNetworkReply>

namespace reply_errors {

// True when the reply carries an HTTP status: a 4xx or 5xx answer is a response, not a failure.
bool isHttpAnswer(const QNetworkReply& reply);

// Raises the failure of a finished reply that did not deliver a complete HTTP answer:
// SocketError when the connection could not be made or broke (refused, host not found, reset,
// TLS handshake refused), TimeoutError for the client's own transfer limit, HttpClientError for
// a cancelled request or a protocol error. Returns when the answer is complete.
void throwIfFailed(const QNetworkReply& reply);

}  // namespace reply_errors
