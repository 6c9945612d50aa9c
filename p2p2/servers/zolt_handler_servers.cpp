// Packet handler: answers of masters and servers, device-login answers,
// capability queries and diagnostic pings.

#include <string.h>
#include <sys/time.h>

#include "byte_io.h"
#include "zolt_capability_wait.h"
#include "zolt_handler.h"
#include "zolt_connect_servers.h"
#include "zolt_nat_type.h"
#include "zolt_library_state.h"
#include "zolt_device.h"
#include "zolt_masters.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

namespace {

// Transport 0 is a datagram; any other value makes udp() false, and the rest of this file treats
// those frames as TCP.
bool udp(const ZoltRx &rx) { return rx.transport == 0; }

// Every session greeting the servers learns that one answered.
void helloAnswered()
{
    // Both hello-answer handlers call this. A direct answer and an "_OTHER" answer therefore
    // advance the same sessions: only slots in udp_query_state 3 move to 4, and every other state
    // is left as it is.
    Zolt2Library &lib = zolt2_Lib();
    for (int sid = 0; sid < lib.gSessionCount; ++sid)
        if (lib.gSessionInfo[sid].udp_query_state == 3) lib.gSessionInfo[sid].udp_query_state = 4;
}

// The server list of a device record arrived (query answers 2, 4 and 5).
void mergeServerList(const uint8_t *record, const uint8_t *servers, int count)
{
    // The device info is updated from the record before the server list, and both updates read the
    // same record buffer.
    __Update_DeviceInfo(record);
    __Update_VPGServerList(record, servers, count);
}

// The same from the fields of an answer that carries no whole record.
void mergeServerList(const char *uid, const uint16_t ids[3], uint16_t count, const uint8_t *servers, int in_payload)
{
    // The record starts zeroed, so every field not written here stays zero. Bytes 0..19 hold the
    // uid, three little-endian 16-bit ids go at offsets 68, 70 and 72, and the count goes at 74.
    // For ids {1,2,3}, bytes 68..73 become 01 00 02 00 03 00. The number of servers actually
    // passed on is in_payload, not count.
    uint8_t record[ZOLT_DEVICE_RECORD] = {};
    memcpy(record, uid, 20);
    for (int k = 0; k < 3; ++k) cms::store_le16(record + 68 + 2 * k, ids[k]);
    cms::store_le16(record + 74, count);
    mergeServerList(record, servers, in_payload);
}

// What a connecting session does once its device's servers are known.
void serversKnown(const ZoltRx &rx, const char *uid)
{
    // With no connecting session for the uid nothing changes. Over UDP only a session in
    // udp_query_state 1 takes the list index and moves to 2, but the UDP server list is refreshed
    // in any state. Over TCP only tcp_state 4 moves to 5.
    int sid = __Search_OnConnectSessionByUID(uid);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    if (udp(rx)) {
        if (s->udp_query_state == 1) {
            s->server_list_index = zolt_ServerListIndexOfUid(uid);
            s->udp_query_state = 2;
        }
        _UpdateUdpServerList(sid);
    } else if (s->tcp_state == 4) {
        s->tcp_state = 5;
    }
}

void forceUpdateServerList()
{
    // When own_answer (called with true) reports true, the own server lists are cleared, so the
    // merge that follows rebuilds them from this answer.
    if (p2pservers::own_answer(zolt2_Lib().servers, true)) zolt_ClearOwnServerLists();
}

void noTcpSupport(const ZoltRx &rx)
{
    char uid[20];
    // An undecodable message is dropped. The own uid sets the device-wide flag; any other uid
    // flags only the connecting session with that uid.
    if (zolt2::DecodeUid(rx.p, rx.len, uid) != 0) return;
    if (zolt_IsOwnUid(uid)) {
        zolt2_Lib().gDeviceSessionInfo.no_tcp_support = 1;
        return;
    }
    if (ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(uid))) s->no_tcp_support = 1;
}

