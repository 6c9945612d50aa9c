// Capability queries of a device on the local host.

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zolt_capability_wait.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"

namespace {

std::mutex gAnswerLock;
std::condition_variable gAnswerCv;
uint64_t gAnswers = 0;     // under gAnswerLock
char gAskedUid[28];        // under gAnswerLock
bool gOwnUidKept = false;  // under gAnswerLock

}  // namespace

void zolt_CapabilityAnswered(const char *uid, int32_t count, const uint8_t *caps)
{
    {
        std::lock_guard<std::mutex> l(gAnswerLock);
        if (uid && strncmp(uid, gAskedUid, ZOLT_UID_LEN) != 0) return;
        if (count > 0 && caps) {
            memcpy(gQueryCapability.UID, gMyUID, sizeof gQueryCapability.UID);  // gSessionLock held by the handler
            memcpy(gQueryCapability.Cap4, caps, 4);
            memcpy(gQueryCapability.Cap2, caps + 4, 2);
            gQueryCapability.Cap1 = caps[6];
            memset(gQueryCapability.Reserved, 0, sizeof gQueryCapability.Reserved);
        }
        gQueryCapability.Count = count;
        ++gAnswers;
    }
    gAnswerCv.notify_all();
}

int ZOLT_Get_Capability(const char *uid, ZoltCapabilityRecord *record, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED_CAPABILITY;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!uid || !record) return ZOLT_ER_INVALID_ARGUMENT;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r != 0) return r;
    uint64_t seen;
    bool first;
    {
        std::lock_guard<std::mutex> l(gAnswerLock);
        first = !gOwnUidKept;
        gOwnUidKept = true;
        memset(gAskedUid, 0, sizeof gAskedUid);
        memcpy(gAskedUid, uid, strnlen(uid, sizeof gAskedUid));
        seen = gAnswers;
    }
    if (first) {
        // The handler takes gSessionLock before gAnswerLock: never the other way.
        ZoltSessionGuard g;
        memset(gMyUID, 0, sizeof gMyUID);
        memcpy(gMyUID, uid, strnlen(uid, sizeof gMyUID));
    }
    uint8_t msg[64];
    int len = zolt2::EncodeQueryCapability(msg, sizeof msg, uid);
    zolt_SendP2P(msg, len, "127.0.0.1", htons(gSearchPort.load()));
    // The answer ends the wait at once; a second is the bound.
    std::unique_lock<std::mutex> l(gAnswerLock);
    gAnswerCv.wait_for(l, std::chrono::seconds(1), [&] { return gAnswers != seen; });
    if (gQueryCapability.Count > 0)
        *record = gQueryCapability;
    else if (gQueryCapability.Count < 0)
        record->Count = gQueryCapability.Count;
    return 0;
}

void setCapability(ZoltSessionCapability *record, uint8_t value)
{
    if (!record) return;
    memset(record, 0, sizeof *record);
    memset(record->caps, value, sizeof record->caps);
}

void setCapability2(ZoltCapabilityRecord *record, uint8_t value)
{
    if (!record) return;
    memset(record, 0, sizeof *record);
    memset(record->Cap4, value, 4);
    memset(record->Cap2, value, 2);
    record->Cap1 = value;
}
