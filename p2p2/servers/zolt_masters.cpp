// Master resolution, TCP connections to the masters, the server check and
// server-list query of a device login, network detection.

#include "zolt_masters.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_wait.h"
#include "tconn_manager.h"
#include "zolt_connect_driver.h"
#include "zolt_device.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// Default comma-separated lists of "host[:port]" items, used by setting() only when the matching
// environment variable is unset; item 0 of the names list belongs to group 0 and item 1 to group
// 1.
const char kDefaultNames[] = "master-cn.zentoa.invalid,master-global.zentoa.invalid";
const char kDefaultFallback[] = "192.0.2.40,192.0.2.41,192.0.2.42,192.0.2.43,192.0.2.44,192.0.2.45,192.0.2.46";
const char kDefaultDetect[] = "192.0.2.50,192.0.2.51,192.0.2.52,192.0.2.53";

// "a,b,c" split into trimmed items (empty ones kept).
std::vector<std::string> splitList(const char *text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            // Only spaces are trimmed, at both ends; an empty or all-space item gives "" because
            // find_first_not_of returns npos. Example: "a, b,,c" gives {"a","b","","c"}, and an
            // empty text gives one "" item.
            size_t a = cur.find_first_not_of(' '), b = cur.find_last_not_of(' ');
            out.push_back(a == std::string::npos ? "" : cur.substr(a, b - a + 1));
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// Reads the environment at each call, so a changed variable takes effect at the next resolution or
// detection. A set but empty variable still yields one empty item, not the fallback.
std::vector<std::string> setting(const char *var, const char *fallback)
{
    const char *v = getenv(var);
    return splitList(v ? v : fallback);
}

// "host[:port]": an IPv6 literal has more than one ':' and no port.
void splitHostPort(const std::string &item, std::string *host, uint16_t *port, uint16_t default_port)
{
    *host = item;
    *port = default_port;
    size_t colon = item.rfind(':');
    if (colon == std::string::npos || item.find(':') != colon) return;
    long p = strtol(item.c_str() + colon + 1, nullptr, 10);
    // A port outside 1..65535 or a non-numeric one keeps the default, but the text after the colon
    // is still cut from the host: "h:0" gives host "h" with the default port.
    if (p > 0 && p < 65536) *port = (uint16_t)p;
    *host = item.substr(0, colon);
}

// Eight groups of four hex digits, as the table holds resolved addresses.
void v6Text(const uint8_t a[16], char *out, size_t size)
{
    // Every byte becomes two hex digits with no zero compression, so one address always gives one
    // text. hasEntry's strcmp and the "0064:ff9b" searches rely on this. out needs at least 40
    // bytes.
    snprintf(out, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1], a[2],
             a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

// The caller holds gMasterMutex. Matching is by exact text and UDP port, so two spellings of one
// address count as different entries here.
bool hasEntry(const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    for (int i = 0; i < lib.gP2PMasterAddrIndex; ++i)
        if (lib.gP2PMasterAddrv6[i].udp_port_n == port_n && strcmp(lib.gP2PMasterAddrv6[i].host, host) == 0)
            return true;
    return false;
}

// Appends under gMasterMutex; false once the table is full.
bool appendEntry(int group, int v6, const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    if (lib.gP2PMasterAddrIndex >= ZOLT_MASTERS) return false;
    // A duplicate is not stored, but it reports room left so the caller's loop goes on to its next
    // address.
    if (hasEntry(host, port_n)) return true;
    ZoltMasterEntry &e = lib.gP2PMasterAddrv6[lib.gP2PMasterAddrIndex++];
    memset(&e, 0, sizeof e);
    e.group = (uint8_t)group;
    e.v6 = (uint8_t)v6;
    // Both ports start equal. tryPorts later overwrites port_n with a TCP try port, while
    // udp_port_n keeps the resolved UDP port.
    e.port_n = e.udp_port_n = port_n;
    snprintf(e.host, sizeof e.host, "%s", host);
    // Also false when this append filled the last slot: after the 12th entry the caller stops
    // without a useless further call.
    return lib.gP2PMasterAddrIndex < ZOLT_MASTERS;
}

// The caller must hold gMasterMutex. zolt_resolve_master_all waits on gMasterCv and tests the
// status under that mutex, so no wakeup is lost between its test and its wait.
void setStatusLocked(int status)
{
    Zolt2Library &lib = zolt2_Lib();
    lib.gMasterResolveStatus = status;
    lib.gMasterCv.notify_all();
}

void resolveThread(int group)
{
    Zolt2Library &lib = zolt2_Lib();
    bool resolved;
    {
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        // Skips the lookup when the status is already 1, e.g. set by zolt_SetInternalMasters or by
        // the other group's success.
        resolved = lib.gMasterResolveStatus == 1;
    }
    if (!resolved) zolt_resolve_master(group);
    {
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        lib.gThreadRunning[group] = false;
        // When the status is still 0 and the other group's thread has ended, this thread settles
        // it: 1 with entries, 2 without. This covers the path where the lookup above was skipped.
        if (lib.gMasterResolveStatus == 0 && !lib.gThreadRunning[1 - group])
            lib.gMasterResolveStatus = lib.gP2PMasterAddrIndex > 0 ? 1 : 2;
        lib.gMasterCv.notify_all();
        // While the status stays 0, the other thread is still running and will settle it and tell
        // the driver itself.
        if (lib.gMasterResolveStatus == 0) return;
    }
    // Outside the master lock: the engines read the masters under the session lock.
    p2pconn::driver_masters_known(lib.connect.driver, pelk_platform_NowMs());
}

// own_stop is honoured only on records that set uses_own_stop.
bool stopRequested(const ZoltSessionRecord *rec) { return rec->uses_own_stop && rec->own_stop; }

// The record's slot of a TCP master connection, -1 when it has none.
int slotOf(ZoltSessionRecord *rec, TConnection *c)
{
    for (int i = 0; i < ZOLT_MASTERS; ++i)
        if (rec->tcp_master[i] == c) return i;
    return -1;
}

void tryPortOk(TConnection *c, void *user)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(user);
    {
        OzkLock l(lib.gMasterStatusLock);
        int slot = slotOf(rec, c);
        // A connection no longer in the record (slot -1, already replaced or closed) still lowers
        // pending but is not counted as made.
        if (slot >= 0) {
            ++rec->tcp_masters_made;
            rec->tcp_master_connected[slot] = 1;
            // Records the try port of the slot that connected, in network order.
            lib.gTcpConnectedPort = htons(p2pservers::kTcpTryPort[slot]);
        }
        // The guard keeps pending from going below zero when a callback comes after the count was
        // reset.
        if (rec->tcp_masters_pending) --rec->tcp_masters_pending;
    }
    zolt_RecordLocalAddress(c);
    zolt_LoginEvent();
}

void tryPortFail(TConnection *, int, void *user)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(user);
    {
        OzkLock l(zolt2_Lib().gMasterStatusLock);
        // A failure only lowers pending; the wake lets the waiters re-run tcp_outcome with the new
        // counts.
        if (rec->tcp_masters_pending) --rec->tcp_masters_pending;
    }
    zolt_LoginEvent();
}

