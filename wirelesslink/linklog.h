#pragma once

#include <QLoggingCategory>

// The link library's diagnostics (and its host layer's); debug lines are off unless
// QT_LOGGING_RULES turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcLibrary)  // "fernwheel.library"
