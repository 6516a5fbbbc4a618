#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

// A notice over a window's screens (the screens' Notice, made here): it sits on the window's own
// root, so a new screen or language leaves it alone, and above the dialogs' layer.
class WindowNotice {
 public:
  // Made when first shown; nothing shows before the window has a QML engine.
  void show(QQuickWindow* window, const QString& text);

 private:
  QPointer<QQuickItem> _item;
};
