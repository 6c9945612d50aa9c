#ifndef RDT_INTERNAL_H
#define RDT_INTERNAL_H

// What the tests and test tools of this tree may see of an open channel.

#include <stdint.h>

#include "rdt_engine.h"
#include "rdt_session_port.h"

namespace rdt {

// The library's own guard of RDT_Write_UrgentData and RDT_Private_Status_Check.
const uint32_t kPrivateGuard = 0x6B52D7A3u;

// A session write that answers 0 (the datagram was not sent) is tried again
// this many times, each after waiting up to kZeroRetryWaitUs for room in the
// session's socket, without any RDT lock; after that the packet counts as
// lost and the resend rules recover it.
const int kZeroRetries = 20;
const int kZeroRetryWaitUs = 100;

struct ChannelProbe {
    ChannelState state;
    EngineStats stats;
    uint16_t window = 0;
    uint8_t specificId = 0;
    uint64_t writeWaits = 0;   // times a write blocked on a full send list slept
    uint64_t roomWaits = 0;    // waits for a full send buffer to drain
    uint64_t roomDrained = 0;  // those the drain ended
    int64_t rto = 0;
    uint32_t channelShare = 0;  // channels the window floor is shared by
    int waiters = 0;            // callers waiting in a call of this channel
};

// False when the id names no open record.
bool ProbeChannel(int rdtId, ChannelProbe *out);

}  // namespace rdt

#endif
