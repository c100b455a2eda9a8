/*
 * Keeps one integer in QSettings; saving and loading must use the same organisation, application
 * and key, or the stored value would not be found.
 */
#include "presetsettings.h"

#include <QSettings>

namespace {
const char* const FpgaFirmwareSizeKey = "Settings/FPGAFirmwareSize";
}

void saveFpgaFirmwareSize(int size)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    settings.setValue(QLatin1String(FpgaFirmwareSizeKey), size);
}

void loadFpgaFirmwareSize(int& size)
{
    QSettings settings(QStringLiteral("Vantrel"), QStringLiteral("PyloManager"));
    if (settings.contains(QLatin1String(FpgaFirmwareSizeKey)))
        size = settings.value(QLatin1String(FpgaFirmwareSizeKey)).toInt();
}
