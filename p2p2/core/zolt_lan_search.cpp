// Searches for devices on the local network: the blocking searches, the
// search and answer senders, the search socket of a device, and the filing
// of each answer into the running search.

#include "zolt_lan_search.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tconn_manager.h"
#include "zentoa_p2p.h"
#include "zolt_device_search.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"

// The records are a fixed interface.
static_assert(sizeof(ZoltLanSearchInfo) == 42 && offsetof(ZoltLanSearchInfo, port) == 38, "layout");
static_assert(sizeof(ZoltLanSearchInfo2) == 174 && offsetof(ZoltLanSearchInfo2, DeviceName) == 40, "layout");

namespace {

// The blocking search's target, under gDeviceSearchTaskLock: the handler
// fills it on its own thread while the caller's thread sends.
ZoltLanSearchInfo *gLanSearchInfo = nullptr;
ZoltLanSearchInfo2 *gLanSearchInfo2 = nullptr;
// The capacity of whichever target array is set; filing stops at this many records.
int gMaxSearchInfoArrayLen = 0;
// The number of records filed so far, which is also the next free index in the target.
int gLanDeviceNum = 0;
// setTarget and dropTarget set both flags together; gbOnlyDoSearchDevice also makes
// zolt_DeviceSearchRunning report a search.
bool gbSearchAll = false;
bool gbOnlyDoSearchDevice = false;

// Every device heard by a search for all, once by UID (under the same lock).
struct HeardDevice {
    char uid[21];
    // 16 characters plus a terminator: IPv4 text fits, but IPv6 text is cut.
    char ip[17];
    uint16_t port;  // host order
    char name[25];
};
// Grown by doubling in _UpdateLanDeviceList and freed in zolt_LanSearchStop.
HeardDevice *gLanSearchAllList = nullptr;
int gLanSearchAllCount = 0;
int gLanSearchAllCapacity = 0;

TConnection *gLanConn = nullptr;  // the device's search socket (under gSessionLock)

template <typename Rec>
bool sameRecord(const Rec &r, const char *uid, const char *ip, uint16_t port)
{
    // The whole address: 10.0.0.1 is not 10.0.0.12.
    return memcmp(r.UID, uid, ZOLT_UID_LEN) == 0 && strncmp(r.IP, ip, sizeof r.IP) == 0 && r.port == port;
}

// Zeroes the record first. At most sizeof IP - 1 bytes are copied, so the address stays
// terminated.
template <typename Rec>
void fillRecord(Rec &r, const char *uid, const char *ip, uint16_t port)
{
    memset(&r, 0, sizeof r);
    memcpy(r.UID, uid, ZOLT_UID_LEN);
    memcpy(r.IP, ip, strnlen(ip, sizeof r.IP - 1));
    r.port = port;
}

// Takes the session lock before gDeviceSearchTaskLock, the same order the device search's Locks
// uses. Passing two null targets turns both flags off.
void setTarget(ZoltLanSearchInfo *t1, ZoltLanSearchInfo2 *t2, int capacity)
{
    ZoltSessionGuard g;
    OzkLock l(gDeviceSearchTaskLock);
    gLanSearchInfo = t1;
    gLanSearchInfo2 = t2;
    gMaxSearchInfoArrayLen = capacity;
    gLanDeviceNum = 0;
    gbOnlyDoSearchDevice = gbSearchAll = (t1 || t2);
}

// Nothing is filed into the caller's records after this (under both locks).
void dropTarget()
{
    gLanSearchInfo = nullptr;
    gLanSearchInfo2 = nullptr;
    gMaxSearchInfoArrayLen = 0;
    gbOnlyDoSearchDevice = gbSearchAll = false;
}

// Reads the count and drops the target in one locked step, so nothing is filed into the caller's
// array after the count is returned.
int takeCountAndClear()
{
    ZoltSessionGuard g;
    OzkLock l(gDeviceSearchTaskLock);
    int n = gLanDeviceNum;
    dropTarget();
    gLanDeviceNum = 0;
    return n;
}

// Checks the arguments before checking the library is entered, opens the P2P socket, then zeroes
// the caller's whole array, so slots past the returned count read as zero.
int prepare(const ZoltWaitingCall &call, void *infos, size_t rec_size, int capacity, int ms)
{
    if (!infos || capacity < 1 || ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r < 0) return r;
    memset(infos, 0, rec_size * (size_t)capacity);
    return 0;
}

// The rounds of a blocking search are its pacing; only the library's stop
// ends one early.
std::mutex gPaceLock;
std::condition_variable gPaceCv;
std::atomic<uint64_t> gPaceRounds{0};

// Waits one round of ms; false when the library stops.
bool paceRound(int ms)
{
    std::unique_lock<std::mutex> l(gPaceLock);
    if (gPaceCv.wait_for(l, std::chrono::milliseconds(ms), [] { return !zolt_Running(); })) return false;
    gPaceRounds.fetch_add(1);
    return true;
}

int blockingSearch(ZoltLanSearchInfo *t1, ZoltLanSearchInfo2 *t2, int capacity, int ms)
{
    setTarget(t1, t2, capacity);
    // Rounds are 50 ms, rounded up: ms 120 gives (120+49)/50 = 3 rounds, and ms 1 gives 1. The
    // 64-bit sum keeps a large ms from overflowing.
    const int rounds = (int)(((int64_t)ms + 49) / 50);
    for (int i = 0; i < rounds; ++i) {
        // Rounds cycle 0 to 15. Round 0 goes out as a plain MSG_LAN_SEARCH, the others as
        // MSG_LAN_SEARCH3.
        _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, 0, (uint32_t)(i % 16));
        if (!paceRound(50)) break;
    }
    return takeCountAndClear();
}

