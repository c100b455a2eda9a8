/*
 * Models the radio's firmware upgrades: records written through its bootloader, and a chip image
 * pulled in blocks. handleFrame() takes the upgrade commands and returns false for those the
 * caller should answer itself. Command 0x7B starts the image: nextRequest() asks for a block, the
 * caller passes bytes to receiveRaw() while takesRaw() holds, and each finished block brings the
 * next request until header, daemon and side parts are full. New versions take effect at the
 * restart command 0xFF, which also decides whether the module stays in its bootloader.
 */
#include "simradioupgrade.h"

#include "simbus.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

Q_LOGGING_CATEGORY(lcUpgrade, "sim.radio.upgrade", QtInfoMsg)

constexpr quint8 StatusAnswer = 1;
constexpr quint8 StatusNak = 2;
constexpr int ChipHeaderBytes = 33;
// Two bytes followed by the 27 header bytes 6 to 32.
constexpr int ChipStartBytes = 29;
// Header bytes 6 to 32 travel in the start frame; the part length is header bytes 25 to 28.
constexpr int StartLengthOffset = 2 + (25 - 6);
constexpr int HeaderLengthOffset = 25;
// Where the radio's bootloader lives; records below the application area rewrite it.
constexpr quint32 BootloaderAreaStart = 0x08005800;
constexpr quint32 BootloaderAreaEnd = 0x08010000;

// The payload must stay below 256 bytes, as its size goes into one byte. The check byte is the XOR
// of everything before it.
QByteArray answer(quint8 echo, const QByteArray& payload = QByteArray(), quint8 status = StatusAnswer)
{
    QByteArray frame;
    frame.append(char(0x00)).append(char(0x24)).append(char(0x00)).append(char(status));
    frame.append(char(0x00)).append(char(echo)).append(char(0x00)).append(char(payload.size()));
    frame.append(payload);
    quint8 x = 0;
    for (char c : frame)
        x ^= quint8(c);
    frame.append(char(x));
    return frame;
}

QByteArray nak(quint8 echo)
{
    return answer(echo, QByteArray(), StatusNak);
}

// Low byte first: 00 02 00 00 gives 512. A range outside the array reads as 0.
quint32 le32(const QByteArray& bytes, int at)
{
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData() + at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

void setVersion(RadioState& radio, const QByteArray& version)
{
    if (version.size() >= 3)
        std::memcpy(radio.version, version.constData(), 3);
}

} // namespace

QByteArray RadioUpgradeState::memoryAt(quint32 address, int count, char fill) const
{
    // A negative count gives an empty result. Addresses that no record wrote keep `fill`.
    QByteArray out(qMax(count, 0), fill);
    for (int i = 0; i < out.size(); ++i) {
        const auto it = memory.constFind(address + quint32(i));
        if (it != memory.constEnd())
            out[i] = char(*it);
    }
    return out;
}

bool RadioUpgradeModel::takesRaw() const
{
    // A request that awaits no bytes ends raw mode, so what follows is parsed as frames again.
    return m_chipPhase != ChipIdle && m_chipPhase != ChipDone && m_blockLeft > 0;
}

QByteArray* RadioUpgradeModel::chipBuffer()
{
    // Null outside the three receiving phases. receiveRaw() may use it unchecked because
    // m_blockLeft is above zero only during them.
    switch (m_chipPhase) {
    case ChipHeader: return &state.chipDaemonHeader;
    case ChipDaemon: return &state.chipDaemonData;
    case ChipSide: return &state.chipSideData;
    default: return nullptr;
    }
}

qint64 RadioUpgradeModel::chipPartLeft() const
{
    switch (m_chipPhase) {
    case ChipHeader: return ChipHeaderBytes - state.chipDaemonHeader.size();
    case ChipDaemon: return m_chipDaemonLength - state.chipDaemonData.size();
    case ChipSide: return m_chipSideLength - state.chipSideData.size();
    default: return 0;
    }
}

