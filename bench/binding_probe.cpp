// How many QML bindings re-run during one route-table download. An item binds every property of
// the controller once and counts each evaluation while a signed-in controller connects and
// downloads a route table in many pieces. The same run also prints what those bindings would
// cost if every change re-ran them all (one shared signal for every property): the number of
// change notifications times the number of bindings.
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <cstdio>
#include <memory>

#include "controller_rig.h"
#include "test_util.h"

namespace {

class Probe : public QObject {
  Q_OBJECT

 public:
  int evaluations = 0;
  Q_INVOKABLE QVariant hit(const QVariant& value) {
    ++evaluations;
    return value;
  }
};

QByteArray bindingItem(const QMetaObject& meta, int* bindings) {
  QByteArray qml = "import QtQuick\nItem {\n";
  *bindings = 0;
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
    const QByteArray name = meta.property(i).name();
    qml += "  property var b_" + name + ": probe.hit(controller." + name + ")\n";
    ++*bindings;
  }
  return qml + "}\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int pieces = argc > 2 ? std::atoi(argv[2]) : 200;

  FakeBackend backend;
  backend.node.insert("url", "127.0.0.1");
  backend.liInfo.insert("nodes", QJsonArray{backend.node});
  QByteArray table;
  for (int i = 0; i < lines; ++i) {
    table += QByteArray::number(10 + i / 65536 % 200) + '.' + QByteArray::number(i / 256 % 256) +
             '.' + QByteArray::number(i % 256) + ".0/24\n";
  }
  test_support::ScriptedReply reply = test_support::ScriptedReply::text(200, table);
  const qsizetype step = (table.size() + pieces - 1) / pieces;
  for (qsizetype at = 0; at < table.size(); at += step) reply.chunks.append(table.mid(at, step));
  reply.chunkInterval = std::chrono::milliseconds(2);
  backend.routes.insert("/routes.txt", [reply](const auto&) { return reply; });
  backend.userConfig.insert("forced_route_table_url", "/routes.txt");

  ControllerRig rig(backend);
  AppController& c = rig.c();
  run(c.login(backend.url(), QStringLiteral("alice"), QStringLiteral("alice-pw")));
  if (!c.loggedIn()) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }

  Probe probe;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("probe"), &probe);
  engine.rootContext()->setContextProperty(QStringLiteral("controller"), &c);
  int bindings = 0;
  QQmlComponent component(&engine);
  component.setData(bindingItem(AppController::staticMetaObject, &bindings), QUrl());
  std::unique_ptr<QObject> item(component.create());
  if (!item) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return 1;
  }

  int notifications = 0;
  int progressTicks = 0;
  QObject::connect(&c, &AppController::changed, [&] { ++notifications; });
  QObject::connect(&c, &AppController::routeDownloadProgressChanged, [&] { ++progressTicks; });
  probe.evaluations = 0;
  run(c.connect());
  std::printf("route table: %d lines in %d pieces; %d progress updates, %d change notifications\n",
              lines, pieces, progressTicks, notifications);
  std::printf("bindings on the controller: %d\n", bindings);
  std::printf("re-evaluated, one signal per property: %d\n", probe.evaluations);
  std::printf("re-evaluated, one shared signal:       %d\n", notifications * bindings);
  return 0;
}

#include "binding_probe.moc"
