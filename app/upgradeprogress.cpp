// How the worker's byte counts read on the upgrade status dialog.

#include "upgradeprogress.h"

#include <cmath>

// Turns transferred byte counts into bar values and text, for the running component and for the
// whole batch; it keeps no state, so each result depends on its arguments alone.
ComponentProgress componentProgress(const QString& name, qlonglong bytesRead, qlonglong totalBytes)
{
    // The product in 64 bits: an image of tens of megabytes times 100 passes 2^31.
    const double p = totalBytes == 0 ? 0.0 : double(bytesRead * 100) / double(totalBytes);
    // With 9 of 10000 bytes p is 0.09 and int(0.9) is 0, so the bar stays busy; a zero total ends
    // there too.
    ComponentProgress row;
    row.barValue = int(p);
    if (int(p * 10) == 0) {
        row.barMaximum = 0;
        row.text = QStringLiteral("Initializing %1 component upgrade...").arg(name);
    } else {
        row.barMaximum = 100;
        row.text = QStringLiteral("Upgrading %1 component").arg(name)
            + QString::asprintf(" (%d / %d)", qint32(bytesRead), qint32(totalBytes));
    }
    return row;
}

TotalProgress totalProgress(qint32 doneBytes, qlonglong bytesRead, qint32 totalBytes)
{
    TotalProgress total;
    if (totalBytes != 0) {
        total.percent = double((qint64(doneBytes) + bytesRead) * 100) / double(totalBytes);
        total.counted = true;
        total.barMaximum = total.percent == 0.0 ? 0 : 100;
    }
    // The bar truncates while roundedPercent rounds: 300 done plus 75 read of 1000 is 37.5, giving
    // 37 and 38.
    total.barValue = int(total.percent);
    total.roundedPercent = qint32(std::round(total.percent));
    return total;
}

QString totalLine(double percent)
{
    return QStringLiteral("\n(Total upgrade progress: ") + QString::asprintf("%0.1f%%", percent) + QStringLiteral(")");
}
