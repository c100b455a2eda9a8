/*
 * Carries application commands to the device and pairs each one with its answer, using the event
 * object as the meeting point of two threads. A sender clears the response event, writes the
 * packet's fragments, pauses, then waits; meanwhile the reader side reassembles incoming packets
 * and signals the event with their raw bytes. Those bytes land in one response buffer, and the
 * response view reads from it, so an answer lasts until the next command is sent. The byte,
 * storage cell and read helpers all go through the same exchange, while data transfers are written
 * without waiting for a reply.
 */
#include "appboardworker.h"

#include "eventinterface.h"
#include "lastcommandrecord.h"
#include "libraryevents.h"
#include "librarylog.h"
#include "mrnlibraryconfig.h"

#include <algorithm>
#include <cstring>

namespace {

// A whole answer packet: header, the largest payload and its checksum; with only 256
// bytes a cell of 244 or 245 values would read back cut short.
constexpr uint32_t kResponseCapacity = ApplicationPacket::kHeaderLength + ApplicationPacket::kMaxPayload + 1;
constexpr uint32_t kEventCapacity = 64;
// Counts answers examined for one request; the request itself goes out once and is not repeated.
constexpr int kAnswerAttempts = 10;
constexpr int kRequestPauseMs = 20;
// A storage cell travels after its two id bytes in one command.
constexpr uint32_t kMaxCellBytes = Command::kMaxData - 2;

} // namespace

// The command, transfer and event views keep the addresses of member buffers, so resizing or
// refilling a buffer changes what its view shows.
AppBoardWorker::AppBoardWorker(const MrnLibraryConfig* config_, MemoryManagerInterface* allocator_,
                               EventInterface* events_, PacketReader* reader_,
                               LastCommandRecord* record_)
    : config(config_),
      allocator(allocator_),
      events(events_),
      reader(reader_),
      fragmenter(allocator_, 0),
      assembler(allocator_),
      responseBuffer(allocator_, nullptr, 0, kResponseCapacity),
      response(allocator_, &responseBuffer),
      dataTransfer(allocator_, &responseBuffer),
      eventBuffer(allocator_, nullptr, 0, kEventCapacity),
      event(allocator_, &eventBuffer),
      record(record_)
{
}

// The pointers given to the constructor are not deleted here, so the objects behind them must
// outlive the worker.
AppBoardWorker::~AppBoardWorker() = default;

// Callers compare the result with the requested length, so any other value, negative ones
// included, counts as a short write.
int AppBoardWorker::write(const uint8_t* bytes, uint32_t length)
{
    return config->Write(bytes, length);
}

