#pragma once

#include <QString>

// A DNS name in ASCII (punycode): labels of letters, digits, '-' and '_' (service and some
// internal host names carry it) joined by single dots, no label longer than 63 characters or
// starting or ending with '-', at most 253 characters in all. An IPv4 literal is such a name.
// One trailing dot (the fully qualified spelling) is allowed, as it always was. Nothing that
// passes can change what a URL, a resolv.conf line or a resolver query means.
bool validHostName(const QString& text);
