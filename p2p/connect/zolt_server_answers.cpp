// Answers of the servers to a connect's and a login's questions: the device
// query, hello and pre-check answers, and the server's word that a device
// is not logged in, has no TCP support or is logged in more than once. A
// connect's part goes to its engine.

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_device_login.h"
#include "zolt_events.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_servers.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

void text(const sockaddr_in *a, char ip[17]) { pelk_Net_AddrText(a, ip); }

// Every connecting session (state 1) for this UID, client side.
template <typename Fn>
int forConnecting(const char *uid20, Fn fn)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    int n = 0;
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
        ZoltSessionRecord &s = lib.gSessionInfo[i];
        // Only reserved client-side (role 0) slots with this 20-byte UID match. fn runs once per
        // match and the count is returned; for example, two such slots give two calls and 2. No
        // lock is taken here.
        if (s.state != ZOLT_SESSION_RESERVED || s.role != 0 || strncmp(s.uid, uid20, 20) != 0) continue;
        fn(i, s);
        ++n;
    }
    return n;
}

bool isOwnUid(const char *uid)
{
    // An empty own UID never matches.
    return zolt_ClassicLib().gMyUID[0] != '\0' && memcmp(uid, zolt_ClassicLib().gMyUID, 20) == 0;
}

}  // namespace

// ---- answers ----

void Handle_QueryDevice2R(const ZoltMessage &m)
{
    ZoltQueryAnswerMsg a;
    if (zolt_DecodeQueryAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17], mine[17];
    text(m.src, ip);
    text(&a.seen, mine);
    // The record starts with the device's UID, which is read here without a terminator; every use
    // bounds it to 20 bytes.
    const char *uid = reinterpret_cast<const char *>(a.record);
    // Only UDP answers feed the NAT classification.
    if (!m.stream) _Check_Nat_Type(&a.seen, 0);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, MyAddr %s:%d, pdevinfo2->UID[%.20s], eSockMode[%d]\n",
            mine, ntohs(a.seen.sin_port), uid, m.stream);
    // The device's own login asks too; a client takes answers for the
    // devices it is connecting to.
    bool wanted = isOwnUid(uid) || forConnecting(uid, [](int, ZoltSessionRecord &) {}) > 0;
    // An answer for neither this device nor a connect, or one with no servers, changes nothing.
    if (!wanted || a.count == 0) return;
    if (int k = zolt_MasterNumber(m.src))
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_QUREY_DEVICE2_R, from Master(%d) Addr[%s:%d]\n", k, ip,
                ntohs(m.src->sin_port));
    // The device record and server list are stored before any engine input, so the lookups below
    // find them.
    __Update_DeviceInfo(a.record);
    uint16_t ids[3];
    zolt_DeviceRecordIds(a.record, ids);
    __Update_VPGServerList(ids, a.count, a.servers);
    if (isOwnUid(uid)) p2pservers::own_answer(zolt_ClassicServers(), true);
    // Looked up for every connect: which of them waits for an answer is the
    // engine's to say, under the connect's lock. Read here, a connect whose
    // query starts between the look and the input took the answer without
    // its server list and never sent its prechecks.
    const int dev = m.stream ? -1 : __Search_DeviceInfo(uid);
    // Over a stream both indexes stay -1.
    const int list = m.stream ? -1 : __Search_VPGServerList(ids);
    // Every connect for this UID gets the input, and each engine decides whether it was waiting.
    forConnecting(uid, [&](int sid, ZoltSessionRecord &) {
        p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &r) {
                                                            p2pconn::engine_on_query_answer(e, now, zolt_Arrival(m, r),
                                                                                            dev, list);
                                                        });
    });
    zolt_ServerEventPulse();
}

void Handle_Hello1R(const ZoltMessage &m)
{
    ZoltHelloAnswerMsg a;
    if (zolt_DecodeHelloAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    // Bit 0 is set and the other bits are kept. zolt_RefreshNatStatusAt clears the whole value
    // when the NAT engine's refresh asks for it.
    zolt_ClassicLib().gbServerHello = zolt_ClassicLib().gbServerHello.load() | 1;
    // A connect whose hello runs passes the step now rather than at its
    // next round.
    for (int i = 0; zolt_ClassicLib().gSessionInfo && i < zolt_ClassicLib().gSessionNum; ++i)
        if (zolt_ClassicLib().gSessionInfo[i].state == ZOLT_SESSION_RESERVED &&
            zolt_ClassicLib().gSessionInfo[i].connect.eUDPPreConnectState == UDP_HELLO_START)
            p2pconn::driver_record_input<ZoltSessionRecord>(
                zolt_ClassicConnect().driver, i, pelk_platform_NowMs(),
                [](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_hello_answer(e, now); });
    // Only a UDP answer shows the public address this host really has, so only that one feeds the
    // NAT and WAN checks.
    if (!m.stream) {
        _Check_Nat_Type(&a.seen, 0);
        _CheckDeviceWANAddr(m.src, &a.seen, nullptr);
    }
    // The server's protocol version is taken from the header of every hello answer.
    ZOLT_Update_Server_ProtoVer(m.src, m.h.version);
    char ip[17], mine[17];
    text(m.src, ip);
    text(&a.seen, mine);
    if (a.long_form)
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_HELLO1_R_2, from = %s:%d , serialNo=%u, instanceID=%u\n", ip,
                ntohs(m.src->sin_port), a.serial, a.instance);
    else
        LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_HELLO1_R, from = %s:%d\n", ip, ntohs(m.src->sin_port));
    LogFile(0, "@ MyAddr = %s:%d\n", mine, ntohs(a.seen.sin_port));
    if (int k = zolt_MasterNumber(m.src))
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=%s, from Master(%d), my addr = %s:%d\n",
                a.long_form ? "MSG_HELLO_R_2" : "MSG_HELLO1_R", k, mine, ntohs(a.seen.sin_port));
    // A UDP socket connected to the server gives the local address of the route to it.
    // _ZOLT_GetLocalIPAddr reads that address, closes the socket and sets it back to -1, so this
    // repeats at every later UDP hello answer.
    if (zolt_ClassicLib().gLocalAddrSkt < 0 && !zolt_ClassicLib().gbFlagUseTcpSocket.load() && !m.stream) {
        // The local address the route to this server leaves from.
        zolt_ClassicLib().gLocalAddrSkt = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (zolt_ClassicLib().gLocalAddrSkt >= 0 &&
            connect(zolt_ClassicLib().gLocalAddrSkt, reinterpret_cast<const sockaddr *>(m.src), sizeof *m.src) != 0) {
            // After a failed connect the socket is -1, so _ZOLT_GetLocalIPAddr returns without
            // changing the local address.
            LogFile(0, "  [_ZOLT_GetLocalIPAddr] Error: Failed to connect\n");
            close(zolt_ClassicLib().gLocalAddrSkt);
            zolt_ClassicLib().gLocalAddrSkt = -1;
        }
        _ZOLT_GetLocalIPAddr();
    }
    zolt_ServerEventPulse();
}

