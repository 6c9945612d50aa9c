// This library's side of the servers engine: its traits, the engine's
// window on the library (Env and Ops over the master table, the login
// record and the P2P socket), the one engine record, and the device table's
// and server lists' entry points in the library's address forms (text, the
// 20-byte address record, the masters' 16-byte address blocks).

#include "zolt_server_lists.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

using p2pservers::Addr;

// The address record the library keeps a listed server in (IPv6 family).
ZoltNetAddr recordOf(const Addr &a)
{
    // The record always has the IPv6 family; IPv4 servers arrive already mapped into the 16 bytes.
    ZoltNetAddr r{};
    r.family = ZOLT_NETADDR_V6;
    r.port = a.port_n;
    memcpy(r.addr, a.ip, sizeof r.addr);
    return r;
}

Addr addrOf(const ZoltNetAddr &r)
{
    if (r.family == ZOLT_NETADDR_V6) {
        Addr a{};
        memcpy(a.ip, r.addr, sizeof a.ip);
        a.port_n = r.port;
        return a;
    }
    // A non-V6 record keeps its IPv4 address in its first 4 bytes, in the order stored there.
    uint32_t ip;
    memcpy(&ip, r.addr, 4);
    return p2pservers::v4(ip, r.port);
}

ZoltSessionRecord *recOf(const void *owner) { return static_cast<ZoltSessionRecord *>(const_cast<void *>(owner)); }

// ---- env ----

int envMasters(void *, const void *owner, p2pservers::Master *out, int max)
{
    ZoltMasterEntry e[ZOLT_MASTERS];
    // The request is capped at the table size. zolt_MasterEntries releases gMasterMutex before
    // gMasterStatusLock is taken, so the two are not nested.
    const int n = zolt_MasterEntries(e, max < ZOLT_MASTERS ? max : ZOLT_MASTERS);
    const ZoltSessionRecord *rec = recOf(owner);
    OzkLock l(zolt2_Lib().gMasterStatusLock);
    for (int i = 0; i < n; ++i) {
        if (!zolt2_ServerAddr(e[i].host, e[i].udp_port_n, &out[i].addr)) {
            // A host text that does not parse still gives an entry: a zero address with the UDP
            // port.
            memset(&out[i].addr, 0, sizeof out[i].addr);
            out[i].addr.port_n = e[i].udp_port_n;
        }
        out[i].tcp_port = ntohs(e[i].port_n);
        // Connected over TCP only with an owner record, a TCP port on the entry, slot state 1 and
        // a live connection.
        out[i].tcp_connected = rec && e[i].port_n && rec->tcp_master_connected[i] == 1 && rec->tcp_master[i];
    }
    return n;
}

bool envTcpMode(void *) { return zolt2_Lib().gbFlagUseTcpSocket.load() != 0; }

bool envNoTcp(void *, const void *owner)
{
    ZoltSessionGuard g;
    return recOf(owner)->no_tcp_support != 0;
}

bool envStopped(void *, const void *) { return !zolt_Running(); }

bool envHello(void *) { return zolt2_Lib().gbFlagServerHello.load() != 0; }

const p2pservers::Env kEnv = {envMasters, envTcpMode, envNoTcp, envStopped, envHello};

// ---- ops ----

void opLock(void *, int part, bool on)
{
    Zolt2Library &lib = zolt2_Lib();
    // PART_DEVICES selects the device table lock; every other part selects the server list lock.
    OzkMutex &m = part == p2pservers::PART_DEVICES ? lib.gDeviceInfoLock : lib.gVPGServerListLock;
    if (on)
        ozk_mutex_lock(&m, 1);
    else
        ozk_mutex_unlock(&m);
}

int opSendQuery(void *, const void *owner, int k, bool tcp, const char *uid)
{
    ZoltSessionRecord *rec = recOf(owner);
    ZoltMasterEntry e[ZOLT_MASTERS];
    const int n = zolt_MasterEntries(e, ZOLT_MASTERS);
    // k indexes the current master table; an index beyond its count gives -1.
    if (k < 0 || k >= n) return -1;
    uint8_t msg[64];
    const int len = zolt2::EncodeQueryDevice5(msg, sizeof msg, uid, rec->h.role == 1);
    if (len <= 0) return -1;
    if (!tcp) return zolt_SendP2P(msg, len, e[k].host, e[k].udp_port_n);
    TConnection *c;
    {
        OzkLock l(zolt2_Lib().gMasterStatusLock);
        // TCP sends go only through a slot in state 1, to port_n, the try port tryPorts wrote.
        c = rec->tcp_master_connected[k] == 1 ? rec->tcp_master[k] : nullptr;
    }
    if (!c || !e[k].port_n) return -1;
    return zolt_SendMessage(c, msg, len, e[k].host, e[k].port_n);
}

