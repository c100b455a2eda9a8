#pragma once

// This process's memory as Linux reports it, for the figures of benchmarks and the
// bounds of memory tests.

#include <QByteArray>
#include <QFile>

namespace procmemory {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:", ...), or -1.
inline qint64 statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Sets the high-water mark back to the current resident size (Linux 4.0 and later).
inline bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace procmemory
