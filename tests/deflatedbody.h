#pragma once

// A body of `size` equal bytes, deflated as a server would send it: `windowBits` 15 for
// zlib's format, -15 for a bare deflate stream, 15 + 16 for gzip. Made in pieces, so a
// gigabyte costs a few megabytes; null when zlib refuses.

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

inline QByteArray deflatedBody(qint64 size, int windowBits, char fill)
{
    z_stream z = {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray piece(1 << 20, fill);
    QByteArray out;
    QByteArray window(1 << 16, 0);
    qint64 left = size;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const int take = int(qMin<qint64>(left, piece.size()));
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
        z.avail_in = uInt(take);
        do {
            z.next_out = reinterpret_cast<Bytef*>(window.data());
            z.avail_out = uInt(window.size());
            result = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(window.constData(), window.size() - int(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}
