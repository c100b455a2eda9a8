/*
 * Defines the window's log categories; the QtWarningMsg threshold keeps info messages off by
 * default, like debug ones.
 */
#include "applog.h"

Q_LOGGING_CATEGORY(lcTrace, "fernwheel.trace", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTcp, "fernwheel.tcp", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAnalytics, "fernwheel.analytics", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDownload, "fernwheel.download", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPackage, "fernwheel.package", QtWarningMsg)
