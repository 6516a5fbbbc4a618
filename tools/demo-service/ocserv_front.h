#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslServer>
#include <QString>

class GatewaySignIn;

// Where the front finds ocserv, and what it trusts ocserv's certificate by.
struct OcservTarget {
  QString host;
  quint16 port = 0;
  QList<QSslCertificate> caCertificates;  // empty: the system's
};

// The gateway as a front of a real ocserv on one TLS port. It serves the web sign-in itself and
// answers a good one with a real session cookie, got by ocserv's own XML login; every other
// request goes byte for byte (header case kept) to ocserv over a TLS connection of its own. After
// "CONNECT ... 200" it relays the tunnel one CSTP packet per TLS record in each direction, because
// both ocserv and the clients expect exactly that and a byte stream would re-pack the records.
class OcservFront : public QObject {
  Q_OBJECT
 public:
  OcservFront(GatewaySignIn& signIn, OcservTarget target, bool verbose, QObject* parent = nullptr);

  // Returns the port, 0 on failure.
  quint16 listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);

 private:
  void _accept();

  GatewaySignIn& _signIn;
  OcservTarget _target;
  bool _verbose;
  QSslServer _server;
};