void queryDevice2R(const ZoltRx &rx)
{
    zolt2::QueryDevice2R m;
    if (zolt2::DecodeQueryDevice2R(rx.p, rx.len, m) != 0) return;
    // The uid is the first 20 bytes of the record, the same place the other mergeServerList
    // overload writes it.
    const char *uid = reinterpret_cast<const char *>(m.record);
    const bool own = zolt_IsOwnUid(uid);
    ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(uid));
    // An answer about neither the own uid nor a connecting session is dropped before any state
    // changes.
    if (!own && !s) return;
    // With neither flag bit set, capability byte 2 is cleared. For the own uid it lives in
    // gSelfCapability from offset 28, where queryDevice4R stores the caps; otherwise it is cleared
    // in the session's caps.
    if (!(rx.h.flag_byte & (ZOLT_SF_BIT2 | ZOLT_SF_BIT3))) {
        if (own)
            zolt2_Lib().gSelfCapability[28 + 2] = 0;
        else
            s->capability.caps[2] = 0;
    }
    if (udp(rx)) {
        // Only a datagram feeds the NAT check, with the 16 bytes starting at payload offset 76
        // copied into a local buffer.
        uint8_t block[16];
        memcpy(block, rx.p + 76, 16);
        _Check_Nat_Type(block, 0);
    }
    if (own) forceUpdateServerList();
    // A count of 0 merges nothing and leaves the connecting session where it is.
    if (m.count > 0) {
        mergeServerList(m.record, m.servers, m.servers_in_payload);
        serversKnown(rx, uid);
    }
}

// The login answers and flags move the login engine's schedule.
void loginAnswer(const ZoltRx &rx, bool login1)
{
    char uid[20];
    uint32_t ip = 0;
    uint16_t port = 0;
    // The login1 form also carries an address. A decode failure or a uid other than the own one
    // drops the message.
    if ((login1 ? zolt2::DecodeUidAddr(rx.p, rx.len, uid, &ip, &port) : zolt2::DecodeUid(rx.p, rx.len, uid)) != 0 ||
        !zolt_IsOwnUid(uid))
        return;
    // The fields not filled below stay zero; only a UDP login1 answer fills the two counters.
    p2plogin::Answer a{login1, udp(rx), 0, 0, ip, port};
    if (login1 && udp(rx)) {
        // The address block follows the 20-byte uid. The number of changes found by
        // _CheckDeviceWANAddr is passed on with the answer.
        const uint8_t *block = rx.p + 20;
        _Check_WAN_Addr(block);
        int count = 0;
        a.wan = _CheckDeviceWANAddr(rx.host, rx.port, block, &count);
        a.changes = (uint32_t)count;
    }
    ZoltSessionGuard g;
    // The login engine is fed under the session lock, with the current time in milliseconds.
    p2plogin::on_answer(zolt2_Lib().login, pelk_platform_NowMs(), a);
}

void loginFlag(const ZoltRx &rx, bool set)
{
    char uid[20];
    if (zolt2::DecodeUid(rx.p, rx.len, uid) != 0 || !zolt_IsOwnUid(uid)) return;
    ZoltSessionGuard g;
    p2plogin::on_flag(zolt2_Lib().login, set);
}

