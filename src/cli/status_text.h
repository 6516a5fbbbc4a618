#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "core/i18n/app_strings.h"
#include "core/models/tunnel_statistics.h"

// The readable form of `varrowmede-cli status`: one line per item, in the chosen language.
namespace status_text {

// "512 bytes", then KiB, MiB or GiB with one decimal and the exact count.
QString size(qint64 bytes, const AppStrings& strings);

// "12 s", "2 min 5 s", "3 h 4 min", "2 d 3 h". A negative age (a clock ahead of ours) counts as 0.
QString age(qint64 seconds, const AppStrings& strings);

// The local date and time, and how long ago that was.
QString moment(const QDateTime& when, const QDateTime& now, const AppStrings& strings);

// The state, then, while a tunnel exists, each item the engine gave. Texts from the engine pass
// through cli_text::external().
QStringList lines(const TunnelStatistics& statistics, const AppStrings& strings,
                  const QDateTime& now);

}  // namespace status_text
