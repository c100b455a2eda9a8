#pragma once

#include <cstdint>

// The last request and its answer, kept for diagnostics.
class LastCommandRecord
{
public:
    enum Stage { NoStage = 0, ApplicationBurnFailed = 4, MacBurnFailed = 5, ConfigurationBurnFailed = 6 };
    static constexpr int kBytes = 64;

    void Reset();
    // At most kBytes of each are kept; the counts are the kept counts.
    void RecordRequest(uint16_t commandId, const uint8_t* bytes, int count);
    void RecordResponse(const uint8_t* bytes, int count);
    void SetStage(int stage);
    // Copies the record with the command's name filled in, then clears it. Returns 0.
    int TakeLast(LastCommandRecord* out);

    int stage = 0;
    uint16_t commandId = 0;
    char commandName[64] = {};
    uint8_t request[kBytes] = {};
    int requestCount = 0;
    uint8_t response[kBytes] = {};
    int responseCount = 0;
};
