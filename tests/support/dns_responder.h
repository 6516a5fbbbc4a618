#pragma once

// A DNS server for tests: a thread of the test process that joins a network namespace of the
// test's (setns() moves only that thread) and answers standard queries over UDP and TCP on one
// address, from a fixed table of names, counting what it is asked. It knows just enough of
// RFC 1035 for resolvers to take its answers; a message it cannot parse is dropped unanswered.
// lookUp() is the other side: one query from the calling thread's namespace, no resolver between.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace netns {

inline constexpr quint16 kDnsTypeA = 1;
inline constexpr quint16 kDnsTypeAAAA = 28;
inline constexpr int kDnsNoError = 0;
inline constexpr int kDnsNxDomain = 3;

// What one name resolves to.
struct DnsRecords {
  QStringList a;
  QStringList aaaa;
};

// One query as the responder saw it.
struct DnsQuery {
  QString name;  // lower case, without a trailing dot
  quint16 type = 0;
  QString from;  // the client's address
  bool tcp = false;
};

// What came back for a lookUp().
struct DnsAnswer {
  bool answered = false;  // a well-formed reply to the query arrived in time
  int rcode = -1;
  bool truncated = false;
  QStringList addresses;  // of the A and AAAA records, in the order given
};

namespace dns_detail {

// Names compare in any case, with or without the root's trailing dot.
inline QByteArray normalName(QByteArray name) {
  if (name.endsWith('.')) name.chop(1);
  return name.toLower();
}

inline quint16 read16(const QByteArray& data, qsizetype at) {
  return quint16((quint8(data[at]) << 8) | quint8(data[at + 1]));
}

inline void put16(QByteArray& out, quint16 value) {
  out.append(char(value >> 8));
  out.append(char(value & 0xff));
}

inline void set16(QByteArray& out, qsizetype at, quint16 value) {
  out[at] = char(value >> 8);
  out[at + 1] = char(value & 0xff);
}

struct Question {
  QByteArray name;  // labels joined by dots, as sent
  quint16 type = 0;
  quint16 klass = 0;
  qsizetype end = 0;  // where the question ends
};

// The message's one question, or nothing when the message is not a well-formed standard query
// with exactly one: a response (answering it could make two servers loop), another opcode, a bad
// name. No compression: a question is the first name of a message, there is nothing to point to.
inline std::optional<Question> parseQuestion(const QByteArray& message) {
  if (message.size() < 12) return std::nullopt;
  if (quint8(message[2]) & 0xf8) return std::nullopt;  // QR or an opcode other than QUERY
  if (read16(message, 4) != 1) return std::nullopt;
  Question question;
  qsizetype at = 12;
  qsizetype wireLength = 0;
  while (true) {
    if (at >= message.size()) return std::nullopt;
    const int length = quint8(message[at]);
    ++at;
    ++wireLength;
    if (length == 0) break;
    if (length > 63 || at + length > message.size()) return std::nullopt;
    wireLength += length;
    if (wireLength > 255) return std::nullopt;
    if (!question.name.isEmpty()) question.name.append('.');
    question.name.append(message.mid(at, length));
    at += length;
  }
  if (at + 4 > message.size()) return std::nullopt;
  question.type = read16(message, at);
  question.klass = read16(message, at + 2);
  question.end = at + 4;
  return question;
}

// Past a name in a message, compressed or not; nothing when it runs off the end.
inline std::optional<qsizetype> skipName(const QByteArray& message, qsizetype at) {
  while (at < message.size()) {
    const int length = quint8(message[at]);
    if ((length & 0xc0) == 0xc0)
      return at + 2 <= message.size() ? std::optional(at + 2) : std::nullopt;
    if (length > 63) return std::nullopt;
    at += 1 + length;
    if (length == 0) return at <= message.size() ? std::optional(at) : std::nullopt;
  }
  return std::nullopt;
}

// An IPv4 or IPv6 socket address; false when `address` is neither.
inline bool socketAddress(const QString& address, quint16 port, sockaddr_storage* storage,
                          socklen_t* size) {
  *storage = {};
  const QByteArray text = address.toLatin1();
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *size = sizeof(sockaddr_in);
    return true;
  }
  *storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *size = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

inline QString addressText(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text,
                sizeof text);
  else if (storage.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text,
                sizeof text);
  return QString::fromLatin1(text);
}

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
inline bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, int(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

inline bool sendAll(int fd, const QByteArray& data, Clock::time_point deadline) {
  qsizetype sent = 0;
  while (sent < data.size()) {
    const ssize_t now = ::send(fd, data.constData() + sent, size_t(data.size() - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (now > 0) {
      sent += now;
    } else if (now < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

inline bool receiveAll(int fd, char* data, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t now = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (now > 0) {
      got += size_t(now);
    } else if (now < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace dns_detail

// A standard query (recursion desired) for `name`; empty when a label is empty or too long.
inline QByteArray dnsQueryMessage(quint16 id, const QString& name, quint16 type) {
  QByteArray message;
  dns_detail::put16(message, id);
  dns_detail::put16(message, 0x0100);  // RD
  for (const quint16 count : {1, 0, 0, 0}) dns_detail::put16(message, count);
  QByteArray text = name.toLatin1();
  if (text.endsWith('.')) text.chop(1);
  for (const QByteArray& label : text.split('.')) {
    if (label.isEmpty() || label.size() > 63) return {};
    message.append(char(label.size()));
    message.append(label);
  }
  message.append('\0');
  dns_detail::put16(message, type);
  dns_detail::put16(message, 1);  // IN
  return message;
}

// A reply to query `id`; not answered when it is something else or malformed.
inline DnsAnswer parseDnsAnswer(const QByteArray& message, quint16 id) {
  using namespace dns_detail;
  DnsAnswer answer;
  if (message.size() < 12 || read16(message, 0) != id || !(quint8(message[2]) & 0x80))
    return answer;
  std::optional<qsizetype> at = 12;
  for (int i = read16(message, 4); i > 0 && at; --i) {
    at = skipName(message, *at);
    if (at) at = *at + 4 <= message.size() ? std::optional(*at + 4) : std::nullopt;
  }
  QStringList addresses;
  for (int i = read16(message, 6); i > 0 && at; --i) {
    at = skipName(message, *at);
    if (!at || *at + 10 > message.size()) return answer;
    const quint16 type = read16(message, *at);
    const qsizetype length = read16(message, *at + 8);
    const qsizetype data = *at + 10;
    if (data + length > message.size()) return answer;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == kDnsTypeA && length == 4)
      addresses << QString::fromLatin1(
          ::inet_ntop(AF_INET, message.constData() + data, text, sizeof text));
    if (type == kDnsTypeAAAA && length == 16)
      addresses << QString::fromLatin1(
          ::inet_ntop(AF_INET6, message.constData() + data, text, sizeof text));
    at = data + length;
  }
  if (!at) return answer;
  answer.answered = true;
  answer.rcode = quint8(message[3]) & 0x0f;
  answer.truncated = quint8(message[2]) & 0x02;
  answer.addresses = addresses;
  return answer;
}

// Asks `server` (IPv4 or IPv6) about `name` once, from the calling thread's namespace, and waits
// up to waitMs for the reply: a bound for a server that stays silent, not a measure of anything.
inline DnsAnswer lookUp(const QString& server, const QString& name, quint16 type, bool tcp = false,
                        quint16 port = 53, int waitMs = 3000) {
  using namespace dns_detail;
  sockaddr_storage address;
  socklen_t size = 0;
  const quint16 id = quint16(QRandomGenerator::global()->bounded(65536));
  const QByteArray query = dnsQueryMessage(id, name, type);
  if (query.isEmpty() || !socketAddress(server, port, &address, &size)) return {};
  const int fd = ::socket(address.ss_family,
                          (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  DnsAnswer answer;
  int error = 0;
  socklen_t errorSize = sizeof error;
  const bool connected =
      (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 || errno == EINPROGRESS) &&
      waitFor(fd, POLLOUT, deadline) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 && error == 0;
  if (connected && tcp) {
    QByteArray framed;
    put16(framed, quint16(query.size()));
    char prefix[2];
    if (sendAll(fd, framed + query, deadline) && receiveAll(fd, prefix, 2, deadline)) {
      const qsizetype length = quint8(prefix[0]) << 8 | quint8(prefix[1]);
      QByteArray reply(length, '\0');
      if (receiveAll(fd, reply.data(), size_t(reply.size()), deadline))
        answer = parseDnsAnswer(reply, id);
    }
  } else if (connected && ::send(fd, query.constData(), size_t(query.size()), 0) == query.size()) {
    // Only the server's datagrams reach a connected socket; skip any that answer something else.
    QByteArray reply(65536, '\0');
    while (!answer.answered && waitFor(fd, POLLIN, deadline)) {
      const ssize_t got = ::recv(fd, reply.data(), size_t(reply.size()), 0);
      if (got < 0 && errno != EAGAIN && errno != EINTR) break;
      if (got > 0) answer = parseDnsAnswer(reply.left(got), id);
    }
  }
  ::close(fd);
  return answer;
}

class DnsResponder {
 public:
  using Table = QHash<QString, DnsRecords>;

  explicit DnsResponder(const Table& table = {}) : _table(table) {}
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;
  ~DnsResponder() { stop(); }

  // Joins the namespace (a path such as /run/netns/NAME; empty: the caller's) on a thread of its
  // own and listens on address:port, UDP and TCP. False, with problem(), when it cannot.
  bool start(const QString& namespacePath, const QString& address, quint16 port = 53) {
    if (_thread.joinable()) return fail(QStringLiteral("already started"));
    if (!compileTable()) return false;
    sockaddr_storage local;
    socklen_t size = 0;
    if (!dns_detail::socketAddress(address, port, &local, &size))
      return fail(QStringLiteral("not an address: ") + address);
    int nsFd = -1;
    if (!namespacePath.isEmpty()) {
      nsFd = ::open(QFile::encodeName(namespacePath).constData(), O_RDONLY | O_CLOEXEC);
      if (nsFd < 0) return fail(QStringLiteral("cannot open ") + namespacePath);
    }
    _stop = ::eventfd(0, EFD_CLOEXEC);
    if (_stop < 0) {
      if (nsFd >= 0) ::close(nsFd);
      return fail(QStringLiteral("no eventfd"));
    }
    std::promise<QString> ready;
    std::future<QString> started = ready.get_future();
    _thread = std::thread([this, nsFd, local, size, ready = std::move(ready)]() mutable {
      if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) {
        ready.set_value(QStringLiteral("setns: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
      }
      // Sockets belong to the namespace of the thread that makes them.
      const int udp = openSocket(local, size, SOCK_DGRAM);
      const int tcp = udp >= 0 ? openSocket(local, size, SOCK_STREAM) : -1;
      if (udp < 0 || tcp < 0) {
        ready.set_value(QStringLiteral("cannot bind: ") +
                        QString::fromLocal8Bit(std::strerror(errno)));
        if (udp >= 0) ::close(udp);
        return;
      }
      ready.set_value(QString());
      serve(udp, tcp);
      ::close(udp);
      ::close(tcp);
    });
    const QString problem = started.get();
    if (nsFd >= 0) ::close(nsFd);
    if (!problem.isEmpty()) {
      stop();
      return fail(problem);
    }
    return true;
  }

  // Ends and joins the thread; the counts stay.
  void stop() {
    if (_stop >= 0) {
      const quint64 one = 1;
      [[maybe_unused]] const ssize_t written = ::write(_stop, &one, sizeof one);
    }
    if (_thread.joinable()) _thread.join();
    if (_stop >= 0) ::close(_stop);
    _stop = -1;
  }

  // Queries for `name` (any case, trailing dot or not) and for all names, of any type.
  int queries(const QString& name) const {
    const QString wanted = QString::fromLatin1(dns_detail::normalName(name.toLatin1()));
    std::lock_guard lock(_mutex);
    return int(std::count_if(_log.begin(), _log.end(),
                             [&](const DnsQuery& query) { return query.name == wanted; }));
  }
  int total() const {
    std::lock_guard lock(_mutex);
    return int(_log.size());
  }
  QList<DnsQuery> log() const {
    std::lock_guard lock(_mutex);
    return _log;
  }
  void resetCounts() {
    std::lock_guard lock(_mutex);
    _log.clear();
  }

  QString problem() const { return _problem; }

 private:
  struct Binary {
    std::vector<std::array<char, 4>> a;
    std::vector<std::array<char, 16>> aaaa;
  };

  bool fail(const QString& problem) {
    _problem = problem;
    return false;
  }

  bool compileTable() {
    _records.clear();
    for (auto entry = _table.cbegin(); entry != _table.cend(); ++entry) {
      Binary& records = _records[dns_detail::normalName(entry.key().toLatin1())];
      for (const QString& address : entry.value().a) {
        std::array<char, 4> bytes;
        if (::inet_pton(AF_INET, address.toLatin1().constData(), bytes.data()) != 1)
          return fail(QStringLiteral("not an IPv4 address: ") + address);
        records.a.push_back(bytes);
      }
      for (const QString& address : entry.value().aaaa) {
        std::array<char, 16> bytes;
        if (::inet_pton(AF_INET6, address.toLatin1().constData(), bytes.data()) != 1)
          return fail(QStringLiteral("not an IPv6 address: ") + address);
        records.aaaa.push_back(bytes);
      }
    }
    return true;
  }

  static int openSocket(const sockaddr_storage& local, socklen_t size, int type) {
    const int fd = ::socket(local.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // The TCP port again at once after a run whose connections are in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (local.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }

  struct Connection {
    int fd = -1;
    QString from;
    QByteArray buffer;
  };

  void serve(int udp, int tcp) {
    std::vector<Connection> connections;
    while (true) {
      std::vector<pollfd> fds{{_stop, POLLIN, 0}, {udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      for (const Connection& connection : connections) fds.push_back({connection.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) receiveDatagram(udp);
      // Backwards, so that dropping one leaves the indices of those before it.
      for (size_t i = connections.size(); i-- > 0;) {
        if (fds[3 + i].revents && !readConnection(connections[i])) {
          ::close(connections[i].fd);
          connections.erase(connections.begin() + qsizetype(i));
        }
      }
      if (fds[2].revents & POLLIN) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(tcp, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A few clients at a time: one that never closes must not use up the descriptors.
        if (fd >= 0 && connections.size() >= 16)
          ::close(fd);
        else if (fd >= 0)
          connections.push_back({fd, dns_detail::addressText(peer), {}});
      }
    }
    for (const Connection& connection : connections) ::close(connection.fd);
  }

  void receiveDatagram(int udp) {
    QByteArray message(4096, '\0');
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const ssize_t got = ::recvfrom(udp, message.data(), size_t(message.size()), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&peer), &size);
    if (got <= 0 || got > message.size()) return;
    message.truncate(got);
    const std::optional<QByteArray> reply = answer(message, false, dns_detail::addressText(peer));
    if (reply)
      ::sendto(udp, reply->constData(), size_t(reply->size()), MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&peer), size);
  }

  // Reads what arrived and answers each whole message (two bytes of length, then the message);
  // false when the connection is over.
  bool readConnection(Connection& connection) {
    char chunk[4096];
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    connection.buffer.append(chunk, got);
    while (connection.buffer.size() >= 2) {
      const qsizetype length = dns_detail::read16(connection.buffer, 0);
      if (length == 0) return false;
      if (connection.buffer.size() < 2 + length) break;
      const QByteArray message = connection.buffer.mid(2, length);
      connection.buffer.remove(0, 2 + length);
      const std::optional<QByteArray> reply = answer(message, true, connection.from);
      if (!reply) continue;
      QByteArray framed;
      dns_detail::put16(framed, quint16(reply->size()));
      framed += *reply;
      // Small replies fit the socket's buffer; a client that does not read loses its connection.
      if (::send(connection.fd, framed.constData(), size_t(framed.size()),
                 MSG_NOSIGNAL | MSG_DONTWAIT) != framed.size())
        return false;
    }
    return true;
  }

  std::optional<QByteArray> answer(const QByteArray& message, bool tcp, const QString& from) {
    using namespace dns_detail;
    const std::optional<Question> question = parseQuestion(message);
    if (!question) return std::nullopt;
    const QByteArray name = normalName(question->name);
    {
      std::lock_guard lock(_mutex);
      _log.append({QString::fromLatin1(name), question->type, from, tcp});
    }
    const auto found = _records.find(name);
    const int rcode = found == _records.end() ? kDnsNxDomain : kDnsNoError;

    QByteArray reply = message.left(2);
    // QR, AA and the client's RD; RA, or resolvers warn that there is no recursion.
    reply.append(char(0x80 | 0x04 | (quint8(message[2]) & 0x01)));
    reply.append(char(0x80 | rcode));
    for (int i = 0; i < 4; ++i) put16(reply, i == 0 ? 1 : 0);
    reply.append(message.mid(12, question->end - 12));
    quint16 count = 0;
    auto add = [&](quint16 type, const char* data, quint16 length) {
      put16(reply, 0xc00c);  // the question's name
      put16(reply, type);
      put16(reply, 1);  // IN
      // TTL 0: nothing caches, so that every lookup reaches the responder and is counted.
      put16(reply, 0);
      put16(reply, 0);
      put16(reply, length);
      reply.append(data, length);
      ++count;
    };
    if (rcode == kDnsNoError && question->klass == 1) {
      if (question->type == kDnsTypeA)
        for (const auto& bytes : found->second.a) add(kDnsTypeA, bytes.data(), 4);
      if (question->type == kDnsTypeAAAA)
        for (const auto& bytes : found->second.aaaa) add(kDnsTypeAAAA, bytes.data(), 16);
    }
    set16(reply, 6, count);
    // A datagram holds 512 bytes (no EDNS here): TC sends the client to TCP.
    if (!tcp && reply.size() > 512) {
      reply.truncate(question->end);
      reply[2] = char(quint8(reply[2]) | 0x02);
      set16(reply, 6, 0);
    }
    return reply;
  }

  Table _table;
  std::map<QByteArray, Binary> _records;
  QString _problem;
  std::thread _thread;
  int _stop = -1;
  mutable std::mutex _mutex;
  QList<DnsQuery> _log;
};

}  // namespace netns
