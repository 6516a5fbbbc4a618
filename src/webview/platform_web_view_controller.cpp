/*
 * Wraps one embedded view that may or may not exist and passes each request on to it. A controller
 * copies the default factory when it is made, and initialize uses its factory to make the view;
 * until then, and after dispose, requests do nothing or give an empty result. Finished navigations
 * come back through onPageFinished, and script results are turned into text on the way out.
 */
#include "webview/platform_web_view_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QQuickItem>

#include "webview/quick_web_engine_view.h"

namespace {

// An empty std::function tests false, so defaultFactory falls back to the Qt WebEngine view until
// setDefaultFactory stores something here.
PlatformWebViewController::Factory& factoryOverride() {
  static PlatformWebViewController::Factory factory;
  return factory;
}

// Strings pass unchanged and other values go through their JSON form: true gives "true", a list
// gives compact JSON, and the number 640 gives "640". A missing or null result gives an empty
// string.
QString scriptResultText(const QVariant& result) {
  if (!result.isValid() || result.isNull()) return QString();
  if (result.typeId() == QMetaType::QString) return result.toString();
  const QJsonValue json = QJsonValue::fromVariant(result);
  if (json.isDouble()) return QString::number(json.toDouble());
  if (json.isBool()) return json.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (json.isObject())
    return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
  if (json.isArray())
    return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
  return result.toString();
}

}  // namespace

PlatformWebViewController::PlatformWebViewController(QObject* parent)
    : QObject(parent), _factory(defaultFactory()) {}

PlatformWebViewController::~PlatformWebViewController() {
  dispose();
}

PlatformWebViewController::Factory PlatformWebViewController::defaultFactory() {
  if (factoryOverride()) return factoryOverride();
  return [](QQmlEngine* engine) -> std::unique_ptr<PlatformWebView> {
    return std::make_unique<QuickWebEngineView>(engine);
  };
}

void PlatformWebViewController::setDefaultFactory(Factory factory) {
  factoryOverride() = std::move(factory);
}

QCoro::Task<void> PlatformWebViewController::initialize() {
  QPointer<PlatformWebViewController> self(this);
  // A view left from an earlier, failed attempt goes: each attempt starts from a new view.
  dispose();
  std::unique_ptr<PlatformWebView> view = _factory(_engine);
  PlatformWebView* created = view.get();
  // The controller is the connection's context, so the lambda is cut off when the controller dies,
  // even if the view waits longer for its deferred deletion.
  QObject::connect(created, &PlatformWebView::navigationCompleted, this, [this] {
    if (onPageFinished) onPageFinished();
  });
  // Stored before the await, so a view whose initialize throws is still held here and the next
  // attempt disposes of it.
  _view = std::move(view);
  co_await created->initialize();
  if (!self) co_return;
}

QCoro::Task<void> PlatformWebViewController::loadUrl(QString url) {
  if (!_view) co_return;
  co_await _view->load(std::move(url));
}

QCoro::Task<QString> PlatformWebViewController::executeScript(QString script) {
  if (!_view) co_return QString();
  const QVariant result = co_await _view->runScript(std::move(script));
  co_return scriptResultText(result);
}

void PlatformWebViewController::goBack() {
  if (_view) _view->goBack();
}

void PlatformWebViewController::goForward() {
  if (_view) _view->goForward();
}

void PlatformWebViewController::reload() {
  if (_view) _view->reload();
}

void PlatformWebViewController::dispose() {
  if (!_view) return;
  // Awaits that still hold the view resume on their time limits and find it gone.
  _view.release()->deleteLater();
}

QQuickItem* PlatformWebViewController::buildView() const {
  return _view ? _view->item() : nullptr;
}