void precheckR(const ZoltRx &rx)
{
    zolt2::PrecheckR m;
    if (zolt2::DecodePrecheckR(rx.p, rx.len, m) != 0) return;
    int sid = __Search_OnConnectSessionByUID(m.uid);
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    {
        // The server-list lock covers the protocol-version updates and the strategy choice
        // together.
        OzkLock l(zolt2_Lib().gVPGServerListLock);
        ZOLT_Update_Server_ProtoVer(rx.host, rx.port, rx.h.version);
        _UpdateServerProtocolVersion(sid, rx.transport, rx.host, rx.port, rx.h.version);
        // The strategy is chosen once, only while it is 0 and the session is at udp_query_state 5
        // or tcp_state 9. "old" means a header version below 10 or a peer library version below
        // 0x010E0000. Example: header 12 with 0x010D0000 is old, giving form 0 and strategy 2.
        // Header 10 with 0x010E0000 gives form 10 and strategy 1.
        if (s->strategy == 0 && (s->udp_query_state == 5 || s->tcp_state == 9)) {
            const bool old = rx.h.version < 10 || m.version < 0x010E0000;
            s->msg_form_version = old ? 0 : 10;
            s->h.peer_level = s->msg_form_version;
            s->strategy = old ? 2 : 1;
        }
    }
    // Over TCP, a session at tcp_state 9 moves to 10 with its timer reset, and each relay entry in
    // state 9 whose tcp_addr equals the sender (Check_Addr_TheSame returns 0) moves to 12. Over
    // UDP, udp_query_state 5 moves to 6.
    if (!udp(rx)) {
        if (s->tcp_state == 9) {
            s->tcp_state = 10;
            s->tcp_elapsed_ms = 0;
        }
        ZoltNetAddr from;
        if (zolt_netaddr_put_content(rx.host, rx.port, &from) == 0)
            for (ZoltSessionServer &e : s->servers)
                if (e.tcp_relay_state == 9 && Check_Addr_TheSame(&e.tcp_addr, &from) == 0) e.tcp_relay_state = 12;
    } else if (s->udp_query_state == 5) {
        s->udp_query_state = 6;
    }
    // The peer's NAT type and library version are stored whatever the transport or state.
    s->h.peer_nat_type = m.nat;
    s->peer_lib_version = m.version;
}

void precheckResult(const ZoltRx &rx)
{
    char uid[20];
    int32_t result;
    // Only result -6 acts, and multi_login is set only when the session's first_answer is 1.
    if (zolt2::DecodeUidResult(rx.p, rx.len, uid, &result) != 0 || result != -6) return;
    ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(uid));
    if (s && s->first_answer == 1) s->multi_login = 1;
}

void deviceStatus(const ZoltRx &rx)
{
    char uid[20];
    if (zolt2::DecodeUid(rx.p, rx.len, uid) != 0) return;
    int sid = __Search_OnConnectSessionByUID(uid);
    if (sid < 0) return;
    // The message type is passed as the status, so the callee tells not-logged-in from sleep by
    // it.
    _UpdateDeviceStatus(sid, rx.host, rx.port, rx.h.type);
    _UpdateServerProtocolVersion(sid, rx.transport, rx.host, rx.port, rx.h.version);
}

void capabilityQuery(const ZoltRx &rx)
{
    Zolt2Library &lib = zolt2_Lib();
    char asked[28];
    // Version 5 or lower gets no reply at all.
    if (rx.h.version <= 5 || zolt2::DecodeQueryCapability(rx.p, rx.len, asked) != 0) return;
    zolt2::CapabilityR m;
    memcpy(m.uid, lib.gMyUID, sizeof m.uid);
    // Asked about the own uid, count is the hello flag plus one: 1 before any hello answer, 2
    // after. Any other uid gives -1. The reply still goes out in both cases, carrying the 7 own
    // capability bytes.
    m.count = zolt_IsOwnUid(asked) ? lib.gbFlagServerHello.load() + 1 : -1;
    memcpy(m.caps, lib.gSelfCapability + 28, 7);
    uint8_t msg[128];
    int len = zolt2::EncodeCapabilityR(msg, sizeof msg, m);
    if (len > 0) zolt_SendP2P(msg, len, rx.host, rx.port);
}

void capabilityAnswer(const ZoltRx &rx)
{
    // An old peer is reported as -2 with no uid or caps.
    if (rx.h.version <= 5) {
        zolt_CapabilityAnswered(nullptr, -2, nullptr);
        return;
    }
    zolt2::CapabilityR m;
    // Answers with a count below 1 are dropped, such as the -1 that capabilityQuery sends for a
    // uid that is not its own.
    if (zolt2::DecodeCapabilityR(rx.p, rx.len, m) != 0 || m.count < 1) return;
    zolt_CapabilityAnswered(m.uid, m.count, m.caps);
}

