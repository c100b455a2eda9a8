#include "platform.h"

#include <QOperatingSystemVersion>

#include <atomic>

namespace {
std::atomic<int> forced{-1};
}

bool isWindows8Family()
{
    const int f = forced.load();
    if (f >= 0)
        return f == 1;
    const QOperatingSystemVersion os = QOperatingSystemVersion::current();
    return os.type() == QOperatingSystemVersion::Windows && os.majorVersion() == 6
        && (os.minorVersion() == 2 || os.minorVersion() == 3);
}

void setWindows8FamilyForTesting(bool value)
{
    forced.store(value ? 1 : 0);
}
