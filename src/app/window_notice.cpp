#include "app/window_notice.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>

#include "core/log/diagnostic_log.h"

namespace {
// Long enough to read a sentence that says what to do.
constexpr int kShownMs = 6000;
// The popups' layer lies at 1000001.
constexpr qreal kAboveDialogs = 1000002;
// Clear of the home's navigation bar.
constexpr qreal kBottomMargin = 80;
}  // namespace

void WindowNotice::show(QQuickWindow* window, const QString& text) {
  QQmlEngine* engine = window ? qmlEngine(window) : nullptr;
  if (!_item && engine) {
    QQmlComponent component(
        engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Varrowmede/Notice.qml")));
    QObject* made = component.beginCreate(qmlContext(window));
    auto* item = qobject_cast<QQuickItem*>(made);
    if (!item) {
      delete made;
      logDiagnostic(QStringLiteral("notice not shown: ") + component.errorString(),
                    QStringLiteral("VpnApp"));
      return;
    }
    item->setObjectName(QStringLiteral("appNotice"));
    item->setParent(window);
    // Its anchors need the parent before they are bound.
    item->setParentItem(window->contentItem());
    item->setProperty("duration", kShownMs);
    component.completeCreate();
    item->setZ(kAboveDialogs);
    QQmlProperty(item, QStringLiteral("anchors.bottomMargin")).write(kBottomMargin);
    _item = item;
  }
  if (_item) QMetaObject::invokeMethod(_item.data(), "show", Q_ARG(QVariant, QVariant(text)));
}
