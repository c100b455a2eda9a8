/*
 * Runs the bootloader's side of the link as strict steps: send a packet, wait for its
 * acknowledgement, then exchange data or wait for a closing status. The listener operations copy
 * nothing into members; they post packet bytes to separate events for data and status, and the
 * waiting methods rebuild packets from them. Acknowledgements, refusals and quick burn answers
 * share the response event and are told apart by length: none, one byte, or more. Leftover signals
 * are cleared before a request goes out, so the calls of one exchange must not be interleaved with
 * another.
 */
#include "bootloaderboardworker.h"

#include "eventinterface.h"
#include "lastcommandrecord.h"
#include "libraryevents.h"
#include "librarylog.h"
#include "mrnlibraryconfig.h"

#include <algorithm>

namespace {

constexpr uint32_t kResponseCapacity = 64;
constexpr uint16_t kStatusCapacity = 16;
// Room for one full data packet: 57 data bytes and 7 bytes around them.
constexpr uint16_t kDataCapacity = 64;
constexpr int kRequestPauseMs = 20;
constexpr int kChunkPauseMs = 3;
constexpr uint16_t kWriteDataCommand = 10;
// 57 data bytes make a 64-byte data packet, one full USB packet.
constexpr uint32_t kDataPiece = 57;
// A read whose packets bring no bytes would never end; this many is a failed read.
constexpr int kMaxEmptyDataPackets = 8;

} // namespace

BootloaderBoardWorker::BootloaderBoardWorker(const MrnLibraryConfig* config_,
                                             MemoryManagerInterface* allocator_,
                                             EventInterface* events_, PacketReader* /*reader*/,
                                             LastCommandRecord* record_)
    : config(config_),
      allocator(allocator_),
      events(events_),
      responseBuffer(allocator_, nullptr, 0, kResponseCapacity),
      response(allocator_, &responseBuffer),
      record(record_)
{
}

// The objects passed to the constructor are not deleted here and must outlive the worker.
BootloaderBoardWorker::~BootloaderBoardWorker() = default;

int BootloaderBoardWorker::write(const uint8_t* bytes, uint32_t length)
{
    return config->Write(bytes, length);
}

// Acknowledgements pass through here as well, so they too are recorded as requests, and after a
// stop even an acknowledgement is held back.
int BootloaderBoardWorker::SendPacket(BootloaderPacket& packet)
{
    if (waitsAborted(*events))
        return EventInterface::WaitAborted;
    ByteBuffer* bytes = packet.Serialize();
    record->RecordRequest(0, bytes->Data(), int(bytes->Length()));
    LibraryLog(config->LogFlag(), "BootloaderBoardWorker::SendPacket %s(%d)\n",
               BootloaderCommandName(packet.BootloaderCommand()), int(packet.BootloaderCommand()));
    if (write(bytes->Data(), bytes->Length()) != int(bytes->Length())) {
        LibraryLog(config->LogFlag(), "SendPacket: failed to send packet\n");
        return 2;
    }
    return 0;
}

// Writes the packet and returns without waiting; callers that need an answer clear the response
// event beforehand.
int BootloaderBoardWorker::SendQuickBurnPacket(QuickBurnPacket& packet)
{
    if (waitsAborted(*events))
        return EventInterface::WaitAborted;
    ByteBuffer* bytes = packet.Serialize();
    record->RecordRequest(0, bytes->Data(), int(bytes->Length()));
    LibraryLog(config->LogFlag(), "BootloaderBoardWorker::SendQuickBurnPacket (%d)\n",
               int(packet.Index()));
    if (write(bytes->Data(), bytes->Length()) != int(bytes->Length())) {
        LibraryLog(config->LogFlag(), "SendPacket: failed to send packet\n");
        return 2;
    }
    return 0;
}

// All three events are cleared before sending because data or status may follow the
// acknowledgement before the caller starts to wait for it. Clearing them after the send could lose
// those packets.
int BootloaderBoardWorker::SendPacketAndWaitAck(BootloaderPacket& packet)
{
    // Data and status left over from an earlier exchange must not pass for this one's.
    events->Reset(EventResponse);
    events->Reset(EventBootloaderData);
    events->Reset(EventBootloaderStatus);
    const int sent = SendPacket(packet);
    if (sent != 0)
        return sent;
    return waitAck();
}

