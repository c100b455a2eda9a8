#pragma once

#include <QString>

// compareVersions: kept in color/, the lowest library whose rules compare versions.
#include "versionorder.h"

// Radio 2 versions have a fourth part that a three-part text leaves open: texts of
// fewer than three parts never differ, and the fourth part counts only when both have one.
bool radioMacVersionsDiffer(const QString& current, const QString& next);
