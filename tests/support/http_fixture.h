#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers each
// from a script. Plain or TLS (with a certificate from TestCertificates).
namespace test_support {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequestRecord {
  QByteArray method;
  QByteArray target;   // the path with its query, as sent
  HeaderList headers;  // in the order received
  QByteArray body;

  // The first header of that name (case-insensitive); empty when there is none.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers;
  QByteArray body;
  std::chrono::milliseconds delay{0};  // before anything is sent

  bool neverAnswer = false;         // keep the connection open and say nothing
  bool closeWithoutAnswer = false;  // close the connection as soon as the request is read

  // The body in pieces (used instead of `body` when not empty), `chunkInterval` apart.
  QList<QByteArray> chunks;
  std::chrono::milliseconds chunkInterval{0};
  bool chunked = false;            // Transfer-Encoding: chunked
  bool holdLastChunk = false;      // the last piece waits for HttpFixture::releaseHeldChunks
  bool omitContentLength = false;  // no length: the body ends when the connection closes
  bool breakAfterBody = false;     // declare more than is sent, then close: a broken transfer
  bool closeConnection = false;    // "Connection: close" and close once the reply is out

  ScriptedReply& withHeader(const QByteArray& name, const QByteArray& value);

  static ScriptedReply json(int status, const QByteArray& body);
  static ScriptedReply text(int status, const QByteArray& body,
                            const QByteArray& contentType = "text/plain");
};

class HttpFixture : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<ScriptedReply(const HttpRequestRecord&)>;

  explicit HttpFixture(QObject* parent = nullptr);
  ~HttpFixture() override;

  bool listen();
  // TLS with the server certificate and key of two PEM files.
  bool listenTls(const QString& certificateFile, const QString& keyFile);

  quint16 port() const;
  QString baseUrl() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"

  // Replies are used in order; once none is queued the handler answers, else a 404.
  void enqueue(ScriptedReply reply);
  void setHandler(Handler handler);

  QList<HttpRequestRecord> requests() const;
  int requestCount() const;
  int connectionCount() const;  // connections accepted so far
  // Sends the last pieces of replies with holdLastChunk.
  void releaseHeldChunks() { emit heldChunksReleased(); }

 signals:
  void requestReceived();
  void heldChunksReleased();

 private:
  class Server;
  std::unique_ptr<Server> _server;
};

// A loopback port on which nothing listens.
quint16 closedPort();

}  // namespace test_support
