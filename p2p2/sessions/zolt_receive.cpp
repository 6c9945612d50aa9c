// The receive side of the library's sockets: the UDP and TCP receive
// callbacks that hand each message to the packet handler, and the P2P socket.

#include <string.h>

#include "tconn_manager.h"
#include "zolt_handler.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_rdt_port.h"
#include "zolt_receive.h"
#include "zolt_stream_framing.h"

namespace {

// Only short, bad-magic and bad-length drops are counted; any other drop reason is ignored.
void countDrop(ZoltRxDrop d)
{
    Zolt2Library &lib = zolt2_Lib();
    switch (d) {
    case ZOLT_RX_SHORT: ++lib.gRxCounters.short_datagrams; break;
    case ZOLT_RX_MAGIC: ++lib.gRxCounters.bad_magic; break;
    case ZOLT_RX_LENGTH: ++lib.gRxCounters.bad_length; break;
    default: break;
    }
}

struct StreamCtx {
    TConnection *conn;
    const char *host;
    uint16_t port_n;
};

// The stream framer calls this once per complete frame; transport 1 tells the packet handler the
// message came over TCP.
void onFrame(uint8_t *msg, const ZoltPacketHeader &, void *user)
{
    StreamCtx *ctx = static_cast<StreamCtx *>(user);
    _ZOLT_Packet_Handler(msg, ctx->host, ctx->port_n, ctx->conn, 1);
}

// Forwards the start (begin true) and end of each batch of datagrams, so delivery can be grouped
// per batch.
void onBatch(TConnection *, bool begin, void *) { zolt_RdtDelivery(begin); }

}  // namespace

void P2PConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length, void *)
{
    // A negative length is rejected before it is cast to size_t, where it would become a huge
    // size.
    if (!zolt_Running() || length < 0) return;
    // The datagram must hold the header and the payload it announces before
    // any payload byte is unscrambled or read.
    ZoltPacketHeader h;
    ZoltRxDrop d = zolt_ReceiveMessage(data, (size_t)length, h);
    if (d != ZOLT_RX_OK) {
        countDrop(d);
        return;
    }
    // Transport 0 marks UDP; the header and payload in data were already checked by
    // zolt_ReceiveMessage.
    _ZOLT_Packet_Handler(data, host, port_n, conn, 0);
}

void P2PTCPConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length,
                                  void *)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!zolt_Running() || length < 0) return;
    StreamCtx ctx{conn, host, port_n};
    ZoltStreamState st;
    // The skip count lives in the connection, so framing that stopped mid-stream resumes correctly
    // on the next callback.
    st.skip = conn->stream_skip;
    ZoltStreamStep step = zolt_StreamStep(data, length, TCONN_BUFFER_SIZE, st, onFrame, &ctx);
    conn->stream_skip = st.skip;
    lib.gStreamCounters.bad_magic += st.bad_magic;
    lib.gStreamCounters.oversized += st.oversized;
    // An incomplete trailing frame is moved to the buffer start and held, so the next read appends
    // to it. A keep_from of 0 means it already starts there and needs no move.
    if (step.keep_len > 0) {
        if (step.keep_from > 0) memmove(data, data + step.keep_from, (size_t)step.keep_len);
        conn->held = step.keep_len;
        LinuxTConnection_keepRecvMessage(conn);
    }
    // The framer decides how many bytes the next read asks for, so a read never runs past the
    // frame it is completing.
    int next = step.next_read;
    LinuxTConnection_setAttribute(conn, TCONN_ATTR_RECV_SIZE, &next);
}

namespace {

// A new P2P socket bound to *port_n (0: any), which then holds the port it got.
TConnection *makeP2PSocket(TConnManager *m, uint16_t *port_n)
{
    // On a setup failure the half-made connection is destroyed. On success, setup writes the bound
    // port back through port_n.
    TConnection *c = nullptr;
    if (LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c) != 0) return nullptr;
    LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
    LinuxTConnection_registerBatchCb(c, onBatch, nullptr);
    if (LinuxTConnection_setup(c, nullptr, port_n, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
        LinuxConnMgr_destroyConnection(m, c);
        return nullptr;
    }
    int size = ZOLT_MAX_DATAGRAM;
    LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
    return c;
}

}  // namespace

// The socket is built outside the lock and installed only if none appeared meanwhile. If another
// thread won, the spare is destroyed and 0 is still returned, because a socket exists.
int ZOLT_OpenUDP_P2PSocket(void)
{
    Zolt2Library &lib = zolt2_Lib();
    {
        ZoltSessionGuard g;
        if (lib.gP2PConn) return 0;
    }
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_SOCKET_FAILED;
    // The remembered local port is tried first, so a reopened socket keeps the same port when it
    // can.
    uint16_t port = lib.gP2PLocalUdpPort.load();
    TConnection *c = makeP2PSocket(m, &port);
    const bool made = c != nullptr;
    if (c) {
        ZoltSessionGuard g;
        if (!lib.gP2PConn) {
            lib.gP2PLocalUdpPort = port;
            zolt_SetP2PConn(c);
            c = nullptr;
        }
    }
    if (c) LinuxConnMgr_destroyConnection(m, c);  // another thread was first
    // Releases the manager reference held since TConnManager_get, on every path after a successful
    // get.
    TObject_decRef(&m->base);
    return made ? 0 : ZOLT_ER_SOCKET_FAILED;
}

// The new socket binds any port (0). If it cannot be opened, the old socket and every session's
// references to it stay untouched.
int zolt_RenewP2PSocket(void)
{
    Zolt2Library &lib = zolt2_Lib();
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_SOCKET_FAILED;
    uint16_t port = 0;
    TConnection *c = makeP2PSocket(m, &port);
    if (c) {
        TConnection *old;
        {
            ZoltSessionGuard g;
            old = zolt_SetP2PConn(c);
            lib.gP2PLocalUdpPort = port;
            // Nothing is sent through the old socket again.
            auto forget = [old](ZoltSessionRecord &s) {
                // Each session's sending path is cleared when it used the old socket, so reliable
                // sends find no path instead of using a destroyed connection.
                for (TConnection **p : {&s.p2p_conn, &s.lan_conn, &s.udp_relay_conn, &s.tcp_relay_conn})
                    if (*p == old) *p = nullptr;
                if (s.send_conn == old) {
                    s.send_conn = nullptr;
                    s.send_path = ZOLT_PATH_NONE;
                }
            };
            // The old pointer is null when no socket was open, and then no session is scanned.
            for (int sid = 0; old && sid < lib.gSessionCount; ++sid) forget(lib.gSessionInfo[sid]);
            if (old) forget(lib.gDeviceSessionInfo);
        }
        // Destruction happens after the lock is released; the sessions no longer refer to the old
        // socket.
        if (old) LinuxConnMgr_destroyConnection(m, old);
        UpdateLocalPort();
    }
    TObject_decRef(&m->base);
    return c ? 0 : ZOLT_ER_SOCKET_FAILED;
}

// The socket is detached under the lock and destroyed outside it; a second call finds null and
// returns at once.
void zolt_CloseP2PSocket(void)
{
    TConnection *c;
    {
        ZoltSessionGuard g;
        c = zolt_SetP2PConn(nullptr);
    }
    if (!c) return;
    TConnManager *m = TConnManager_get();
    if (m) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}
