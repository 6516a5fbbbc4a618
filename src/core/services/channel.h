#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <optional>

// The one argument map of a channel call: text keys to values (texts, integers, booleans, lists
// of texts), kept in the order they were inserted.
class ChannelMap {
 public:
  ChannelMap() = default;
  ChannelMap(std::initializer_list<QPair<QString, QVariant>> entries);

  // A key set again keeps its first position and takes the new value.
  void insert(const QString& key, const QVariant& value);
  bool contains(const QString& key) const;
  QVariant value(const QString& key) const;
  QStringList keys() const;
  qsizetype size() const { return _entries.size(); }
  const QList<QPair<QString, QVariant>>& entries() const { return _entries; }
  friend bool operator==(const ChannelMap&, const ChannelMap&) = default;

 private:
  QList<QPair<QString, QVariant>> _entries;
};

// A failed channel call: a code, a message (or none) and details (or none).
class ChannelError : public std::exception {
 public:
  ChannelError(QString code, std::optional<QString> message = std::nullopt,
               QVariant details = QVariant());

  const QString& code() const { return _code; }
  const std::optional<QString>& message() const { return _message; }
  const QVariant& details() const { return _details; }
  // The code, ": ", the message (empty when none), " " and the details' text, trimmed.
  QString text() const;
  QString toString() const {
    return QStringLiteral("PlatformException(") + text() + QLatin1Char(')');
  }
  const char* what() const noexcept override { return _utf8.constData(); }

 private:
  QString _code;
  std::optional<QString> _message;
  QVariant _details;
  QByteArray _utf8;
};

// Whether ERROR is the engine's answer that it lacks the method called (an older engine).
bool isNotImplemented(const std::exception_ptr& error);

// What an engine says unasked: the event's name ("status", …) and its other members.
using ChannelEventSink = std::function<void(const QString& event, const QVariantMap& data)>;

// Carries channel calls to an engine. No value is an invalid QVariant. An engine may also push
// events; a transport hands them to its sink as they come, and drops them while it has none.
class ChannelTransport {
 public:
  // What a call without a task hands back: its result, or the error it failed with.
  using CallDone = std::function<void(const QVariant& result, const std::exception_ptr& error)>;

  virtual ~ChannelTransport() = default;
  virtual QCoro::Task<QVariant> invoke(QString method, std::optional<ChannelMap> args) = 0;

  // A call without arguments whose outcome goes to `done`: for the calls made every few hundred
  // milliseconds (the status poll), which a transport can carry without a coroutine frame and its
  // hops through the event loop. This one goes through invoke(), so `done` runs where its task
  // resumes (or before call() returns, for an engine that answers at once).
  virtual void call(QString method, CallDone done);
  // Whether call() hands answers to `done` inside the transport's own read: `done` must then
  // neither call into the transport nor end it, and leaves anything more to the event loop.
  virtual bool answersInsideItsRead() const { return false; }

  // Replaces the sink; an empty one stops the delivery.
  void setEventSink(ChannelEventSink sink) { _eventSink = std::move(sink); }

  // Whether the engine is another program (a service that runs as root): it gets no secret that
  // it does not need.
  virtual bool reachesAnotherProcess() const { return false; }

 protected:
  void deliverEvent(const QString& event, const QVariantMap& data) const {
    // A copy: the sink may replace itself while it runs.
    const ChannelEventSink sink = _eventSink;
    if (sink) sink(event, data);
  }

 private:
  ChannelEventSink _eventSink;
};
