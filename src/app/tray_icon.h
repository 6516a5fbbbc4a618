#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "core/models/vpn_status.h"

class AppController;
class QAction;
class QMenu;
class QSystemTrayIcon;

// The icon in the desktop's tray: the tunnel's state at a glance (its colour and the tooltip,
// with the service and the node) and a menu that names the state and the node on its first
// (inert) line, shows the window, connects, disconnects and quits. Made only where the desktop
// has a tray.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> showWindow;
    std::function<void()> quit;  // the same clean-up as the close dialog's exit
    std::function<QString()> toolTip;
    // Whether a connect could be made now (the engine service runs); none: always.
    std::function<bool()> canConnect;
  };
  using Texts = std::function<QString(const QString& key)>;

  TrayIcon(Texts texts, Actions actions, QObject* parent = nullptr);
  ~TrayIcon() override;

  // The icon for a state; a busy controller (signing in, an attempt starting) shows as on its way.
  static QIcon iconFor(VpnStatus status, bool busy);

  // Whether the desktop shows tray icons and this process can put one there.
  static bool available();
  // The node of the tunnel while one is up or on its way (the one chosen, else the one a connect
  // takes); empty at other times.
  static QString tunnelNodeName(const AppController& controller);

  void setController(AppController* controller);
  // Shows the state, the service and the texts as they are now (after a change of either).
  void refresh();
  QSystemTrayIcon& icon() const { return *_icon; }

 private:
  Texts _texts;
  Actions _actions;
  QPointer<AppController> _controller;
  std::unique_ptr<QMenu> _menu;
  std::unique_ptr<QSystemTrayIcon> _icon;
  QAction* _state = nullptr;
  QAction* _show = nullptr;
  QAction* _connect = nullptr;
  QAction* _disconnect = nullptr;
  QAction* _quit = nullptr;
  int _shownState = -1;  // the state whose icon is set
};
