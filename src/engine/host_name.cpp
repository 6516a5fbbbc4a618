#include "engine/host_name.h"

#include <QList>
#include <QStringView>

namespace {

bool validLabel(QStringView label) {
  if (label.isEmpty() || label.size() > 63) return false;
  if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
  for (const QChar c : label) {
    const char16_t u = c.unicode();
    const bool letterOrDigit =
        (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
    if (!letterOrDigit && u != u'-' && u != u'_') return false;
  }
  return true;
}

}  // namespace

bool validHostName(const QString& text) {
  // The fully qualified spelling ends in a dot: one is allowed, as names came before.
  QStringView name(text);
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  if (name.isEmpty() || name.size() > 253) return false;
  // Splitting keeps empty parts: a leading, inner doubled or second trailing dot makes an empty
  // label.
  for (const QStringView label : name.split(QLatin1Char('.'))) {
    if (!validLabel(label)) return false;
  }
  return true;
}
