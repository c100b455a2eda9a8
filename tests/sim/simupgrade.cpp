/*
 * Plays the receiving end of three image uploads, each a session of a start command, data pieces
 * and an end command. receive() turns the command number into a component and a phase, so it must
 * be given numbers that handles() accepts. The session lives in that component's record, and a
 * version reaches ControllerState only through an end whose check passed: a checksum for the
 * controller image, a byte count for the other two. The SimUnit accessors at the bottom read and
 * set up the same records through withImageSessions.
 */
#include "simupgrade.h"

#include "simbus.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr quint8 Refused = 1;
constexpr int ControllerFlashSize = 65536;

// CRC-16/ARC, the way the controller's boot code computes it: a table of the
// reflected polynomial 0xA001.
struct CrcTable {
    quint16 entries[256];
    CrcTable()
    {
        for (int i = 0; i < 256; ++i) {
            quint16 value = quint16(i);
            // Eight shifts push the index out bit by bit. Index 128 reaches 1 after seven of them,
            // so the eighth leaves exactly 0xA001.
            for (int bit = 0; bit < 8; ++bit)
                value = (value & 1) ? quint16((value >> 1) ^ 0xA001) : quint16(value >> 1);
            entries[i] = value;
        }
    }
};

quint16 crcOver(quint16 crc, const QByteArray& bytes)
{
    static const CrcTable table;
    // The running value goes in and comes out unchanged in form, so feeding two arrays one after
    // the other equals feeding them joined; flashCrc relies on that for its padding.
    for (char c : bytes)
        crc = quint16((crc >> 8) ^ table.entries[(crc ^ quint8(c)) & 0xFF]);
    return crc;
}

// What the controller's flash holds after the image: models that check only the
// written bytes, and the rest, which check the whole 64 KiB as erased flash reads.
quint16 flashCrc(const QByteArray& image, int model)
{
    quint16 crc = crcOver(0, image);
    const std::vector<int>& unpaddedModels = unpaddedControllerModels();
    const bool unpadded = std::find(unpaddedModels.begin(), unpaddedModels.end(), model) != unpaddedModels.end();
    // A 1000-byte image is followed by 64536 bytes of 0xFF. An image of 65536 bytes or more gets
    // no padding and is summed as it is.
    if (!unpadded && image.size() < ControllerFlashSize)
        crc = crcOver(crc, QByteArray(ControllerFlashSize - image.size(), char(0xFF)));
    return crc;
}

int maxControllerPiece(int model)
{
    // With the 7 bytes a frame adds, 121 fills two 64-byte packets and 57 fills one.
    const std::vector<int>& wide = widePieceControllerModels();
    return std::find(wide.begin(), wide.end(), model) != wide.end() ? 121 : 57;
}

void applyVersion(const QByteArray& version, quint8* field, size_t size)
{
    // Copies no more than the field holds. A shorter version changes just the leading bytes: two
    // bytes given for a three-byte field leave the third as it was.
    if (!version.isEmpty())
        std::memcpy(field, version.constData(), std::min(size, size_t(version.size())));
}

quint32 bigEndian32(const QByteArray& payload)
{
    // Needs at least four bytes, which the start phase checks before calling. 00 01 00 00 gives
    // 65536.
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | quint8(payload.at(i));
    return value;
}

QByteArray status(quint8 value) { return QByteArray(1, char(value)); }

} // namespace

const std::vector<int>& unpaddedControllerModels()
{
    static const std::vector<int> models{939, 968, 998, 1906};
    return models;
}

const std::vector<int>& widePieceControllerModels()
{
    static const std::vector<int> models{914, 915};
    return models;
}

bool ImageSessions::handles(quint8 command)
{
    return (command >= 17 && command <= 19) || (command >= 33 && command <= 35)
        || (command >= 65 && command <= 67);
}

