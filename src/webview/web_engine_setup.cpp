#include "webview/web_engine_setup.h"

#include <QCoreApplication>
#include <QQuickWindow>

void prepareWebEngine() {
  // The page's compositor shares its GL contexts with the window's scene graph.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}
