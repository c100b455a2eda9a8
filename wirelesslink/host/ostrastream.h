#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The controller's IN stream as two byte-driven machines: the demultiplexer of
// its channel frames (12 34 channel lenH lenL payload, 1 to 511 bytes) and the
// decoder of the chip's MAC trace records (B7, direction AA/BB, level 0-3, data,
// D9) carried on every channel but 0. Their state survives between reads, so a
// frame cut by one read is finished by the next.
class OstraStream
{
public:
    using Sink = std::function<void(const std::uint8_t* data, std::uint16_t length)>;
    static constexpr std::uint16_t kBufferSize = 512;

    // `channelZero` gets each channel-0 payload, `macRecord` each MAC record's data.
    OstraStream(Sink channelZero, Sink macRecord);

    void ostraDemuxByte(std::uint8_t byte);
    void ostraMacTraceByte(std::uint8_t byte);
    // Feed a whole buffer byte by byte.
    void demuxBytes(const std::uint8_t* data, std::size_t length);
    void macTraceBytes(const std::uint8_t* data, std::size_t length);

    // Both machines back to their start, buffers empty.
    void Reset();

    // Asked at each frame's length whether the frame of this channel and payload length
    // is claimed (an answer someone waits for); a claimed frame, empty ones too, goes
    // whole to `claimed` and neither to the library nor to the trace decoder. Whether
    // its wait still runs when the frame is complete is the claimer's to check.
    using Claim = std::function<bool(std::uint8_t channel, std::uint16_t length)>;
    void setClaim(Claim claims, Sink claimed);

private:
    enum class DemuxState { Idle, Sync, Channel, LengthHigh, LengthLow, Payload };
    enum class MacState { Idle, Start, Direction, Data };

    bool appendToRecord(std::uint8_t byte);

    Sink m_channelZero;
    Sink m_macRecord;
    Claim m_claims;
    Sink m_claimed;
    bool m_frameClaimed = false;

    DemuxState m_demuxState = DemuxState::Idle;
    std::uint8_t m_channel = 0;
    std::uint16_t m_frameLength = 0;
    std::uint16_t m_frameCount = 0;
    std::uint8_t m_payload[kBufferSize] = {};

    MacState m_macState = MacState::Idle;
    std::uint16_t m_recordCount = 0;
    bool m_pendingEnd = false;
    std::uint8_t m_record[kBufferSize] = {};
};
