// Sending LAN searches and answers, and the table of sends that wait a few
// ticks (the repeats that spread answers of many devices over time).

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_delayed_sends.h"
#include "pelk_taskmng.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// A waiting send, as the table keeps it.
struct DelayedSend {
    // 0 sends a search through _ZOLT_Send_Search, and any other value sends an answer through
    // _ZOLT_Send_Search_R.
    int kind;  // 0 search, 1 answer
    ZoltRandomID id;
    // Records whether an id was given; without one, the send goes out with no id.
    bool has_id;
    char uid[20];
    uint32_t flag;  // connect flag or result
    sockaddr_in dst;
    // Records whether a destination was given; a search without one is broadcast, and an answer
    // without one is skipped.
    bool has_dst;
    uint32_t bcast_index;
};
// The entry is stored and read back as raw bytes, so it must fit the table's payload.
static_assert(sizeof(DelayedSend) <= PelkDelayedSends::kPayloadMax, "fits the table");

// Declared ahead because the table's constructor takes it.
int SendLanSearchTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int);

// Holds up to ZOLT_LAN_DELAYED_SENDS entries, each delay counted in ticks of
// ZOLT_LAN_SEND_TICK_MS.
PelkDelayedSends gSendLANSearchTable(ZOLT_LAN_DELAYED_SENDS, ZOLT_LAN_SEND_TICK_MS,
                                     SendLanSearchTaskCB);  // under gLanSearchTaskLock

int SendLanSearchTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *, int)
{
    std::vector<PelkDelayedSends::Entry> due;
    {
        ZoltLockGuard g(gLanSearchTaskLock);
        // The due entries are taken under the lock and sent after it is released, so the sends and
        // zolt_LanConnectSearching run without gLanSearchTaskLock held.
        gSendLANSearchTable.TakeDue(task, &due);
    }
    for (const PelkDelayedSends::Entry &d : due) {
        DelayedSend e;
        // memcpy rather than a cast, so the payload bytes need no alignment for DelayedSend.
        memcpy(&e, d.payload, sizeof e);
        // A connect repeat whose session has found its device, or has ended,
        // would make the device take a slot for a client that is gone.
        if (e.kind == 0 && e.flag == ZOLT_LAN_FLAG_CONNECT && e.has_id && !zolt_LanConnectSearching(e.id)) continue;
        if (e.kind == 0)
            _ZOLT_Send_Search(0, e.uid, e.has_id ? &e.id : nullptr, e.flag, e.has_dst ? &e.dst : nullptr,
                              e.bcast_index);
        else if (e.has_dst)
            _ZOLT_Send_Search_R(&e.dst, e.has_id ? &e.id : nullptr, e.flag);
    }
    return 0;
}

}  // namespace

// 17 bytes hold the longest dotted IPv4 text plus its terminator; a null address leaves an empty
// string.
void zolt_AddrText(const sockaddr_in *a, char out[17])
{
    memset(out, 0, 17);
    if (a) inet_ntop(AF_INET, &a->sin_addr, out, 17);
}

