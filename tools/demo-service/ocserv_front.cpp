#include "ocserv_front.h"

#include <QSslSocket>
#include <QTimer>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "gateway_server.h"
#include "http_util.h"

namespace {

constexpr qsizetype kMaxHeadBytes = qsizetype{64} * 1024;
constexpr qint64 kMaxRequestBody = qint64{1024} * 1024;
constexpr qint64 kMaxLoginReply = qint64{256} * 1024;
constexpr int kLoginLimitMs = 20000;
constexpr int kCloseLimitMs = 10000;
// Tunnel flow control: a side is not read while the other still has this much to send, and each
// socket keeps at most kTunnelReadBuffer unread, so that TCP slows a fast sender down.
constexpr qint64 kMaxPendingBytes = qint64{1024} * 1024;
constexpr qint64 kTunnelReadBuffer = qint64{256} * 1024;
// A CSTP packet: "STF", 1, the payload length (16 bits, big-endian), the type, 0, the payload.
constexpr qsizetype kCstpHeaderBytes = 8;

// The first line and the header fields of an HTTP message, as sent (names keep their case).
struct HttpHead {
  QByteArray start[3];  // a request's method, target, version; a reply's version, status, reason
  QList<std::pair<QByteArray, QByteArray>> fields;

  std::optional<QByteArray> field(const QByteArray& name) const {
    for (const auto& [key, value] : fields) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
  }

  // -1 without a Content-Length, -2 when it is not a number.
  qint64 contentLength() const {
    const std::optional<QByteArray> text = field("Content-Length");
    if (!text) return -1;
    bool ok = false;
    const qint64 length = text->toLongLong(&ok);
    return ok && length >= 0 ? length : -2;
  }
};

// A head up to (without) its blank line; none when it is not HTTP.
std::optional<HttpHead> parseHead(const QByteArray& text) {
  HttpHead head;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (line.endsWith('\r')) line.chop(1);
    if (i == 0) {
      const qsizetype first = line.indexOf(' ');
      if (first <= 0) return std::nullopt;
      const qsizetype second = line.indexOf(' ', first + 1);
      head.start[0] = line.left(first);
      head.start[1] = line.mid(first + 1, second < 0 ? -1 : second - first - 1);
      if (second > 0) head.start[2] = line.mid(second + 1);
      continue;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || line.left(colon).contains(' ')) return std::nullopt;
    head.fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
  }
  return head;
}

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

QByteArray reasonPhrase(HttpStatus status) {
  switch (status) {
    case HttpStatus::Ok:
      return "OK";
    case HttpStatus::Found:
      return "Found";
    case HttpStatus::BadRequest:
      return "Bad Request";
    case HttpStatus::NotFound:
      return "Not Found";
    case HttpStatus::PayloadTooLarge:
      return "Payload Too Large";
    case HttpStatus::RequestHeaderFieldsTooLarge:
      return "Request Header Fields Too Large";
    case HttpStatus::NotImplemented:
      return "Not Implemented";
    case HttpStatus::BadGateway:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// The same headers as respond() in http_util writes through QHttpServer.
QByteArray serialize(const GatewayReply& reply) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(int(reply.status)) + ' ' +
                   reasonPhrase(reply.status) + "\r\nContent-Type: " + reply.contentType +
                   "\r\nContent-Length: " + QByteArray::number(reply.body.size()) +
                   "\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + reply.body;
}

GatewayReply textReply(HttpStatus status, const QByteArray& text) {
  return {status, "text/plain; charset=utf-8", text + '\n', {}};
}

// A TLS socket to ocserv that checks its certificate against the given authority (or the system's)
// and its name; not connected yet, so that the caller can connect its signals first.
QSslSocket* newOcservSocket(const OcservTarget& target, QObject* parent) {
  auto* socket = new QSslSocket(parent);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!target.caCertificates.isEmpty()) tls.setCaCertificates(target.caCertificates);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(tls);
  return socket;
}

QByteArray hostField(const OcservTarget& target) {
  const QByteArray host = target.host.toUtf8();
  return (host.contains(':') ? '[' + host + ']' : host) + ':' + QByteArray::number(target.port);
}

// ocserv's own XML login, as an AnyConnect client does it: the init document, then the user name,
// then the password with the context cookie of the second answer. One TLS connection each.
class OcservLogin : public QObject {
 public:
  // An empty cookie and a failure text (never a secret) when the login did not succeed.
  using Done = std::function<void(const QString& cookie, const QString& failure)>;

