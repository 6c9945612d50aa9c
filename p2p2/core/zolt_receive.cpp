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

// Totals accumulated across calls from each call's own ZoltStreamState; only its bad_magic and
// oversized counts are added here.
ZoltStreamState gStreamCounters;  // drop counts of every TCP stream

namespace {

// Maps a receive drop reason onto the global receive counters; any other reason is not counted.
void countDrop(ZoltRxDrop d)
{
    switch (d) {
    case ZOLT_RX_SHORT: ++gRxCounters.short_datagrams; break;
    case ZOLT_RX_MAGIC: ++gRxCounters.bad_magic; break;
    case ZOLT_RX_LENGTH: ++gRxCounters.bad_length; break;
    default: break;
    }
}

// Carries the connection and sender through zolt_StreamStep, whose frame callback gets only a void
// pointer.
struct StreamCtx {
    TConnection *conn;
    const char *host;
    uint16_t port_n;
};

// Every whole frame goes to the packet handler with a last argument of 1, where datagrams pass 0.
void onFrame(uint8_t *msg, const ZoltPacketHeader &, void *user)
{
    StreamCtx *ctx = static_cast<StreamCtx *>(user);
    _ZOLT_Packet_Handler(msg, ctx->host, ctx->port_n, ctx->conn, 1);
}

// The connection's batch start and end are passed on to the RDT delivery.
void onBatch(TConnection *, bool begin, void *) { zolt_RdtDelivery(begin); }

}  // namespace

void P2PConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length, void *)
{
    if (!zolt_Running() || length < 0) return;
    // The datagram must hold the header and the payload it announces before
    // any payload byte is unscrambled or read.
    ZoltPacketHeader h;
    ZoltRxDrop d = zolt_ReceiveMessage(data, (size_t)length, h);
    if (d != ZOLT_RX_OK) {
        countDrop(d);
        return;
    }
    _ZOLT_Packet_Handler(data, host, port_n, conn, 0);
}

void P2PTCPConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length,
                                  void *)
{
    if (!zolt_Running() || length < 0) return;
    StreamCtx ctx{conn, host, port_n};
    // A fresh state each call: only the skip count survives between reads, in conn->stream_skip,
    // so the counts in st are this read's alone.
    ZoltStreamState st;
    st.skip = conn->stream_skip;
    ZoltStreamStep step = zolt_StreamStep(data, length, TCONN_BUFFER_SIZE, st, onFrame, &ctx);
    conn->stream_skip = st.skip;
    gStreamCounters.bad_magic += st.bad_magic;
    gStreamCounters.oversized += st.oversized;
    // An unfinished frame's bytes are moved to the buffer start and held, so the next read appends
    // to them.
    if (step.keep_len > 0) {
        if (step.keep_from > 0) memmove(data, data + step.keep_from, (size_t)step.keep_len);
        conn->held = step.keep_len;
        LinuxTConnection_keepRecvMessage(conn);
    }
    // The stream step decides how many bytes the next read asks for.
    int next = step.next_read;
    LinuxTConnection_setAttribute(conn, TCONN_ATTR_RECV_SIZE, &next);
}

int ZOLT_OpenUDP_P2PSocket(void)
{
    {
        ZoltSessionGuard g;
        // Quick exit when already open; the check repeats under the guard below, since another
        // thread may open it meanwhile.
        if (gP2PConn) return 0;
    }
    TConnManager *m = TConnManager_get();
    if (!m) return ZOLT_ER_SOCKET_FAILED;
    TConnection *c = nullptr;
    int r = LinuxConnMgr_createNewConnection(m, TCONN_PROTOCOL_UDP, TCONN_ROLE_BOUND, &c);
    if (r == 0) {
        LinuxTConnection_registerRecvMsgCb(c, P2PConnectionRecvCallback, nullptr);
        LinuxTConnection_registerBatchCb(c, onBatch, nullptr);
        // The stored local port goes in and setup writes back the port actually bound, which is
        // then kept.
        uint16_t port = gP2PLocalUdpPort.load();
        r = LinuxTConnection_setup(c, nullptr, &port, 0, nullptr, nullptr, nullptr, nullptr);
        if (r == 0) {
            gP2PLocalUdpPort = port;
            int size = ZOLT_MAX_DATAGRAM;
            LinuxTConnection_setAttribute(c, TCONN_ATTR_RECV_SIZE, &size);
            ZoltSessionGuard g;
            if (!gP2PConn) {
                gP2PConn = c;
                c = nullptr;
            }
        }
        if (c) LinuxConnMgr_destroyConnection(m, c);  // failed, or another thread was first
    }
    // The reference from TConnManager_get is dropped on each path past its null check.
    TObject_decRef(&m->base);
    return r == 0 ? 0 : ZOLT_ER_SOCKET_FAILED;
}

void zolt_CloseP2PSocket(void)
{
    TConnection *c;
    {
        ZoltSessionGuard g;
        // The pointer is taken out under the guard so no other thread reaches it, and the
        // connection is destroyed outside the lock.
        c = gP2PConn;
        gP2PConn = nullptr;
    }
    if (!c) return;
    TConnManager *m = TConnManager_get();
    if (m) {
        LinuxConnMgr_destroyConnection(m, c);
        TObject_decRef(&m->base);
    }
}
