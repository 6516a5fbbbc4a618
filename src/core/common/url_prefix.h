#pragma once

#include <QString>

// Whether `url` starts with `prefix` in a way that keeps it on the prefix's host. A plain text
// prefix would let "https://svc.example.com" qualify "https://svc.example.com.evil.example/" or
// "https://svc.example.com@evil.example/": when the prefix ends inside "scheme://host[:port]",
// the address must go on with its end, "/", "?", "#" or ":" and the scheme's default port (a
// prefix without a port names that port only). A prefix that is only "scheme://" still qualifies
// every address of that scheme.
bool startsWithinHost(const QString& url, const QString& prefix);