// The sender's text for a blocking search: IPv4 or IPv4-mapped only.
bool ipv4Text(const char *host, char *out, size_t size)
{
    // Works on a copy, so the caller's host is unchanged. Text that is still not IPv4 after
    // conversion is rejected, so a blocking search never files an IPv6 peer.
    snprintf(out, size, "%s", host);
    zolt_convert_to_IPv4_addr(out);
    struct in_addr a;
    return inet_pton(AF_INET, out, &a) == 1;
}

}  // namespace

// A nonzero round selects the MSG_LAN_SEARCH3 form that carries it. With a host, the message goes
// to that one peer; otherwise it is broadcast to gSearchPort in network order. Returns 0 when
// encoding fails, otherwise the send's result.
int _ZOLT_Send_Search(int search_all, const char *uid, const ZoltRandomID *id, uint32_t kind, const char *host,
                      uint16_t port_n, uint32_t round)
{
    zolt2::LanSearch m;
    if (uid) memcpy(m.uid, uid, strnlen(uid, ZOLT_UID_LEN));
    m.version = ZOLT_LIBRARY_VERSION;
    if (id) {
        m.w0 = id->value;
        m.w1 = id->value2;
    }
    m.kind = kind;
    m.round = round;
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::LAN_SEARCH3_LEN];
    int len = zolt2::EncodeLanSearch(msg, sizeof msg, round ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, m, search_all ? 1 : 0);
    if (len < 0) return 0;
    if (host) return zolt_SendP2P(msg, len, host, port_n);
    return zolt_BroadcastP2P(msg, len, htons(gSearchPort.load()));
}

// Builds the device's own long-form answer. The name copy stops one byte short of m.name's size.
zolt2::LanSearchR zolt_LanAnswerOf(uint32_t kind, const ZoltRandomID *id)
{
    zolt2::LanSearchR m;
    memcpy(m.uid, gMyUID, ZOLT_UID_LEN);
    memcpy(m.name, gDeviceName, sizeof m.name - 1);
    m.long_form = true;
    m.version = ZOLT_LIBRARY_VERSION;
    m.kind = kind;
    if (id) {
        m.w0 = id->value;
        m.w1 = id->value2;
    }
    return m;
}

