#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QMetaType>
#include <QString>

#include <sys/socket.h>

// The structs of systemd-resolved's per-link calls, named in org.freedesktop.resolve1.Manager.xml
// (QtTypeName annotations) so that the generated proxy takes them as they are: a(iay) for
// SetLinkDNS, a(sb) for SetLinkDomains. Qt marshals a struct only through the operators below,
// and only once qDBusRegisterMetaType has seen it (and its list).
namespace resolve1 {

struct Address {
  qint32 family = AF_INET;
  QByteArray bytes;  // 4 or 16 bytes, network order
};

struct Domain {
  QString name;
  bool routingOnly = false;
};

inline QDBusArgument& operator<<(QDBusArgument& argument, const Address& address) {
  argument.beginStructure();
  argument << address.family << address.bytes;
  argument.endStructure();
  return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, Address& address) {
  argument.beginStructure();
  argument >> address.family >> address.bytes;
  argument.endStructure();
  return argument;
}

inline QDBusArgument& operator<<(QDBusArgument& argument, const Domain& domain) {
  argument.beginStructure();
  argument << domain.name << domain.routingOnly;
  argument.endStructure();
  return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, Domain& domain) {
  argument.beginStructure();
  argument >> domain.name >> domain.routingOnly;
  argument.endStructure();
  return argument;
}

}  // namespace resolve1

Q_DECLARE_METATYPE(resolve1::Address)
Q_DECLARE_METATYPE(resolve1::Domain)
