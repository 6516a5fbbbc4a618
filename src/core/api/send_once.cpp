#include "core/api/send_once.h"

#include <QIODevice>
#include <QNetworkReply>
#include <cstring>

namespace {

// A body that reads through once and cannot be rewound.
class OneShotBody : public QIODevice {
 public:
  explicit OneShotBody(QByteArray data) : _data(std::move(data)) { open(QIODevice::ReadOnly); }

  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  qint64 bytesAvailable() const override {
    return (_data.size() - _position) + QIODevice::bytesAvailable();
  }

 protected:
  qint64 readData(char* out, qint64 maxSize) override {
    const qint64 count = std::min<qint64>(maxSize, _data.size() - _position);
    if (count <= 0) return _position >= _data.size() ? -1 : 0;
    std::memcpy(out, _data.constData() + _position, static_cast<size_t>(count));
    _position += count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray _data;
  qint64 _position = 0;
};

}  // namespace

QNetworkReply* sendOnce(QNetworkAccessManager& manager, const QByteArray& verb,
                        QNetworkRequest request, const QByteArray& body) {
  // With its length declared and buffering off, the stream is read as it is sent, never kept.
  request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
  auto* device = new OneShotBody(body);
  QNetworkReply* reply = manager.sendCustomRequest(request, verb, device);
  device->setParent(reply);
  return reply;
}