// The next 0xE3 request; the bytes it asks for, up to the part's end, are awaited.
RadioUpgradeModel::Reply RadioUpgradeModel::nextRequest(qint64 delayMs)
{
    const QList<int>& sizes = state.blockSizes;
    // The scripted sizes are used in order and the last one repeats: 256, 512 asks for 256, 512,
    // 512 and so on.
    const int size = sizes.isEmpty() ? 512 : sizes.at(std::min(m_requestIndex, int(sizes.size()) - 1));
    ++m_requestIndex;
    state.chipRequests << size;
    QByteArray payload;
    // A negative size stands for a one-byte request with payload 01. Nothing is awaited after it,
    // so the image stops there.
    if (size < 0) {
        payload.append(char(0x01));
        m_blockLeft = 0;
    } else {
        payload.append(char(size & 0xFF)).append(char((size >> 8) & 0xFF));
        // Capped at the part's end: a request for 512 during the 33-byte header is complete after
        // 33 bytes.
        m_blockLeft = std::min<qint64>(size, chipPartLeft());
    }
    return Reply{answer(0xE3, payload), delayMs};
}

QList<RadioUpgradeModel::Reply> RadioUpgradeModel::receiveRaw(const QByteArray& bytes, RadioState&)
{
    QList<Reply> replies;
    state.chipWrites << bytes.size();
    int at = 0;
    // One transfer may fill several blocks: bytes left after a block go into the one just
    // requested.
    while (at < bytes.size() && m_blockLeft > 0) {
        const int take = int(std::min<qint64>(m_blockLeft, bytes.size() - at));
        chipBuffer()->append(bytes.mid(at, take));
        at += take;
        m_blockLeft -= take;
        // The transfer ran out inside a block. No new request may go out until later bytes
        // complete this one.
        if (m_blockLeft > 0)
            break;
        // One block done; a finished part hands over to the next one.
        if (chipPartLeft() == 0) {
            if (m_chipPhase == ChipHeader) {
                // The daemon's length is known only now that the whole header is in, and it must
                // be set before chipPartLeft() is asked about that part.
                m_chipDaemonLength = le32(state.chipDaemonHeader, HeaderLengthOffset);
                m_chipPhase = ChipDaemon;
            } else if (m_chipPhase == ChipDaemon) {
                m_chipPhase = ChipSide;
            } else {
                m_chipPhase = ChipDone;
            }
            // Empty parts are passed over.
            while ((m_chipPhase == ChipDaemon || m_chipPhase == ChipSide) && chipPartLeft() == 0)
                m_chipPhase = m_chipPhase == ChipDaemon ? ChipSide : ChipDone;
        }
        if (m_chipPhase == ChipDone) {
            state.chipComplete = true;
            qCDebug(lcUpgrade) << "chip image complete";
        } else {
            replies << nextRequest(state.blockRequestDelayMs);
        }
    }
    // Bytes remain only when the image is complete or the newest request awaits none.
    if (at < bytes.size()) {
        state.chipOverrun += bytes.size() - at;
        qCDebug(lcUpgrade) << "raw bytes beyond the request" << bytes.size() - at;
    }
    return replies;
}

