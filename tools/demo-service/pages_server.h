#pragma once

#include <QHash>
#include <QString>

#include "demo_listener.h"
#include "demo_state.h"

// The service's web pages (Orvel, service, quick services, notices, update, about). Each shows
// which user it was opened for, from the "username" query parameter, and whether the "token" and
// "session_id" that came with it belong to that user's live session; it never shows them.
class PagesServer : public DemoListener {
  Q_OBJECT
 public:
  PagesServer(DemoState& state, QObject* parent = nullptr);

 protected:
  void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) override;

 private:
  // The page's fragment with its {{name}} fields filled from values (HTML-escaped here), inside
  // the common layout.
  QByteArray _render(const QString& page, const QString& title,
                     const QHash<QString, QString>& values) const;

  DemoState& _state;
};
