/*
 * Defines the log categories that the header declares, with warnings as the lowest level enabled
 * by default.
 */
#include "commslog.h"

Q_LOGGING_CATEGORY(lcUsb, "fernwheel.usb", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRadio, "fernwheel.radio", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUpgrade, "fernwheel.upgrade", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPresets, "fernwheel.presets", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPairing, "fernwheel.pairing", QtWarningMsg)
Q_LOGGING_CATEGORY(lcConsole, "fernwheel.console", QtWarningMsg)
