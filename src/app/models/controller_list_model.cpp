/*
 * Switches the rows to another controller, dropping the old connections first so the previous one
 * can no longer refresh them.
 */
#include "app/models/controller_list_model.h"

#include "core/state/app_controller.h"

void ControllerListModel::setController(AppController* controller) {
  if (controller == _controller) return;
  for (const QMetaObject::Connection& connection : std::as_const(_connections))
    QObject::disconnect(connection);
  _connections.clear();
  _controller = controller;
  if (controller) {
    // The controller goes when the window closes; the rows go with it.
    _connections.append(connect(controller, &QObject::destroyed, this, [this] {
      // The guarded pointer is already null when destroyed is emitted, so this refresh finds no
      // controller.
      _connections.clear();
      refresh();
      emit controllerChanged();
    }));
    follow(*controller);
  }
  refresh();
  emit controllerChanged();
}
