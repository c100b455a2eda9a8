#pragma once

#include <QLoggingCategory>

// The settings dialogs' debug log; debug lines are off unless QT_LOGGING_RULES turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcCamera)  // "fernwheel.camera": the camera page's devices
