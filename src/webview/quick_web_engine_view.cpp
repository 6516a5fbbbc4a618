/*
 * Drives a WebEngineView that lives in a QML surface: requests go in as calls of the surface's
 * functions, and answers come back as its signals. The slots re-emit those signals from this
 * object, and each waiting load or script listens through a relay of its own, under a time limit.
 * initialize must have made the surface first; without it load and runScript finish at once with
 * nothing done. After each await a QPointer tells whether the view still exists before its members
 * are touched.
 */
#include "webview/quick_web_engine_view.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <optional>
#include <tuple>

#include "core/api/http_client.h"
#include "core/common/async.h"
#include "core/config/app_config.h"
#include "webview/extra_root_trust.h"

#include <stdexcept>
#include <string>

namespace {

// WebEngineView.LoadStatus and WebEngineView.ErrorDomain values.
constexpr int kLoadStopped = 1;
// Plain integers, because the surface's signals carry the status and the error domain as int.
constexpr int kLoadSucceeded = 2;
constexpr int kConnectionDomain = 2;
constexpr int kCertificateDomain = 3;
constexpr int kHttpDomain = 4;
constexpr int kDnsDomain = 6;
constexpr int kHttpStatusCodeDomain = 7;

const QUrl kSurface(QStringLiteral("qrc:/webview/WebEngineSurface.qml"));
constexpr std::chrono::milliseconds kComponentLimit{5000};

}  // namespace

// Carries the view's signals to an awaiting coroutine. It lives in the coroutine's frame, so the
// time limit still resumes the coroutine when the view is released while it waits.
class WebViewSignalRelay : public QObject {
  Q_OBJECT

 signals:
  // The parameters match those of _navigationFinished, so signal connects to signal directly and
  // the awaiting load receives all four values as one tuple.
  void navigationFinished(int status, const QUrl& url, int errorDomain, int errorCode);
  void scriptFinished(int token, const QVariant& result);
};

namespace {

// The failure card's kind of a failed navigation (QWebEngineLoadingInfo::ErrorDomain).
QString failureKind(int domain) {
  // Connection, HTTP protocol and DNS failures share one kind; an error status from the server is
  // kept apart because its code is worth showing. A domain not listed gives the empty kind.
  switch (domain) {
    case kCertificateDomain:
      return QStringLiteral("certificate");
    case kConnectionDomain:
    case kHttpDomain:
    case kDnsDomain:
      return QStringLiteral("network");
    case kHttpStatusCodeDomain:
      return QStringLiteral("httpStatus");
    default:
      return QString();
  }
}

}  // namespace

QuickWebEngineView::QuickWebEngineView(QQmlEngine* engine) : _engine(engine) {}

QuickWebEngineView::~QuickWebEngineView() {
  // The surface is created without a QObject parent, and the host item is only its visual parent,
  // so it is deleted here. The QPointer is null if something else destroyed it first, and deleting
  // null does nothing.
  delete _item.data();
}

// Throws when there is no engine, when setup at start was missed, or when the surface cannot be
// made. In each of these cases _item stays null.
QCoro::Task<void> QuickWebEngineView::initialize() {
  if (!_engine) throw std::runtime_error("web view: no QML engine");
  // Qt WebEngine works only when it was set up before the application object was made
  // (QtWebEngineQuick::initialize, which shares the GL contexts); otherwise it is not started.
  if (!QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts))
    throw std::runtime_error("web view: the web engine was not set up at start");
  // Synchronous loading is only a preference, so the component may still be loading on return. In
  // that case the wait below covers it, up to kComponentLimit.
  QQmlComponent component(_engine, kSurface, QQmlComponent::PreferSynchronous);
  if (component.isLoading()) {
    QPointer<QuickWebEngineView> self(this);
    QQmlComponent* pending = &component;
    co_await nextSignal(pending, &QQmlComponent::statusChanged, kComponentLimit);
    if (!self) co_return;
  }
  // Reached with the component still loading when the wait ran out. Load errors are a different
  // state and surface below, where creation gives no item.
  if (component.isLoading()) throw std::runtime_error("web view: the surface did not load");
  // The pages trust the extra roots the HTTP client trusts, and nothing more.
  auto* trust =
      new ExtraRootTrust(HttpClient::readExtraRoots(AppConfig::current().extraCaFile), this);
  // Passed as an initial property, so the surface has its trust object before its creation
  // completes. This object owns trust as its QObject parent.
  QObject* created = component.createWithInitialProperties(
      {{QStringLiteral("trust"), QVariant::fromValue(trust)}});
  // A root object that is not a QQuickItem cannot be shown, so it is deleted and reported like a
  // failed creation.
  auto* item = qobject_cast<QQuickItem*>(created);
  if (!item) {
    delete created;
    throw std::runtime_error(("web view: " + component.errorString()).toStdString());
  }
  _item = item;
  // The signals are declared in QML and have no C++ member to point to, so they are connected by
  // their text signatures, which must match the surface's declarations.
  QObject::connect(item, SIGNAL(navigationFinished(int, QUrl, int, int)), this,
                   SLOT(_onNavigationFinished(int, QUrl, int, int)));
  QObject::connect(item, SIGNAL(scriptFinished(int, QVariant)), this,
                   SLOT(_onScriptFinished(int, QVariant)));
}

