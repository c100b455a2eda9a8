/*
 * Defines the logging category that the LibraryLog functions test and print through.
 */
#include "linklog.h"

Q_LOGGING_CATEGORY(lcLibrary, "fernwheel.library", QtWarningMsg)
