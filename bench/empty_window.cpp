// The reference for the start-up benchmark: an empty Qt Quick Controls Material window, linked
// against nothing but Qt Quick. Prints "first-frame <ms since launch> <resident KiB> <peak KiB>"
// at its first frame and "settled ..." a second later, then exits (see startup_probe.h).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

#include "startup_probe.h"

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 440; height: 780; visible: true
    Material.theme: Material.Dark
    Material.accent: "#42A5F5"
}
)");
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (!window) return 1;
  startup_probe::reportNextFrame(window, "first-frame", true);
  return app.exec();
}