void destroyConn(TConnManager *m, TConnection *&c)
{
    if (c && m) LinuxConnMgr_destroyConnection(m, c);
    // The caller's pointer is cleared in every case, so a second call on the same slot does
    // nothing.
    c = nullptr;
}

// Starts the TCP connects to master entries 0..6 at their try ports.
void tryPorts(ZoltSessionRecord *rec)
{
    Zolt2Library &lib = zolt2_Lib();
    TConnManager *m = TConnManager_get();
    if (!m) return;
    ZoltMasterEntry entries[ZOLT_MASTERS];
    {
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        // The TCP try ports are written into the shared table under gMasterMutex. A copy is then
        // taken so the connects below run without holding that mutex.
        for (int i = 0; i < ZOLT_MASTERS; ++i) lib.gP2PMasterAddrv6[i].port_n = htons(p2pservers::kTcpTryPort[i]);
        memcpy(entries, lib.gP2PMasterAddrv6, sizeof entries);
    }
    {
        OzkLock l(lib.gMasterStatusLock);
        // Only made is reset here; both callers reset pending before calling.
        rec->tcp_masters_made = 0;
    }
    for (int i = 0; i < ZOLT_MASTER_TCP_TRIES; ++i) {
        // The table fills front to back, so the first empty host ends the tries. At most
        // ZOLT_MASTER_TCP_TRIES (7) entries are tried.
        if (!entries[i].host[0]) break;
        TConnection *old;
        {
            OzkLock l(lib.gMasterStatusLock);
            // The old connection is detached under the lock before it is destroyed, so a late
            // tryPortOk for it finds slot -1.
            old = rec->tcp_master[i];
            rec->tcp_master[i] = nullptr;
            rec->tcp_master_connected[i] = 0;
        }
        destroyConn(m, old);
        TConnection *c = nullptr;
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &c) != 0) break;
        LinuxTConnection_registerRecvMsgCb(c, P2PTCPConnectionRecvCallback, nullptr);
        int size = ZOLT_HEADER_SIZE;
        LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
        {
            OzkLock l(lib.gMasterStatusLock);
            rec->tcp_master[i] = c;
            // pending is raised before setup, so a callback fired during setup has a count to
            // lower.
            ++rec->tcp_masters_pending;
        }
        uint16_t port = entries[i].port_n;
        // When setup fails, its pending count is taken back and later entries are not tried. The
        // connection stays in the slot for CloseAllTcpMasterConnections.
        if (LinuxTConnection_setup(c, entries[i].host, &port, 0, tryPortOk, rec, tryPortFail, rec) != 0) {
            OzkLock l(lib.gMasterStatusLock);
            if (rec->tcp_masters_pending) --rec->tcp_masters_pending;
            break;
        }
    }
    // Drops the reference that TConnManager_get took.
    TObject_decRef(&m->base);
}