// Sends only to a given host; with a null host it sends nothing and returns 0.
int _ZOLT_Send_Search_R(const char *host, uint16_t port_n, const ZoltRandomID *id, uint32_t value)
{
    if (!host) return 0;
    const zolt2::LanSearchR m = zolt_LanAnswerOf(value, id);
    uint8_t msg[ZOLT_HEADER_SIZE + zolt2::LAN_ANSWER_LONG];
    int len = zolt2::EncodeLanSearchR(msg, sizeof msg, m);
    return len < 0 ? 0 : zolt_SendP2P(msg, len, host, port_n);
}

bool zolt_DeviceSearchRunning(void)
{
    OzkLock l(gDeviceSearchTaskLock);
    return gbOnlyDoSearchDevice || zolt_DeviceSearchListExists();
}

bool zolt_OnlySearchRunning(void)
{
    OzkLock l(gDeviceSearchTaskLock);
    return gbOnlyDoSearchDevice;
}

// Converts the port to host order, then files the answer in two places. A blocking search's caller
// array gets it when that search is running and has room; the background search always gets it
// through zolt_DeviceSearchFile.
void UpdateLanSearchInfoList(const char *uid, const char *host, uint16_t port_n, const char *name)
{
    if (!uid || !host) return;
    const uint16_t port = ntohs(port_n);
    {
        OzkLock l(gDeviceSearchTaskLock);
        char ip[INET6_ADDRSTRLEN];
        // The array holds only IPv4 answers. A repeat of the same UID, address and port is
        // skipped, so gLanDeviceNum counts distinct entries up to the capacity.
        if (gbOnlyDoSearchDevice && gbSearchAll && gLanDeviceNum < gMaxSearchInfoArrayLen &&
            ipv4Text(host, ip, sizeof ip)) {
            bool dup = false;
            for (int i = 0; i < gLanDeviceNum && !dup; ++i)
                dup = gLanSearchInfo ? sameRecord(gLanSearchInfo[i], uid, ip, port)
                                     : sameRecord(gLanSearchInfo2[i], uid, ip, port);
            if (!dup) {
                // The array used follows gLanSearchInfo; only the ZoltLanSearchInfo2 form keeps
                // the name.
                if (gLanSearchInfo) {
                    fillRecord(gLanSearchInfo[gLanDeviceNum], uid, ip, port);
                } else {
                    ZoltLanSearchInfo2 &r = gLanSearchInfo2[gLanDeviceNum];
                    fillRecord(r, uid, ip, port);
                    if (name) snprintf(r.DeviceName, sizeof r.DeviceName, "%s", name);
                }
                ++gLanDeviceNum;
            }
        }
    }
    // Called after the locked block, because zolt_DeviceSearchFile takes gDeviceSearchTaskLock
    // itself. It gets the raw host, not the IPv4 text.
    zolt_DeviceSearchFile(uid, host, port, name);
}

// Records only while gbSearchAll is set, and keeps one entry per UID whatever the address or port.
void _UpdateLanDeviceList(const char *uid, const char *host, uint16_t port_n)
{
    if (!uid || !host) return;
    OzkLock l(gDeviceSearchTaskLock);
    if (!gbSearchAll) return;
    for (int i = 0; i < gLanSearchAllCount; ++i)
        if (memcmp(gLanSearchAllList[i].uid, uid, ZOLT_UID_LEN) == 0) return;
    if (gLanSearchAllCount == gLanSearchAllCapacity) {
        // Capacity runs 8, 16, 32 and so on. If realloc fails, the old list is kept and this
        // device is not recorded.
        const int cap = gLanSearchAllCapacity ? gLanSearchAllCapacity * 2 : 8;
        auto *grown = static_cast<HeardDevice *>(realloc(gLanSearchAllList, sizeof(HeardDevice) * (size_t)cap));
        if (!grown) return;
        gLanSearchAllList = grown;
        gLanSearchAllCapacity = cap;
    }
    HeardDevice &d = gLanSearchAllList[gLanSearchAllCount++];
    memset(&d, 0, sizeof d);
    memcpy(d.uid, uid, ZOLT_UID_LEN);
    char ip[INET6_ADDRSTRLEN];
    snprintf(ip, sizeof ip, "%s", host);
    zolt_convert_to_IPv4_addr(ip);
    memcpy(d.ip, ip, strnlen(ip, sizeof d.ip - 1));  // IPv6 text is cut
    d.port = ntohs(port_n);
}

