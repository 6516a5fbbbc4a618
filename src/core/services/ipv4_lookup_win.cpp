/*
 * Turns a host name into its distinct IPv4 addresses with one blocking GetAddrInfoW call; it
 * compiles to nothing outside Windows.
 */
#include <QtGlobal>

#ifdef Q_OS_WIN

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/services/ipv4_lookup.h"

namespace ipv4_lookup_detail {

// Qt Network has already started Winsock by the time anything resolves a name.
Result blockingLookup(const QString& host) {
  Result result;
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  // Held in a variable so that the pointer from c_str() stays valid throughout the call.
  const std::wstring name = host.toStdWString();
  const int status = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    result.error = QString::fromWCharArray(::gai_strerrorW(status));
    return result;
  }
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const QHostAddress address(entry->ai_addr);
    // Keeps the resolver's order: A, B, A becomes A, B.
    if (!result.addresses.contains(address)) result.addresses.append(address);
  }
  ::FreeAddrInfoW(list);
  return result;
}

}  // namespace ipv4_lookup_detail

#endif
