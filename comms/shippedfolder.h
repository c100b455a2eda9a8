#pragma once

#include <QString>

// A folder the program ships with (its default LUTs, the tools it runs), from the
// folder of the executable ("/" separators): beside the executable, as in a build
// tree, or in share/fernwheel/ beside the executable's bin/ when installed. When
// neither exists, the one beside the executable, so messages name that place.
QString shippedFolder(const QString& applicationFolder, const QString& name);