int BootloaderBoardWorker::waitAck()
{
    // A pause cut short by a stop ends the exchange as an aborted wait would.
    if (events->Wait(EventPause, kRequestPauseMs) == EventInterface::WaitAborted)
        return EventInterface::WaitAborted;
    uint8_t error = 0;
    uint16_t received = 0;
    // OnAck signals without data and a refusal brings one error byte, so the received length, not
    // the byte's value, decides: a refusal with error 0 is still a refusal.
    const int waited = events->WaitWithData(EventResponse, kAckTimeoutMs, &error, 1, &received);
    if (waited != 0) {
        LibraryLog(config->LogFlag(), "SendPacketAndWaitAck: no acknowledge packet\n");
        return waited;
    }
    record->RecordResponse(&error, received);
    if (received != 0) {
        LibraryLog(config->LogFlag(), "SendPacketAndWaitAck: got NACK error=%d\n", int(error));
        return 1;
    }
    return 0;
}

// Takes the closing report of an exchange and acknowledges it before judging it, so a report of
// failure is acknowledged too. If that acknowledgement cannot be sent, its error is returned in
// place of the report's verdict.
int BootloaderBoardWorker::WaitStatus()
{
    uint8_t status[kStatusCapacity];
    uint16_t received = 0;
    const int waited =
        events->WaitWithData(EventBootloaderStatus, kAckTimeoutMs, status, kStatusCapacity, &received);
    if (waited != 0)
        return waited;
    ByteBuffer bytes(allocator, status, received);
    ShortWritePacket report(allocator, &bytes);
    AckPacket ack(allocator, report.BootloaderCommand(), 0);
    const int sent = SendPacket(ack);
    if (sent != 0)
        return sent;
    // Success needs exactly three data bytes with the last one equal to 1; a third byte of 0, or a
    // report of two bytes, gives 1.
    return report.DataLength() == 3 && report.Data()[2] == 1 ? 0 : 1;
}

int BootloaderBoardWorker::SendPacketAndWaitStatus(BootloaderPacket& packet)
{
    const int acked = SendPacketAndWaitAck(packet);
    if (acked != 0)
        return acked;
    return WaitStatus();
}

// Appends to the output without clearing it, and on failure leaves there what had already arrived.
// A count of 0 still sends the request, and waits for the status if asked to, but takes no data
// packets.
int BootloaderBoardWorker::ReadData(uint16_t command, uint32_t count, ByteBuffer& out,
                                    bool waitForStatus)
{
    const int logFlag = config->LogFlag();
    ReadPacket request(allocator, command, count);
    int result = SendPacketAndWaitAck(request);
    if (result != 0) {
        LibraryLog(logFlag, "ReadData: failed to send read packet\n");
        return result;
    }
    if (waitForStatus) {
        result = WaitStatus();
        if (result != 0) {
            LibraryLog(logFlag, "ReadData: failed to handle incoming packet\n");
            return result;
        }
    }
    out.Reserve(out.Length() + count);
    uint8_t incoming[kDataCapacity];
    uint32_t appended = 0;
    // Counts empty packets over the whole read; a packet with data in between does not set it back
    // to zero.
    int empty = 0;
    while (appended < count) {
        uint16_t received = 0;
        result = events->WaitWithData(EventBootloaderData, kAckTimeoutMs, incoming, kDataCapacity,
                                      &received);
        if (result != 0) {
            LibraryLog(logFlag, "ReadData: data packet timeout\n");
            return result;
        }
        ByteBuffer bytes(allocator, incoming, received);
        DataPacket data(allocator, &bytes);
        out.Append(data.Data(), data.DataLength());
        // Packets are taken whole: a count of 100 ends after pieces of 57 and 43, and a last
        // packet longer than the remainder is still appended in full.
        appended += data.DataLength();
        // Unacknowledged, the last empty packet asks the chip for nothing more.
        if (data.DataLength() == 0 && ++empty == kMaxEmptyDataPackets) {
            LibraryLog(logFlag, "ReadData: %d data packets without data\n", empty);
            return 1;
        }
        // Echoes the packet's own sequence number. It goes out after the append because it asks
        // for the next packet, whose arrival signals the same event again.
        AckPacket ack(allocator, data.BootloaderCommand(), data.Sequence());
        result = SendPacket(ack);
        if (result != 0) {
            LibraryLog(logFlag, "ReadData: failed to send ack packet\n");
            return result;
        }
    }
    return 0;
}

