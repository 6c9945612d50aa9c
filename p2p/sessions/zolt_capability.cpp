// ZOLT_Get_Capability: asks a device on the same host for its capability
// bytes; and the device's answer.

#include "zolt_capability.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// Answered for a wrong guard value, apart from the library's error codes.
constexpr int kGuardRefused = -9999;

// Sends the stored UID to the device search port on the loopback address over the P2P socket; the
// caller holds the session lock while gQueriedUID is read.
int sendQuery()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_CAPABILITY_QUERY];
    ZoltPacketHeader h;
    h.type = MSG_QUREY_CAPABILITY;
    h.direction = 0x21;
    h.length = ZOLT_CAPABILITY_QUERY;
    zolt_EncodeHeader(msg, sizeof msg, h);
    memcpy(msg + ZOLT_HEADER_SIZE, lib.gQueriedUID, ZOLT_CAPABILITY_QUERY);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(lib.gDeviceSearchPort.load());
    return zolt_SendMessage(lib.gP2PSocket.load(), msg, sizeof msg, &to, 0, 0);
}

}  // namespace

void setCapability(uint8_t *record, uint8_t value)
{
    if (!record) return;
    // Zero 0 to 43 and the value from 44: within the 48 bytes of the record.
    memset(record, 0, 44);
    memset(record + 44, value, ZOLT_CAPABILITY_RECORD - 44);
}

void setCapability2(uint8_t *record, uint8_t value)
{
    if (!record) return;
    memset(record, 0, 32);
    memset(record + 32, value, 7);
    memset(record + 39, 0, ZOLT_CAPABILITY_RECORD - 39);
}

int ZOLT_Get_Capability(const char *uid, ZoltCapability *record, unsigned int guard)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (guard != ZOLT_CALL_GUARD) return kGuardRefused;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    bool first;
    {
        ZoltLockGuard g(lib.gSessionLock);
        // Only the first call stores uid; later calls query the UID stored then.
        first = !lib.gQueried;
    }
    if (first) {
        // A P2P socket already open keeps its port.
        if (lib.gP2PSocket.load() < 0) lib.gLocalUdpPort = 0;
        int r = ZOLT_OpenUDP_P2PSocket();
        if (r != 0) return LogError(1, "ZOLT_Get_Capability", __LINE__, r);
        // The library's own UID stays a device's own: the query keeps its UID apart.
        ZoltLockGuard g(lib.gSessionLock);
        memset(lib.gQueriedUID, 0, sizeof lib.gQueriedUID);
        // The UID is cut to the buffer's size and the rest stays NUL.
        if (uid) memcpy(lib.gQueriedUID, uid, strnlen(uid, sizeof lib.gQueriedUID));
        lib.gQueried = true;
    }
    uint64_t seen;
    {
        std::lock_guard<std::mutex> l(lib.gAnswerLock);
        // The answer count is read before the query goes, so an answer that lands between the send
        // and the wait still ends the wait.
        seen = lib.gAnswers;
    }
    {
        ZoltLockGuard g(lib.gSessionLock);
        sendQuery();
    }
    {
        // Up to a second, or until an answer comes.
        std::unique_lock<std::mutex> l(lib.gAnswerLock);
        // After a second without an answer the call goes on and reads whatever answer is stored,
        // possibly an earlier one.
        lib.gAnswered.wait_for(l, std::chrono::seconds(1), [&] { return lib.gAnswers != seen; });
    }
    uint8_t answer[ZOLT_CAPABILITY_RECORD];
    {
        ZoltLockGuard g(lib.gSessionLock);
        memcpy(answer, lib.gQueriedCapability, sizeof answer);
    }
    // The result is the little-endian word at offset 28 of the stored answer.
    const int32_t result = (int32_t)cms::load_le32(answer + 28);
    LogFile(0, "[ZOLT_Get_Capability]Result:%d\n", result);
    // Without a record the call answers 0 once the query was made.
    if (!record) return 0;
    // A result of 1 or more fills the record; a negative one sets only its result; 0 leaves it
    // untouched. The call answers 0 in each case.
    if (result >= 1) {
        ZoltLockGuard g(lib.gSessionLock);
        memcpy(record->UID, lib.gQueriedUID, sizeof record->UID);
        record->result = result;
        memcpy(record->capability, answer + 32, 7);
        record->reserved[0] = 0;
        record->reserved[8] = 0;
        LogFile(0, "[ZOLT_Get_Capability] Recv value: %u %u %u %u %u %u %u\n", answer[32], answer[33], answer[34],
                answer[35], answer[36], answer[37], answer[38]);
    } else if (result < 0) {
        record->result = result;
    }
    return 0;
}

void Handle_QueryCapability(const ZoltMessage &m)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Queries from versions below 6, payloads shorter than 20 bytes, or a library without its own
    // UID get no answer.
    if (m.h.version < 6 || m.h.length < 20 || lib.gMyUID[0] == '\0') return;
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_CAPABILITY_RECORD];
    ZoltPacketHeader h;
    h.type = MSG_QUREY_CAPABILITY_R;
    h.direction = 0x12;
    h.length = ZOLT_CAPABILITY_RECORD;
    zolt_EncodeHeader(msg, sizeof msg, h);
    uint8_t *p = msg + ZOLT_HEADER_SIZE;
    // The answer starts from the library's own capability record, and its first 28 bytes are then
    // replaced by the own UID.
    memcpy(p, lib.gOwnCapability, ZOLT_CAPABILITY_RECORD);
    memset(p, 0, ZOLT_CAPABILITY_QUERY);
    memcpy(p, lib.gMyUID, strnlen(lib.gMyUID, ZOLT_CAPABILITY_QUERY));
    // The first 20 characters are compared without regard to case: 1 answers that the UID asked
    // for is the own one, -1 that it is not.
    const bool own = strncasecmp(reinterpret_cast<const char *>(m.payload), lib.gMyUID, 20) == 0;
    cms::store_le32(p + 28, own ? 1u : (uint32_t)-1);
    sockaddr_in to = *m.src;
    zolt_SendMessage(m.sock, msg, sizeof msg, &to, 0, 0);
}

void Handle_QueryCapabilityR(const ZoltMessage &m)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // Answers count only while a query is pending and only when they reach the end of the seven
    // capability bytes (39).
    if (!lib.gQueried || m.h.length < 39) return;
    if (strncasecmp(reinterpret_cast<const char *>(m.payload), lib.gQueriedUID, 20) != 0) return;
    int32_t result = (int32_t)cms::load_le32(m.payload + 28);
    if (m.h.version <= 5) result = -2;  // an old device
    // Results 0 and -1 are dropped, so a device that is not the one asked for never ends the wait.
    if (result == 0 || result == -1) return;
    memset(lib.gQueriedCapability, 0, sizeof lib.gQueriedCapability);
    memcpy(lib.gQueriedCapability, m.payload, ZOLT_CAPABILITY_QUERY);
    cms::store_le32(lib.gQueriedCapability + 28, (uint32_t)result);
    // Capability bytes are kept only for a positive result; for -2 they stay zero.
    if (result > 0) memcpy(lib.gQueriedCapability + 32, m.payload + 32, 7);
    {
        std::lock_guard<std::mutex> l(lib.gAnswerLock);
        // The count is bumped under the answer lock before the wake, so a waiter's predicate sees
        // the new value.
        ++lib.gAnswers;
    }
    lib.gAnswered.notify_all();
}