// Another master than the one asked answered: over UDP the NAT type says
// so (1), and a server did answer.
void Handle_Hello1ROther(const ZoltMessage &m)
{
    // Handle_UdpBlocked changes the NAT type only for UDP messages, but the hello bit is set
    // either way.
    Handle_UdpBlocked(m);
    zolt_ClassicLib().gbServerHello = zolt_ClassicLib().gbServerHello.load() | 1;
    zolt_ServerEventPulse();
}

void Handle_PrecheckR(const ZoltMessage &m)
{
    ZoltPrecheckAnswerMsg a;
    if (zolt_DecodePrecheckAnswer(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    char ip[17];
    text(m.src, ip);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_P2P_PRECHECK1_R, from %s:%d, Device UID[%.20s] eSockMode[%d]\n", ip,
            ntohs(m.src->sin_port), a.uid, m.stream);
    // The server's protocol version is updated once for each matching connect, and not at all when
    // none matches.
    int n = forConnecting(a.uid, [&](int sid, ZoltSessionRecord &) {
        ZOLT_Update_Server_ProtoVer(m.src, m.h.version);
        p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &r) {
                                                            p2pconn::engine_on_precheck_answer(
                                                                e, now, zolt_Arrival(m, r), a.nat, a.version);
                                                        });
    });
    if (n == 0) LogFile(0, "@  [_ZOLT_thread_UDPrecv] NOT my Target ID\n");
}

void Handle_DeviceNotLogin(const ZoltMessage &m)
{
    // The UID is 20 bytes with no terminator. forConnecting compares it with strncmp bounded to
    // 20.
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    forConnecting(uid, [&](int sid, ZoltSessionRecord &) {
        p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                        [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &r) {
                                                            p2pconn::engine_on_not_logged_in(e, now,
                                                                                             zolt_Arrival(m, r));
                                                        });
    });
    char ip[17];
    text(m.src, ip);
    LogFile(0, "@[_ZOLT_thread_UDPrecv] MSG=MSG_DEVICE_NOT_LOGIN, from %s:%d\n", ip, ntohs(m.src->sin_port));
}

void Handle_NoTcpSupport(const ZoltMessage &m)
{
    char uid[20];
    if (zolt_DecodeUid(m.payload, m.h.length, uid) != 0) {
        zolt_CountDrop();
        return;
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG_NO_TCP_SUPPORT, gbIamDevice[%d]\n", zolt_ClassicLib().gbDeviceRole);
    // On a device only its own UID marks missing TCP support, and the event pulse fires either
    // way. No connect is told.
    if (zolt_ClassicLib().gbDeviceRole) {
        if (isOwnUid(uid)) zolt_ClassicLib().gDeviceSessionInfo.connect.no_tcp_support = 1;
        zolt_ServerEventPulse();
        return;
    }
    forConnecting(uid, [](int sid, ZoltSessionRecord &) {
        p2pconn::driver_record_input<ZoltSessionRecord>(
            zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
            [](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_no_tcp_support(e, now); });
    });
}

void Handle_MultiLoginR(const ZoltMessage &m)
{
    ZoltUidResultMsg a;
    if (zolt_DecodeUidResult(m.payload, m.h.length, a) != 0) {
        zolt_CountDrop();
        return;
    }
    // Only result -6 (0xFFFFFFFA) is acted on; any other result is ignored without a log line.
    if (a.result != -6) return;
    LogFile(0, "  [_ZOLT_thread_UDPrecv] Result=0xFFFFFFFA: multi-login\n");
    forConnecting(a.uid, [](int sid, ZoltSessionRecord &) {
        p2pconn::driver_record_input<ZoltSessionRecord>(
            zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
            [](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_multi_login(e, now); });
    });
}