void QuickWebEngineView::_onNavigationFinished(int status, const QUrl& url, int errorDomain,
                                               int errorCode) {
  // The waiting load is signalled first, with the details; the public signal then tells that a
  // navigation ended, whatever its outcome and whoever started it.
  emit _navigationFinished(status, url, errorDomain, errorCode);
  emit navigationCompleted();
}

void QuickWebEngineView::_onScriptFinished(int token, const QVariant& result) {
  emit _scriptFinished(token, result);
}

QCoro::Task<void> QuickWebEngineView::load(QString url) {
  if (!_item) co_return;
  QPointer<QuickWebEngineView> self(this);
  const auto deadline = std::chrono::steady_clock::now() + _timing.loadLimit;
  auto relay = std::make_unique<WebViewSignalRelay>();
  QObject::connect(this, &QuickWebEngineView::_navigationFinished, relay.get(),
                   &WebViewSignalRelay::navigationFinished);
  // Functions written in QML take their arguments as QVariant, hence the wrapping around the QUrl.
  QMetaObject::invokeMethod(_item.data(), "loadAddress", Q_ARG(QVariant, QVariant(QUrl(url))));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;  // still loading: the view shows it as it comes
    const auto finished =
        co_await nextSignal(relay.get(), &WebViewSignalRelay::navigationFinished, left);
    // No value means the time limit passed. That counts as completion, not failure, so the caller
    // goes on to show the page as it is.
    if (!self || !finished) co_return;
    const auto& [status, address, errorDomain, errorCode] = *finished;
    std::ignore = address;
    // A stopped load is no error either, so only the remaining outcomes reach the throw. Domain 7
    // with code 404, for example, becomes kind "httpStatus" with httpStatus 404.
    if (status == kLoadSucceeded || status == kLoadStopped) co_return;
    throw PageLoadError(failureKind(errorDomain), errorDomain, errorCode);
  }
}

QCoro::Task<QVariant> QuickWebEngineView::runScript(QString script) {
  if (!_item) co_return QVariant();
  QPointer<QuickWebEngineView> self(this);
  // Results of all scripts arrive through one signal, so each call takes a new number to recognise
  // its own.
  const int token = ++_nextScript;
  auto relay = std::make_unique<WebViewSignalRelay>();
  QObject::connect(this, &QuickWebEngineView::_scriptFinished, relay.get(),
                   &WebViewSignalRelay::scriptFinished);
  QMetaObject::invokeMethod(_item.data(), "runScript", Q_ARG(QVariant, script),
                            Q_ARG(QVariant, token));
  // One deadline for the whole wait: results for other scripts use up time but do not extend it.
  // With a limit of 5000 ms and a foreign result after 2000 ms, about 3000 ms remain.
  const auto deadline = std::chrono::steady_clock::now() + _timing.scriptLimit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return QVariant();
    const auto finished =
        co_await nextSignal(relay.get(), &WebViewSignalRelay::scriptFinished, left);
    if (!self || !finished) co_return QVariant();
    // With scripts 1 and 2 running together, the waiter for 1 also sees the result for 2, ignores
    // it and waits again.
    if (std::get<0>(*finished) == token) co_return std::get<1>(*finished);
  }
}

void QuickWebEngineView::goBack() {
  if (_item) QMetaObject::invokeMethod(_item.data(), "goBack");
}

void QuickWebEngineView::goForward() {
  if (_item) QMetaObject::invokeMethod(_item.data(), "goForward");
}

void QuickWebEngineView::reload() {
  if (_item) QMetaObject::invokeMethod(_item.data(), "reload");
}

// Null before initialize has succeeded, and again once the surface is destroyed.
QQuickItem* QuickWebEngineView::item() const {
  return _item.data();
}

#include "quick_web_engine_view.moc"
