#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

// One running window per user: a second start hands its import link to the first over a local
// socket (a named pipe on Windows) and ends.
//
// Who is first is decided by a lock file held for the life of the process, not by who manages to
// listen: on Unix both the lock and the socket sit in a folder only this user can enter, and a
// sender checks that the listener runs as this user before it writes a link (which may carry a
// password) to it.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Handover {
    delivered,   // the first instance read the message
    noListener,  // nobody listened within the time given
    refused,     // the listener is not this user's: nothing was sent
  };

  // `name` names the socket and its lock; `dir` is the private folder they live in, empty for the
  // per-user default. The folder must belong to this user and be closed to everyone else.
  explicit SingleInstance(const QString& name = defaultName(), const QString& dir = QString(),
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is the first: it then holds the lock until it ends. Needs no
  // application object, so that a later start can find out before it builds anything.
  bool claim();
  // The first instance starts listening for later starts: a socket left behind by a crash is
  // removed first. Needs the application object (its event loop serves the socket).
  bool listen();
  // Hands `message` (a link, or empty to just raise the window) to the first instance. Blocks
  // for up to `timeoutMs`; needs no application object.
  Handover sendToPrimary(const QString& message, int timeoutMs = 5000) const;

  // Where the socket is: a full path on Unix, a pipe name on Windows; empty when no private
  // folder could be found.
  QString socketPath() const { return _socketPath; }

  static QString defaultName();

 signals:
  // A later start asked for attention, with its link when it had one.
  void messageReceived(const QString& message);

 private:
  void onNewConnection();

  QString _socketPath;
  QString _lockPath;
  std::unique_ptr<QLockFile> _lock;
  std::unique_ptr<QLocalServer> _server;
};
