#pragma once

// The simulated controller's preset flash and live LUT upload: commands 80 to 86
// (erase, write, read of the unit's NOR flash) and 106 to 108 (LUT upload).
// Private to the simulated bus, which runs it under its lock; tests reach it
// through SimUnit::withPresetFlash.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QtGlobal>

namespace sim {

class PresetFlash
{
public:
    static constexpr quint32 BlockSize = 0x10000;
    static constexpr quint8 Erased = 0xFF;

    // 8 MiB on models that are not library models and on 2201 to 2222, 32 MiB on
    // the other library models.
    static qint64 sizeForModel(int model);
    // Bytes one command 85 answers: 64 on library models, 128 on the others.
    static int readPieceForModel(int model);

    static bool handles(quint8 command);
    // The answer data of the controller frame for `command` on a unit of `model`.
    QByteArray receive(quint8 command, const QByteArray& payload, int model);

    // Flash contents; bytes never programmed read as erased.
    QByteArray read(quint32 address, int length) const;
    // Puts `bytes` into flash as if programmed over erased flash long ago (no count).
    void load(quint32 address, const QByteArray& bytes);
    // Erases the whole flash.
    void eraseAll() { m_blocks.clear(); }

    // Bytes that command 82 programmed where a bit was still 0 and the new data
    // wanted a 1: on NOR flash those bytes come out wrong (old AND new).
    qint64 unerasedBytes() const { return m_unerasedBytes; }
    // Bytes commands 82 tried to program outside the flash.
    qint64 outsideBytes() const { return m_outsideBytes; }
    // Each command 80: start and end as received.
    QList<QPair<quint32, quint32>> erases() const { return m_erases; }
    // Each command 81: the address, and the bytes its 82 pieces then programmed.
    QList<QPair<quint32, int>> writes() const { return m_writes; }
    int writeEnds() const { return m_writeEnds; }        // command 83
    int readBegins() const { return m_readBegins; }      // command 84
    int readEnds() const { return m_readEnds; }          // command 86
    QList<quint32> readAddresses() const { return m_readAddresses; }  // command 85

    // Command 106 answers this form byte: 1 packed words, 3 hardware layout.
    quint8 lutForm = 1;
    // The 107 pieces of the last upload, as received, and the 108s.
    QList<QByteArray> lutPieces;
    int lutUploadStarts = 0;
    int lutUploadEnds = 0;
    QByteArray lutData() const;

private:
    void erase(quint32 start, quint32 end, qint64 size);
    void program(quint32 address, const QByteArray& bytes, qint64 size);

    QMap<quint32, QByteArray> m_blocks;  // programmed 64 KiB blocks by number; absent ones are erased
    quint32 m_writeAddress = 0;
    qint64 m_unerasedBytes = 0;
    qint64 m_outsideBytes = 0;
    QList<QPair<quint32, quint32>> m_erases;
    QList<QPair<quint32, int>> m_writes;
    int m_writeEnds = 0;
    int m_readBegins = 0;
    int m_readEnds = 0;
    QList<quint32> m_readAddresses;
};

} // namespace sim
