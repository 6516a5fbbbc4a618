#pragma once

#include <QByteArray>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <utility>

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;
using HttpStatus = QHttpServerResponder::StatusCode;

// Writes a whole response: status line, content type and length, "no-store", the extra headers
// (a name may repeat, as "Set-Cookie" does) and the body.
void respond(QHttpServerResponder& responder, HttpStatus status, const QByteArray& contentType,
             const QByteArray& body, const HttpHeaders& extraHeaders = {});

void respondJson(QHttpServerResponder& responder, const QJsonObject& object,
                 HttpStatus status = HttpStatus::Ok, const HttpHeaders& extraHeaders = {});

// The backend's reply envelope {"code", "msg", "data"}; data is left out when it is empty.
QJsonObject envelope(int code, const QString& msg, const QJsonObject& data = {});

// The value of a request header, its name compared without regard to case; empty when absent.
QByteArray requestHeader(const QHttpServerRequest& request, const QByteArray& name);

// The token of an "Authorization: Bearer ..." header; empty when there is none.
QString bearerToken(const QHttpServerRequest& request);

// Random bytes from the system's secure source.
QByteArray randomBytes(int count);

// A random token in base64url without padding, for session tokens, cookies and csrf values.
QString randomToken(int byteCount);

QString htmlEscape(const QString& text);

// A user-supplied name made safe for one console line: control characters become "?", and the
// text is cut at 64 characters.
QString printableName(const QString& text);

// Prints one "demo-service: ..." line to standard output and flushes it at once, so that scripts
// reading the output see each line as it happens.
void printLine(const QString& text);
