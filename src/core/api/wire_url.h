#pragma once

#include <QString>
#include <QUrl>

// A request URL whose path reaches the server exactly as written. Qt's HTTP layer normalises the
// path it puts in the request line, which turns a leading "//" (an address such as
// "https://host//" keeps one of its two slashes) into "/". Such a path is given a form that the
// normalising step turns back into the written one.
QUrl wireUrl(const QString& text);
QUrl wireUrl(QUrl url);
