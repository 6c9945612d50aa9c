/*
 * Keeps a stream's counters and derives speeds from them. The average speed divides the bytes
 * counted since startTick by the elapsed span. The current speed is the byte difference since the
 * last update, taken over at least 1000 ticks. Reset and UpDateCurrentSpeed read the timer, while
 * their At forms take the tick from the caller.
 */
#include "rux_info.h"

#include <stdio.h>
#include <string.h>

#include "linux/rux_clock.h"

namespace RUX2 {

void CRuxInfo::Reset() { ResetAt(GetTimer()->GetTickCount()); }

void CRuxInfo::ResetAt(uint32_t now)
{
    // tokenCredit, notifyPackets, refused and senderStalls are not in this list, so a reset keeps
    // them; the two ticks are set to now below.
    Stat *all[] = {&bytesReceived,
                   &bytesSent,
                   &incomingPackets,
                   &packetsReleased,
                   &transmissions,
                   &resends,
                   &duplicates,
                   &outOfWindow,
                   &sendFirstUnacked,
                   &sendWindowEnd,
                   &readNextExpected,
                   &readWindowEnd,
                   &sendNextSeq,
                   &ackPackets,
                   &currentRecvSpeed,
                   &currentSendSpeed,
                   &rtt,
                   &minRtt,
                   &periodSent,
                   &periodResent,
                   &inFlight,
                   &acknowledged,
                   &reserved3,
                   &windowPackets,
                   &sendRate,
                   &msgsQueued,
                   &buffsQueued,
                   &written0,
                   &written1,
                   &read0,
                   &read1,
                   &sentAtUpdate,
                   &recvAtUpdate};
    for (Stat *s : all) *s = 0;
    startTick = now;
    updateTick = now;
}

long long CRuxInfo::GetSpeed(int sending)
{
    uint32_t span = GetSpanTime(static_cast<uint32_t>(static_cast<int64_t>(startTick)));
    // A zero span returns 0 rather than dividing by zero.
    if (span == 0) return 0;
    int64_t bytes = sending != 0 ? static_cast<int64_t>(bytesSent) : static_cast<int64_t>(bytesReceived);
    // Scaled by 1000 per tick: 5000 bytes over a span of 2500 gives 2000.
    return bytes * 1000 / span;
}

void CRuxInfo::UpDateCurrentSpeed() { UpDateCurrentSpeedAt(GetTimer()->GetTickCount()); }

void CRuxInfo::UpDateCurrentSpeedAt(uint32_t now)
{
    uint32_t span = TickSpan(now, static_cast<uint32_t>(static_cast<int64_t>(updateTick)));
    // Updates at most once per 1000 ticks; a sooner call changes nothing, and the interval keeps
    // running from the previous update.
    if (span < 1000) return;
    updateTick = now;
    int64_t sent = bytesSent;
    int64_t recv = bytesReceived;
    // E.g. 300000 bytes sent since the last update over a span of 1500 gives 200000.
    currentSendSpeed = (sent - sentAtUpdate) * 1000 / span;
    currentRecvSpeed = (recv - recvAtUpdate) * 1000 / span;
    sentAtUpdate = sent;
    recvAtUpdate = recv;
}

long long CRuxInfo::GetCurrentSpeed(int sending)
{
    return sending != 0 ? static_cast<int64_t>(currentSendSpeed) : static_cast<int64_t>(currentRecvSpeed);
}

int CRuxInfo::GetSpeedStr(char *out, int sending, int current)
{
    long long v = current != 0 ? GetCurrentSpeed(sending) : GetSpeed(sending);
    // Above 1048576 prints MB with two decimals (2097152 gives 2.00MB), above 1024 KB, else whole
    // bytes; returns sprintf's character count.
    if (v > 1048576) return sprintf(out, "%.2fMB", static_cast<double>(v) / 1048576.0);
    if (v > 1024) return sprintf(out, "%.2fKB", static_cast<double>(v) / 1024.0);
    return sprintf(out, "%dB", static_cast<int>(v));
}

float CRuxInfo::GetLostRate()
{
    int64_t tx = transmissions;
    if (tx == 0) return 0.0f;
    // Resends over transmissions, cut to four decimals: 3 resends in 400 transmissions gives 75,
    // then 0.0075.
    int64_t q = static_cast<int64_t>(resends) * 10000 / tx;
    return static_cast<float>(q) / 10000.0f;
}

char *CRuxInfo::GetInfo()
{
    // Only clears the text buffer and returns it, so the result is an empty string.
    memset(text, 0, sizeof(text));
    return text;
}

}  // namespace RUX2
