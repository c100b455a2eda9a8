#pragma once

#include <QLoggingCategory>

// The colour layer's debug log; debug lines are off unless QT_LOGGING_RULES turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcLut)  // "fernwheel.lut": LUT files and their hardware layout