void opSendHello(void *, const Addr &to)
{
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    // An address that cannot be made into text is skipped without a send.
    if (!zolt2_AddrText(recordOf(to), host, sizeof host, &port)) return;
    ZoltP2PConnHold c;
    _ZOLT_SendHello1(c.get(), host, port, 0, 1);
}

void opCloseMasters(void *, const void *owner) { CloseAllTcpMasterConnections(recOf(owner)); }

const p2pservers::Ops kOps = {opLock, opSendQuery, opSendHello, opCloseMasters, nullptr};  // no log lines here

p2pservers::Traits secondTraits()
{
    p2pservers::Traits t{};
    t.answer_max = 64;
    t.list_max = 0;
    t.stop_code = ZOLT_ER_SERVER_NO_ANSWER;
    t.check_rounds = 49;
    t.check_every = 10;
    t.rules =
        p2pservers::RULE_WAN_KEEPS_ADDRESS | p2pservers::RULE_USABLE_BY_PORT | p2pservers::RULE_FORCED_ANSWER_REPLACES;
    return t;
}

bool natNetwork()
{
    ZoltMasterEntry e[ZOLT_MASTERS];
    const int n = zolt_MasterEntries(e, ZOLT_MASTERS);
    for (int i = 0; i < n; ++i)
        if (strstr(e[i].host, "0064:ff9b")) return true;
    return false;
}

void idsOf(const uint8_t *record, uint16_t ids[3])
{
    // Three 16-bit ids, low byte first, at offsets 68, 70 and 72. The record must hold at least 74
    // bytes. Example: bytes 0x34,0x12 give 0x1234.
    for (int k = 0; k < 3; ++k) ids[k] = (uint16_t)(record[68 + 2 * k] | record[69 + 2 * k] << 8);
}

}  // namespace

const p2pservers::Traits &zolt2_ServersTraits(void)
{
    // Built once, on the first call, and shared by every later call.
    static const p2pservers::Traits traits = secondTraits();
    return traits;
}

void zolt2_WireServers(Zolt2Library &lib)
{
    p2pservers::wire(lib.servers, &zolt2_ServersTraits(), &kEnv, &kOps, nullptr);
}

bool zolt2_ServerAddr(const char *host, uint16_t port_n, Addr *out)
{
    // A server listed by its IPv4 address is found from a dual-stack socket
    // too: an IPv4-mapped text is its IPv4 address.
    if (!zolt_HostBytes(host, out->ip)) return false;
    out->port_n = port_n;
    return true;
}

void zolt_ClearServerLists(void) { p2pservers::reset(zolt2_Lib().servers); }

int _CheckDeviceWANAddr(const char *host, uint16_t port_n, const uint8_t *seen_block, int *count)
{
    Addr server;
    if (!seen_block || !zolt2_ServerAddr(host, port_n, &server)) return -1;
    uint32_t ip;
    uint16_t port;
    zolt_GetAddrBlock(seen_block, &ip, &port);
    uint32_t changes = 0;
    const int r = p2pservers::check_wan(zolt2_Lib().servers, server, ip, port, &changes);
    // count is written only when check_wan answers 2.
    if (r == 2 && count) *count = (int)changes;
    return r;
}

void ZOLT_Update_Server_ProtoVer(const char *host, uint16_t port_n, uint8_t version)
{
    Addr server;
    if (zolt2_ServerAddr(host, port_n, &server)) p2pservers::set_version(zolt2_Lib().servers, server, version);
}

uint16_t zolt_ServerListPort(const char *host)
{
    Addr want, found;
    // The lookup is by host only; the stored port of the match is returned, or 0 when none
    // matches.
    if (!zolt2_ServerAddr(host, 0, &want) || !p2pservers::find_server(zolt2_Lib().servers, want, true, &found))
        return 0;
    return found.port_n;
}

