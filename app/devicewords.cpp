/*
 * Holds the single definition of each device word used elsewhere.
 */
#include "devicewords.h"

const QString deviceNameText = QStringLiteral("Vantrel device");
const QString deviceTitleText = QStringLiteral("Device");