int tcpMasterWatch(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    ZoltSessionRecord *rec = static_cast<ZoltSessionRecord *>(arg);
    int made, pending;
    {
        OzkLock l(zolt2_Lib().gMasterStatusLock);
        made = rec->tcp_masters_made;
        pending = rec->tcp_masters_pending;
    }
    // A stop only closes the connections here; tcp_outcome gets false, so the task ends by outcome
    // or expiry.
    if (stopRequested(rec)) CloseAllTcpMasterConnections(rec);
    if (p2pservers::tcp_outcome(made, pending, false) != p2pservers::TCP_PENDING || expired) {
        // The state becomes 2 when any connection was made, else 3. Example: made 0 at expiry
        // gives 3. The task then deletes itself from the record's task list.
        rec->login_words[3] = made > 0 ? 2 : 3;
        SessionTaskDeleteNode(&rec->h.tasks, task, 1);
        zolt_LoginEvent();
    }
    return 0;
}

}  // namespace

void zolt_LoginEvent(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gEventMutex);
    // A counter rather than a flag: a waiter that read the count before an event still sees the
    // change, so no wakeup is lost.
    ++lib.gEventCount;
    lib.gEventCv.notify_all();
}

// The count is taken at call time, so an event before this call does not end the wait. Use
// zolt_LoginEventSeen with zolt_WaitLoginEventSince to catch such events.
void zolt_WaitLoginEvent(uint32_t ms) { zolt_WaitLoginEventSince(zolt_LoginEventSeen(), ms); }

uint64_t zolt_LoginEventSeen(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gEventMutex);
    return lib.gEventCount;
}

void zolt_WaitLoginEventSince(uint64_t seen, uint32_t ms)
{
    Zolt2Library &lib = zolt2_Lib();
    std::unique_lock<std::mutex> l(lib.gEventMutex);
    // Returns at the timeout or when the count differs from seen; the predicate absorbs spurious
    // wakeups.
    lib.gEventCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return lib.gEventCount != seen; });
}

int zolt_MasterResolveStatus(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    return lib.gMasterResolveStatus;
}

