#include "ocserv_http.h"

#include <QSslConfiguration>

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

QSslSocket* newOcservSocket(const OcservTarget& target, QObject* parent) {
  auto* socket = new QSslSocket(parent);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!target.caCertificates.isEmpty()) tls.setCaCertificates(target.caCertificates);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(tls);
  return socket;
}
