#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A file the user or the cache hands the window, read whole up to a cap: one larger is
// refused before its bytes are held, whatever it is (a huge file, a device, a pipe).
enum class FileRead {
    Read,
    Unreadable,  // missing, or it could not be opened or read
    TooLarge,    // past the cap
};

FileRead readFileUpTo(const QString& path, qint64 cap, QByteArray& bytes);
