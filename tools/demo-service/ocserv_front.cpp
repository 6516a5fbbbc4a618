#include "ocserv_front.h"

#include <QSslSocket>
#include <QTimer>
#include <cstring>
#include <optional>
#include <utility>

#include "gateway_server.h"
#include "http_util.h"
#include "ocserv_http.h"
#include "ocserv_login.h"

namespace {

constexpr qint64 kMaxRequestBody = qint64{1024} * 1024;
constexpr int kCloseLimitMs = 10000;
// Tunnel flow control: a side is not read while the other still has this much to send, and each
// socket keeps at most kTunnelReadBuffer unread, so that TCP slows a fast sender down.
constexpr qint64 kMaxPendingBytes = qint64{1024} * 1024;
constexpr qint64 kTunnelReadBuffer = qint64{256} * 1024;
// A CSTP packet: "STF", 1, the payload length (16 bits, big-endian), the type, 0, the payload.
constexpr qsizetype kCstpHeaderBytes = 8;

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

// One client connection to the front, from its first request to its close.
class FrontConnection : public QObject {
 public:
  FrontConnection(QSslSocket* client, GatewaySignIn& signIn, const OcservTarget& target,
                  bool verbose, QObject* parent)
      : QObject(parent), _client(client), _signIn(signIn), _target(target), _verbose(verbose) {
    // Takes the socket over from the server, so that it is deleted together with this connection.
    _client->setParent(this);
    connect(_client, &QSslSocket::readyRead, this, &FrontConnection::_clientData);
    connect(_client, &QSslSocket::encryptedBytesWritten, this, [this] { _pumpDown(); });
    connect(_client, &QSslSocket::disconnected, this, &FrontConnection::_clientGone);
    // A socket that fails before it ever counted as connected says only this.
    connect(_client, &QSslSocket::errorOccurred, this, [this] {
      if (_client->state() == QAbstractSocket::UnconnectedState) _clientGone();
    });
    // Data that arrived before the signals were connected would give no new readyRead, so it is
    // looked for once here.
    _clientData();
  }

 private:
  // Request leads to SigningIn or Forwarding and both return to it once the reply is out.
  // Forwarding becomes Tunnel after a successful CONNECT. Closing is the end and can be entered
  // from any of the others.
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
        // Bytes are also collected while a sign-in or a forwarded request is running, so a client
        // may send ahead. Beyond the largest head plus the largest body, 1114112 bytes, the
        // connection closes without a reply.
        if (_fromClient.size() > kMaxHeadBytes + kMaxRequestBody) {
          _close();
        } else if (_state == State::Request) {
          _nextRequest();
        }
    }
  }

  void _nextRequest() {
    // Goes on as long as requests can be answered at once. A sign-in or a forward changes the
    // state and ends the loop; their completion calls this method again for what has piled up.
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
      // Whatever follows the request stays in the buffer. After a CONNECT these bytes are the
      // first tunnel packets, otherwise the start of the next request.
      _fromClient.remove(0, total);

      // An HTTP/1.0 client gets one reply and then the close, whatever its "Connection" field
      // says.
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
    // After a refused request it is not known where the next one would start, so the connection
    // cannot be reused.
    _keepAlive = false;
    _reply(textReply(status, why));
  }

  void _startSignIn(const QByteArray& body) {
    // The csrf token and the demo account are checked first; ocserv is asked only when both pass,
    // so the same name and password must be valid there too.
    const GatewaySignIn::Attempt attempt = _signIn.check(body);
    if (!attempt.refusal.isEmpty()) {
      _reply(_signIn.denied(attempt.username, attempt.refusal));
      return;
    }
    _state = State::SigningIn;
    _login = new OcservLogin(
        _target, attempt.username, attempt.password,
        [this, username = attempt.username](const QString& cookie, const QString& failure) {
          // The callback runs inside a method of the login object, so deletion must wait. Clearing
          // _login at once keeps _close(), which _reply() may call, from deleting it directly.
          _login->deleteLater();
          _login = nullptr;
          _state = State::Request;
          // The client gets ocserv's own cookie, so a later CONNECT that carries it can be
          // forwarded unchanged.
          _reply(cookie.isEmpty() ? _signIn.denied(username, failure)
                                  : _signIn.accepted(username, cookie));
          _nextRequest();
        },
        this);
    // Started after _login is assigned, because the callback uses that pointer.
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
      // Disconnected first, so that the late signals of the old socket do not reach this
      // connection.
      _upstream->disconnect(this);
      _upstream->deleteLater();
      _upstream = nullptr;
    }
    if (!_upstream) _openUpstream();
    if (_upstream->isEncrypted()) {
      _upstream->write(request);
    } else {
      // _openUpstream() empties this queue, so the request is added after it and written when the
      // handshake is done.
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
    // This only prints the reason. The connection then fails, errorOccurred leads to
    // _upstreamGone(), and the waiting client gets a Bad Gateway reply.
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
    // Bytes read before the tunnel opened sit in the two buffers and cause no new signal, so both
    // directions are started by hand.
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
    // Runs after each event that may have ended a side and deletes the connection once both are
    // down. Repeated deleteLater() calls still delete it once.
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
  // This signal comes when a connection is in the queue, for a TLS server after the handshake;
  // newConnection may come earlier, when there is nothing to fetch yet.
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
  // Read back from the server, because port 0 lets the system choose a free one.
  return _server.serverPort();
}

void OcservFront::_accept() {
  // Takes connections until the queue is empty, so none waits for a later signal.
  while (QTcpSocket* socket = _server.nextPendingConnection()) {
    auto* tls = qobject_cast<QSslSocket*>(socket);
    if (!tls) {
      socket->deleteLater();
      continue;
    }
    // The connection deletes itself when it has closed; the parent covers those still open when
    // the front is destroyed.
    new FrontConnection(tls, _signIn, _target, _verbose, this);
  }
}
