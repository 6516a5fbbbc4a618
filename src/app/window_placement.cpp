/*
 * Turns window geometry into a short text and back, checks it against the attached screens, and
 * stores it together with the maximised flag. restore() reads both values, applies what still fits
 * and only then connects to the window's change signals. Each signal restarts one single-shot
 * timer; when it fires, _sample() reads the window into _normal and _maximized, and _save() writes
 * them if they differ from what was last written. saveNow() runs the same two steps without
 * waiting for the timer.
 */
#include "app/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWindow>
#include <algorithm>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/storage/preferences_store.h"
#include "core/storage/storage_keys.h"

namespace {

const QString kSource = QStringLiteral("WindowPlacement");

// The geometry is taken by value: the coroutine runs detached and may resume after the caller's
// string is gone. Errors end here in a log line, as nobody awaits a result.
QCoro::Task<void> writePlacement(PreferencesStore* preferences, QString geometry, bool maximized) {
  try {
    // Empty means that no normal place is known yet; the stored one is then left as it is and only
    // the flag is written.
    if (!geometry.isEmpty()) co_await preferences->write(storage_keys::windowGeometry, geometry);
    co_await preferences->write(storage_keys::windowMaximized, maximized);
  } catch (...) {
    logDiagnostic(
        QStringLiteral("save window placement failed: ") + errorText(std::current_exception()),
        kSource);
  }
}

}  // namespace

namespace window_placement {

QSize fitted(QSize wanted, const QRect& available) {
  if (!available.isValid()) return wanted;
  const QSize room = available.size() - kFrameAllowance;
  // On an available area of 1280x720 the room is 1264x672, so a wanted 1200x800 becomes 1200x672.
  // The lower bound of 1x1 keeps the size positive on an area smaller than the frame's allowance.
  return wanted.boundedTo(room.expandedTo(QSize(1, 1)));
}

bool fitsOneOf(const QRect& geometry, const QList<QRect>& areas) {
  // A window that spans two adjoining screens fits neither, and an empty list of areas gives
  // false.
  return geometry.isValid() && std::any_of(areas.cbegin(), areas.cend(), [&](const QRect& area) {
           return area.contains(geometry);
         });
}

QList<QRect> availableAreas() {
  QList<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens())
    areas.append(screen->availableGeometry());
  return areas;
}

QSize firstWindowSize(QSize wanted) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? fitted(wanted, screen->availableGeometry()) : wanted;
}

QString toText(const QRect& geometry) {
  return QStringLiteral("%1,%2,%3,%4")
      .arg(geometry.x())
      .arg(geometry.y())
      .arg(geometry.width())
      .arg(geometry.height());
}

// Negative positions are accepted, as a screen may lie left of or above the primary one:
// "-900,40,800,600" is read, "10,20,0,600" is not. Blanks around a number do no harm.
std::optional<QRect> fromText(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (parts.size() != 4) return std::nullopt;
  int numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    numbers[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
  }
  const QRect geometry(numbers[0], numbers[1], numbers[2], numbers[3]);
  if (geometry.width() <= 0 || geometry.height() <= 0) return std::nullopt;
  return geometry;
}

}  // namespace window_placement

WindowPlacement::WindowPlacement(QWindow* window, PreferencesStore* preferences, QObject* parent)
    : QObject(parent), _window(window), _preferences(preferences) {
  _saveTimer.setSingleShot(true);
  _saveTimer.setInterval(window_placement::kSaveDelay);
  QObject::connect(&_saveTimer, &QTimer::timeout, this, [this] {
    _sample();
    _save();
  });
}

QCoro::Task<void> WindowPlacement::restore() {
  QPointer<WindowPlacement> self(this);
  std::optional<QString> geometryText;
  std::optional<bool> maximized;
  try {
    geometryText = co_await _preferences->read(storage_keys::windowGeometry);
    if (!self) co_return;
    maximized = co_await _preferences->read(storage_keys::windowMaximized);
  } catch (...) {
    // A failure of the second read does not lose the geometry that the first one brought; the code
    // below goes on with what there is.
    if (!self) co_return;
    logDiagnostic(
        QStringLiteral("read window placement failed: ") + errorText(std::current_exception()),
        kSource);
  }
  if (!self || !_window) co_return;
  // Set before the window is followed, since _save() compares against them. An unread flag stays
  // empty, which equals neither true nor false, so the next save writes.
  _writtenGeometry = geometryText.value_or(QString());
  _writtenMaximized = maximized;

  const std::optional<QRect> saved =
      geometryText ? window_placement::fromText(*geometryText) : std::nullopt;
  if (saved && window_placement::fitsOneOf(*saved, window_placement::availableAreas())) {
    _window->setGeometry(*saved);
    _normal = saved;
  } else if (saved) {
    // A screen that is gone or smaller now: the first window's fitted size stays.
    logDiagnostic(QStringLiteral("the last window place fits no screen now; the default is used"),
                  kSource);
  }
  // Must come before the window is maximised below, or the maximised size would be taken for the
  // place to go back to.
  if (!_normal && _window->windowStates() == Qt::WindowNoState) _normal = _window->geometry();
  // Maximised fits any screen.
  _maximized = maximized.value_or(false);
  if (_maximized) _window->setWindowStates(Qt::WindowMaximized);
  _follow();
}

void WindowPlacement::saveNow() {
  _saveTimer.stop();
  _sample();
  _save();
}

void WindowPlacement::_follow() {
  // Starting a running timer begins its delay anew, so a drag with many changes ends in a single
  // write.
  const auto later = [this] { _saveTimer.start(); };
  QObject::connect(_window, &QWindow::xChanged, this, later);
  QObject::connect(_window, &QWindow::yChanged, this, later);
  QObject::connect(_window, &QWindow::widthChanged, this, later);
  QObject::connect(_window, &QWindow::heightChanged, this, later);
  QObject::connect(_window, &QWindow::windowStateChanged, this, later);
}

// Read once the window has settled: a window manager that maximises may report the new size
// before the new state.
void WindowPlacement::_sample() {
  if (!_window || !_window->isVisible()) return;  // in the tray: the last place stays
  const Qt::WindowStates states = _window->windowStates();
  // Minimised and full screen are not kept: both fields hold their last values.
  if (states & (Qt::WindowMinimized | Qt::WindowFullScreen)) return;
  _maximized = states.testFlag(Qt::WindowMaximized);
  if (!_maximized) _normal = _window->geometry();
}

void WindowPlacement::_save() {
  const QString geometry = _normal ? window_placement::toText(*_normal) : QString();
  if (geometry == _writtenGeometry && _writtenMaximized == _maximized) return;
  // Noted before the detached write ends, so that a call in the meantime does not start the same
  // write again.
  _writtenGeometry = geometry;
  _writtenMaximized = _maximized;
  startDetached(writePlacement(_preferences, geometry, _maximized),
                QStringLiteral("saveWindowPlacement"), kSource);
}