void zolt_set_master_resolved_status(int status)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    // Setting 0 also empties the table by resetting its count; the entry bytes stay until
    // overwritten.
    if (status == 0) lib.gP2PMasterAddrIndex = 0;
    setStatusLocked(status);
}

int zolt_resolve_master(int group)
{
    Zolt2Library &lib = zolt2_Lib();
    std::vector<std::string> names = setting("ZENTOA_P2P2_MASTER_NAMES", kDefaultNames);
    std::string host;
    uint16_t port = ZOLT_MASTER_UDP_PORT;
    // A group beyond the list length leaves host empty, so no lookup runs and only the status
    // bookkeeping below applies.
    if ((size_t)group < names.size()) splitHostPort(names[(size_t)group], &host, &port, ZOLT_MASTER_UDP_PORT);
    if (!host.empty()) {
        ZoltHostList *v4 = nullptr, *v6 = nullptr;
        int r = zolt_lookup_host(host.c_str(), &v4, &v6);
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        // Only IPv6 results are stored; the IPv4 list is freed unused.
        if (r == 0 && v6 && v6->count > 0) {
            ZoltHostEntry *e = v6->head;
            for (int i = 0; e && i < v6->count; ++i, e = e->next) {
                char text[60];
                v6Text(e->addr, text, sizeof text);
                if (!appendEntry(group, 1, text, htons(port))) break;
            }
        } else {
            // The fallback addresses join what the other group's thread
            // added; they never overwrite it.
            for (const std::string &item : setting("ZENTOA_P2P2_MASTER_FALLBACK", kDefaultFallback)) {
                std::string ip;
                uint16_t p;
                splitHostPort(item, &ip, &p, ZOLT_MASTER_UDP_PORT);
                // Empty items are skipped. Each fallback is stored as group 1 with v6 0, whichever
                // group's lookup failed.
                if (ip.empty()) continue;
                if (!appendEntry(1, 0, ip.c_str(), htons(p))) break;
            }
        }
        zolt_free_host_list(v4);
        zolt_free_host_list(v6);
    }
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    // Entries from either group count. Slots past the count are zeroed so the table's tail holds
    // no stale entries, and the status becomes 1.
    if (lib.gP2PMasterAddrIndex > 0) {
        for (int i = lib.gP2PMasterAddrIndex; i < ZOLT_MASTERS; ++i)
            memset(&lib.gP2PMasterAddrv6[i], 0, sizeof(ZoltMasterEntry));
        setStatusLocked(1);
        return 0;
    }
    // A group without entries fails the resolution only when the other
    // group's thread is done too: it may still bring entries.
    if (!lib.gThreadRunning[1 - (group & 1)]) setStatusLocked(2);
    return -2;
}

void zolt_StartMasterResolution(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    // Nothing starts once resolved; a failed status of 2 allows a new round.
    if (lib.gMasterResolveStatus == 1) return;
    for (int g = 0; g < 2; ++g) {
        // A group whose thread is still running is not started twice. Thread objects stay in
        // gThreads until zolt_MastersStop joins them.
        if (lib.gThreadRunning[g]) continue;
        lib.gThreadRunning[g] = true;
        lib.gThreads.emplace_back(resolveThread, g);
    }
}

int zolt_resolve_master_all(void)
{
    Zolt2Library &lib = zolt2_Lib();
    zolt_StartMasterResolution();
    std::unique_lock<std::mutex> l(lib.gMasterMutex);
    // Both threads end whatever the resolver does, so this wait ends too.
    lib.gMasterCv.wait(
        l, [&] { return lib.gMasterResolveStatus != 0 || (!lib.gThreadRunning[0] && !lib.gThreadRunning[1]); });
    // The result comes from the table count, not the status, so status 2 and an empty table both
    // give -2.
    return lib.gP2PMasterAddrIndex > 0 ? 0 : -2;
}

