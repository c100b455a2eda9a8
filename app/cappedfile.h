#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// A file the user or the cache hands the window, read whole up to a cap: one larger is
// refused before its bytes are held. Only a regular file is read, and nothing of the
// open or the read waits on a writer or a device.
enum class FileRead {
    Read,
    Missing,     // nothing at the path
    NotRegular,  // a FIFO, device, directory or socket
    Unreadable,  // it could not be opened or read
    TooLarge,    // past the cap
    Changed,     // it gave fewer bytes than it held when it was opened
    NoAnswer,    // the read did not end in time and was given up
    Cancelled,   // the user gave the read up
};

struct FileReadResult {
    FileRead read = FileRead::Unreadable;
    QByteArray bytes;  // the whole file when read is Read, else empty
    qint64 size = -1;  // what it held when it was opened; -1: it was not opened
};

// Where a test may act between the steps of a read: once the path has been checked,
// and once what was checked is open for reading, before its first byte is read.
struct FileReadSteps {
    std::function<void()> checked;
    std::function<void()> opened;
};

FileReadResult readFileUpTo(const QString& path, qint64 cap, const FileReadSteps& steps = FileReadSteps());

// The status log's word on a file refused as `read` says.
const char* fileReadText(FileRead read);
