#pragma once

#include <QByteArray>

namespace sim {

// A radio setting is written under one API id and read back under another. Returns
// the id a later read of what `setId` wrote answers under, and trims `value` to what
// that read gives (the channel list's read leaves out the write's leading 1).
inline int apiReadBackId(int setId, QByteArray* value)
{
    switch (setId) {
    case 88: return 87;    // region
    case 75: return 76;    // quality mode
    case 78: return 89;    // broadcast mode
    case 345: return 346;  // display name
    case 103: return 93;   // channel option
    case 359:              // channel list
        value->remove(0, 1);
        return 363;
    default: return setId;
    }
}

} // namespace sim