int zolt_MasterEntries(ZoltMasterEntry *out, int max)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    // At most max entries are copied; the caller's buffer must hold that many.
    int n = lib.gP2PMasterAddrIndex < max ? lib.gP2PMasterAddrIndex : max;
    memcpy(out, lib.gP2PMasterAddrv6, sizeof(ZoltMasterEntry) * (size_t)n);
    return n;
}

bool zolt_SameHost(const char *a, const char *b)
{
    uint8_t x[16], y[16];
    return zolt_HostBytes(a, x) && zolt_HostBytes(b, y) && memcmp(x, y, 16) == 0;
}

bool zolt_HostBytes(const char *host, uint8_t out[16])
{
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!host) return false;
    if (inet_pton(AF_INET6, host, out) == 1) return true;
    // The first 12 bytes of out are written even when the IPv4 parse then fails.
    memcpy(out, kMapped, 12);
    return inet_pton(AF_INET, host, out + 12) == 1;
}

bool zolt_IsMasterAddress(const char *host, uint16_t port_n)
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    for (int i = 0; i < lib.gP2PMasterAddrIndex; ++i) {
        const ZoltMasterEntry &e = lib.gP2PMasterAddrv6[i];
        // Compared as bytes, so the uncompressed hex text in the table matches compressed forms;
        // either the UDP port or the last TCP port matches.
        if ((e.udp_port_n == port_n || e.port_n == port_n) && zolt_SameHost(e.host, host)) return true;
    }
    return false;
}

void zolt_SetInternalMasters(const char *const names[4])
{
    Zolt2Library &lib = zolt2_Lib();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    lib.gP2PMasterAddrIndex = 0;
    for (int i = 0; i < 4; ++i) {
        if (!names || !names[i] || !names[i][0]) continue;
        std::string host;
        uint16_t port;
        splitHostPort(names[i], &host, &port, ZOLT_MASTER_UDP_PORT);
        // Names 0 and 1 become groups 0 and 1, names 2 and 3 group 1. A colon in the host marks
        // the entry as IPv6 text.
        appendEntry(i < 2 ? i : 1, strchr(host.c_str(), ':') != nullptr, host.c_str(), htons(port));
    }
    // With no usable name the status goes to 0, not 2, so a later resolution can still run.
    setStatusLocked(lib.gP2PMasterAddrIndex > 0 ? 1 : 0);
}

void zolt_AddMasterEntry(const char *host, uint16_t port_n)
{
    std::lock_guard<std::mutex> l(zolt2_Lib().gMasterMutex);
    appendEntry(0, strchr(host, ':') != nullptr, host, port_n);
    // The status becomes 1 even when the table was full and the entry was not added.
    setStatusLocked(1);
}

void zolt_MastersStop(void)
{
    Zolt2Library &lib = zolt2_Lib();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        // The threads are swapped out and joined without the mutex, because each thread takes
        // gMasterMutex as it ends; joining under it would deadlock.
        threads.swap(lib.gThreads);
    }
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> l(lib.gMasterMutex);
    lib.gP2PMasterAddrIndex = 0;
    memset(lib.gP2PMasterAddrv6, 0, sizeof lib.gP2PMasterAddrv6);
    lib.gMasterResolveStatus = 0;
    lib.gTcpConnectedPort = 0;
    lib.gbIsNetworkReachable = 0;
}

// ---- TCP to the masters

int ZOLT_TcpConnectToMaster(ZoltSessionRecord *rec)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        OzkLock l(lib.gMasterStatusLock);
        // pending is reset here rather than in tryPorts, which only resets made.
        rec->tcp_masters_pending = 0;
    }
    tryPorts(rec);
    for (;;) {
        int made, pending;
        {
            OzkLock l(lib.gMasterStatusLock);
            made = rec->tcp_masters_made;
            pending = rec->tcp_masters_pending;
        }
        switch (p2pservers::tcp_outcome(made, pending, stopRequested(rec))) {
        case p2pservers::TCP_CONNECTED:
            // On success the library switches to TCP mode; envTcpMode reports this flag to the
            // servers engine.
            lib.gbFlagUseTcpSocket = 1;
            lib.nat.type = 10;
            return 1;
        case p2pservers::TCP_FAILED: return -1;
        case p2pservers::TCP_STOPPED: CloseAllTcpMasterConnections(rec); return -1;
        case p2pservers::TCP_PENDING: break;
        }
        // Ends with -1 when the library stops, even with tries still pending.
        if (!zolt_Running()) return -1;
        // Sleeps at most 30 ms, but a connect callback's login event wakes it at once.
        zolt_WaitLoginEvent(30);
    }
}

