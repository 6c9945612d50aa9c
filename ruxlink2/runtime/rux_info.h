#ifndef RUXLINK2_RUNTIME_RUX_INFO_H
#define RUXLINK2_RUNTIME_RUX_INFO_H

// Statistics of one stream. Written by the stream's worker and read by anyone;
// each counter is a relaxed atomic, so a reader may see values of slightly
// different moments but never a torn one.

#include <stdint.h>

#include <atomic>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class Stat {
public:
    Stat() {}
    Stat(const Stat &) = delete;
    int64_t operator=(int64_t v)
    {
        v_.store(v, std::memory_order_relaxed);
        return v;
    }
    operator int64_t() const { return v_.load(std::memory_order_relaxed); }
    int64_t operator+=(int64_t d) { return v_.fetch_add(d, std::memory_order_relaxed) + d; }
    int64_t operator-=(int64_t d) { return v_.fetch_sub(d, std::memory_order_relaxed) - d; }
    int64_t operator++() { return *this += 1; }
    int64_t operator--() { return *this -= 1; }

private:
    std::atomic<int64_t> v_{0};
};

class CRuxInfo : public IRuxInfo {
public:
    CRuxInfo() { Reset(); }
    virtual ~CRuxInfo() {}

    int GetSpeedStr(char *out, int sending, int current) override;
    long long GetCurrentSpeed(int sending) override;
    long long GetSpeed(int sending) override;
    char *GetInfo() override;
    void Reset() override;
    void UpDateCurrentSpeed() override;
    float GetLostRate() override;

    // The clock-taking forms, for callers that run on their own time.
    void ResetAt(uint32_t now);
    void UpDateCurrentSpeedAt(uint32_t now);

    Stat bytesReceived;
    Stat bytesSent;
    Stat incomingPackets;
    Stat packetsReleased;
    Stat transmissions;
    Stat resends;
    Stat duplicates;
    Stat outOfWindow;
    Stat startTick;
    Stat sendFirstUnacked;
    Stat sendWindowEnd;
    Stat readNextExpected;
    Stat readWindowEnd;
    Stat sendNextSeq;
    Stat ackPackets;
    Stat currentRecvSpeed;
    Stat currentSendSpeed;
    Stat updateTick;
    Stat rtt;
    Stat minRtt;
    Stat periodSent;
    Stat periodResent;
    Stat inFlight;
    Stat acknowledged;
    Stat reserved3;
    Stat windowPackets;
    Stat sendRate;
    Stat tokenCredit;
    Stat notifyPackets;
    Stat msgsQueued;
    Stat buffsQueued;
    Stat written0;
    Stat written1;
    Stat read0;
    Stat read1;
    Stat sentAtUpdate;
    Stat recvAtUpdate;
    Stat refused;       // packets from the peer's address that did not fit the stream's state
    Stat senderStalls;  // times the sender was found held (pacing passes late)
    char text[1024];
};

}  // namespace RUX2

#endif