int AppBoardWorker::SendCommand(Command& packet, int timeoutMs)
{
    const int logFlag = config->LogFlag();
    // A command whose data did not fit was built empty; nothing of it may go out.
    if (!packet.HasHeader()) {
        LibraryLog(logFlag, "AppBoardWorker::SendCommand command data over %u bytes, not sent\n",
                   unsigned(Command::kMaxData));
        return 1;
    }
    if (waitsAborted(*events))
        return EventInterface::WaitAborted;

    // This has to come before the first write. The reader thread may signal the answer as soon as
    // the bytes are out, and a later reset would throw it away, while no reset at all could let an
    // old answer through.
    events->Reset(EventResponse);
    record->RecordRequest(packet.CommandId(), packet.Data(), int(packet.DataLength()));

    const uint32_t fragments = fragmenter.Begin(&packet);
    for (uint32_t f = 0; f < fragments; ++f) {
        ApplicationPacket* fragment = fragmenter.Next();
        ByteBuffer* bytes = fragment->Serialize();
        LibraryLog(logFlag, "AppBoardWorker::SendCommand %s(%d)\n", CommandName(packet.CommandId()),
                   int(packet.CommandId()));
        LibraryLogBytes(logFlag, "AppBoardWorker::SendCommand", bytes->Data(), bytes->Length());
        // Stops at the first fragment that is not fully written; earlier fragments are already out
        // by then, and no answer is awaited.
        if (write(bytes->Data(), bytes->Length()) != int(bytes->Length()))
            return 2;
    }

    // A pause cut short by a stop ends the exchange as an aborted wait would.
    if (events->Wait(EventPause, kRequestPauseMs) == EventInterface::WaitAborted)
        return EventInterface::WaitAborted;

    int result = 1;
    // Only answers that do not match use up attempts; a time-out or a stop leaves at once. Each
    // wait gets the full timeout, so with 8000 ms a steady run of foreign answers can hold the
    // caller for nearly 80 seconds.
    for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
        // The previous pass shrank the buffer to its answer's length, so it is widened again
        // before the wait writes into it.
        responseBuffer.Resize(kResponseCapacity);
        uint16_t received = 0;
        const int waited = events->WaitWithData(EventResponse, timeoutMs, responseBuffer.Data(),
                                                uint16_t(kResponseCapacity), &received);
        if (waited != 0)
            return waited;
        // The view must see the true length before its header or data is read; otherwise bytes
        // beyond this answer would count as part of it.
        responseBuffer.Resize(received);
        // A single byte is the error code posted by OnNack, and it ends the exchange without a
        // token check because it carries none.
        if (received == 1) {
            record->RecordResponse(responseBuffer.Data(), 1);
            LibraryLog(logFlag, "SendCommand: got NACK error=%d\n", int(responseBuffer.At(0)));
            return 1;
        }
        // Recorded before the match is tested, so answers that belong to another request are
        // recorded too.
        record->RecordResponse(response.Data(), int(response.DataLength()));
        // An answer too short for its own header cannot be ours.
        if (response.HasHeader() && response.Token() == packet.Token()
            && response.CommandId() == packet.CommandId()) {
            result = 0;
            break;
        }
        LibraryLog(logFlag,
                   "SendCommand: response command not match res[id,token]=[%d,%d]  "
                   "cmd[id,token]=[%d,%d]\n",
                   int(response.CommandId()), int(response.Token()), int(packet.CommandId()),
                   int(packet.Token()));
    }
    if (result != 0)
        return result;

    // Token and id already match here, so a wrong type means the device answered this request in
    // another way. Commands that are neither reads nor writes skip both type checks.
    if (packet.CommandType() == COMMAND_TYPE_READ
        && response.CommandType() != COMMAND_TYPE_READ_RESPONSE) {
        LibraryLog(logFlag, "SendCommand: command type is not COMMAND_TYPE_READ_RESPONSE\n");
        return 1;
    }
    if (packet.CommandType() == COMMAND_TYPE_WRITE
        && response.CommandType() != COMMAND_TYPE_WRITE_DONE) {
        LibraryLog(logFlag, "SendCommand: command type is not COMMAND_TYPE_WRITE_DONE\n");
        return 1;
    }
    return 0;
}

// Sends a command without data; an answer's data is then found through Response().
int AppBoardWorker::SendSimpleCommand(uint16_t commandId, uint8_t commandType, int timeoutMs)
{
    Command packet(allocator, commandId, commandType, nullptr, 0);
    return SendCommand(packet, timeoutMs);
}

// One byte of the capacity is kept back so that text answers end in a zero: with capacity 16 and
// 20 answer bytes, 15 are copied and the last stays 0. A failed exchange leaves the output
// untouched.
int AppBoardWorker::ReadCommandData(uint16_t commandId, uint8_t* out, uint32_t capacity)
{
    const int result = SendSimpleCommand(commandId, COMMAND_TYPE_READ, kDefaultTimeoutMs);
    // With a capacity of 0, capacity - 1 would wrap to a huge unsigned value, so the command's
    // result is returned with nothing copied.
    if (result != 0 || capacity == 0)
        return result;
    std::memset(out, 0, capacity);
    const uint32_t n = std::min(capacity - 1, response.DataLength());
    if (n != 0)
        std::memcpy(out, response.Data(), n);
    return 0;
}

