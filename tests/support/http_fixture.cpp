/*
 * Serves scripted HTTP/1.1 answers on loopback, plain or over TLS, and records the requests, so
 * that a client can be tested against exact timing and broken replies. Bytes collect in a buffer
 * per connection; once a request is complete it is taken off, recorded and announced, then
 * answered from the queue, else by the handler, else with 404. While an answer is under way its
 * connection serves nothing else, and further requests wait in the buffer. All of this runs on
 * signals and timers, so the fixture's thread must keep its event loop going.
 */
#include "support/http_fixture.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QQueue>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace test_support {

QByteArray HttpRequestRecord::header(const QByteArray& name) const {
  // The first of several equal names wins. A missing header and an empty one both give an empty
  // result; hasHeader() tells them apart.
  for (const auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) return header.second;
  }
  return {};
}

bool HttpRequestRecord::hasHeader(const QByteArray& name) const {
  for (const auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

ScriptedReply& ScriptedReply::withHeader(const QByteArray& name, const QByteArray& value) {
  // Appends without replacing: a Content-Type added to a json() reply is sent as a second header.
  headers.append(qMakePair(name, value));
  return *this;
}

ScriptedReply ScriptedReply::json(int status, const QByteArray& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  reply.body = body;
  return reply;
}

ScriptedReply ScriptedReply::text(int status, const QByteArray& body,
                                  const QByteArray& contentType) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
  reply.body = body;
  return reply;
}

namespace {

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One client connection: reads requests one after another and answers each in turn.
struct Connection {
  // Becomes null once the socket is deleted. Pending callbacks share the Connection and can
  // outlive the socket, so they check this first.
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  bool answering = false;
};

}  // namespace

class HttpFixture::Server : public QTcpServer {
 public:
  explicit Server(HttpFixture* owner) : _owner(owner) {}

  bool tls = false;
  QSslCertificate certificate;
  QSslKey key;
  QQueue<ScriptedReply> queue;
  Handler handler;
  QList<HttpRequestRecord> requests;
  int connections = 0;

 protected:
  void incomingConnection(qintptr descriptor) override {
    // Counted before the socket is set up, so connections that fail there are included. Fewer
    // connections than requests shows that the client reused one.
    ++connections;
    QTcpSocket* socket = nullptr;
    if (tls) {
      auto* ssl = new QSslSocket(this);
      if (!ssl->setSocketDescriptor(descriptor)) {
        delete ssl;
        return;
      }
      // Certificate and key must be in place before the handshake starts. From then on readyRead
      // delivers decrypted data, so the rest is the same for both kinds.
      ssl->setLocalCertificate(certificate);
      ssl->setPrivateKey(key);
      ssl->startServerEncryption();
      socket = ssl;
    } else {
      socket = new QTcpSocket(this);
      if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
      }
    }
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(connection); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

 private:
  void readFrom(const std::shared_ptr<Connection>& connection) {
    if (!connection->socket) return;
    connection->buffer += connection->socket->readAll();
    serveNext(connection);
  }

  void serveNext(const std::shared_ptr<Connection>& connection) {
    if (connection->answering || !connection->socket) return;
    std::optional<HttpRequestRecord> request = takeRequest(connection->buffer);
    if (!request) return;
    requests.append(*request);
    // Emitted after the request is recorded and before a reply is chosen, so a directly connected
    // slot can still enqueue the answer to this very request.
    emit _owner->requestReceived();
    ScriptedReply reply;
    if (!queue.isEmpty()) {
      reply = queue.dequeue();
    } else if (handler) {
      reply = handler(*request);
    } else {
      reply = ScriptedReply::text(404, "not found");
    }
    connection->answering = true;
    answer(connection, reply);
  }

  // A complete request off the front of the buffer, or none while it is still arriving.
  static std::optional<HttpRequestRecord> takeRequest(QByteArray& buffer) {
    // Removes nothing from the buffer until head and body are both there, so it can simply be
    // called again when more bytes arrive.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    HttpRequestRecord request;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() >= 2) {
      request.method = requestLine[0];
      request.target = requestLine[1];
    }
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      const QByteArray name = line.left(colon).trimmed();
      const QByteArray value = line.mid(colon + 1).trimmed();
      request.headers.append(qMakePair(name, value));
      if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
    }
    // The 4 is the empty line that ends the head: with headEnd at 40 and a length of 5, 49 bytes
    // are needed. Without Content-Length the body counts as empty.
    if (buffer.size() < headEnd + 4 + length) return std::nullopt;
    request.body = buffer.mid(headEnd + 4, length);
    buffer.remove(0, headEnd + 4 + length);
    return request;
  }

  void answer(const std::shared_ptr<Connection>& connection, const ScriptedReply& reply) {
    // The connection stays marked as answering, so later requests on it get no reply either.
    if (reply.neverAnswer) return;
    // With the socket as context, the timer is dropped if the socket is deleted during the delay.
    QTimer::singleShot(reply.delay, connection->socket, [this, connection, reply] {
      if (!connection->socket) return;
      if (reply.closeWithoutAnswer) {
        connection->socket->disconnectFromHost();
        return;
      }
      // Chunks take precedence over body. An empty body still makes one empty piece, so
      // sendPieces() has something to step through.
      const QList<QByteArray> pieces =
          reply.chunks.isEmpty() ? QList<QByteArray>{reply.body} : reply.chunks;
      qsizetype total = 0;
      for (const QByteArray& piece : pieces) total += piece.size();
      // Without a declared length only the close tells the client where the body ends.
      const bool closeAtEnd =
          reply.closeConnection || reply.omitContentLength || reply.breakAfterBody;
      QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                        reasonPhrase(reply.status) + "\r\n";
      for (const auto& header : reply.headers) head += header.first + ": " + header.second + "\r\n";
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!reply.omitContentLength) {
        // Promises 1000 bytes more than are sent: a body of 200 is declared as 1200, and the close
        // then cuts it short.
        const qsizetype declared = reply.breakAfterBody ? total + 1000 : total;
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
      }
      if (closeAtEnd) head += "Connection: close\r\n";
      head += "\r\n";
      connection->socket->write(head);
      sendPieces(connection, reply, pieces, 0, closeAtEnd);
    });
  }

  void sendPieces(const std::shared_ptr<Connection>& connection, const ScriptedReply& reply,
                  const QList<QByteArray>& pieces, qsizetype index, bool closeAtEnd) {
    if (!connection->socket) return;
    if (index < pieces.size()) {
      const QByteArray& piece = pieces[index];
      if (reply.chunked) {
        // A chunk of size zero would end the body early, so empty pieces are skipped. Sizes are
        // written in hex: 26 bytes as 1a.
        if (!piece.isEmpty()) {
          connection->socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        }
      } else {
        connection->socket->write(piece);
      }
      const bool last = index + 1 == pieces.size();
      // Captures copies, since the reply and the pieces must last until a later timer or signal.
      const auto next = [this, connection, reply, pieces, index, closeAtEnd] {
        sendPieces(connection, reply, pieces, index + 1, closeAtEnd);
      };
      // True once the last piece but one is out: with three pieces, at index 1. A single piece is
      // never held. The connection fires once, so a second release does not send the piece again,
      // and a release emitted before this point is not remembered.
      if (reply.holdLastChunk && index + 2 == pieces.size()) {
        QObject::connect(_owner, &HttpFixture::heldChunksReleased, connection->socket, next,
                         Qt::SingleShotConnection);
        return;
      }
      QTimer::singleShot(last ? std::chrono::milliseconds(0) : reply.chunkInterval,
                         connection->socket, next);
      return;
    }
    // Leaving out the final zero chunk is how a chunked body is broken off.
    if (reply.chunked && !reply.breakAfterBody) connection->socket->write("0\r\n\r\n");
    if (closeAtEnd) {
      connection->socket->disconnectFromHost();
      return;
    }
    // Cleared first, or serveNext() would return at once. The call is needed because a request
    // already in the buffer brings no new readyRead.
    connection->answering = false;
    serveNext(connection);
  }

  HttpFixture* _owner;
};