void helloR(const ZoltRx &rx)
{
    Zolt2Library &lib = zolt2_Lib();
    // The flag is set first, so later capability answers already report it.
    lib.gbFlagServerHello = 1;
    // Only a UDP answer long enough to hold the address block feeds the NAT and WAN checks.
    if (udp(rx) && rx.len >= ZOLT_ADDR_BLOCK_SIZE) {
        _Check_Nat_Type(rx.p, 0);
        int count = 0;
        _CheckDeviceWANAddr(rx.host, rx.port, rx.p, &count);
    }
    ZOLT_Update_Server_ProtoVer(rx.host, rx.port, rx.h.version);
    // An answer shorter than 24 bytes, while not on the TCP socket, makes the local IP address be
    // read again.
    if (rx.len < 24 && !lib.gbFlagUseTcpSocket) _ZOLT_GetLocalIPAddr();
    helloAnswered();
}

void helloROther(const ZoltRx &rx)
{
    zolt2_Lib().gbFlagServerHello = 1;
    // A UDP "_OTHER" answer marks UDP as blocked, yet it still counts as a hello answer.
    if (udp(rx)) zolt_UdpBlocked();
    helloAnswered();
}

void pingModule(const ZoltRx &rx)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // This is milliseconds since the epoch, truncated to 32 bits. Example: tv_sec 2 and tv_usec
    // 345678 give 2345.
    uint32_t ms = (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    uint8_t msg[128];
    int len = zolt2::EncodePingModuleAck(msg, sizeof msg, rx.p, rx.len, ms);
    // The ack built from the received payload goes back on the connection it came by.
    if (len > 0) zolt_SendMessage(rx.conn, msg, len, rx.host, rx.port);
}

void queryDevice4R(const ZoltRx &rx)
{
    Zolt2Library &lib = zolt2_Lib();
    zolt2::QueryDevice4R m;
    if (zolt2::DecodeQueryDevice4R(rx.p, rx.len, m) != 0) return;
    // The NAT check reads from payload offset 28, and runs before the uid is checked.
    if (udp(rx)) _Check_Nat_Type(rx.p + 28, 0);
    const bool own = zolt_IsOwnUid(m.uid);
    ZoltSessionRecord *s = zolt_Record(__Search_OnConnectSessionByUID(m.uid));
    if (!own && !s) return;
    if (own) {
        // For the own uid, the uid goes into bytes 0..19 and the 7 caps into bytes 28..34.
        memcpy(lib.gSelfCapability, m.uid, 20);
        memcpy(lib.gSelfCapability + 28, m.caps, 7);
    } else {
        // The session's capability is zeroed and then overwritten with the start of the raw
        // payload, cut to the record size. A shorter payload leaves the tail zero.
        memset(&s->capability, 0, sizeof s->capability);
        memcpy(&s->capability, rx.p, rx.len < sizeof s->capability ? rx.len : sizeof s->capability);
    }
    // Unlike answers 2 and 5, no session is advanced here.
    if (m.count > 0) mergeServerList(m.uid, m.ids, m.count, m.servers, m.servers_in_payload);
}

void queryDevice5R(const ZoltRx &rx)
{
    zolt2::QueryDevice5R m;
    if (zolt2::DecodeQueryDevice5R(rx.p, rx.len, m) != 0) return;
    // The NAT check reads from payload offset 36.
    if (udp(rx)) _Check_Nat_Type(rx.p + 36, 0);
    // A logged-in device takes only answers about its own uid, and clears its own lists first.
    // Otherwise only answers for a connecting session are taken.
    if (zolt2_Lib().gbDeviceLoggedIn) {
        if (!zolt_IsOwnUid(m.uid)) return;
        forceUpdateServerList();
    } else if (__Search_OnConnectSessionByUID(m.uid) < 0) {
        return;
    }
    if (!m.servers) return;
    // server_count serves both as the record's count, cut to 16 bits, and as the number of servers
    // passed.
    mergeServerList(m.uid, m.ids, (uint16_t)m.server_count, m.servers, m.server_count);
    serversKnown(rx, m.uid);
}