int ZOLT_Lan_Search(ZoltLanSearchInfo *infos, int count, int ms)
{
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, ms);
    if (r < 0) return r;
    // Answers are kept in IPv4 form as they are filed.
    return blockingSearch(infos, nullptr, count, ms);
}

int ZOLT_Lan_Search2(ZoltLanSearchInfo2 *infos, int count, int ms)
{
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, ms);
    if (r < 0) return r;
    return blockingSearch(nullptr, infos, count, ms);
}

// Sends plain round-0 searches every interval_ms and always sends at least once. Example, total
// 1000 and interval 300: left goes 700, 400, 100, and then 300 < 100 fails, so three searches are
// sent over about 900 ms.
int ZOLT_Lan_Search2_Ex(ZoltLanSearchInfo2 *infos, int count, int total_ms, int interval_ms)
{
    if (interval_ms < 1) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltWaitingCall call;
    int r = prepare(call, infos, sizeof *infos, count, total_ms);
    if (r < 0) return r;
    setTarget(nullptr, infos, count);
    int64_t left = total_ms;
    do {
        _ZOLT_Send_Search(1, nullptr, nullptr, 0, nullptr, 0, 0);
        if (!paceRound(interval_ms)) break;
        left -= interval_ms;
    } while (interval_ms < left);
    return takeCountAndClear();
}

int ZOLT_Setup_Device_Search_VirtualPort(unsigned int n)
{
    if (n > 3) return ZOLT_ER_INVALID_ARGUMENT;
    // n 0 to 3 selects ports 32761 to 32764. The port is stored in host order, and htons is
    // applied where it is used.
    gSearchPort = (uint16_t)(32761 + n);
    return 0;
}

// Returns at once if the socket exists. Otherwise the socket is built outside the lock and
// installed under the session lock only if no other thread installed one first; the extra
// connection is destroyed. Any failure clears gbDeviceLoggedIn.
int ZOLT_OpenUDP_LANSocket(void)
{
    {
        ZoltSessionGuard g;
        if (gLanConn) return 0;
    }
    TConnManager *m = TConnManager_get();
    int r = -1;
    if (m) {
        TConnection *c = nullptr;
        r = LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c);
        if (r == 0) {
            LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
            uint16_t port = htons(gSearchPort.load());
            r = LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr);
            if (r == 0) {
                int size = 1416;
                LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
                ZoltSessionGuard g;
                if (!gLanConn) {
                    gLanConn = c;
                    c = nullptr;
                }
            }
            if (c) LinuxConnMgr_destroyConnection(m, c);
        }
        // Releases the manager reference that TConnManager_get returned.
        TObject_decRef(&m->base);
    }
    if (r != 0) {
        gbDeviceLoggedIn = 0;
        return ZOLT_ER_SOCKET_FAILED;
    }
    return 0;
}

uint64_t zolt_LanSearchRounds(void) { return gPaceRounds.load(); }

void zolt_LanSearchWake(void)
{
    {
        std::lock_guard<std::mutex> l(gPaceLock);
    }  // a search between its look and its wait
    gPaceCv.notify_all();
}

// The order matters. Blocked searches are woken first, then the target is dropped, so no answer
// lands in the caller's memory. Next the background search is released and the send table and
// heard list are cleared. Last, the device socket is detached under the session lock and destroyed
// outside it.
void zolt_LanSearchStop(void)
{
    zolt_LanSearchWake();
    {
        // A running search answers the count it has; it clears that itself.
        ZoltSessionGuard g;
        OzkLock l(gDeviceSearchTaskLock);
        dropTarget();
    }
    zolt_DeviceSearchRelease();
    zolt_LanSendTableClear();
    {
        OzkLock l(gDeviceSearchTaskLock);
        free(gLanSearchAllList);
        gLanSearchAllList = nullptr;
        gLanSearchAllCount = gLanSearchAllCapacity = 0;
    }
    TConnection *c;
    {
        ZoltSessionGuard g;
        c = gLanConn;
        gLanConn = nullptr;
    }
    if (!c) return;
    if (TConnManager *m = TConnManager_get()) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}