HttpFixture::HttpFixture(QObject* parent)
    : QObject(parent), _server(std::make_unique<Server>(this)) {}

HttpFixture::~HttpFixture() = default;

bool HttpFixture::listen() {
  // No port is given, so the system picks a free one; port() and baseUrl() are meaningful only
  // after this.
  return _server->listen(QHostAddress::LocalHost);
}

bool HttpFixture::listenTls(const QString& certificateFile, const QString& keyFile) {
  QFile certificate(certificateFile);
  QFile key(keyFile);
  if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return false;
  _server->certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
  _server->key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
  if (_server->certificate.isNull() || _server->key.isNull()) return false;
  // Set only when both files could be read and parsed, so a failed call leaves the fixture in
  // plain mode. The key has to be RSA in PEM form.
  _server->tls = true;
  return listen();
}

quint16 HttpFixture::port() const {
  return _server->serverPort();
}

QString HttpFixture::baseUrl() const {
  return (_server->tls ? QStringLiteral("https://") : QStringLiteral("http://")) +
         QStringLiteral("127.0.0.1:") + QString::number(port());
}

void HttpFixture::enqueue(ScriptedReply reply) {
  _server->queue.enqueue(std::move(reply));
}

void HttpFixture::setHandler(Handler handler) {
  _server->handler = std::move(handler);
}

QList<HttpRequestRecord> HttpFixture::requests() const {
  return _server->requests;
}

int HttpFixture::requestCount() const {
  return _server->requests.size();
}

int HttpFixture::connectionCount() const {
  return _server->connections;
}

// Lets the system pick a free port and releases it again, so connecting to it is refused. Nothing
// reserves it afterwards, so it should be used soon. Port 1 is the fallback when listening fails.
quint16 closedPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost)) return 1;
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

}  // namespace test_support
