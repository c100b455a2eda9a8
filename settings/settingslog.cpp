/*
 * Defines the camera log category, which passes warnings and above by default.
 */
#include "settingslog.h"

Q_LOGGING_CATEGORY(lcCamera, "fernwheel.camera", QtWarningMsg)
