// The send routine and the message builders.

#include "zolt_send.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "cross_log.h"
#include "tconn_manager.h"
#include "zolt_library_state.h"
#include "zolt_address.h"
#include "zolt_message_codec.h"

bool zolt2_AddrText(const ZoltNetAddr &a, char *text, int size, uint16_t *port_n)
{
    // A record whose address bytes and port are all zero counts as empty and is rejected before
    // the per-thread cache is touched.
    static const uint8_t kZero[16] = {};
    if (memcmp(a.addr, kZero, sizeof kZero) == 0 && a.port == 0) return false;
    // Sessions send to one address many times in a row: its text is kept.
    thread_local ZoltNetAddr last;
    thread_local char lastText[ZOLT_ADDR_TEXT_MAX];
    thread_local uint16_t lastPort = 0;
    thread_local bool valid = false;
    // The cache holds the text and port of the last address converted on this thread, and
    // conversion runs again only when the whole record differs bytewise. On failure `valid` stays
    // false, so the next call converts again instead of reusing stale text, and `last` keeps its
    // old value.
    if (!valid || memcmp(&last, &a, sizeof a) != 0) {
        valid = zolt_netaddr_get_content(&a, sizeof lastText, lastText, &lastPort, nullptr) == 0;
        if (!valid) return false;
        last = a;
    }
    if (text && size > 0) {
        size_t n = strnlen(lastText, (size_t)size - 1);
        memcpy(text, lastText, n);
        text[n] = '\0';
    }
    if (port_n) *port_n = lastPort;
    return true;
}

// The header flag is set in the caller's buffer, not only in the copy, so the caller's message
// changes. Lengths outside ZOLT_HEADER_SIZE..ZOLT_MESSAGE_MAX, null pointers and send failures all
// return 0. Otherwise the byte count the connection reports back through `n` is returned.
int zolt_SendMessage(TConnection *conn, uint8_t *msg, int length, const char *host, uint16_t port_n)
{
    if (!conn || !msg || !host || length < ZOLT_HEADER_SIZE || length > ZOLT_MESSAGE_MAX) return 0;
    // The flag is set before scrambling so the scrambled copy carries it. ORing it again on a
    // resend changes nothing.
    msg[3] |= ZOLT_HF_SENT;
    uint8_t out[ZOLT_MESSAGE_MAX] = {};
    zolt_ScrambleForSend(msg, out, (size_t)length);
    int n = length;
    if (LinuxTConnection_sendMessageTo(conn, host, port_n, out, &n) != 0) return 0;
    return n;
}

// Each message is scrambled into its own ZOLT_MESSAGE_MAX slot of a per-thread buffer, which is
// reused and zeroed on every call. A bad length at index i returns 0 with nothing sent, although
// messages 0..i-1 already have the flag set.
int zolt_SendMessages(TConnection *conn, uint8_t *const *msgs, const int *lengths, int count, const char *host,
                      uint16_t port_n)
{
    if (!conn || !msgs || !lengths || !host || count <= 0) return 0;
    thread_local std::vector<uint8_t> out;
    out.assign((size_t)count * ZOLT_MESSAGE_MAX, 0);
    std::vector<const uint8_t *> data((size_t)count);
    for (int i = 0; i < count; ++i) {
        if (lengths[i] < ZOLT_HEADER_SIZE || lengths[i] > ZOLT_MESSAGE_MAX) return 0;
        uint8_t *o = out.data() + (size_t)i * ZOLT_MESSAGE_MAX;
        msgs[i][3] |= ZOLT_HF_SENT;
        zolt_ScrambleForSend(msgs[i], o, (size_t)lengths[i]);
        data[(size_t)i] = o;
    }
    int n = LinuxTConnection_sendMessagesTo(conn, host, port_n, data.data(), lengths, count);
    // A negative count from the batch send is reported as 0, the same as nothing sent.
    return n > 0 ? n : 0;
}

int Broadcast_Message_By_Netmask(TConnection *conn, uint8_t *msg, int length, uint16_t port_n)
{
    PelkNetInterfaceInfo info;
    memset(&info, 0, sizeof info);
    int n = pelk_Net_GetInterfaceInfo(&info);
    for (int i = 0; i < n && i < 4; ++i) {
        struct in_addr b;
        b.s_addr = info.addr[i] | ~info.netmask[i];
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &b, text, sizeof text);
        zolt_SendMessage(conn, msg, length, text, port_n);
    }
    return zolt_SendMessage(conn, msg, length, "ff02::1", port_n);
}

