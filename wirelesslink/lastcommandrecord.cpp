/*
 * Keeps clipped copies of the latest request and its answer until TakeLast hands them over and
 * starts afresh.
 */
#include "lastcommandrecord.h"

#include "packets.h"

#include <algorithm>
#include <cstring>

void LastCommandRecord::Reset()
{
    *this = LastCommandRecord();
}

void LastCommandRecord::RecordRequest(uint16_t commandId_, const uint8_t* bytes, int count)
{
    commandId = commandId_;
    // Clamped to the buffer: 100 keeps 64, -1 keeps 0.
    requestCount = std::max(0, std::min(count, kBytes));
    if (bytes && requestCount != 0)
        std::memcpy(request, bytes, size_t(requestCount));
    // The older answer must not appear to belong to this request.
    responseCount = 0;
}

void LastCommandRecord::RecordResponse(const uint8_t* bytes, int count)
{
    responseCount = std::max(0, std::min(count, kBytes));
    if (bytes && responseCount != 0)
        std::memcpy(response, bytes, size_t(responseCount));
    else
        responseCount = 0;
}

void LastCommandRecord::SetStage(int stage_)
{
    stage = stage_;
}

int LastCommandRecord::TakeLast(LastCommandRecord* out)
{
    *out = *this;
    std::strncpy(out->commandName, CommandName(commandId), sizeof out->commandName - 1);
    // strncpy writes no terminator when the name fills the room.
    out->commandName[sizeof out->commandName - 1] = '\0';
    Reset();
    return 0;
}