bool RadioUpgradeModel::handleFrame(quint8 command, const QByteArray& payload, RadioState& radio,
                                    QList<Reply>* replies, bool* restart)
{
    // Cases that return true have put their answers in `replies`. False leaves the answer to the
    // caller.
    switch (command) {
    case 0x92:
        state.inBootloader = true;
        ++state.bootloaderEntries;
        *replies << Reply{answer(command), 0};
        *restart = state.reenumerateOnBootloaderEntry;
        return true;

    case 0x8D:
        *replies << Reply{state.inBootloader ? answer(command, state.bootloaderVersion) : nak(command), 0};
        return true;

    case 0x8C: {
        // Records and erasing need the bootloader, so 0x92 has to come first.
        if (!state.inBootloader) {
            *replies << Reply{nak(command), 0};
            return true;
        }
        ++state.updateStarts;
        m_updating = true;
        // Stays set until a restart finds a finished application; a restart before that leads back
        // into the bootloader.
        m_erased = true;
        m_applicationReady = false;
        // These two describe the records since this start; 0x8F and 0x90 use them to tell a
        // bootloader refresh from an application.
        m_sessionRecords = 0;
        m_sessionOutsideBootloader = false;
        if (state.eraseDoneWithStart) {
            *replies << Reply{answer(command) + answer(0x93), 0};
        } else {
            *replies << Reply{answer(command), 0};
            *replies << Reply{answer(0x93), state.eraseDelayMs};
        }
        return true;
    }

    case 0x8E: {
        // words(1) 00 00 00 address(2, LE) upper(2, LE) data
        const int n = payload.size() - 8;
        // The word count rounds up: 10 data bytes need (10 + 3) / 4 = 3. Testing n first keeps
        // at() inside a short payload.
        const bool wellFormed = n >= 0 && quint8(payload.at(0)) == (n + 3) / 4 && payload.at(1) == 0
            && payload.at(2) == 0 && payload.at(3) == 0;
        if (!m_updating || !wellFormed) {
            ++state.refusedRecords;
            qCDebug(lcUpgrade) << "record refused" << payload.toHex();
            *replies << Reply{nak(command), 0};
            return true;
        }
        const auto* p = reinterpret_cast<const quint8*>(payload.constData());
        // The bytes 00 58 00 08 give low half 0x5800 and upper half 0x0800, so address 0x08005800.
        const quint32 address = (quint32(p[6] | (p[7] << 8)) << 16) | quint32(p[4] | (p[5] << 8));
        state.recordAddresses << address;
        for (int i = 0; i < n; ++i)
            state.memory.insert(address + quint32(i), p[8 + i]);
        ++m_sessionRecords;
        // One such record is enough to make the session an application. The end is exclusive: 16
        // bytes at 0x0800FFF0 still lie inside.
        if (address < BootloaderAreaStart || address + quint32(n) > BootloaderAreaEnd)
            m_sessionOutsideBootloader = true;
        *replies << Reply{answer(command), 0};
        return true;
    }

    case 0x8F:
        if (m_updating && m_sessionRecords > 0 && !m_sessionOutsideBootloader) {
            ++state.bootloaderRefreshes;
            state.bootloaderVersion = state.bootloaderVersionAfterRefresh;
        }
        // Further records are refused until another 0x8C. The session's record count stays, so a
        // 0x90 after this still sees it.
        m_updating = false;
        *replies << Reply{answer(command), 0};
        return true;

    case 0x90:
        if (m_sessionRecords > 0 && m_sessionOutsideBootloader) {
            ++state.applicationsWritten;
            // Only noted here; the version changes at the next 0xFF.
            m_applicationReady = true;
        }
        *replies << Reply{answer(command), 0};
        return true;

    case 0x7B: {
        // A start of the wrong size is refused before anything is cleared, so an image in progress
        // survives it.
        if (payload.size() != ChipStartBytes) {
            *replies << Reply{nak(command), 0};
            return true;
        }
        state.chipStart = payload;
        state.chipRequests.clear();
        state.chipWrites.clear();
        state.chipDaemonHeader.clear();
        state.chipDaemonData.clear();
        state.chipSideData.clear();
        state.chipOverrun = 0;
        state.chipComplete = false;
        // The side length comes with the start frame, the daemon length later with the header.
        // Phase and lengths must be set before nextRequest(), which computes the awaited bytes
        // from them.
        m_chipSideLength = le32(payload, StartLengthOffset);
        m_chipDaemonLength = 0;
        m_chipPhase = ChipHeader;
        m_requestIndex = 0;
        *replies << Reply{answer(0xF5), state.bootloaderStartDelayMs};
        *replies << nextRequest(state.bootloaderStartDelayMs);
        return true;
    }

    case 0xFF:
        // The new images start with the restart; an erased application leaves the
        // module in its bootloader.
        if (state.chipComplete && m_chipPhase == ChipDone)
            setVersion(radio, state.versionAfterChipImage);
        // chipComplete stays true for queries; leaving ChipDone keeps a later restart from
        // applying the same image again.
        m_chipPhase = ChipIdle;
        m_blockLeft = 0;
        if (m_applicationReady) {
            setVersion(radio, state.versionAfterApplication);
            m_applicationReady = false;
            m_erased = false;
        }
        m_updating = false;
        state.inBootloader = m_erased;
        // Declined on purpose: the caller's default handling answers 0xFF and raises the restart
        // flag.
        return false;

    default:
        return false;
    }
}

} // namespace sim
