#pragma once

#include <QString>
#include <QtGlobal>

// One component's row while its transfer runs.
struct ComponentProgress {
    int barValue = 0;
    int barMaximum = 0;  // 0: busy, before the first tenth of a percent
    QString text;        // the first line of the status dialog
};

// `name` as the window calls the component ("Video Processor").
ComponentProgress componentProgress(const QString& name, qlonglong bytesRead, qlonglong totalBytes);

// The batch as a whole: the finished components' bytes and the running one's
// against the batch total.
struct TotalProgress {
    double percent = 0.0;
    bool counted = false;  // false without a batch total: the dialog's bar is left as it is
    int barValue = 0;
    int barMaximum = 0;    // 0: busy, while nothing has been counted
    qint32 roundedPercent = 0;
};

TotalProgress totalProgress(qint32 doneBytes, qlonglong bytesRead, qint32 totalBytes);

// The status dialog's last line, "\n(Total upgrade progress: 12.5%)".
QString totalLine(double percent);
