#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>

// A program of the build or a script of the checkout, which the build gives as a path relative to
// the test's own executable (see varrowmede_test_path in tests/CMakeLists.txt), made absolute.
inline QString builtPath(const char* relative) {
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                         QString::fromUtf8(relative));
}