int zolt_SendP2P(uint8_t *msg, int length, const char *host, uint16_t port_n)
{
    // The holder keeps the library's P2P connection for this call; a null connection makes
    // zolt_SendMessage return 0.
    ZoltP2PConnHold c;
    return zolt_SendMessage(c.get(), msg, length, host, port_n);
}

int zolt_BroadcastP2P(uint8_t *msg, int length, uint16_t port_n)
{
    ZoltP2PConnHold c;
    // A null connection is checked here because Broadcast_Message_By_Netmask would otherwise query
    // interfaces and call sends first.
    return c.get() ? Broadcast_Message_By_Netmask(c.get(), msg, length, port_n) : 0;
}

int zolt_BuildHello1(uint8_t *buf, size_t size, int diag, uint8_t value)
{
    Zolt2Library &lib = zolt2_Lib();
    zolt2::Hello m;
    // Post-increment: the message carries the counter's current value, and the diagnostic and
    // normal counters advance independently.
    m.serial = diag ? lib.gDiagHelloSerial++ : lib.gHelloSerial++;
    m.instance = lib.gnInstanceID.load();
    m.value = value;
    return zolt2::EncodeHello(buf, size, diag ? MSG_DIAG_HELLO : MSG_HELLO1, m);
}

int _ZOLT_SendHello1(TConnection *conn, const char *host, uint16_t port_n, int diag, uint8_t value)
{
    uint8_t msg[64];
    int len = zolt_BuildHello1(msg, sizeof msg, diag, value);
    // A negative encoder result means the message did not fit and is reported as 0 bytes sent.
    return len < 0 ? 0 : zolt_SendMessage(conn, msg, len, host, port_n);
}

int _ZOLT_Send_Punch_To(const char *host, uint16_t port_n, const char *uid, const uint8_t *target)
{
    if (!host || !uid || !target) return 0;
    zolt2::PunchTo m;
    // At most 20 bytes of the UID are copied, with no terminator added.
    memcpy(m.uid, uid, strnlen(uid, 20));
    zolt_GetAddrBlock(target, &m.ip_n, &m.port_n);
    // Not to the host itself.
    ZoltNetAddr h, t;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m.ip_n, text, sizeof text);
    if (zolt_netaddr_put_content(text, m.port_n, &t) == 0) {
        char v4[ZOLT_ADDR_TEXT_MAX];
        // The host is copied because zolt_convert_to_IPv4_addr rewrites its text in place and
        // `host` is const.
        snprintf(v4, sizeof v4, "%s", host);
        zolt_convert_to_IPv4_addr(v4);
        // Only when both addresses parse and compare equal (Check_Addr_TheSame gives 0) is the
        // punch dropped. If either parse fails, the message is still sent.
        if (zolt_netaddr_put_content(v4, port_n, &h) == 0 && Check_Addr_TheSame(&h, &t) == 0) return 0;
    }
    uint8_t msg[64];
    int len = zolt2::EncodePunchTo(msg, sizeof msg, m);
    return len < 0 ? 0 : zolt_SendP2P(msg, len, host, port_n);
}

int _ZOLT_SendQuryDevice5(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t flag)
{
    uint8_t msg[64];
    int len = zolt2::EncodeQueryDevice5(msg, sizeof msg, uid, flag);
    return len < 0 ? 0 : zolt_SendMessage(conn, msg, len, host, port_n);
}

int sendZOLT_Query_Device(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t flag)
{
    return _ZOLT_SendQuryDevice5(conn, host, port_n, uid, flag);
}

int _ZOLT_SendQuryDevice2(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t value)
{
    uint8_t msg[64];
    int len = zolt2::EncodeQueryDevice2(msg, sizeof msg, uid, value);
    return len < 0 ? 0 : zolt_SendMessage(conn, msg, len, host, port_n);
}

int setIdleTimeOut(uint32_t ms)
{
    TConnManager *m = nullptr;
    // A nonzero result from creating the manager is returned unchanged. On success the reference
    // obtained is dropped after the time-out is set.
    int r = TConnManager_create(&m);
    if (r != 0) return r;
    LinuxConnMgr_setTimeout(m, ms);
    TObject_decRef(&m->base);
    return 0;
}

void _ZOLT_Packet_Handler_V6(const uint8_t *msg)
{
    // The message type is read as a little-endian 16-bit word from bytes 8 and 9.
    if (msg && (msg[8] | msg[9] << 8) == MSG_QUERY_DEVICE6_R) zentoa::Print("ZOLT_Handler_MSG_QUERY_DEVICE6_R\n");
}