int ZOLT_TcpConnectToMasterNB(ZoltSessionRecord *rec)
{
    // Marks the attempt as under way until tcpMasterWatch writes 2 or 3.
    rec->login_words[3] = 1;
    {
        OzkLock l(zolt2_Lib().gMasterStatusLock);
        rec->tcp_masters_pending = 0;
    }
    tryPorts(rec);
    ZoltSessionGuard g;
    PelkTaskEntry *t = pelk_TaskMng_Create(30, 30000, 0, tcpMasterWatch, rec);
    if (!t) return ZOLT_ER_RESOURCE_FAILED;
    // Registered in the record's task list, so tcpMasterWatch can delete its own node from there.
    SessionTaskAddNode(&rec->h.tasks, ZOLT_TASK_TCP, t);
    return 0;
}

void CloseAllTcpMasterConnections(ZoltSessionRecord *rec)
{
    TConnManager *m = TConnManager_get();
    TConnection *conns[ZOLT_MASTERS];
    {
        OzkLock l(zolt2_Lib().gMasterStatusLock);
        for (int i = 0; i < ZOLT_MASTERS; ++i) {
            conns[i] = rec->tcp_master[i];
            rec->tcp_master[i] = nullptr;
            // Slots that never connected become 2; a connected slot keeps 1 though its pointer is
            // now null, and envMasters checks both.
            if (!rec->tcp_master_connected[i]) rec->tcp_master_connected[i] = 2;
        }
    }
    // The connections are destroyed outside gMasterStatusLock, after the slots were cleared under
    // it.
    for (TConnection *&c : conns) destroyConn(m, c);
    if (m) TObject_decRef(&m->base);
}

// ---- device login steps

namespace {

// Runs an engine query or check on the caller's thread: a step at each
// round and at every login event.
template <typename Step, typename Deadline>
int runSteps(Step step, Deadline deadline)
{
    // The login event counter lets wait_steps sleep until an answer or connect arrives instead of
    // only until the next round.
    return p2pengine::wait_steps(p2pservers::kPending, step, deadline, pelk_platform_NowMs, zolt_LoginEventSeen,
                                 zolt_WaitLoginEventSince);
}

}  // namespace

int _ZOLT_Check_Server(void)
{
    p2pservers::Servers &srv = zolt2_Lib().servers;
    p2pservers::Check c;
    // The round count and interval come from this library's traits (49 and 10 in secondTraits).
    p2pservers::check_start(c, pelk_platform_NowMs(), srv.traits->check_rounds, srv.traits->check_every);
    return runSteps([&](uint32_t now) { return p2pservers::check_step(srv, c, now); },
                    [&] { return p2pservers::check_deadline(c); });
}

int ZOLT_Query_VPGServerList(void)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltSessionRecord *rec = &lib.gDeviceSessionInfo;
    p2pservers::Servers &srv = lib.servers;
    p2pservers::Query q;
    // Queries the list for the device's own uid in gDeviceSessionInfo.
    p2pservers::query_start(srv, q, rec, rec->h.uid, pelk_platform_NowMs());
    return runSteps([&](uint32_t now) { return p2pservers::query_step(srv, q, now); },
                    [&] { return p2pservers::query_deadline(q); });
}

// ---- network detection

