#include "cappedfile.h"

#include <QFile>

FileRead readFileUpTo(const QString& path, qint64 cap, QByteArray& bytes)
{
    bytes.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FileRead::Unreadable;
    if (!file.isSequential()) {
        if (file.size() > cap)
            return FileRead::TooLarge;
        bytes.reserve(int(file.size()));
    }
    // In pieces: a file that grows, or one that tells no size, stops at the cap.
    constexpr qint64 Piece = 1 << 20;
    for (;;) {
        const QByteArray piece = file.read(qMin(Piece, cap - bytes.size() + 1));
        if (piece.isEmpty())
            break;
        if (bytes.size() + piece.size() > cap) {
            bytes.clear();
            return FileRead::TooLarge;
        }
        bytes += piece;
    }
    if (file.error() != QFileDevice::NoError) {
        bytes.clear();
        return FileRead::Unreadable;
    }
    return FileRead::Read;
}
