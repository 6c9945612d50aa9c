// Reports to the servers: the connect result (every proven path and every
// failure), the connect success for older servers, and error codes that the
// application or the library upload when the upload is on.

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_punch.h"
#include "zolt_report_msg.h"
#include "zolt_wire_addr.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// Direction bytes written into report headers: one for client-side senders and one for device-side
// senders.
enum { kDirClient = 0x24, kDirDevice = 0x14 };

void putAddr(uint8_t *p, const sockaddr_in &a)
{
    // An address whose IP and port are both zero is not written, so its slot keeps the zero bytes
    // laid down by header().
    if (a.sin_addr.s_addr != 0 || a.sin_port != 0) zolt_PutWireAddr(p, a);
}

int header(uint8_t *buf, uint16_t type, uint8_t dir, size_t len)
{
    // Zeroes the header and the whole body first, so every report field that is not written stays
    // zero. The returned length is the header plus the body.
    memset(buf, 0, ZOLT_HEADER_SIZE + len);
    ZoltPacketHeader h;
    h.type = type;
    h.direction = dir;
    h.length = (uint16_t)len;
    zolt_EncodeHeader(buf, ZOLT_HEADER_SIZE, h);
    return (int)(ZOLT_HEADER_SIZE + len);
}

// The head both reports start with: UID, current peer address, peer NAT,
// own NAT, mode.
ZoltConnectSuccess headOf(const ZoltSessionRecord &s, int mode)
{
    ZoltConnectSuccess m{};
    memcpy(m.uid, s.uid, 20);
    putAddr(m.peer, s.addr);
    m.peer_nat = s.peer_nat_type;
    m.own_nat = (uint8_t)zolt_ClassicLib().gNat.type.load();
    // Casting through int8_t keeps a negative mode as its low byte; for example, -1 is stored as
    // 0xFF.
    m.mode = (uint8_t)(int8_t)mode;
    return m;
}

void localAddresses(uint8_t *p)
{
    ZoltLocalNetworkInfo info = zolt_LocalNetwork();
    // Writes at most 4 local addresses, each in a 16-byte slot; with fewer than 4, the remaining
    // slots stay zero.
    for (int i = 0; i < info.count && i < 4; ++i) zolt_PutWireAddr(p + 16 * i, info.local[i], true);
}

void logOutcome(const ZoltSessionRecord &s, int result, int mode)
{
    if (result >= 0)
        LogFile(0, "@***[ZOLT_Connect]OK Device[%d] Client[%d] Mode[%d] UID[%s] RandomID[%u]\n",
                (int)(int8_t)s.peer_nat_type, (int)(int8_t)zolt_ClassicLib().gNat.type.load(), (int)(int8_t)mode, s.uid,
                s.random_id.value);
    else
        LogFile(0, "@***[ZOLT_Connect]Failed Device[%d] Client[%d] Mode[%d] UID[%s] RandomID[%u] Error[%d]\n",
                (int)(int8_t)s.peer_nat_type, (int)(int8_t)zolt_ClassicLib().gNat.type.load(), (int)(int8_t)mode, s.uid,
                s.random_id.value, result);
}

void sendUdp(uint8_t *msg, int len, const sockaddr_in &to)
{
    // Passes a local copy of the destination rather than the caller's address. The last argument
    // is 0 for UDP here and 1 for the stream send below.
    sockaddr_in dst = to;
    zolt_SendMessage(zolt_ClassicLib().gP2PSocket.load(), msg, len, &dst, 0, 0);
}

void sendStream(int fd, uint8_t *msg, int len, const sockaddr_in &to)
{
    sockaddr_in dst = to;
    zolt_SendMessage(fd, msg, len, &dst, 0, 1);
}

}  // namespace

void SendConnectResult(int sid, int result, int mode, const sockaddr_in *peer, int tcp_flag)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The session lock is held for the whole report; an unknown SID returns without sending or
    // logging.
    ZoltLockGuard g(lib.gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    // Counts from the process-wide start of the latest connect, not from this slot's own start.
    // The unsigned subtraction wraps rather than going negative.
    uint32_t elapsed = pelk_platform_NowMs() - zolt_ClassicConnect().start_ms.load();
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_RESULT_REPORT_LEN];
    int len = header(msg, MSG_CONNECT_RESULT, kDirClient, ZOLT_RESULT_REPORT_LEN);
    uint8_t *p = msg + ZOLT_HEADER_SIZE;
    zolt_PutConnectHead(p, headOf(*s, mode));
    cms::store_le32(p + 40, (uint32_t)result);
    cms::store_le32(p + 44, s->peer_version);
    cms::store_le32(p + 48, ZOLT_LIB_VERSION);
    cms::store_le32(p + 52, s->random_id.value);
    cms::store_le32(p + 56, s->random_id.value2);
    localAddresses(p + 60);
    // The public addresses fill bytes 124 to 251, and their flags are stored 4 bytes apart from
    // offset 444.
    for (int i = 0; i < ZOLT_WAN_HISTORY; ++i) {
        putAddr(p + 124 + 16 * i, lib.gNat.wan[i]);
        cms::store_le32(p + 444 + 4 * i, lib.gNat.wan_flags[i]);
    }
    // Punch LAN addresses occupy 252 to 315 and punch WAN addresses 316 to 443. The punch
    // parameters start at 476 and end just before the relay address at 508.
    for (int i = 0; i < 4; ++i) putAddr(p + 252 + 16 * i, s->connect.punch_lan[i]);
    for (int i = 0; i < 8; ++i) putAddr(p + 316 + 16 * i, s->connect.punch_wan[i]);
    memcpy(p + 476, s->connect.punch_params, sizeof s->connect.punch_params);
    if (peer) putAddr(p + 508, *peer);
    cms::store_le32(p + 524, elapsed);
    // Only servers at kReportVersion or above get the result. With tcp_flag 1, an open TCP socket
    // takes precedence; otherwise the report goes over UDP when a port is set. Entries with
    // neither are skipped.
    for (const p2pconn::ServerEntry &e : s->connect.servers) {
        if (e.server_version < p2pconn::kReportVersion) continue;
        if (tcp_flag == 1 && e.tcp_socket > 0)
            sendStream(e.tcp_socket, msg, len, e.tcp_addr);
        else if (e.udp_addr.sin_port != 0)
            sendUdp(msg, len, e.udp_addr);
    }
    logOutcome(*s, result, mode);
}

