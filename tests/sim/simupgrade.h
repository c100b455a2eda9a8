#pragma once

// The simulated controller's side of the three image upgrades: controller
// (commands 17, 18, 19), video processor (33, 34, 35) and USB driver (65, 66, 67).
// Private to the simulated bus, which runs it under its lock; tests reach it
// through SimUnit.

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace sim {

// The units whose controller boot code checks only the bytes written, not the whole
// 64 KiB as erased flash reads, and those that take controller pieces of 121 bytes,
// not 57. Listed as the hardware behaves, apart from the model table; tst_models
// holds the two to each other.
const std::vector<int>& unpaddedControllerModels();
const std::vector<int>& widePieceControllerModels();

struct ControllerState;

enum class ImageComponent : int {
    Controller = 0,
    VideoProcessor = 1,
    UsbDriver = 2,
};

class ImageSessions
{
public:
    struct Component {
        bool open = false;           // between a start command and its end
        QByteArray received;         // the data pieces of the last session
        quint16 announcedCrc = 0;    // command 17
        bool crcAnnounced = false;
        qint64 announcedLength = -1;  // commands 33 and 65
        int goodEnds = 0;            // end commands that found the image whole
        int startDelayMs = 0;        // the erase the start command covers
        quint8 startStatus = 0;      // what the start command answers once the session is open
        int pieceDelayMs = 0;        // how long each data piece takes to answer
        QByteArray versionAfter;     // the version a good image brings; empty: unchanged
    };

    struct Answer {
        QByteArray data;  // answer data of the controller frame
        int delayMs = 0;
    };

    // The start, data and end commands of the three images.
    static bool handles(quint8 command);
    // Answers `command`, collecting data and, at a good end, changing the version in `state`.
    Answer receive(quint8 command, const QByteArray& payload, ControllerState& state);

    Component& component(ImageComponent which) { return m_components[int(which)]; }

private:
    Component m_components[3];
};

} // namespace sim
