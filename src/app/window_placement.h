#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

class PreferencesStore;
class QWindow;

// Where the window goes: the first window fitted to the screen's free area, and the place, size
// and maximised state of the last run.
namespace window_placement {

// Room for the window manager's title bar and borders, which are known only once the window is
// on screen (logical pixels).
inline constexpr QSize kFrameAllowance{16, 48};
// A move or a resize is written once the window has been still this long.
inline constexpr std::chrono::milliseconds kSaveDelay{500};

// `wanted`, made smaller where the available area, less the frame's room, is smaller.
QSize fitted(QSize wanted, const QRect& available);
// True when the geometry lies wholly inside one of the areas.
bool fitsOneOf(const QRect& geometry, const QList<QRect>& areas);
// The free areas (without panels and docks) of the screens attached now.
QList<QRect> availableAreas();
// The first window's size: `wanted` fitted to the primary screen.
QSize firstWindowSize(QSize wanted);

// "x,y,width,height"; nothing for a text of another form or an empty size.
QString toText(const QRect& geometry);
std::optional<QRect> fromText(const QString& text);

}  // namespace window_placement

// Keeps the window's place in the preferences: puts it back once at start when it still fits a
// screen, and writes it again when the window has been moved, resized, maximised or restored,
// and at exit. The geometry kept is the normal one: a maximised window keeps the place it goes
// back to.
class WindowPlacement : public QObject {
  Q_OBJECT

 public:
  // Both must outlive this object.
  WindowPlacement(QWindow* window, PreferencesStore* preferences, QObject* parent = nullptr);

  // Reads the kept place and applies what still fits; from then on, follows the window.
  QCoro::Task<void> restore();
  // Writes the present place at once (the program ends).
  void saveNow();

 private:
  void _follow();
  void _sample();
  void _save();

  QPointer<QWindow> _window;
  PreferencesStore* _preferences;
  QTimer _saveTimer;
  std::optional<QRect> _normal;
  bool _maximized = false;
  // What the store holds, so that an unchanged place is not written again.
  QString _writtenGeometry;
  std::optional<bool> _writtenMaximized;
};