bool zolt_OtherServerPort(const sockaddr_in &other, uint16_t *port_n)
{
    // Lists are searched in index order; the first IPv4 server not equal to this address gives the
    // port.
    const Addr not_this = p2pservers::v4(other.sin_addr.s_addr, other.sin_port);
    for (int i = 0; i < ZOLT_VPG_LISTS; ++i) {
        Addr a[256];
        const int n = p2pservers::list_servers(zolt2_Lib().servers, i, a, 256);
        for (int k = 0; k < n; ++k) {
            uint32_t ip;
            if (!p2pservers::v4Of(a[k], &ip) || p2pservers::same(a[k], not_this)) continue;
            *port_n = a[k].port_n;
            return true;
        }
    }
    return false;
}

void zolt_DeviceInfoIds(const char *uid, uint16_t ids[3])
{
    // Zeroed first, so a null uid yields three zero ids.
    ids[0] = ids[1] = ids[2] = 0;
    if (uid) p2pservers::device_ids(zolt2_Lib().servers, uid, ids);
}

void zolt_ForgetDeviceInfo(const char *uid) { p2pservers::device_forget(zolt2_Lib().servers, uid); }

int __Search_DeviceInfo(const char *uid) { return p2pservers::device_find(zolt2_Lib().servers, uid); }

int __Search_VPGServerList(uint16_t a, uint16_t b, uint16_t c)
{
    const uint16_t ids[3] = {a, b, c};
    return p2pservers::list_find(zolt2_Lib().servers, ids);
}

void __Update_DeviceInfo(const uint8_t *record)
{
    // A null record or one whose first byte is 0 is ignored.
    if (!record || !record[0]) return;
    p2pservers::device_update(zolt2_Lib().servers, record);
    zolt_LoginEvent();
}

void __Update_VPGServerList(const uint8_t *record, const uint8_t *servers, int count)
{
    if (!record || !servers || count <= 0) return;
    const int max = zolt2_ServersTraits().answer_max;
    // The count is capped at answer_max (64), which also bounds addrs.
    if (count > max) count = max;
    // Looked up before the lists' lock is taken: the resolver may take its time.
    const bool nat64 = natNetwork();
    Addr addrs[64];
    int n = 0;
    for (int i = 0; i < count && n < 64; ++i) {
        ZoltNetAddr r;
        // Each server takes 16 bytes in the block. Entries that fail conversion are dropped, so n
        // may be below count.
        if (zolt_sockaddr_to_ip_addr(servers + 16 * i, nat64, &r) == 0) addrs[n++] = addrOf(r);
    }
    uint16_t ids[3];
    idsOf(record, ids);
    p2pservers::list_merge(zolt2_Lib().servers, ids, addrs, n);
    zolt_LoginEvent();
}

int zolt_ServerListIndexOfUid(const char *uid)
{
    const int index = p2pservers::list_of(zolt2_Lib().servers, uid);
    // Every negative index from the engine becomes -1.
    return index < 0 ? -1 : index;
}

int _SearchServerListIndex(const char *uid) { return zolt_ServerListIndexOfUid(uid); }

void _UpdateUdpServerList(int sid)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    Addr a[ZOLT_SESSION_SERVERS];
    const int n =
        p2pservers::list_servers(zolt2_Lib().servers, zolt_ServerListIndexOfUid(s->h.uid), a, ZOLT_SESSION_SERVERS);
    for (int k = 0; k < n; ++k) {
        const ZoltNetAddr r = recordOf(a[k]);
        bool present = false;
        // An address already present anywhere in the session's servers is skipped; a new one is
        // written to slot k.
        for (const ZoltSessionServer &e : s->servers)
            if (memcmp(&e.udp_addr, &r, sizeof r) == 0) present = true;
        if (!present) s->servers[k].udp_addr = r;
    }
}

int zolt_ServerTargets(int index, ZoltServerTarget *out, int max)
{
    Addr a[256];
    const int n = p2pservers::list_usable(zolt2_Lib().servers, index, a, max < 256 ? max : 256);
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (zolt2_AddrText(recordOf(a[i]), out[k].host, sizeof out[k].host, &out[k].port)) ++k;
    return k;
}

void CleanDeviceVPG(void)
{
    Zolt2Library &lib = zolt2_Lib();
    p2pservers::Servers &s = lib.servers;
    // Drops only the list that holds the library's own uid.
    p2pservers::list_drop(s, zolt_ServerListIndexOfUid(lib.gMyUID));
}

void zolt_ClearOwnServerLists(void) { CleanDeviceVPG(); }
