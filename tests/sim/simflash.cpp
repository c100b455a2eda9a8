/*
 * Plays the flash side of the preset and LUT commands: receive() decodes one command, changes the
 * flash and returns the bytes of the answer. Contents live in a sparse map of 64 KiB blocks:
 * erase() takes blocks out, program() and load() create them filled with 0xFF, and read() reports
 * absent ones as 0xFF. Command 81 must come before 82, because it opens the m_writes entry and
 * sets the address that each 82 then advances.
 */
#include "simflash.h"

#include "pylomodels.h"

#include <algorithm>

namespace sim {

namespace {

// Most significant byte first: 00 01 00 00 gives 0x10000. The caller must have checked that four
// bytes exist from `at`.
quint32 bigEndian32(const QByteArray& payload, int at)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | quint8(payload.at(at + i));
    return value;
}

QByteArray status(quint8 value) { return QByteArray(1, char(value)); }

constexpr quint8 Refused = 1;

} // namespace

qint64 PresetFlash::sizeForModel(int model)
{
    // The preset window ends at the top of the chip.
    return modelFeatures(model).presetWindow.end;
}

int PresetFlash::readPieceForModel(int model) { return modelFeatures(model).presetPieceSize; }

bool PresetFlash::handles(quint8 command)
{
    return (command >= 80 && command <= 86) || (command >= 106 && command <= 108);
}

QByteArray PresetFlash::receive(quint8 command, const QByteArray& payload, int model)
{
    const qint64 size = sizeForModel(model);
    switch (command) {
    case 80:
        if (payload.size() < 8)
            return status(Refused);
        // Logged as received, before erase() rounds start down and stops at the flash size.
        m_erases << qMakePair(bigEndian32(payload, 0), bigEndian32(payload, 4));
        erase(m_erases.last().first, m_erases.last().second, size);
        return status(0);
    case 81:
        if (payload.size() < 4)
            return status(Refused);
        m_writeAddress = bigEndian32(payload, 0);
        m_writes << qMakePair(m_writeAddress, 0);
        return status(0);
    case 82:
        // Without an 81 there is no m_writes entry to count into, and last() on an empty list is
        // invalid.
        if (m_writes.isEmpty())
            return status(Refused);
        program(m_writeAddress, payload, size);
        // The next 82 carries no address of its own and goes on from here.
        m_writeAddress += quint32(payload.size());
        m_writes.last().second += payload.size();
        return status(0);
    case 83:
        ++m_writeEnds;
        return status(0);
    case 84:
        ++m_readBegins;
        return {};
    case 85: {
        if (payload.size() < 4)
            return {};
        const quint32 address = bigEndian32(payload, 0);
        m_readAddresses << address;
        return read(address, readPieceForModel(model));
    }
    case 86:
        ++m_readEnds;
        return {};
    case 106:
        ++lutUploadStarts;
        lutPieces.clear();
        return status(lutForm);
    case 107:
        lutPieces << payload;
        return status(0);
    case 108:
        ++lutUploadEnds;
        return status(0);
    default:
        return {};
    }
}

QByteArray PresetFlash::read(quint32 address, int length) const
{
    QByteArray out(std::max(length, 0), char(Erased));
    for (int i = 0; i < out.size();) {
        const quint32 at = address + quint32(i);
        const quint32 block = at / BlockSize;
        const int offset = int(at % BlockSize);
        // A copy stops at the block's end: 64 bytes from 0xFFF0 take 16 from block 0 and 48 from
        // block 1.
        const int n = std::min(out.size() - i, int(BlockSize) - offset);
        const auto found = m_blocks.constFind(block);
        if (found != m_blocks.constEnd())
            std::copy_n(found->constData() + offset, n, out.data() + i);
        i += n;
    }
    return out;
}

void PresetFlash::load(quint32 address, const QByteArray& bytes)
{
    // Overwrites without the AND that program() applies, and has no size limit.
    for (int i = 0; i < bytes.size(); ++i) {
        const quint32 at = address + quint32(i);
        QByteArray& block = m_blocks[at / BlockSize];
        if (block.isEmpty())
            block = QByteArray(int(BlockSize), char(Erased));
        block[int(at % BlockSize)] = bytes.at(i);
    }
}

QByteArray PresetFlash::lutData() const
{
    QByteArray all;
    for (const QByteArray& piece : lutPieces)
        all += piece;
    return all;
}

// With start 0x18000 and end 0x20001, blocks 1 and 2 go.
void PresetFlash::erase(quint32 start, quint32 end, qint64 size)
{
    // Whole blocks from the one holding start up to, not including, end.
    for (qint64 at = qint64(start / BlockSize) * BlockSize; at < qint64(end) && at < size; at += BlockSize)
        m_blocks.remove(quint32(at / BlockSize));
}

void PresetFlash::program(quint32 address, const QByteArray& bytes, qint64 size)
{
    for (int i = 0; i < bytes.size(); ++i) {
        // 64 bits wide, so an address near 4 GiB cannot wrap back into the flash.
        const qint64 at = qint64(address) + i;
        if (at >= size) {
            ++m_outsideBytes;
            continue;
        }
        QByteArray& block = m_blocks[quint32(at / BlockSize)];
        if (block.isEmpty())
            block = QByteArray(int(BlockSize), char(Erased));
        // Old 0xF0 and wanted 0x3C: ~old & wanted is 0x0C, so the byte counts as unerased and 0x30
        // is stored.
        const quint8 old = quint8(block.at(int(at % BlockSize)));
        const quint8 wanted = quint8(bytes.at(i));
        // Programming only clears bits; a 1 over a 0 needs an erase first.
        if (quint8(~old & wanted) != 0)
            ++m_unerasedBytes;
        block[int(at % BlockSize)] = char(old & wanted);
    }
}

} // namespace sim