int AppBoardWorker::ReadByteCommand(uint16_t commandId, uint8_t* out)
{
    const int result = SendSimpleCommand(commandId, COMMAND_TYPE_READ, kDefaultTimeoutMs);
    if (result != 0)
        return result;
    // Any length but one is refused, and the caller's byte keeps its old value.
    if (response.DataLength() != 1)
        return 1;
    *out = response.Data()[0];
    return 0;
}

int AppBoardWorker::WriteByteCommand(uint16_t commandId, uint8_t value)
{
    Command packet(allocator, commandId, COMMAND_TYPE_WRITE, &value, 1);
    return SendCommand(packet, kDefaultTimeoutMs);
}

int AppBoardWorker::SetStorageCellbyId(uint16_t cell, const uint8_t* bytes, uint32_t count)
{
    const int logFlag = config->LogFlag();
    LibraryLog(logFlag, "SetStorageCellbyId cell=%d\n", int(cell));
    // Checked before the copy, because the local array has room for exactly the two id bytes and
    // this many cell bytes.
    if (count > kMaxCellBytes) {
        LibraryLog(logFlag, "SetStorageCellbyId cell=%d has %u bytes, at most %u fit, not sent\n",
                   int(cell), unsigned(count), unsigned(kMaxCellBytes));
        return 1;
    }
    uint8_t data[Command::kMaxData];
    // The cell id goes low byte first: cell 0x0102 is sent as 02 01.
    data[0] = uint8_t(cell & 0xFF);
    data[1] = uint8_t(cell >> 8);
    // An empty cell may come with a null pointer, which must not reach memcpy; the command then
    // carries the id alone.
    if (count != 0)
        std::memcpy(data + 2, bytes, count);
    Command packet(allocator, 97, COMMAND_TYPE_WRITE, data, count + 2);
    return SendCommand(packet, kDefaultTimeoutMs);
}

// The result tells only whether the exchange worked; the cell's content stays in Response() until
// the next command.
int AppBoardWorker::GetStorageCellbyId(uint16_t cell)
{
    LibraryLog(config->LogFlag(), "GetStorageCellbyId cell=%d\n", int(cell));
    const uint8_t data[] = {uint8_t(cell & 0xFF), uint8_t(cell >> 8)};
    Command packet(allocator, 98, COMMAND_TYPE_READ, data, sizeof data);
    return SendCommand(packet, kDefaultTimeoutMs);
}

// Same request layout as GetStorageCellbyId under another command id, and its answer is likewise
// left in Response().
int AppBoardWorker::VerifyStorageCellbyId(uint16_t cell)
{
    LibraryLog(config->LogFlag(), "GetStorageCellbyId cell=%d\n", int(cell));
    const uint8_t data[] = {uint8_t(cell & 0xFF), uint8_t(cell >> 8)};
    Command packet(allocator, 204, COMMAND_TYPE_READ, data, sizeof data);
    return SendCommand(packet, kDefaultTimeoutMs);
}

// Returns once all fragments are written. The event is cleared first, so a reply signalled
// afterwards belongs to this transfer or a later one.
int AppBoardWorker::SendDataTransfer(DataTransferPacket& packet)
{
    const int logFlag = config->LogFlag();
    if (waitsAborted(*events))
        return EventInterface::WaitAborted;
    events->Reset(EventDataTransfer);
    const uint32_t fragments = fragmenter.Begin(&packet);
    for (uint32_t f = 0; f < fragments; ++f) {
        ApplicationPacket* fragment = fragmenter.Next();
        ByteBuffer* bytes = fragment->Serialize();
        LibraryLog(logFlag, "AppBoardWorker::SendDataTransfer to destination(%d)\n",
                   int(packet.Destination()));
        LibraryLogBytes(logFlag, "AppBoardWorker::SendDataTransfer", bytes->Data(), bytes->Length());
        if (write(bytes->Data(), bytes->Length()) != int(bytes->Length()))
            return 2;
    }
    return 0;
}

