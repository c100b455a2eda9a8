#pragma once

#include <QString>

// Compares dotted versions part by part as numbers; a missing or non-numeric part
// counts as 0. Negative when a < b, 0 when equal, positive when a > b.
int compareVersions(const QString& a, const QString& b);