  OcservLogin(const OcservTarget& target, const QString& username, const QString& password,
              Done done, QObject* parent)
      : QObject(parent),
        _target(target),
        _username(username),
        _password(password),
        _done(std::move(done)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this,
            [this] { _finish({}, QStringLiteral("ocserv did not finish the login in time")); });
  }

  void start() {
    _timer.start(kLoginLimitMs);
    _post("/",
          _document("init", "<group-access>https://" + hostField(_target) + "</group-access>"));
  }

 private:
  static QByteArray _document(const char* type, const QByteArray& content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"" +
           QByteArray(type) +
           "\"><version who=\"vpn\">v9.01</version><device-id>linux-64</device-id>" + content +
           "</config-auth>\n";
  }

  static QByteArray _xmlText(const QString& text) { return text.toHtmlEscaped().toUtf8(); }

  void _post(const QByteArray& path, const QByteArray& body, const QByteArray& context = {}) {
    _dropSocket();
    _buffer.clear();
    QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + hostField(_target) +
                         "\r\nUser-Agent: Open AnyConnect VPN Agent (varrowmede demo front)\r\n"
                         "Accept: */*\r\nX-Transcend-Version: 1\r\nX-Aggregate-Auth: 1\r\n"
                         "X-AnyConnect-Platform: linux-64\r\n"
                         "Content-Type: application/xml; charset=utf-8\r\n";
    if (!context.isEmpty()) request += "Cookie: webvpncontext=" + context + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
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

  void _read() {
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

  void _step(const HttpHead& head, const QByteArray& body) {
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
        _post("/auth",
              _document("auth-reply",
                        "<auth><password>" + _xmlText(_password) + "</password></auth>"),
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

  // The connection of a finished step goes; its late signals must not reach this object.
  void _dropSocket() {
    if (!_socket) return;
    _socket->disconnect(this);
    _socket->disconnectFromHost();
    _socket->deleteLater();
    _socket = nullptr;
  }

  void _finish(const QString& cookie, const QString& failure) {
    if (_finished) return;
    _finished = true;
    _timer.stop();
    _password.clear();
    _dropSocket();
    _done(cookie, failure);
  }

  OcservTarget _target;
  QString _username;
  QString _password;
  Done _done;
  QTimer _timer;
  QSslSocket* _socket = nullptr;
  QByteArray _buffer;
  QString _certificateProblem;
  int _stage = 0;
  bool _finished = false;
};

// One client connection to the front, from its first request to its close.
class FrontConnection : public QObject {
 public:
  FrontConnection(QSslSocket* client, GatewaySignIn& signIn, const OcservTarget& target,
                  bool verbose, QObject* parent)
      : QObject(parent), _client(client), _signIn(signIn), _target(target), _verbose(verbose) {
    _client->setParent(this);
    connect(_client, &QSslSocket::readyRead, this, &FrontConnection::_clientData);
    connect(_client, &QSslSocket::encryptedBytesWritten, this, [this] { _pumpDown(); });
    connect(_client, &QSslSocket::disconnected, this, &FrontConnection::_clientGone);
    // A socket that fails before it ever counted as connected says only this.
    connect(_client, &QSslSocket::errorOccurred, this, [this] {
      if (_client->state() == QAbstractSocket::UnconnectedState) _clientGone();
    });
    _clientData();
  }

 private:
  enum class State { Request, SigningIn, Forwarding, Tunnel, Closing };

  void _clientData() {
    switch (_state) {
      case State::Tunnel:
        _pumpUp();
        return;
      case State::Closing:
        _client->readAll();
        return;
      default:
        _fromClient += _client->readAll();
        if (_fromClient.size() > kMaxHeadBytes + kMaxRequestBody) {
          _close();
        } else if (_state == State::Request) {
          _nextRequest();
        }
    }
  }

  void _nextRequest() {
    while (_state == State::Request) {
      const qsizetype headEnd = _fromClient.indexOf("\r\n\r\n");
      if (headEnd < 0) {
        if (_fromClient.size() > kMaxHeadBytes)
          _refuse(HttpStatus::RequestHeaderFieldsTooLarge, "request head too long");
        return;
      }
      const std::optional<HttpHead> head = parseHead(_fromClient.left(headEnd));
      if (!head || !head->start[2].startsWith("HTTP/1.")) {
        _refuse(HttpStatus::BadRequest, "not an HTTP/1 request");
        return;
      }
      // Browsers and AnyConnect clients send lengths; a chunked body is not worth reading here.
      if (head->field("Transfer-Encoding")) {
        _refuse(HttpStatus::NotImplemented, "chunked requests are not supported");
        return;
      }
      const qint64 length = head->contentLength() == -1 ? 0 : head->contentLength();
      if (length < 0 || length > kMaxRequestBody) {
        _refuse(HttpStatus::PayloadTooLarge, "no usable Content-Length");
        return;
      }
      const qsizetype total = headEnd + 4 + length;
      if (_fromClient.size() < total) return;
      const QByteArray request = _fromClient.left(total);
      _fromClient.remove(0, total);

      _keepAlive = head->start[2] == "HTTP/1.1" &&
                   !head->field("Connection").value_or(QByteArray()).toLower().contains("close");
      const QByteArray& method = head->start[0];
      const QByteArray& target = head->start[1];
      const qsizetype query = target.indexOf('?');
      const QByteArray path = query < 0 ? target : target.left(query);
      // The path only: queries may carry user names.
      if (_verbose) {
        printLine(QStringLiteral("gateway %1 %2")
                      .arg(printableName(QString::fromLatin1(method)),
                           printableName(QString::fromUtf8(path))));
      }
      if (path == "/+CSCOE+/logon.html" && method == "GET") {
        _reply(_signIn.logonPage());
      } else if (path == "/+webvpn+/index.html" && method == "POST") {
        _startSignIn(request.mid(headEnd + 4));
      } else {
        _forward(request, method);
      }
    }
  }

  void _reply(const GatewayReply& reply) {
    _client->write(serialize(reply));
    if (!_keepAlive) _close();
  }

  void _refuse(HttpStatus status, const QByteArray& why) {
    _keepAlive = false;
    _reply(textReply(status, why));
  }

  void _startSignIn(const QByteArray& body) {
    const GatewaySignIn::Attempt attempt = _signIn.check(body);
    if (!attempt.refusal.isEmpty()) {
      _reply(_signIn.denied(attempt.username, attempt.refusal));
      return;
    }
    _state = State::SigningIn;
    _login = new OcservLogin(
        _target, attempt.username, attempt.password,
        [this, username = attempt.username](const QString& cookie, const QString& failure) {
          _login->deleteLater();
          _login = nullptr;
          _state = State::Request;
          _reply(cookie.isEmpty() ? _signIn.denied(username, failure)
                                  : _signIn.accepted(username, cookie));
          _nextRequest();
        },
        this);
    _login->start();
  }

  void _forward(const QByteArray& request, const QByteArray& method) {
    _state = State::Forwarding;
    _tunnelRequested = method == "CONNECT";
    _headOnly = method == "HEAD";
    _responseHeadDone = false;
    _responseRemaining = 0;
    _fromUpstream.clear();
    // A connection that ocserv is closing takes no more requests.
    if (_upstream && _upstream->state() == QAbstractSocket::ClosingState) {
      _upstream->disconnect(this);
      _upstream->deleteLater();
      _upstream = nullptr;
    }
    if (!_upstream) _openUpstream();
    if (_upstream->isEncrypted()) {
      _upstream->write(request);
    } else {
      _pendingUpstream += request;
    }
  }

  void _openUpstream() {
    QSslSocket* socket = newOcservSocket(_target, this);
    _upstream = socket;
    _pendingUpstream.clear();
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
      if (socket != _upstream) return;
      socket->write(_pendingUpstream);
      _pendingUpstream.clear();
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] {
      if (socket != _upstream) return;
      if (_state == State::Tunnel) {
        _pumpDown();
      } else if (_state == State::Forwarding) {
        _fromUpstream += socket->readAll();
        _relayReply(false);
      }
    });
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] {
      if (socket == _upstream) _pumpUp();
    });
    connect(socket, &QSslSocket::sslErrors, this, [](const QList<QSslError>& errors) {
      printLine(QStringLiteral("ocserv front: ocserv's certificate is not trusted (%1)")
                    .arg(errors.value(0).errorString()));
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
      if (socket == _upstream) _upstreamGone();
    });
    connect(socket, &QSslSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
              // A close by ocserv comes as "disconnected" too; other errors may not.
              if (socket == _upstream && error != QAbstractSocket::RemoteHostClosedError)
                _upstreamGone();
            });
    socket->connectToHostEncrypted(_target.host, _target.port);
  }

  // ocserv's reply to a forwarded request goes to the client as it comes; a successful CONNECT
  // turns the connection into a tunnel.
  void _relayReply(bool upstreamClosed) {
    if (!_responseHeadDone) {
      const qsizetype headEnd = _fromUpstream.indexOf("\r\n\r\n");
      const std::optional<HttpHead> head =
          headEnd < 0 ? std::nullopt : parseHead(_fromUpstream.left(headEnd));
      if (!head) {
        if (headEnd >= 0 || upstreamClosed || _fromUpstream.size() > kMaxHeadBytes) {
          printLine(QStringLiteral("ocserv front: no usable reply from ocserv"));
          _state = State::Request;
          _refuse(HttpStatus::BadGateway, "ocserv did not answer");
        }
        return;
      }
      _responseHeadDone = true;
      const int status = head->start[1].toInt();
      const QByteArray headBytes = _fromUpstream.left(headEnd + 4);
      _fromUpstream.remove(0, headEnd + 4);
      _client->write(headBytes);
      if (_tunnelRequested && status == 200) {
        // The head in a TLS record of its own: the client reads packets from the next one on.
        _client->flush();
        _startTunnel();
        if (upstreamClosed) {
          _relayPackets(_fromUpstream, _client, _down.packets, "ocserv");
          _close();
        }
        return;
      }
      const qint64 length = head->contentLength();
      if (_headOnly || status == 204 || status == 304 || (status >= 100 && status < 200)) {
        _responseRemaining = 0;
      } else if (head->field("Transfer-Encoding") || length < 0) {
        _responseRemaining = -1;  // until ocserv closes
      } else {
        _responseRemaining = length;
      }
    }
    if (_responseRemaining < 0) {
      _client->write(std::exchange(_fromUpstream, {}));
      if (upstreamClosed) _close();
      return;
    }
    const qint64 count = qMin<qint64>(_responseRemaining, _fromUpstream.size());
    _client->write(_fromUpstream.left(count));
    _fromUpstream.remove(0, count);
    _responseRemaining -= count;
    if (_responseRemaining > 0) {
      if (upstreamClosed) _close();
      return;
    }
    _fromUpstream.clear();
    _state = State::Request;
    if (!_keepAlive) {
      _close();
    } else {
      _nextRequest();
    }
  }

  void _upstreamGone() {
    QSslSocket* socket = std::exchange(_upstream, nullptr);
    const QByteArray rest = socket->readAll();
    socket->deleteLater();
    switch (_state) {
      case State::Forwarding:
        _fromUpstream += rest;
        _relayReply(true);
        break;
      case State::Tunnel:
        _fromUpstream += rest;
        _relayPackets(_fromUpstream, _client, _down.packets, "ocserv");
        _close();
        break;
      case State::Closing:
        _closeWhenDone();
        break;
      default:
        break;  // an idle connection that ocserv closed; the next request opens another
    }
  }

  void _clientGone() {
    if (_state == State::Tunnel && _upstream) {
      _fromClient += _client->readAll();
      _relayPackets(_fromClient, _upstream, _up.packets, "the client");
    }
    _close();
    _closeWhenDone();
  }

  void _startTunnel() {
    _state = State::Tunnel;
    if (_verbose) printLine(QStringLiteral("gateway tunnel open"));
    _client->setReadBufferSize(kTunnelReadBuffer);
    if (_upstream) _upstream->setReadBufferSize(kTunnelReadBuffer);
    _pumpUp();
    _pumpDown();
  }

  void _pumpUp() { _pump(_client, _fromClient, _upstream, _up, "the client"); }
  void _pumpDown() { _pump(_upstream, _fromUpstream, _client, _down, "ocserv"); }

  // One direction of the tunnel: its packet count, and whether its pump is running.
  struct Direction {
    quint64 packets = 0;
    bool pumping = false;
    bool again = false;
  };

  // Moves whole packets from one side to the other while the receiving side keeps up; resumed by
  // its encryptedBytesWritten. flush() can emit that signal at once, from inside the loop: such a
  // nested call only asks the running pump for another round.
  void _pump(QSslSocket* from, QByteArray& buffer, QSslSocket* to, Direction& direction,
             const char* fromName) {
    if (_state != State::Tunnel || !from || !to) return;
    if (direction.pumping) {
      direction.again = true;
      return;
    }
    direction.pumping = true;
    do {
      direction.again = false;
      while (_relayPackets(buffer, to, direction.packets, fromName) && _state == State::Tunnel) {
        if (from->bytesAvailable() <= 0 ||
            to->bytesToWrite() + to->encryptedBytesToWrite() > kMaxPendingBytes)
          break;
        buffer += from->read(kTunnelReadBuffer);
      }
    } while (direction.again && _state == State::Tunnel);
    direction.pumping = false;
  }

  // Sends every whole packet in the buffer with a write and a flush of its own, which makes one
  // TLS record per packet. Each packet leaves the buffer before it is written, so that whatever
  // the write's signals do next sees only what is still to send. False (and the connection
  // closing) on a broken frame.
  bool _relayPackets(QByteArray& buffer, QSslSocket* to, quint64& count, const char* fromName) {
    while (to && buffer.size() >= kCstpHeaderBytes) {
      const auto* header = reinterpret_cast<const uchar*>(buffer.constData());
      if (std::memcmp(header, "STF\x01", 4) != 0) {
        printLine(QStringLiteral("gateway tunnel: broken CSTP framing from %1; closed")
                      .arg(QLatin1String(fromName)));
        _close();
        return false;
      }
      const qsizetype size = kCstpHeaderBytes + ((qsizetype(header[4]) << 8) | header[5]);
      if (buffer.size() < size) break;
      const QByteArray packet = buffer.left(size);
      buffer.remove(0, size);
      ++count;
      to->write(packet);
      to->flush();
    }
    return true;
  }

  void _close() {
    if (_state == State::Closing) return;
    if (_state == State::Tunnel && _verbose) {
      printLine(QStringLiteral("gateway tunnel closed (%1 packets up, %2 down)")
                    .arg(_up.packets)
                    .arg(_down.packets));
    }
    _state = State::Closing;
    delete _login;
    _login = nullptr;
    // Pending writes still go out before each socket closes.
    _client->disconnectFromHost();
    if (_upstream) _upstream->disconnectFromHost();
    QTimer::singleShot(kCloseLimitMs, this, [this] { deleteLater(); });
    _closeWhenDone();
  }

  void _closeWhenDone() {
    if (_state != State::Closing) return;
    if (_client->state() == QAbstractSocket::UnconnectedState &&
        (!_upstream || _upstream->state() == QAbstractSocket::UnconnectedState)) {
      deleteLater();
    }
  }

  QSslSocket* _client;
  GatewaySignIn& _signIn;
  const OcservTarget& _target;
  bool _verbose;
  State _state = State::Request;
  QByteArray _fromClient;
  QSslSocket* _upstream = nullptr;
  QByteArray _pendingUpstream;  // written once ocserv's TLS is up
  QByteArray _fromUpstream;
  OcservLogin* _login = nullptr;
  bool _keepAlive = true;
  bool _tunnelRequested = false;
  bool _headOnly = false;
  bool _responseHeadDone = false;
  qint64 _responseRemaining = 0;  // -1: until ocserv closes
  Direction _up;
  Direction _down;
};

}  // namespace

OcservFront::OcservFront(GatewaySignIn& signIn, OcservTarget target, bool verbose, QObject* parent)
    : QObject(parent), _signIn(signIn), _target(std::move(target)), _verbose(verbose) {
  connect(&_server, &QTcpServer::pendingConnectionAvailable, this, &OcservFront::_accept);
}

quint16 OcservFront::listen(const QHostAddress& address, quint16 port,
                            const QSslConfiguration& tls) {
  _server.setSslConfiguration(tls);
  if (!_server.listen(address, port)) return 0;
  const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                           ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                           : address.toString();
  printLine(QStringLiteral("ocserv front https://%1:%2 for ocserv %3:%4")
                .arg(host)
                .arg(_server.serverPort())
                .arg(_target.host)
                .arg(_target.port));
  return _server.serverPort();
}

void OcservFront::_accept() {
  while (QTcpSocket* socket = _server.nextPendingConnection()) {
    auto* tls = qobject_cast<QSslSocket*>(socket);
    if (!tls) {
      socket->deleteLater();
      continue;
    }
    new FrontConnection(tls, _signIn, _target, _verbose, this);
  }
}
