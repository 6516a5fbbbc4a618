#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <chrono>

// IPv4-only name lookup through the system resolver (QHostInfo cannot restrict the family). The
// blocking call runs on a private worker pool; the caller's event loop never waits on it.
//
// Raises TimeoutError when the limit passes first (the late answer is dropped) and SocketError
// when the resolver reports a failure or no IPv4 address.
QCoro::Task<QList<QHostAddress>> lookupIpv4(QString host, std::chrono::milliseconds limit);

namespace ipv4_lookup_detail {

struct Result {
  QList<QHostAddress> addresses;
  QString error;  // the resolver's failure text; empty on success
};

// The blocking lookup itself, one implementation per platform; safe to call from any thread.
Result blockingLookup(const QString& host);

}  // namespace ipv4_lookup_detail