// Announces the total, sends the pieces one at a time, each after the previous one was
// acknowledged, and ends with the status. Empty data still sends the announcement and waits for
// the status.
int BootloaderBoardWorker::WriteData(const ByteBuffer& data)
{
    const int logFlag = config->LogFlag();
    const uint32_t total = data.Length();
    WritePacket request(allocator, kWriteDataCommand, total);
    int result = SendPacketAndWaitAck(request);
    if (result != 0) {
        LibraryLog(logFlag, "FirmwareUpgradeApi::WriteData failed to send write packet\n");
        return result;
    }
    uint16_t sequence = 1;
    // For 130 bytes the pieces are 57, 57 and 16 with sequence numbers 1, 2 and 3. The number is
    // 16 bits wide and continues at 0 after 65535.
    for (uint32_t offset = 0; offset < total; ++sequence) {
        const uint32_t piece = std::min(kDataPiece, total - offset);
        DataPacket packet(allocator, kWriteDataCommand, sequence, data.PointerAt(offset),
                          uint8_t(piece));
        result = SendPacketAndWaitAck(packet);
        if (result != 0) {
            LibraryLog(logFlag, "FirmwareUpgradeApi::WriteData failed to send data packet\n");
            return result;
        }
        offset += piece;
    }
    // Each send clears the status event, so the status must be awaited after the last piece, with
    // no further send in between.
    return WaitStatus();
}

// The answer is an ordinary command packet, signalled by the application worker and matched by id
// against the packet's index; the token is not compared. Unlike SendCommand, it looks at one
// answer and fails on a mismatch.
int BootloaderBoardWorker::SendQuickBurnPacketAndWaitAnswer(QuickBurnPacket& packet, int timeoutMs)
{
    const int logFlag = config->LogFlag();
    events->Reset(EventResponse);
    const int sent = SendQuickBurnPacket(packet);
    if (sent != 0)
        return sent;
    if (events->Wait(EventPause, kRequestPauseMs) == EventInterface::WaitAborted)
        return EventInterface::WaitAborted;

    responseBuffer.Resize(kResponseCapacity);
    uint16_t received = 0;
    const int waited = events->WaitWithData(EventResponse, timeoutMs, responseBuffer.Data(),
                                            uint16_t(kResponseCapacity), &received);
    if (waited != 0)
        return waited;
    responseBuffer.Resize(received);
    // One byte is the error code of a refusal, too short to be read as a command.
    if (received == 1) {
        record->RecordResponse(responseBuffer.Data(), 1);
        LibraryLog(logFlag, "SendCommand: got NACK error=%d\n", int(responseBuffer.At(0)));
        return 1;
    }
    record->RecordResponse(response.Data(), int(response.DataLength()));
    if (response.HasHeader() && response.CommandId() == packet.Index())
        return 0;
    LibraryLog(logFlag,
               "SendCommand: response command not match res[id,token]=[%d,%d]  cmd[id]=[%d]\n",
               int(response.CommandId()), int(response.Token()), int(packet.Index()));
    return 1;
}

// Sends one chunk without waiting for an answer, so the pause before it is the only pacing: 1000
// chunks spend at least about 3 seconds in pauses. A stop during the pause keeps the chunk from
// being sent.
int BootloaderBoardWorker::SendQuickBurnChunk(uint16_t index, const ByteBuffer& data)
{
    QuickBurnPacket packet(allocator, index, data.Data(), data.Length());
    if (events->Wait(EventPause, kChunkPauseMs) == EventInterface::WaitAborted)
        return EventInterface::WaitAborted;
    return SendQuickBurnPacket(packet);
}

// Shows the last quick burn answer; the next SendQuickBurnPacketAndWaitAnswer overwrites it.
Command& BootloaderBoardWorker::Response()
{
    return response;
}

// Passes on the packet's whole buffer, not just its data, because ReadData rebuilds the packet and
// needs its command and sequence for the acknowledgement.
void BootloaderBoardWorker::OnDataPacket(DataPacket* packet)
{
    const ByteBuffer* bytes = packet->Buffer();
    events->SetWithData(EventBootloaderData, bytes->Data(), uint16_t(bytes->Length()));
}

// WaitStatus likewise rebuilds the report from these bytes, so the full buffer is handed over.
void BootloaderBoardWorker::OnShortWritePacket(ShortWritePacket* packet)
{
    const ByteBuffer* bytes = packet->Buffer();
    events->SetWithData(EventBootloaderStatus, bytes->Data(), uint16_t(bytes->Length()));
}

void BootloaderBoardWorker::OnAck(AckPacket*)
{
    // Set without data on purpose: waitAck takes a length of zero as the acknowledgement.
    events->Set(EventResponse);
}

// The application side signals refusals and command answers, with their bytes, so
// each reaches the waiter once.
void BootloaderBoardWorker::OnNack(NackPacket*)
{
}

void BootloaderBoardWorker::OnApplicationPacket(ApplicationPacket*)
{
}
