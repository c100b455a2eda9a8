// The colour commands on the controller link: the live 3D LUT upload and the
// preset area in the unit's flash (erase, write, read and check).
//
// The window's image is shared under the worker's mutex, but never held across a
// transfer: what goes out is copied under the lock first, and what comes back is
// stored under it.

#include "pylocommsthread.h"

#include "hwlayout.h"
#include "pyloids.h"
#include "pylomodels.h"
#include "presetflash.h"
#include "commslog.h"

#include <QMutexLocker>

#include <algorithm>
#include <functional>

namespace {

constexpr int LutPiece = 57;
constexpr int StatusCapacity = 57;
constexpr int BlankBlock = 256;
constexpr int ReadRetryMs = 50;
constexpr quint8 PackedForm = 1;
constexpr quint8 HardwareForm = 3;
// A failed transfer while reading the area. Kept apart from the area's own results
// (-1 to -4) and from libusb's negative codes, which overlap them.
constexpr int ReadTransferFailed = 1;
// An image the worker will not put on the unit (nothing is sent).
constexpr int ImageRefused = 1;

QByteArray bigEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (24 - 8 * i)) & 0xFF);
    return out;
}

// Erased flash up to the next 256-byte boundary, as the area stores every block.
void padToBlock(QByteArray& bytes)
{
    const int remainder = bytes.size() % BlankBlock;
    if (remainder != 0)
        bytes.append(QByteArray(BlankBlock - remainder, char(0xFF)));
}

const quint8* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const quint8*>(bytes.constData());
}

} // namespace

// The window's image, emptied under the lock for a read, which appends to it.
PresetFlashImage* PyloCommsThread::clearedPresetImage()
{
    QMutexLocker lock(&mutex);
    if (presetImage)
        presetImage->clear();
    return presetImage;
}

int PyloCommsThread::presetPieceSize() const
{
    return modelFeatures(linkSnapshot().model).presetPieceSize;
}

// ---- live LUT ----

