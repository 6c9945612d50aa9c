#ifndef RUXLINK_RUXLINK_H
#define RUXLINK_RUXLINK_H

// First-generation RUX transport, global namespace. Its classes have the
// operations of the RUX2 ones in the same slots (the engine without the last
// three, the stream without the last one), its own stream configuration
// record of 18 words, and engines, wire format and single instances
// (configuration, timer, pools) of its own: neither generation reads the
// other's packets.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <wchar.h>

#define RUX1_API __attribute__((visibility("default")))

// Per-stream configuration: 18 signed 32-bit words (72 bytes). The engine's
// pre-create copy (GetPreCreateRuxTcpCfg) is applied to new streams when its
// word 0 is 1; a stream's own record is GetRuxCfg's.
struct RuxCfg {
    int32_t apply;           // 0: in the engine's pre-create copy, 1 = apply to new streams
    int32_t msgWindow;       // 1: message channel window (slots), 256
    int32_t dataWindow;      // 2: data channel window (slots), 8192
    int32_t packetSize;      // 3: packet size with header, 1024
    int32_t lossTolerance;   // 4: tenths of a percent, 50
    int32_t fixedRate;       // 5: bytes/s, 0 = adaptive
    int32_t maxRate;         // 6: bytes/s, 0 = none
    int32_t minRate;         // 7: not read by this generation
    int32_t coalesce;        // 8: fill packets from consecutive pieces, 1
    int32_t gatherWhole;     // 9: whole-pieces flag of the gather, 0
    int32_t reserved10;      // 10
    int32_t reserved11;      // 11
    int32_t reserved12;      // 12
    int32_t reserved13;      // 13
    int32_t resendDistance;  // 14: echoes past a packet that resend it, 3
    int32_t ackInterval;     // 15: fixed ack-request interval in packets, 0 = by the send rate
    int32_t ackDelay;        // 16: shortest time between two acknowledgements, ms, 50
    int32_t rttDivisor;      // 17: divisor of the round-trip probe limit, 50
};
static_assert(sizeof(RuxCfg) == 72, "RuxCfg is 18 words");

#define RUX_INTERFACES_GEN1 1
#include "ruxlink2/rux_interfaces.inc"
#undef RUX_INTERFACES_GEN1

RUX1_API IRuxlink *CreateRuxlink();
RUX1_API IRuxLock *CreateRuxLock();
RUX1_API IRuxEvent *CreateRuxEvent();
RUX1_API IRuxFifoList *CreateRuxList();
RUX1_API IRuxTime *CreateRuxTime();
RUX1_API IRuxThread *CreateRuxThread();
RUX1_API IRuxFile *CreateRuxFile();
RUX1_API IRuxBuff *CreateRuxBuff(int family);
RUX1_API IRuxRef *CreateRuxRef();

#endif
