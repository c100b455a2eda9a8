#pragma once

#include <QLoggingCategory>

// The window's debug log, by area (the worker's areas are in commslog.h); debug lines are
// off unless QT_LOGGING_RULES turns them on.
Q_DECLARE_LOGGING_CATEGORY(lcTrace)      // "fernwheel.trace": every trace line shown or saved
Q_DECLARE_LOGGING_CATEGORY(lcTcp)        // "fernwheel.tcp": the TCP command port
Q_DECLARE_LOGGING_CATEGORY(lcAnalytics)  // "fernwheel.analytics": the usage-data sender
Q_DECLARE_LOGGING_CATEGORY(lcDownload)   // "fernwheel.download": why a download's body was refused
Q_DECLARE_LOGGING_CATEGORY(lcPackage)    // "fernwheel.package": firmware packages loaded or refused, and why