// Builds and sends one search from the library's globals; a null dst broadcasts to
// gDeviceSearchPort. A failed encoding sends nothing.
void _ZOLT_Send_Search(uint8_t search_flag, const char *uid, const ZoltRandomID *id, uint32_t connect_flag,
                       const sockaddr_in *dst, uint32_t bcast_index)
{
    ZoltLanSearchMsg m;
    m.search_flag = search_flag;
    if (uid) memcpy(m.uid, uid, strnlen(uid, sizeof m.uid));
    m.version = ZOLT_LIB_VERSION;
    if (id) {
        m.random_id = id->value;
        m.partial_mac = id->value2;
    }
    m.connect_flag = connect_flag;
    m.bcast_index = bcast_index;
    if (connect_flag != ZOLT_LAN_FLAG_SEARCH) m.mode = gMySecureMode;
    // Sized for the longer SEARCH3 form.
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LAN_SEARCH3_LEN];
    int n = zolt_EncodeLanSearch(buf, sizeof buf, m);
    if (n < 0) return;
    char ip[17];
    zolt_AddrText(dst, ip);
    // The detailed log line is written only when an id is given, and the address is added only for
    // a unicast.
    if (id) {
        if (dst)
            LogFile(0,
                    "_ZOLT_Send_Search UID %.20s ConnectFlag %u ZOLTVersion %u ClientRandomID %u, "
                    "PartialMACAddr %u, %s:%d\n",
                    m.uid, connect_flag, m.version, m.random_id, m.partial_mac, ip, ntohs(dst->sin_port));
        else
            LogFile(0,
                    "_ZOLT_Send_Search UID %.20s ConnectFlag %u ZOLTVersion %u ClientRandomID %u, "
                    "PartialMACAddr %u\n",
                    m.uid, connect_flag, m.version, m.random_id, m.partial_mac);
    } else {
        LogFile(0, "_ZOLT_Send_Search \n");
    }
    int sock = gP2PSocket.load();
    if (dst) {
        sockaddr_in to = *dst;
        zolt_SendMessage(sock, buf, n, &to, 0, 0);
    } else {
        Broadcast_Message_By_Netmask(sock, buf, n, gDeviceSearchPort.load());
    }
}

// Always sends the full answer form, unlike buildAnswer's short form; a null destination or a
// failed encoding sends nothing.
void _ZOLT_Send_Search_R(const sockaddr_in *dst, const ZoltRandomID *id, uint32_t result)
{
    if (!dst) return;
    ZoltLanAnswerMsg m;
    memcpy(m.uid, gMyUID, sizeof m.uid);
    m.seen = *dst;
    strncpy(m.name, gDeviceName, sizeof m.name - 1);
    m.version = ZOLT_LIB_VERSION;
    if (id) {
        m.random_id = id->value;
        m.partial_mac = id->value2;
    }
    m.result = result;
    if (result == ZOLT_LAN_RESULT_ACCEPT) m.mode = gMySecureMode;
    uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LAN_ANSWER_LEN];
    int n = zolt_EncodeLanAnswer(buf, sizeof buf, m, ZOLT_LAN_ANSWER_LEN, 0);
    if (n < 0) return;
    if (id) {
        char ip[17];
        zolt_AddrText(dst, ip);
        LogFile(0, "@  _ZOLT_Send_Search_R Result[%u] RandomID[%u] %s:%d\n", result, id->value, ip,
                ntohs(dst->sin_port));
    }
    sockaddr_in to = *dst;
    zolt_SendMessage(gP2PSocket.load(), buf, n, &to, 0, 0);
}

void AddSendLANSearch(const char *uid, const ZoltRandomID *id, uint32_t flag, const sockaddr_in *dst, int delay,
                      int kind, uint32_t bcast_index)
{
    DelayedSend e;
    // The entry is zeroed first, so unset fields and padding are stored as zero in the table's
    // payload.
    memset(&e, 0, sizeof e);
    e.kind = kind;
    if (id) {
        e.id = *id;
        e.has_id = true;
    }
    if (uid) memcpy(e.uid, uid, strnlen(uid, sizeof e.uid));
    e.flag = flag;
    if (dst) {
        e.dst = *dst;
        e.has_dst = true;
    }
    e.bcast_index = bcast_index;
    // The task is made under the session lock; take it before ours so the
    // order matches the task callback's.
    ZoltLockGuard s(gSessionLock);
    // Taken after gSessionLock, matching the order of the task callback's locks.
    ZoltLockGuard g(gLanSearchTaskLock);
    // Only the -2 result is logged as a failed task create; any other result passes silently.
    if (gSendLANSearchTable.Add(&e, sizeof e, delay, false) == -2)
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddSendLanSearchTask");
}

void zolt_LanSendReset(void)
{
    ZoltLockGuard g(gLanSearchTaskLock);
    // The false argument is passed through to Clear, since the task manager has already dropped
    // the table's task.
    gSendLANSearchTable.Clear(false);  // the task manager dropped its task
}
