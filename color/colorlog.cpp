/*
 * Defines the LUT log category, which passes only warnings and worse by default.
 */
#include "colorlog.h"

Q_LOGGING_CATEGORY(lcLut, "fernwheel.lut", QtWarningMsg)
