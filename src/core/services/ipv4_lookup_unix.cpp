/*
 * Turns a host name into its distinct IPv4 addresses with one blocking getaddrinfo call; on
 * Windows it compiles to nothing.
 */
#include <QtGlobal>

#ifndef Q_OS_WIN

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "core/services/ipv4_lookup.h"

namespace ipv4_lookup_detail {

Result blockingLookup(const QString& host) {
  Result result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const QByteArray name = host.toUtf8();
  const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &list);
  // On failure there is no list to free, so returning early leaks nothing.
  if (status != 0) {
    result.error = QString::fromLocal8Bit(::gai_strerror(status));
    return result;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const QHostAddress address(entry->ai_addr);
    if (!result.addresses.contains(address)) result.addresses.append(address);
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace ipv4_lookup_detail

#endif