ImageSessions::Answer ImageSessions::receive(quint8 command, const QByteArray& payload,
                                             ControllerState& state)
{
    // The model is the serial without its last five digits: 252100042 gives 2521.
    const int model = int(state.serial / 100000u);
    const ImageComponent which = command < 33 ? ImageComponent::Controller
        : command < 65                        ? ImageComponent::VideoProcessor
                                              : ImageComponent::UsbDriver;
    Component& c = component(which);
    // Numbers the phase within its group of three, so 17, 33 and 65 give 0, and 67 gives 2.
    const int phase = command < 33 ? command - 17 : command < 65 ? command - 33 : command - 65;
    Answer answer;
    answer.data = status(0);

    switch (phase) {
    case 0:  // start: the checksum or the length to expect, then the erase
        if (which == ImageComponent::Controller) {
            if (payload.size() != 2) {
                answer.data = status(Refused);
                return answer;
            }
            c.announcedCrc = quint16((quint8(payload.at(0)) << 8) | quint8(payload.at(1)));
            c.crcAnnounced = true;
        } else {
            if (payload.size() != 4) {
                answer.data = status(Refused);
                return answer;
            }
            c.announcedLength = qint64(bigEndian32(payload));
        }
        // A start with a payload of the wrong size has returned by now, leaving an earlier session
        // as it was. A well-formed one drops whatever was collected.
        c.open = true;
        c.received.clear();
        answer.data = status(c.startStatus);
        answer.delayMs = c.startDelayMs;
        return answer;

    case 1: {  // a data piece
        const int limit = which == ImageComponent::Controller ? maxControllerPiece(model) : 57;
        // The controller's start names no length, so its pieces are limited one by one and not in
        // total.
        const bool fits = which == ImageComponent::Controller
            || c.received.size() + payload.size() <= c.announcedLength;
        // A refused piece adds nothing and leaves the session open.
        if (!c.open || payload.isEmpty() || payload.size() > limit || !fits) {
            answer.data = status(Refused);
            return answer;
        }
        c.received.append(payload);
        answer.delayMs = c.pieceDelayMs;
        return answer;
    }

    default: {  // end: the image is checked before it is taken into use
        bool good = c.open;
        if (which == ImageComponent::Controller)
            good = good && c.crcAnnounced && flashCrc(c.received, model) == c.announcedCrc;
        else
            good = good && c.received.size() == c.announcedLength;
        // Closed before the result is known, so a refused end needs a new start. The received
        // bytes stay for receivedImage.
        c.open = false;
        if (!good) {
            answer.data = status(Refused);
            return answer;
        }
        ++c.goodEnds;
        switch (which) {
        case ImageComponent::Controller:
            applyVersion(c.versionAfter, state.controllerVersion, sizeof state.controllerVersion);
            break;
        case ImageComponent::VideoProcessor:
            applyVersion(c.versionAfter, state.videoProcessorVersion, sizeof state.videoProcessorVersion);
            break;
        case ImageComponent::UsbDriver:
            applyVersion(c.versionAfter, state.usbDriverVersion, sizeof state.usbDriverVersion);
            break;
        }
        return answer;
    }
    }
}

// ---- SimUnit accessors ----

QByteArray SimUnit::receivedImage(ImageComponent component) const
{
    QByteArray out;
    withImageSessions([&](ImageSessions& s) { out = s.component(component).received; });
    return out;
}

int SimUnit::announcedImageCrc() const
{
    // -1 lies outside 16 bits, which tells a checksum of 0 from none announced.
    int out = -1;
    withImageSessions([&](ImageSessions& s) {
        const ImageSessions::Component& c = s.component(ImageComponent::Controller);
        if (c.crcAnnounced)
            out = c.announcedCrc;
    });
    return out;
}

qint64 SimUnit::announcedImageLength(ImageComponent component) const
{
    // Stays -1 for the controller, whose start sets a checksum instead.
    qint64 out = -1;
    withImageSessions([&](ImageSessions& s) { out = s.component(component).announcedLength; });
    return out;
}

int SimUnit::goodImageEnds(ImageComponent component) const
{
    int out = 0;
    withImageSessions([&](ImageSessions& s) { out = s.component(component).goodEnds; });
    return out;
}

void SimUnit::setVersionAfterImage(ImageComponent component, const QByteArray& version)
{
    withImageSessions([&](ImageSessions& s) { s.component(component).versionAfter = version; });
}

void SimUnit::setImageStartDelay(ImageComponent component, int delayMs)
{
    withImageSessions([&](ImageSessions& s) { s.component(component).startDelayMs = delayMs; });
}

} // namespace sim