int PyloCommsThread::pylo_lut_send_data(const quint8* bytes, int length)
{
    if (!bytes || length <= 0)
        return 0;
    const int n = trimTrailingFF(bytes, length);
    for (int at = 0; at < n; at += LutPiece) {
        quint8 answer[StatusCapacity];
        int answerLength = StatusCapacity;
        const int rc = pylo_send_cmd(deviceHandle, CmdLutUploadData, bytes + at, std::min(LutPiece, n - at),
                                     answer, &answerLength, 2000);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int PyloCommsThread::pylo_lut_upload(PresetFlashImage* image)
{
    if (!image)
        return -1;
    quint8 form = 0;
    int formLength = 1;
    int rc = pylo_send_cmd(deviceHandle, CmdLutUploadStart, nullptr, 0, &form, &formLength, 1000);
    if (rc != 0)
        return rc;
    if (formLength < 1)
        form = 0;

    QByteArray bytes;
    {
        QMutexLocker lock(&mutex);
        LutUploadBuffer* buffer = image->uploadBuffer.get();
        if (!buffer)
            return -1;
        if (form == PackedForm) {
            if (buffer->length > quint32(PresetDataCapacity))
                return -1;
            bytes = QByteArray(reinterpret_cast<const char*>(buffer->packedLut), int(buffer->length));
        } else if (form == HardwareForm) {
            // Only 2^k + 1 points can be banked; anything else would send a garbled LUT.
            const int n = int(image->presetLutSize);
            if (n < 2 || n > 49 || !isHardwareLayoutSize(n))
                return -1;
            const int count = layoutLutForHardware(buffer->packedLut, n, buffer->hardwareImage);
            if (count <= 0 || count > PresetDataCapacity)
                return -1;
            buffer->length = quint32(count);
            bytes = QByteArray(reinterpret_cast<const char*>(buffer->hardwareImage), count);
        } else {
            return -1;
        }
    }

    rc = pylo_lut_send_data(bytesOf(bytes), bytes.size());
    if (rc != 0)
        return rc;
    quint8 answer = 0;
    int answerLength = 1;
    return pylo_send_cmd(deviceHandle, CmdLutUploadEnd, nullptr, 0, &answer, &answerLength, 1000);
}

// ---- area write ----

int PyloCommsThread::pylo_preset_erase(quint32 start, quint32 end)
{
    const QByteArray payload = bigEndian32(start) + bigEndian32(end);
    quint8 answer = 0;
    int answerLength = 1;
    return pylo_send_cmd(deviceHandle, CmdPresetErase, payload.constData(), payload.size(), &answer,
                         &answerLength, 120000);
}

int PyloCommsThread::pylo_preset_write_block(quint32 address, const quint8* bytes, int length)
{
    const QByteArray start = bigEndian32(address);
    quint8 answer[StatusCapacity];
    int answerLength = 4;
    int rc = pylo_send_cmd(deviceHandle, CmdPresetWriteStart, start.constData(), start.size(), answer,
                           &answerLength, 120000);
    if (rc != 0)
        return rc;
    const int n = trimTrailingFF(bytes, length);
    const int piece = presetPieceSize();
    for (int at = 0; at < n; at += piece) {
        answerLength = StatusCapacity;
        rc = pylo_send_cmd(deviceHandle, CmdPresetWriteData, bytes + at, std::min(piece, n - at), answer,
                           &answerLength, 2000);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int PyloCommsThread::pylo_preset_write_end()
{
    quint8 answer = 0;
    int answerLength = 1;
    return pylo_send_cmd(deviceHandle, CmdPresetWriteEnd, nullptr, 0, &answer, &answerLength, 1000);
}

int PyloCommsThread::pylo_presets_write(PresetFlashImage* image)
{
    if (!image)
        return ImageRefused;
    const PresetAreaWindow window = modelFeatures(linkSnapshot().model).presetWindow;

    struct Block {
        quint32 address;
        QByteArray bytes;
    };
    quint32 base;
    quint32 end;
    QByteArray header;
    QByteArray table;
    QList<Block> blocks;
    {
        QMutexLocker lock(&mutex);
        base = image->base;
        end = image->end;
        header = image->header;
        // The image keeps the padded table, as the unit will hold it.
        padToBlock(image->entryTable);
        table = image->entryTable;
        for (int i = 0; i < image->entries.size() && image->entries.at(i).marker == PresetEntryMarker; ++i) {
            const PresetFlashEntry& entry = image->entries.at(i);
            if (i >= image->presets.size() || entry.dataLength > quint32(PresetDataCapacity)
                || image->presets.at(i).data.size() < int(entry.dataLength))
                return ImageRefused;
            QByteArray bytes = image->presets.at(i).data.left(int(entry.dataLength));
            padToBlock(bytes);
            const qint64 address = qint64(base) + entry.dataOffset;
            if (address + bytes.size() > qint64(window.entryTable))
                return ImageRefused;
            blocks.append(Block{quint32(address), bytes});
        }
    }
    // Checked before anything is erased: the erase must take in the table and the
    // header, and neither may run into the other.
    if (header.size() != PresetAreaHeaderSize || base >= end || base > window.entryTable
        || qint64(end) < qint64(window.header) + PresetAreaHeaderSize
        || qint64(window.entryTable) + table.size() > qint64(window.header))
        return ImageRefused;

    // NOR flash only clears bits, so the whole window goes first: a second write over
    // an earlier area must not program the table, the header or the last block unerased.
    int rc = pylo_preset_erase(base, end);
    if (rc == 0)
        rc = pylo_preset_write_block(window.header, bytesOf(header), header.size());
    if (rc == 0)
        rc = pylo_preset_write_block(window.entryTable, bytesOf(table), table.size());
    for (const Block& block : blocks) {
        if (rc != 0)
            break;
        rc = pylo_preset_write_block(block.address, bytesOf(block.bytes), block.bytes.size());
    }
    pylo_preset_write_end();
    return rc;
}

// ---- area read ----

int PyloCommsThread::pylo_preset_read_begin()
{
    return pylo_send_cmd(deviceHandle, CmdPresetReadStart, nullptr, 0, nullptr, nullptr, 1000);
}

int PyloCommsThread::pylo_preset_read_end()
{
    return pylo_send_cmd(deviceHandle, CmdPresetReadEnd, nullptr, 0, nullptr, nullptr, 1000);
}

int PyloCommsThread::pylo_preset_read_block(quint32 address, QByteArray& destination, int length,
                                            int* retriedAt)
{
    if (retriedAt)
        *retriedAt = -1;
    const int piece = presetPieceSize();
    QByteArray buffer(piece, '\0');
    // A piece counts only when the unit sent every byte still wanted of it.
    auto readPiece = [&](quint32 at, int wanted) {
        const QByteArray payload = bigEndian32(at);
        int got = piece;
        const int rc = pylo_send_cmd(deviceHandle, CmdPresetReadData, payload.constData(), payload.size(),
                                     reinterpret_cast<quint8*>(buffer.data()), &got, 5000);
        return rc == 0 && got >= wanted;
    };

    for (qint64 done = 0; done < length; done += piece) {
        const quint32 at = quint32(qint64(address) + done);
        const int wanted = int(std::min<qint64>(piece, length - done));
        if (!readPiece(at, wanted)) {
            if (retriedAt && *retriedAt < 0)
                *retriedAt = int(done);
            m_clock->sleepMs(ReadRetryMs);
            if (!readPiece(at, wanted))
                return ReadTransferFailed;
        }
        destination.append(buffer.constData(), wanted);
    }
    return 0;
}

int PyloCommsThread::presetAreaReadSteps(PresetFlashImage* image, const PresetAreaWindow& window)
{
    // Reads a block and checks it. A piece answered after its time-out may shift the
    // answers after it, into this block or a later one, so the first block to fail
    // its check after a time-out is read once more (from the piece that timed out,
    // if it is in this block), once the endpoint is drained: only then is the area
    // taken as bad. 0, or the block read's failure.
    bool timedOut = false;
    auto readChecked = [&](quint32 address, QByteArray& bytes, int length,
                           const std::function<bool(const QByteArray&)>& sound) {
        int retriedAt = -1;
        const int rc = pylo_preset_read_block(address, bytes, length, &retriedAt);
        timedOut = timedOut || retriedAt >= 0;
        if (rc != 0 || !timedOut || sound(bytes))
            return rc;
        qCDebug(lcPresets) << "Preset area: the block at" << address << "fails its check after a time-out; reading it again";
        timedOut = false;
        const int from = std::max(retriedAt, 0);
        noteLateAnswer(deviceHandle, CmdPresetReadData);
        bytes.truncate(from);
        const int again = pylo_preset_read_block(address + quint32(from), bytes, length - from, &retriedAt);
        timedOut = retriedAt >= 0;
        return again;
    };

    QByteArray header;
    quint32 base = 0;
    if (readChecked(window.header, header, PresetAreaHeaderSize,
                    [&](const QByteArray& bytes) { return parseAreaHeader(bytes, base) == PresetAreaFault::None; })
        != 0)
        return ReadTransferFailed;
    {
        QMutexLocker lock(&mutex);
        image->header = header;
    }
    switch (parseAreaHeader(header, base)) {
    case PresetAreaFault::None:
        break;
    case PresetAreaFault::Short:
    case PresetAreaFault::NoMarker:
        return -1;
    case PresetAreaFault::BadSum:
        return -2;
    }
    {
        QMutexLocker lock(&mutex);
        image->base = base;
    }

    auto entrySumHolds = [](const QByteArray& bytes) {
        return readUint32BE(bytes, 60) == byteSumU8Len(bytesOf(bytes), 60);
    };
    // After a time-out a slot that looks free is read again too: a shifted answer
    // must not end the table early.
    auto entrySound = [&](const QByteArray& bytes) {
        return quint8(bytes.at(0)) == PresetEntryMarker && entrySumHolds(bytes);
    };
    for (int slot = 0; slot < window.maxEntries; ++slot) {
        QByteArray entryBytes;
        if (readChecked(window.entryTable + quint32(slot * PresetEntrySize), entryBytes, PresetEntrySize,
                        entrySound)
            != 0)
            return -4;
        if (quint8(entryBytes.at(0)) != PresetEntryMarker)
            break;
        // The entry's own sum first: its length and offset mean nothing until it holds.
        if (!entrySumHolds(entryBytes))
            return -3;
        PresetFlashEntry entry;
        parseEntry(entry, entryBytes);
        if (entry.dataLength > quint32(PresetDataCapacity)
            || qint64(base) + entry.dataOffset + entry.dataLength > qint64(window.entryTable))
            return -3;
        {
            QMutexLocker lock(&mutex);
            image->entryTable.append(entryBytes);
        }
        QByteArray data;
        const quint32 dataSum = readUint32BE(entryBytes, 10);
        auto dataSound = [dataSum](const QByteArray& bytes) {
            return quint32(byteSum(bytesOf(bytes), bytes.size())) == dataSum;
        };
        if (readChecked(base + entry.dataOffset, data, int(entry.dataLength), dataSound) != 0)
            return -4;
        if (!dataSound(data))
            return -3;
        QMutexLocker lock(&mutex);
        image->data.append(data);
    }
    return 0;
}

int PyloCommsThread::pylo_presets_read(PresetFlashImage* image)
{
    if (!image)
        return ReadTransferFailed;
    const PresetAreaWindow window = modelFeatures(linkSnapshot().model).presetWindow;
    if (pylo_preset_read_begin() != 0) {
        pylo_preset_read_end();
        return ReadTransferFailed;
    }
    const int rc = presetAreaReadSteps(image, window);
    pylo_preset_read_end();
    return rc;
}