void SendConnectSuccess(ZoltSessionRecord *s)
{
    // A null record returns before the lock is taken.
    if (!s) return;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    sockaddr_in server{};
    // The engine chooses where the success goes; SUCCESS_NONE sends nothing and logs nothing.
    const int to = p2pconn::engine_success_to(s->connect, s->mode, &server);
    if (to == p2pconn::SUCCESS_NONE) return;
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_CONNECT_SUCCESS_LEN];
    const int len = zolt_EncodeConnectSuccess(msg, sizeof msg, ZOLT_PROTOCOL_VERSION, headOf(*s, s->mode));
    if (to == p2pconn::SUCCESS_TCP_RELAY)
        sendStream(s->path_socket[ZOLT_PATH_TCP_RELAY], msg, len, s->path_addr[ZOLT_PATH_TCP_RELAY]);
    else
        sendUdp(msg, len, to == p2pconn::SUCCESS_UDP_RELAY ? s->path_addr[ZOLT_PATH_UDP_RELAY] : server);
    logOutcome(*s, 0, s->mode);
}

static void SendConnectErrorCode_inner(ZoltSessionRecord *s, int code, const char *function, const char *detail,
                                       int detail_length)
{
    // Callers must hold the session lock. Only negative codes are sent, and only while the upload
    // flag is exactly 1.
    if (!s || code >= 0 || zolt_ClassicLib().gbErrorUpload.load() != 1) return;
    size_t n = 0;
    // Caps the detail length at ZOLT_ERROR_DETAIL_MAX; for example, 2000 becomes 1248. A null
    // pointer or a length below 1 sends no detail.
    if (detail && detail_length >= 1)
        n = (size_t)detail_length > (size_t)ZOLT_ERROR_DETAIL_MAX ? (size_t)ZOLT_ERROR_DETAIL_MAX
                                                                  : (size_t)detail_length;
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_ERROR_REPORT_BASE_LEN + ZOLT_ERROR_DETAIL_MAX];
    int len =
        header(msg, MSG_ERROR_CODE, (uint8_t)(s->role == 1 ? kDirDevice : kDirClient), ZOLT_ERROR_REPORT_BASE_LEN + n);
    uint8_t *p = msg + ZOLT_HEADER_SIZE;
    memcpy(p, s->uid, 20);
    cms::store_le32(p + 20, (uint32_t)code);
    // Copies at most 128 bytes of the function name; a shorter name stays NUL-padded by the zeroed
    // buffer.
    if (function) memcpy(p + 24, function, strnlen(function, 128));
    if (n) memcpy(p + ZOLT_ERROR_REPORT_BASE_LEN, detail, n);
    // On the TCP relay path, or when the library forces TCP, a single stream send goes to the
    // session address and the servers are skipped.
    if (s->path_kind == ZOLT_PATH_TCP_RELAY || zolt_ClassicLib().gbFlagUseTcpSocket) {
        sendStream(s->path_socket[ZOLT_PATH_TCP_RELAY], msg, len, s->addr);
        return;
    }
    // The session's server entries hold the device's server list.
    for (const p2pconn::ServerEntry &e : s->connect.servers)
        if (e.udp_addr.sin_port != 0) sendUdp(msg, len, e.udp_addr);
}

void SendConnectErrorCodeBySession(ZoltSessionRecord *s, int code, const char *function, const char *detail,
                                   int detail_length)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    SendConnectErrorCode_inner(s, code, function, detail, detail_length);
}

void SendConnectErrorCodeBySID(int sid, int code, const char *function, const char *detail, int detail_length)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    // An unknown SID yields null, which the inner function ignores.
    SendConnectErrorCode_inner(zolt_SessionAt(sid), code, function, detail, detail_length);
}

void ZOLT_SendErrorCode(int sid, int code, const char *function, const char *detail, int detail_length)
{
    SendConnectErrorCodeBySID(sid, code, function, detail, detail_length);
}
