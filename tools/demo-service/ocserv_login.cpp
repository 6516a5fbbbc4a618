#include "ocserv_login.h"

#include <utility>

namespace {

constexpr qint64 kMaxLoginReply = qint64{256} * 1024;
constexpr int kLoginLimitMs = 20000;

// The value of the cookie `name` that a reply sets; empty when it sets none.
QByteArray setCookieValue(const HttpHead& head, const QByteArray& name) {
  for (const auto& [key, value] : head.fields) {
    if (key.compare("Set-Cookie", Qt::CaseInsensitive) != 0 || !value.startsWith(name + '='))
      continue;
    const QByteArray rest = value.mid(name.size() + 1);
    const qsizetype end = rest.indexOf(';');
    return (end < 0 ? rest : rest.left(end)).trimmed();
  }
  return {};
}

// What may go into our own Set-Cookie header unquoted (ocserv's cookies are base64).
bool isCookieText(const QByteArray& value) {
  for (const char c : value) {
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  }
  return !value.isEmpty();
}

QByteArray hostField(const OcservTarget& target) {
  const QByteArray host = target.host.toUtf8();
  return (host.contains(':') ? '[' + host + ']' : host) + ':' + QByteArray::number(target.port);
}

}  // namespace

OcservLogin::OcservLogin(const OcservTarget& target, const QString& username,
                         const QString& password, Done done, QObject* parent)
    : QObject(parent),
      _target(target),
      _username(username),
      _password(password),
      _done(std::move(done)) {
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this,
          [this] { _finish({}, QStringLiteral("ocserv did not finish the login in time")); });
}

void OcservLogin::start() {
  _timer.start(kLoginLimitMs);
  _post("/", _document("init", "<group-access>https://" + hostField(_target) + "</group-access>"));
}

QByteArray OcservLogin::_document(const char* type, const QByteArray& content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"" +
         QByteArray(type) +
         "\"><version who=\"vpn\">v9.01</version><device-id>linux-64</device-id>" + content +
         "</config-auth>\n";
}

QByteArray OcservLogin::_xmlText(const QString& text) {
  return text.toHtmlEscaped().toUtf8();
}

void OcservLogin::_post(const QByteArray& path, const QByteArray& body, const QByteArray& context) {
  _dropSocket();
  _buffer.clear();
  QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + hostField(_target) +
                       "\r\nUser-Agent: Open AnyConnect VPN Agent (varrowmede demo front)\r\n"
                       "Accept: */*\r\nX-Transcend-Version: 1\r\nX-Aggregate-Auth: 1\r\n"
                       "X-AnyConnect-Platform: linux-64\r\n"
                       "Content-Type: application/xml; charset=utf-8\r\n";
  if (!context.isEmpty()) request += "Cookie: webvpncontext=" + context + "\r\n";
  request +=
      "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  QSslSocket* socket = newOcservSocket(_target, this);
  _socket = socket;
  connect(socket, &QSslSocket::encrypted, this, [socket, request] { socket->write(request); });
  connect(socket, &QSslSocket::readyRead, this, &OcservLogin::_read);
  connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    _certificateProblem = errors.value(0).errorString();
  });
  connect(socket, &QSslSocket::errorOccurred, this, [this, socket] {
    _read();  // what came before the close; it may finish this step and start the next
    if (socket != _socket) return;
    _finish({},
            _certificateProblem.isEmpty()
                ? QStringLiteral("ocserv: ") + socket->errorString()
                : QStringLiteral("ocserv's certificate is not trusted: ") + _certificateProblem);
  });
  socket->connectToHostEncrypted(_target.host, _target.port);
}

void OcservLogin::_read() {
  if (!_socket) return;
  _buffer += _socket->readAll();
  const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) {
    if (_buffer.size() > kMaxHeadBytes) _finish({}, QStringLiteral("ocserv: reply too long"));
    return;
  }
  const std::optional<HttpHead> head = parseHead(_buffer.left(headEnd));
  const qint64 length = head ? head->contentLength() : -2;
  if (!head || length < 0 || length > kMaxLoginReply) {
    _finish({}, QStringLiteral("ocserv: a reply that is not HTTP with a length"));
    return;
  }
  if (_buffer.size() - headEnd - 4 < length) return;
  const QByteArray body = _buffer.mid(headEnd + 4, length);
  _buffer.clear();
  _dropSocket();
  _step(*head, body);
}

void OcservLogin::_step(const HttpHead& head, const QByteArray& body) {
  if (head.start[1] != "200") {
    _finish({}, QStringLiteral("ocserv answered %1").arg(QString::fromLatin1(head.start[1])));
    return;
  }
  switch (_stage++) {
    case 0:
      _post("/auth", _document("auth-reply",
                               "<auth><username>" + _xmlText(_username) + "</username></auth>"));
      break;
    case 1: {
      const QByteArray context = setCookieValue(head, "webvpncontext");
      if (!isCookieText(context) || !body.contains("name=\"password\"")) {
        _finish({}, QStringLiteral("ocserv did not ask for a password"));
        return;
      }
      _post(
          "/auth",
          _document("auth-reply", "<auth><password>" + _xmlText(_password) + "</password></auth>"),
          context);
      break;
    }
    default: {
      const QByteArray cookie = setCookieValue(head, "webvpn");
      if (!body.contains("type=\"complete\"") || cookie.isEmpty()) {
        _finish({}, QStringLiteral("ocserv refused the user name or password"));
      } else if (!isCookieText(cookie)) {
        _finish({}, QStringLiteral("ocserv's cookie has unexpected characters"));
      } else {
        _finish(QString::fromLatin1(cookie), {});
      }
    }
  }
}

void OcservLogin::_dropSocket() {
  if (!_socket) return;
  _socket->disconnect(this);
  _socket->disconnectFromHost();
  _socket->deleteLater();
  _socket = nullptr;
}

void OcservLogin::_finish(const QString& cookie, const QString& failure) {
  if (_finished) return;
  _finished = true;
  _timer.stop();
  _password.clear();
  _dropSocket();
  _done(cookie, failure);
}
