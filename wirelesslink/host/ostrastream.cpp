/*
 * Cuts the controller's IN bytes into channel frames and rebuilds trace records from the frames'
 * payloads. A finished frame takes one route: to the claimer if it was claimed at its length, to
 * the channel-zero sink on channel 0, or byte by byte through ostraMacTraceByte on the other
 * channels. The sinks run inside the feeding call and get a pointer into this object's own
 * buffers, so they must copy what they want to keep. Nothing here locks, so feeding and Reset must
 * not overlap.
 */
#include "ostrastream.h"

#include <utility>

namespace {

constexpr std::uint8_t kFrameFirst = 0x12;
constexpr std::uint8_t kFrameSecond = 0x34;
// One below kBufferSize, so the payload state can store each byte without a bounds check.
constexpr std::uint16_t kMaxFrameLength = 511;

constexpr std::uint8_t kRecordStart = 0xB7;
constexpr std::uint8_t kRecordEnd = 0xD9;
constexpr std::uint8_t kDirectionOut = 0xAA;
constexpr std::uint8_t kDirectionIn = 0xBB;
constexpr std::uint8_t kMaxLevel = 3;

} // namespace

OstraStream::OstraStream(Sink channelZero, Sink macRecord)
    : m_channelZero(std::move(channelZero)), m_macRecord(std::move(macRecord))
{
}

// A claim takes effect only when both functions are set; with either one empty, frames take their
// normal route.
void OstraStream::setClaim(Claim claims, Sink claimed)
{
    m_claims = std::move(claims);
    m_claimed = std::move(claimed);
}

// Drops a half-received frame, and a record still waiting for its end to be confirmed, without
// reporting them. The sinks and the claim stay.
void OstraStream::Reset()
{
    m_frameClaimed = false;
    m_demuxState = DemuxState::Idle;
    m_channel = 0;
    m_frameLength = 0;
    m_frameCount = 0;
    m_macState = MacState::Idle;
    m_recordCount = 0;
    m_pendingEnd = false;
}

void OstraStream::demuxBytes(const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        ostraDemuxByte(data[i]);
}

void OstraStream::macTraceBytes(const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
        ostraMacTraceByte(data[i]);
}

void OstraStream::ostraDemuxByte(std::uint8_t byte)
{
    switch (m_demuxState) {
    case DemuxState::Idle:
        if (byte == kFrameFirst)
            m_demuxState = DemuxState::Sync;
        break;
    case DemuxState::Sync:
        // Anything between the two sync bytes is skipped, not a reason to start over.
        if (byte == kFrameSecond)
            m_demuxState = DemuxState::Channel;
        break;
    case DemuxState::Channel:
        m_channel = byte;
        m_demuxState = DemuxState::LengthHigh;
        break;
    case DemuxState::LengthHigh:
        // High byte first: 01 05 gives 256 + 5 = 261.
        m_frameLength = static_cast<std::uint16_t>(byte << 8);
        m_demuxState = DemuxState::LengthLow;
        break;
    case DemuxState::LengthLow:
        m_frameLength = static_cast<std::uint16_t>(m_frameLength + byte);
        m_frameClaimed = m_frameLength <= kMaxFrameLength && m_claims && m_claimed && m_claims(m_channel, m_frameLength);
        // An empty frame has no payload byte to complete it, so a claimed one is handed over here.
        if (m_frameClaimed && m_frameLength == 0) {
            m_frameClaimed = false;
            m_claimed(m_payload, 0);
            m_demuxState = DemuxState::Idle;
        } else if (m_frameLength >= 1 && m_frameLength <= kMaxFrameLength) {
            m_frameCount = 0;
            m_demuxState = DemuxState::Payload;
        } else {
            // An unclaimed empty frame or an over-long one ends at its header; bytes after it are
            // searched for the next 12.
            m_demuxState = DemuxState::Idle;
        }
        break;
    case DemuxState::Payload:
        m_payload[m_frameCount++] = byte;
        if (m_frameCount == m_frameLength) {
            m_demuxState = DemuxState::Idle;
            if (m_frameClaimed) {
                m_frameClaimed = false;
                m_claimed(m_payload, m_frameLength);
            } else if (m_channel == 0) {
                if (m_channelZero)
                    m_channelZero(m_payload, m_frameLength);
            } else {
                // These channels share one record decoder whose state outlives the frame, so a
                // record may run across frames.
                for (std::uint16_t i = 0; i < m_frameLength; ++i)
                    ostraMacTraceByte(m_payload[i]);
            }
        }
        break;
    }
}

bool OstraStream::appendToRecord(std::uint8_t byte)
{
    // A record that outgrows the buffer is dropped whole, and its remaining bytes are ignored
    // until the next B7.
    if (m_recordCount >= kBufferSize) {
        m_recordCount = 0;
        m_macState = MacState::Idle;
        return false;
    }
    m_record[m_recordCount++] = byte;
    return true;
}

void OstraStream::ostraMacTraceByte(std::uint8_t byte)
{
    switch (m_macState) {
    case MacState::Idle:
        if (byte == kRecordStart) {
            // D9 may also be data, so a record is reported only when B7 follows it: B7 AA 01 10 D9
            // 20 D9 B7 reports 10 D9 20. The last record therefore waits until another one starts.
            if (m_pendingEnd) {
                m_pendingEnd = false;
                if (m_macRecord)
                    m_macRecord(m_record, m_recordCount);
            }
            m_macState = MacState::Start;
        } else if (m_pendingEnd) {
            // The end byte was data after all.
            m_pendingEnd = false;
            m_macState = MacState::Data;
            // If the end byte overflows the buffer, the record is already gone and this byte must
            // not be stored either.
            if (appendToRecord(kRecordEnd))
                appendToRecord(byte);
        }
        break;
    case MacState::Start:
        if (byte == kDirectionOut || byte == kDirectionIn) {
            m_macState = MacState::Direction;
        } else {
            m_recordCount = 0;
            m_macState = MacState::Idle;
        }
        break;
    case MacState::Direction:
        // This byte is the level; it is checked but, like the direction, not kept.
        m_recordCount = 0;
        m_macState = byte <= kMaxLevel ? MacState::Data : MacState::Idle;
        break;
    case MacState::Data:
        if (byte == kRecordEnd) {
            m_pendingEnd = true;
            m_macState = MacState::Idle;
        } else {
            appendToRecord(byte);
        }
        break;
    }
}