void AppBoardWorker::ReceiveData(const uint8_t* bytes, uint32_t count)
{
    reader->Receive(bytes, count);
}

// Call this before the action that triggers the event: events with any other id are logged and
// dropped, not kept for a later wait.
void AppBoardWorker::SetAwaitedEvent(int id)
{
    awaitedEvent = id;
    events->Reset(EventAwaited);
}

int AppBoardWorker::WaitForEvent(int timeoutMs)
{
    eventBuffer.Resize(kEventCapacity);
    uint16_t received = 0;
    const int result = events->WaitWithData(EventAwaited, timeoutMs, eventBuffer.Data(),
                                            uint16_t(kEventCapacity), &received);
    // After a failed wait the buffer is emptied, so bytes of an earlier event cannot be taken for
    // a new one.
    eventBuffer.Resize(result == 0 ? received : 0);
    return result;
}

Command& AppBoardWorker::Response()
{
    return response;
}

void AppBoardWorker::OnApplicationPacket(ApplicationPacket* packet)
{
    const int logFlag = config->LogFlag();
    // Nothing is signalled for a fragment that does not complete a message, so waiters see whole
    // messages.
    if (!assembler.Add(packet))
        return;
    ApplicationPacket* whole = assembler.Current();
    ByteBuffer* bytes = whole->Buffer();
    switch (packet->Type()) {
    case APPLICATION_PACKET_TRACE:
        if (config->trace)
            config->trace(bytes->Data(), bytes->Length());
        break;
    case APPLICATION_PACKET_DATA_TRANSFER: {
        DataTransferPacket received(allocator, packet->Buffer());
        // Kind 2 goes straight to the callback on the reader thread, and is dropped if none is
        // set; other kinds, and packets without a header, go to the event.
        if (received.HasHeader() && received.Kind() == 2) {
            if (config->dataTransfer)
                config->dataTransfer(received.Data(), received.DataLength());
        } else {
            events->SetWithData(EventDataTransfer, bytes->Data(), uint16_t(bytes->Length()));
        }
        break;
    }
    case APPLICATION_PACKET_COMMAND:
        LibraryLogBytes(logFlag, "AppBoardWorker::OnApplicationPacket received command : ",
                        bytes->Data(), bytes->Length());
        // The one signal for this answer; the bootloader side leaves it to us.
        events->SetWithData(EventResponse, bytes->Data(), uint16_t(bytes->Length()));
        break;
    case APPLICATION_PACKET_EVENT: {
        Event received(allocator, bytes);
        const int id = received.HasHeader() ? int(received.EventId()) : -1;
        LibraryLog(logFlag, "AppBoardWorker::OnApplicationPacket received event id=%d\n", id);
        // An event without a header gets id -1, which equals the initial awaitedEvent, so the test
        // for a non-negative id keeps it from matching.
        if (id >= 0 && id == awaitedEvent)
            events->SetWithData(EventAwaited, bytes->Data(), uint16_t(bytes->Length()));
        break;
    }
    default:
        LibraryLog(logFlag, "OnApplicationPacket: skip application packet\n");
        break;
    }
}

// An acknowledgement does not end a command here, since SendCommand waits for the answer packet
// itself.
void AppBoardWorker::OnAck(AckPacket*)
{
}

void AppBoardWorker::OnNack(NackPacket* packet)
{
    // The refusal's one signal, for either worker's wait: its error byte.
    const uint8_t error = uint8_t(packet->ErrorCode() & 0xFF);
    // The length of one is what marks a refusal for the waiters, so the code is cut to its low
    // byte: 0x0102 arrives as 2.
    events->SetWithData(EventResponse, &error, 1);
}
