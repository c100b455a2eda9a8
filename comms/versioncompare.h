#pragma once

#include <QString>

// Compares dotted versions part by part as numbers; a missing or non-numeric part
// counts as 0. Negative when a < b, 0 when equal, positive when a > b.
int compareVersions(const QString& a, const QString& b);

// Radio 2 versions have a fourth part that a three-part text leaves open: texts of
// fewer than three parts never differ, and the fourth part counts only when both have one.
bool radioMacVersionsDiffer(const QString& current, const QString& next);
