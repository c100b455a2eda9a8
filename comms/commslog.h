#pragma once

#include <QLoggingCategory>

// The worker's debug log, by area; debug lines are off unless QT_LOGGING_RULES turns
// them on (e.g. "fernwheel.*.debug=true"), warnings always show.
Q_DECLARE_LOGGING_CATEGORY(lcUsb)       // "fernwheel.usb": the USB bus and the controller's frames
Q_DECLARE_LOGGING_CATEGORY(lcRadio)     // "fernwheel.radio": the radio link's commands
Q_DECLARE_LOGGING_CATEGORY(lcUpgrade)   // "fernwheel.upgrade": component upgrades
Q_DECLARE_LOGGING_CATEGORY(lcPresets)   // "fernwheel.presets": the preset area
Q_DECLARE_LOGGING_CATEGORY(lcPairing)   // "fernwheel.pairing": pairing and registration
Q_DECLARE_LOGGING_CATEGORY(lcConsole)   // "fernwheel.console": the console's text commands
