#ifndef RUXLINK2_RUXLINK2_H
#define RUXLINK2_RUXLINK2_H

// Public interface of the RUX2 reliable-UDP transport: the engine, its streams,
// the callbacks the engine makes, and the runtime objects the library hands out.
// Hosts call and implement these classes through their virtual tables, so the
// order of the virtual operations below is part of the interface: append only.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <wchar.h>

#define RUX2_API __attribute__((visibility("default")))

namespace RUX2 {

// Per-stream configuration: 22 signed 32-bit words (88 bytes).
struct RuxCfg {
    int32_t apply;            // 0: in the engine's pre-create copy, 1 = apply to new streams
    int32_t msgWindow;        // 1: message channel window (slots), 256
    int32_t dataWindow;       // 2: data channel window (slots), 4096
    int32_t packetSize;       // 3: packet size with header, 1024
    int32_t lossTolerance;    // 4: per mille, 50
    int32_t fixedRate;        // 5: bytes/s, 0 = adaptive
    int32_t maxRate;          // 6: bytes/s, 0 = none
    int32_t minRate;          // 7: bytes/s, 0 = none
    int32_t reserved8;        // 8
    int32_t coalesce;         // 9: fill packets from consecutive pieces, 1
    int32_t gatherWhole;      // 10: whole-pieces flag of the gather, 0
    int32_t reserved11;       // 11
    int32_t reserved12;       // 12
    int32_t fileMode;         // 13
    int32_t reserved14;       // 14
    int32_t reorderDistance;  // 15: gap that counts as loss, 3
    int32_t ackInterval;      // 16: fixed ack-request interval in packets, 0 = adaptive
    int32_t ackDelay;         // 17: longest delayed acknowledgement, ms, 50
    int32_t reserved18;       // 18
    int32_t msgEnabled;       // 19: message channel on, 1
    int32_t writeReport;      // 20: raise written events, 1
    int32_t reserved21;       // 21
};
static_assert(sizeof(RuxCfg) == 88, "RuxCfg is 22 words");

#include "rux_interfaces.inc"

RUX2_API IRuxlink *CreateRuxlink();
RUX2_API IRuxLock *CreateRuxLock();
RUX2_API IRuxEvent *CreateRuxEvent();
RUX2_API IRuxFifoList *CreateRuxList();
RUX2_API IRuxTime *CreateRuxTime();
RUX2_API IRuxThread *CreateRuxThread();
RUX2_API IRuxBuff *CreateRuxBuff(int family);
RUX2_API IRuxRef *CreateRuxRef();
RUX2_API IRuxFile *CreateRuxFile();

}  // namespace RUX2

#endif
