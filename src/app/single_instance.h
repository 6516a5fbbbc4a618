#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

// One running window per user: a second start hands its import link to the first over a local
// socket (a named pipe on Windows) and ends.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when this process is the first: it then listens for later starts.
  bool claim();
  // Hands `message` (a link, or empty to just raise the window) to the first instance.
  bool sendToPrimary(const QString& message, int timeoutMs = 2000) const;

  static QString defaultName();

 signals:
  // A later start asked for attention, with its link when it had one.
  void messageReceived(const QString& message);

 private:
  void onNewConnection();

  QString _name;
  std::unique_ptr<QLocalServer> _server;
};
