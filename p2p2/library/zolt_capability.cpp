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

// Files the answer to ZOLT_Get_Capability's local query: an answer for another uid than the one
// asked is dropped; a positive count fills the record from seven capability bytes (four, two, then
// one); each kept answer bumps gAnswers and wakes the waiter.
void zolt_CapabilityAnswered(const char *uid, int32_t count, const uint8_t *caps)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        std::lock_guard<std::mutex> l(lib.gAnswerLock);
        if (uid && strncmp(uid, lib.gAskedUid, ZOLT_UID_LEN) != 0) return;
        if (count > 0 && caps) {
            memcpy(lib.gQueryCapability.UID, lib.gMyUID,
                   sizeof lib.gQueryCapability.UID);  // gSessionLock held by the handler
            memcpy(lib.gQueryCapability.Cap4, caps, 4);
            memcpy(lib.gQueryCapability.Cap2, caps + 4, 2);
            lib.gQueryCapability.Cap1 = caps[6];
            memset(lib.gQueryCapability.Reserved, 0, sizeof lib.gQueryCapability.Reserved);
        }
        lib.gQueryCapability.Count = count;
        ++lib.gAnswers;
    }
    lib.gAnswerCv.notify_all();
}

int ZOLT_Get_Capability(const char *uid, ZoltCapabilityRecord *record, unsigned int guard)
{
    Zolt2Library &lib = zolt2_Lib();
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED_CAPABILITY;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!uid || !record) return ZOLT_ER_INVALID_ARGUMENT;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r != 0) return r;
    uint64_t seen;
    bool first;
    {
        std::lock_guard<std::mutex> l(lib.gAnswerLock);
        // Only the first query writes gMyUID with the asked uid; later queries leave it.
        first = !lib.gOwnUidKept;
        lib.gOwnUidKept = true;
        memset(lib.gAskedUid, 0, sizeof lib.gAskedUid);
        // strnlen bounds the copy to the buffer and the memset zero-pads a shorter uid.
        memcpy(lib.gAskedUid, uid, strnlen(uid, sizeof lib.gAskedUid));
        seen = lib.gAnswers;
    }
    if (first) {
        // The handler takes gSessionLock before gAnswerLock: never the other way.
        ZoltSessionGuard g;
        memset(lib.gMyUID, 0, sizeof lib.gMyUID);
        memcpy(lib.gMyUID, uid, strnlen(uid, sizeof lib.gMyUID));
    }
    uint8_t msg[64];
    int len = zolt2::EncodeQueryCapability(msg, sizeof msg, uid);
    zolt_SendP2P(msg, len, "127.0.0.1", htons(lib.gSearchPort.load()));
    // The answer ends the wait at once; a second is the bound.
    std::unique_lock<std::mutex> l(lib.gAnswerLock);
    // The call returns 0 even on timeout; a zero count copies nothing into record, and a negative
    // one only sets record->Count.
    lib.gAnswerCv.wait_for(l, std::chrono::seconds(1), [&] { return lib.gAnswers != seen; });
    if (lib.gQueryCapability.Count > 0)
        *record = lib.gQueryCapability;
    else if (lib.gQueryCapability.Count < 0)
        record->Count = lib.gQueryCapability.Count;
    return 0;
}

void setCapability(ZoltSessionCapability *record, uint8_t value)
{
    if (!record) return;
    // Every capability byte is set to value after the rest of the record is zeroed.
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