int zolt_DetectTargets(char hosts[][64], uint16_t *ports_n, int max)
{
    Zolt2Library &lib = zolt2_Lib();
    bool nat64 = false;
    {
        std::lock_guard<std::mutex> l(lib.gMasterMutex);
        for (int i = 0; i < lib.gP2PMasterAddrIndex; ++i)
            if (strstr(lib.gP2PMasterAddrv6[i].host, "0064:ff9b")) nat64 = true;
    }
    int n = 0;
    for (const std::string &item : setting("ZENTOA_P2P2_DETECT_SERVERS", kDefaultDetect)) {
        std::string ip;
        uint16_t port;
        splitHostPort(item, &ip, &port, ZOLT_DETECT_PORT);
        in_addr a;
        // Non-IPv4 items are skipped, as are all items once max targets are filled.
        if (n >= max || inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
        snprintf(hosts[n], 64, "%s%s", nat64 ? "64:ff9b::" : "::ffff:", ip.c_str());
        ports_n[n++] = htons(port);
    }
    return n;
}

namespace {

using Detection = Zolt2Library::Detection;

void detectOk(TConnection *c, void *user)
{
    Detection *d = static_cast<Detection *>(user);
    // Success sets the library-wide flag directly as well as the detection record.
    zolt2_Lib().gbIsNetworkReachable = 1;
    zolt_RecordLocalAddress(c);
    {
        std::lock_guard<std::mutex> l(d->m);
        d->reachable = true;
        --d->pending;
    }
    zolt_LoginEvent();
}

void detectFail(TConnection *, int, void *user)
{
    Detection *d = static_cast<Detection *>(user);
    {
        std::lock_guard<std::mutex> l(d->m);
        // A failure only lowers pending; the wait loop ends when no connect is left.
        --d->pending;
    }
    zolt_LoginEvent();
}

}  // namespace

int DetectNetworkReachable(void)
{
    Zolt2Library &lib = zolt2_Lib();
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_SOCKET_FAILED;
    char hosts[ZOLT_DETECT_SERVERS][64];
    uint16_t ports[ZOLT_DETECT_SERVERS];
    // The targets are read before gDetectRunning is taken, since zolt_DetectTargets takes
    // gMasterMutex.
    int n = zolt_DetectTargets(hosts, ports, ZOLT_DETECT_SERVERS);
    // One detection at a time; its state outlives the call, so a callback
    // already under way when the connections go touches live memory.
    std::lock_guard<std::mutex> one(lib.gDetectRunning);
    Detection *d = &lib.gDetection;
    {
        std::lock_guard<std::mutex> l(d->m);
        d->pending = 0;
        d->reachable = false;
    }
    TConnection *conns[ZOLT_DETECT_SERVERS] = {};
    // The flag is cleared before any connect, so only a success in this run sets it.
    lib.gbIsNetworkReachable = 0;
    int r = 0;
    for (int i = 0; i < n; ++i) {
        if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_TCP, TCONN_ROLE_CLIENT, &conns[i]) != 0) {
            // When a connect cannot be created or set up, r is set and the wait loop is skipped.
            // The connections already started are destroyed below.
            r = ZOLT_ER_SOCKET_FAILED;
            break;
        }
        LinuxTConnection_registerRecvMsgCb(conns[i], P2PTCPConnectionRecvCallback, nullptr);
        {
            std::lock_guard<std::mutex> l(d->m);
            ++d->pending;
        }
        uint16_t port = ports[i];
        if (LinuxTConnection_setup(conns[i], hosts[i], &port, 0, detectOk, d, detectFail, d) != 0) {
            std::lock_guard<std::mutex> l(d->m);
            --d->pending;
            r = ZOLT_ER_SOCKET_FAILED;
            break;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lib.gnDetectNetworkTimeout.load());
    bool reachable = false;
    while (r == 0) {
        int pending;
        {
            std::lock_guard<std::mutex> l(d->m);
            reachable = d->reachable;
            pending = d->pending;
        }
        // Ends at the first success, when every connect has answered, when the library stops, or
        // at the deadline.
        if (reachable || pending == 0 || !zolt_Running() || std::chrono::steady_clock::now() >= until) break;
        zolt_WaitLoginEvent(100);
    }
    // Null slots are passed too; destroyConn ignores them.
    for (TConnection *&c : conns) destroyConn(m, c);
    TObject_decRef(&m->base);
    if (r != 0) return r;
    return reachable ? 0 : -1;
}
