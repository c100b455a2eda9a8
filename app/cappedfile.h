#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A file the user or the cache hands the window, read whole up to a cap: one larger is
// refused before its bytes are held. Only a regular file is read, and nothing of the
// open or the read waits on a writer or a device.
enum class FileRead {
    Read,
    Missing,     // nothing at the path
    NotRegular,  // a FIFO, device, directory or socket
    Unreadable,  // it could not be opened or read
    TooLarge,    // past the cap
};

FileRead readFileUpTo(const QString& path, qint64 cap, QByteArray& bytes);

// The status log's word on a file refused as `read` says.
const char* fileReadText(FileRead read);