// Datagrams that claim to be a master's or a server's answer are taken only
// from the masters and the servers of the lists (a TCP frame comes by a
// connection this end made to one of them).
bool fromOurServers(const ZoltRx &rx)
{
    // TCP frames pass without any address check.
    if (!udp(rx)) return true;
    switch (rx.h.type) {
    case MSG_NO_TCP_SUPPORT:
    case MSG_QUREY_DEVICE2_R:
    case MSG_QUERY_DEVICE2_R_OTHER:
    case MSG_QUREY_DEVICE4_R:
    case MSG_QUERY_DEVICE4_R_OTHER:
    // Query answers and the no-TCP notice must come from a master's exact address and port.
    case MSG_QUERY_DEVICE5_R: return zolt_IsMasterAddress(rx.host, rx.port);
    case MSG_DEVICE_LOGIN_R:
    case MSG_DEVICE_LOGIN1_R:
    case MSG_DEVICE_LOGIN1_R_OTHER:
    case MSG_DEVICE_LOGIN_FLAG_SET:
    case MSG_DEVICE_LOGIN_FLAG_CLEAR:
    case MSG_HELLO1_R:
    case MSG_HELLO1_R_OTHER:
    case MSG_DIAG_HELLO_R:
    case MSG_DIAG_HELLO_R_OTHER:
        // A server answers a login sent to another of its ports too.
        return zolt_ServerListPort(rx.host) != 0 || zolt_IsMasterAddress(rx.host, rx.port);
    // Every other type, including precheck, capability and ping, is taken from any sender.
    default: return true;
    }
}

}  // namespace

void zolt_HandleServerMessage(ZoltRx &rx)
{
    // A rejected datagram is counted in bad_fields and dropped before dispatch.
    if (!fromOurServers(rx)) {
        ++zolt2_Lib().gRxCounters.bad_fields;
        return;
    }
    switch (rx.h.type) {
    case MSG_NO_TCP_SUPPORT: noTcpSupport(rx); break;
    case MSG_QUREY_DEVICE2_R: queryDevice2R(rx); break;
    // These answers only mark UDP as blocked, and only when they arrive by datagram.
    case MSG_QUERY_DEVICE2_R_OTHER:
    case MSG_DEVICE_LOGIN1_R_OTHER:
    case MSG_QUERY_DEVICE4_R_OTHER:
        if (udp(rx)) zolt_UdpBlocked();
        break;
    case MSG_DEVICE_LOGIN_R: loginAnswer(rx, false); break;
    case MSG_DEVICE_LOGIN1_R: loginAnswer(rx, true); break;
    case MSG_DEVICE_LOGIN_FLAG_SET: loginFlag(rx, true); break;
    case MSG_DEVICE_LOGIN_FLAG_CLEAR: loginFlag(rx, false); break;
    case MSG_P2P_PRECHECK1_R: precheckR(rx); break;
    case MSG_P2P_PRECHECK_RESULT: precheckResult(rx); break;
    case MSG_DEVICE_NOT_LOGIN:
    case MSG_DEVICE_SLEEP: deviceStatus(rx); break;
    case MSG_QUREY_CAPABILITY: capabilityQuery(rx); break;
    case MSG_QUREY_CAPABILITY_R: capabilityAnswer(rx); break;
    case MSG_HELLO1_R:
    case MSG_DIAG_HELLO_R: helloR(rx); break;
    case MSG_HELLO1_R_OTHER:
    case MSG_DIAG_HELLO_R_OTHER: helloROther(rx); break;
    case DIAG_PING_MODULE: pingModule(rx); break;
    case MSG_QUREY_DEVICE4_R: queryDevice4R(rx); break;
    case MSG_QUERY_DEVICE5_R: queryDevice5R(rx); break;
    default: break;  // 0x100A, the punch filler and types this end does not take
    }
}
