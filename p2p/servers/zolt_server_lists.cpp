// The classic library's side of the servers engine: its traits, the
// engine's window on the library (Env and Ops over the master table, the
// login record and the P2P socket), the one engine record, and the device
// table's and server lists' entry points in the library's address form.

#include <arpa/inet.h>
#include <string.h>

#include "servers_engine.h"
#include "zolt_connect.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "connect_gate.h"
#include "zolt_log_file.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

namespace {

using p2pservers::Addr;

// The address and the port stay in network byte order as the sockaddr_in holds them.
Addr addrOf(const sockaddr_in &a) { return p2pservers::v4(a.sin_addr.s_addr, a.sin_port); }

sockaddr_in sockaddrOf(const Addr &a)
{
    // Zero-initialised, so every field other than family, port and address is 0.
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = a.port_n;
    // ip starts at 0 before v4Of fills it.
    uint32_t ip = 0;
    p2pservers::v4Of(a, &ip);
    s.sin_addr.s_addr = ip;
    return s;
}

// The engine hands the owner back as an opaque const pointer; the cast restores the session
// record, without const, because the library's functions take a mutable record.
ZoltSessionRecord *recordOf(const void *owner) { return static_cast<ZoltSessionRecord *>(const_cast<void *>(owner)); }

// ---- env ----

int envMasters(void *, const void *owner, p2pservers::Master *out, int max)
{
    // The master table is copied before the session lock is taken, then the owner's TCP sockets
    // and states are read under that lock.
    sockaddr_in all[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(all);
    const ZoltSessionRecord *s = recordOf(owner);
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int n = 0;
    // At most the smaller of ZOLT_MASTER_ADDRS and max entries are filled, and n is their count.
    for (; n < ZOLT_MASTER_ADDRS && n < max; ++n) {
        out[n].addr = addrOf(all[n]);
        out[n].tcp_port = p2pservers::kTcpTryPort[n];
        // Connected needs both an open socket and the connected state; a null owner marks every
        // master unconnected.
        out[n].tcp_connected = s && s->tcp_master_socket[n] >= 0 && s->tcp_master_state[n] == ZOLT_TCP_MASTER_CONNECTED;
    }
    return n;
}

bool envTcpMode(void *) { return zolt_ClassicLib().gbFlagUseTcpSocket.load() != 0; }

bool envNoTcp(void *, const void *owner)
{
    // The owner must be non-null here, unlike in envStopped.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    return recordOf(owner)->connect.no_tcp_support != 0;
}

bool envStopped(void *, const void *owner)
{
    // Without an owner only an uninitialised library counts as stopped.
    if (!owner) return !zolt_IsInitialized();
    const ZoltSessionRecord *s = recordOf(owner);
    // With an owner, a thread exit, or a stopped device search on a role-0 session, also stops it.
    return !zolt_IsInitialized() || zolt_ClassicLib().gbThreadExit.load() || (s->role == 0 && _IsStopSearchDevice(s));
}

// Only bit 0 of the hello flag is read.
bool envHello(void *) { return (zolt_ClassicLib().gbServerHello.load() & 1) != 0; }

// Aggregate initialisation: the order must match the members of p2pservers::Env.
const p2pservers::Env kEnv = {envMasters, envTcpMode, envNoTcp, envStopped, envHello};

// ---- ops ----

void opLock(void *, int part, bool on)
{
    // PART_DEVICES selects the device table's lock; any other part selects the server lists' lock.
    pthread_mutex_t &m =
        part == p2pservers::PART_DEVICES ? zolt_ClassicLib().gDeviceInfoLock : zolt_ClassicLib().gServerListLock;
    if (on)
        pthread_mutex_lock(&m);
    else
        pthread_mutex_unlock(&m);
}

int opSendQuery(void *, const void *owner, int k, bool tcp, const char *uid)
{
    sockaddr_in masters[ZOLT_MASTER_ADDRS];
    zolt_MasterSnapshot(masters);
    // The index is checked only after the snapshot; one outside the master table gives -1.
    if (k < 0 || k >= ZOLT_MASTER_ADDRS) return -1;
    // UDP queries go out on the shared P2P socket to the master's listed address and port.
    if (!tcp) return _ZOLT_SendQuryDevice2_Internal(zolt_ClassicLib().gP2PSocket.load(), &masters[k], uid, 1, 0);
    // The connection stays while its query goes.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    const int fd = recordOf(owner)->tcp_master_socket[k];
    sockaddr_in to = masters[k];
    // The TCP port table is in host order, so it is converted here, whereas the snapshot's address
    // stays as it is.
    to.sin_port = htons(p2pservers::kTcpTryPort[k]);
    // A master without an open TCP socket gives -1 and nothing is sent.
    return fd < 0 ? -1 : _ZOLT_SendQuryDevice2_Internal(fd, &to, uid, 1, 1);
}

void opSendHello(void *, const Addr &to)
{
    const sockaddr_in a = sockaddrOf(to);
    _ZOLT_SendHello1(zolt_ClassicLib().gP2PSocket.load(), &a, 0);
}

// The engine's owner is the session record whose TCP master sockets are closed.
void opCloseMasters(void *, const void *owner) { CloseAllTcpMasterSocket(recordOf(owner)); }

// Engine log lines go to the library log at level 0.
void opLog(void *, const char *fmt, va_list ap) { LogFileV(0, fmt, ap); }

// Aggregate initialisation: the order must match the members of p2pservers::Ops.
const p2pservers::Ops kOps = {opLock, opSendQuery, opSendHello, opCloseMasters, opLog};

p2pservers::Traits classicTraits()
{
    p2pservers::Traits t{};
    // An answer's servers are capped at the same bound as a list's.
    t.answer_max = ZOLT_LIST_MAX_SERVERS;
    t.list_max = ZOLT_LIST_MAX_SERVERS;  // a list never holds more servers than a session has entries
    t.stop_code = ZOLT_ER_CONNECT_STOPPED;
    t.check_rounds = ZOLT_CHECK_SERVER_STEPS;
    t.check_every = 10;
    t.rules = p2pservers::RULE_FORGET_WHOLE_RECORD;
    return t;
}

}  // namespace

const p2pservers::Traits &zolt_ClassicServersTraits(void)
{
    // Built once, on the first call; C++ makes that first initialisation thread-safe.
    static const p2pservers::Traits traits = classicTraits();
    return traits;
}

p2pservers::Servers &zolt_ClassicServers(void) { return zolt_ClassicLib().servers; }

void zolt_ClassicServersWire(p2pservers::Servers &servers)
{
    // Each Env and Ops callback above ignores its first void * argument.
    p2pservers::wire(servers, &zolt_ClassicServersTraits(), &kEnv, &kOps, nullptr);
}

// ---- the device table ----

void __Update_DeviceInfo(const uint8_t record[ZOLT_DEVICE_RECORD_SIZE])
{
    // The record must hold ZOLT_DEVICE_RECORD_SIZE bytes.
    p2pservers::device_update(zolt_ClassicServers(), record);
}

int __Search_DeviceInfo(const char *uid) { return p2pservers::device_find(zolt_ClassicServers(), uid); }

bool zolt_DeviceListIds(const char *uid, uint16_t ids[3])
{
    return p2pservers::device_ids(zolt_ClassicServers(), uid, ids);
}

void zolt_ForgetDevice(const char *uid) { p2pservers::device_forget(zolt_ClassicServers(), uid); }

void zolt_DeviceTableReset(void) { p2pservers::reset_devices(zolt_ClassicServers()); }

// ---- the server lists ----

void __Update_VPGServerList(const uint16_t ids[3], int count, const sockaddr_in *servers)
{
    Addr addrs[ZOLT_LIST_MAX_SERVERS];
    // n is count clamped to the local array: a null list or a count of 0 or less gives 0, and a
    // count above ZOLT_LIST_MAX_SERVERS gives ZOLT_LIST_MAX_SERVERS.
    const int n = servers && count > 0 ? (count < ZOLT_LIST_MAX_SERVERS ? count : ZOLT_LIST_MAX_SERVERS) : 0;
    // Only the first n addresses are converted, while the count passed on below stays the
    // master's.
    for (int i = 0; i < n; ++i) addrs[i] = addrOf(servers[i]);
    // The log names the count the master sent.
    p2pservers::list_merge(zolt_ClassicServers(), ids, servers ? addrs : nullptr, count);
}

int __Search_VPGServerList(const uint16_t ids[3]) { return p2pservers::list_find(zolt_ClassicServers(), ids); }

int zolt_ServerListCopy(int index, sockaddr_in *out, int max)
{
    Addr a[ZOLT_LIST_MAX_SERVERS];
    // max is clamped so the engine never writes past the local array; out must have room for the n
    // returned.
    const int n = p2pservers::list_servers(zolt_ClassicServers(), index, a,
                                           max < ZOLT_LIST_MAX_SERVERS ? max : ZOLT_LIST_MAX_SERVERS);
    // Each engine address goes back to sockaddr_in form, in network byte order.
    for (int i = 0; i < n; ++i) out[i] = sockaddrOf(a[i]);
    return n;
}

int zolt_ServerListUsable(int index, sockaddr_in *out, int max)
{
    Addr a[ZOLT_LIST_MAX_SERVERS];
    // Clamped like zolt_ServerListCopy; out must have room for the n returned.
    const int n = p2pservers::list_usable(zolt_ClassicServers(), index, a,
                                          max < ZOLT_LIST_MAX_SERVERS ? max : ZOLT_LIST_MAX_SERVERS);
    for (int i = 0; i < n; ++i) out[i] = sockaddrOf(a[i]);
    return n;
}

int _SearchServerListIndex(const char *uid)
{
    uint16_t ids[3];
    // Two lookups: the device must be known and have list identifiers, then those identifiers must
    // name a list. Each failure logs and gives -1.
    const int dev = __Search_DeviceInfo(uid);
    if (dev < 0 || !zolt_DeviceListIds(uid, ids)) {
        LogFile(0, "[_SearchServerListIndex]__Search_DeviceInfo failed!\n");
        return -1;
    }
    LogFile(0, "[_SearchServerListIndex]__Search_VPGServerList call idx[%d] VPG[%d:%d:%d]\n", dev, ids[0], ids[1],
            ids[2]);
    const int idx = __Search_VPGServerList(ids);
    if (idx < 0) {
        LogFile(0, "[_SearchServerListIndex]__Search_VPGServerList failed!\n");
        return -1;
    }
    return idx;
}

void ZOLT_Update_Server_ProtoVer(const sockaddr_in *server, uint8_t version)
{
    // A null server is ignored.
    if (server) p2pservers::set_version(zolt_ClassicServers(), addrOf(*server), version);
}

int _CheckDeviceWANAddr(const sockaddr_in *server, const sockaddr_in *wan, uint32_t *count_out)
{
    // Null arguments give -1; the WAN address and port go on in network byte order.
    if (!server || !wan) return -1;
    return p2pservers::check_wan(zolt_ClassicServers(), addrOf(*server), wan->sin_addr.s_addr, wan->sin_port,
                                 count_out);
}

bool zolt_IsServerOf(const char *uid, const sockaddr_in *a)
{
    uint16_t ids[3];
    // A null or empty UID, or an unknown device, is rejected before any list lookup.
    if (!a || !uid || uid[0] == '\0' || !zolt_DeviceListIds(uid, ids)) return false;
    const int list = __Search_VPGServerList(ids);
    if (list < 0) return false;
    sockaddr_in servers[ZOLT_LIST_MAX_SERVERS];
    // The list is copied whole and compared against the sender.
    const int n = zolt_ServerListCopy(list, servers, ZOLT_LIST_MAX_SERVERS);
    return p2pconn::from_server(*a, 0, servers, n, false);
}

bool zolt_FindServerByIp(uint32_t ip, sockaddr_in *out)
{
    Addr found;
    if (!p2pservers::find_server(zolt_ClassicServers(), p2pservers::v4(ip, 0), true, &found)) return false;
    // out may be null, so that the call only tests whether such a server exists.
    if (out) *out = sockaddrOf(found);
    return true;
}

void zolt_ServerListsReset(void) { p2pservers::reset_lists(zolt_ClassicServers()); }
