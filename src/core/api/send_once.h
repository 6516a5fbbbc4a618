#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

class QNetworkReply;

// Sends a request with a body so that it goes out at most once. Qt's HTTP layer silently sends a
// request again when a connection closes under it (a kept-alive one the server just dropped);
// for a sign-in or a heartbeat that would be a second POST in one attempt. The body is handed
// over as a stream that cannot be rewound, so such a case ends the reply with
// ContentReSendError instead, and the caller's own retry rule decides.
QNetworkReply* sendOnce(QNetworkAccessManager& manager, const QByteArray& verb,
                        QNetworkRequest request, const QByteArray& body);
