/*
 * Carries framed messages over one TCP connection per object. Connect opens it once and starts
 * ReceiveThread, which reads ltcp frames into one buffer and hands each to the sink until a read
 * fails or the object closes. Teardown then frees the connection and reports OnDisconnect.
 * connLock_ guards conn_, the flags and the count of sends in flight; sendLock_ keeps frames from
 * interleaving; joinLock_ guards the thread handle. Close and the destructor only shut the socket
 * down and join, and the receive thread closes the descriptor.
 */
#include "TransferTcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cross_log.h"
#include "ltcp_frame.h"

namespace {

// Frames up to this size leave in one write (head and payload together).
const size_t kOneWriteMax = 2048;

// A socket value of 0 is taken as none here, and the value is left at 0 after closing.
void closeSocket(_Communication *c)
{
    if (c->socket != 0) close(c->socket);
    c->socket = 0;
}

}  // namespace

TransferTcp::TransferTcp() : sink_(&defaultSink_) { ZLOG_TRACE("TransferTcp[%p]", static_cast<void *>(this)); }

TransferTcp::~TransferTcp()
{
    // The owner closes first; a connection the peer ended leaves a finished
    // thread behind, and one never closed is ended here.
    {
        std::lock_guard<std::mutex> hold(connLock_);
        closeRequested_ = true;
        running_.store(false);
        // shutdown is skipped once Teardown has started, since the descriptor is then Teardown's
        // to close.
        if (conn_ != nullptr && !tearingDown_) shutdown(conn_->socket, SHUT_RDWR);
    }
    {
        std::lock_guard<std::mutex> hold(joinLock_);
        if (thread_.joinable()) {
            // Run on the receive thread itself, for instance from inside a sink callback, the
            // thread cannot join itself and is detached.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }
    ZLOG_TRACE("~TransferTcp[%p]", static_cast<void *>(this));
}

void *TransferTcp::Connect(const char *host, unsigned short port, const char *, const char *)
{
    if (host == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> hold(connLock_);
        // One connection per object: after a first Connect or any Close, Connect returns null.
        if (closeRequested_ || used_) return nullptr;
    }
    _Communication *c = PCommunicationStruct(0);
    if (c == nullptr) return nullptr;
    if (c->init(c) != 0) {
        PCommunicationDestruct(c);
        return nullptr;
    }
    if (c->connect(c, const_cast<char *>(host), static_cast<short>(port)) != 0) {
        closeSocket(c);
        PCommunicationDestruct(c);
        return nullptr;
    }
    // Control messages are small and answered: none waits for an acknowledgement.
    int on = 1;
    setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::lock_guard<std::mutex> hold(connLock_);
    // A Close that came meanwhile wins: nothing stays open.
    if (closeRequested_ || used_) {
        c->disconnect(c);
        PCommunicationDestruct(c);
        return nullptr;
    }
    used_ = true;
    conn_ = c;
    running_.store(true);
    // If the thread cannot start, the connection is undone, but used_ stays true, so this object
    // takes no further Connect.
    try {
        std::lock_guard<std::mutex> joinHold(joinLock_);
        thread_ = std::thread(&TransferTcp::ReceiveThread, this, c);
    } catch (...) {
        conn_ = nullptr;
        running_.store(false);
        c->disconnect(c);
        PCommunicationDestruct(c);
        return nullptr;
    }
    return c;
}

void TransferTcp::SetSink(void *, TransferSink *sink)
{
    std::lock_guard<std::mutex> hold(connLock_);
    // Null restores the default sink. If the connection ended while the default sink was set, the
    // first real sink hears OnDisconnect here, with connLock_ held.
    sink_.store(sink != nullptr ? sink : &defaultSink_);
    if (sink != nullptr && disconnectUnheard_) {
        disconnectUnheard_ = false;
        sink->OnDisconnect();
    }
}

void TransferTcp::ReceiveThread(_Communication *c)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(zentoa::ltcp::kMaxPayload));
    // A failed malloc skips reading and goes straight to Teardown.
    while (buf != nullptr && running_.load()) {
        zentoa::ltcp::Head head;
        zentoa::ltcp::ReadResult r = zentoa::ltcp::ReadFrame(c, buf, &head);
        if (r == zentoa::ltcp::kFrame) {
            // OnPack runs on this thread without connLock_, and buf is reused for the next frame.
            sink_.load()->OnPack(buf, head.length);
            continue;
        }
        switch (r) {
        case zentoa::ltcp::kShortHead: ZLOG_TRACE("Tcp rcv Hdr error:size"); break;
        case zentoa::ltcp::kWrongMark:
            ZLOG_TRACE("Tcp rcv Hdr Magic not equal: %08x[%08x] != %08x", head.mark, head.length,
                       static_cast<unsigned>(zentoa::ltcp::kMark));
            break;
        case zentoa::ltcp::kOversized:
            ZLOG_TRACE("Tcp rcv err: data size biger than %d", static_cast<int>(zentoa::ltcp::kMaxPayload));
            ZLOG_TRACE("DumpHdr:magic:%08x len:%08x", head.mark, head.length);
            break;
        case zentoa::ltcp::kShortPayload:
            ZLOG_TRACE("Tcp rcv err: wrong data size:%d, need:%d", -1, static_cast<int>(head.length));
            break;
        case zentoa::ltcp::kFrame: break;
        }
        // Any result other than a whole frame ends the loop.
        break;
    }
    free(buf);
    Teardown(c);
    ZLOG_TRACE("CTcpTransferRecvThread: exit!");
}

void TransferTcp::Teardown(_Communication *c)
{
    std::unique_lock<std::mutex> hold(connLock_);
    tearingDown_ = true;
    running_.store(false);
    // Sends in flight fail at once and end before the descriptor goes.
    shutdown(c->socket, SHUT_RDWR);
    connCv_.wait(hold, [this] { return sending_ == 0; });
    closeSocket(c);
    PCommunicationDestruct(c);
    conn_ = nullptr;
    TransferSink *sink = sink_.load();
    // Only a disconnect the default sink heard is replayed by SetSink. OnDisconnect runs with
    // connLock_ held.
    disconnectUnheard_ = sink == &defaultSink_;
    sink->OnDisconnect();
}

int TransferTcp::SendData(void *session, char *data, unsigned long length)
{
    if (session == nullptr || data == nullptr) return -1;
    // Only payloads of 1 to kMaxPayload bytes are taken.
    if (length == 0 || length > zentoa::ltcp::kMaxPayload) return -1;
    _Communication *c;
    {
        std::lock_guard<std::mutex> hold(connLock_);
        if (session != conn_ || tearingDown_) return -1;
        c = conn_;
        // sending_ counts this send so that Teardown waits for it before closing the descriptor.
        ++sending_;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> hold(sendLock_);
        uint8_t small[kOneWriteMax];
        int n = static_cast<int>(length);
        // A frame whose head plus payload fits kOneWriteMax goes out in one write of a stack copy.
        // A larger one goes as two writes, head then payload, and sendLock_ keeps the two
        // together.
        if (length + zentoa::ltcp::kHeadSize <= sizeof small) {
            zentoa::ltcp::EncodeHead(small, sizeof small, length);
            memcpy(small + zentoa::ltcp::kHeadSize, data, length);
            int total = n + zentoa::ltcp::kHeadSize;
            ok = c->write(c, reinterpret_cast<char *>(small), total) == total;
        } else {
            uint8_t head[zentoa::ltcp::kHeadSize];
            zentoa::ltcp::EncodeHead(head, sizeof head, length);
            ok = c->write(c, reinterpret_cast<char *>(head), sizeof head) == static_cast<int>(sizeof head) &&
                 c->write(c, data, n) == n;
        }
    }
    std::lock_guard<std::mutex> hold(connLock_);
    // Part of the frame may be out: the stream cannot go on.
    if (!ok && !tearingDown_) shutdown(c->socket, SHUT_RDWR);
    if (--sending_ == 0) connCv_.notify_all();
    return ok ? 0 : -1;
}

int TransferTcp::SendMsg(void *session, char *data, unsigned long length) { return SendData(session, data, length); }

int TransferTcp::Close(void *session)
{
    {
        std::lock_guard<std::mutex> hold(connLock_);
        // After Teardown conn_ is null, so Close on a connection the peer ended returns -1.
        if (session == nullptr || session != conn_) {
            ZLOG_TRACE("TcpClose .... err invalid args!");
            return -1;
        }
        running_.store(false);
        closeRequested_ = true;
        // Wakes the receive thread's read; the thread closes the descriptor.
        if (!tearingDown_) shutdown(conn_->socket, SHUT_RDWR);
    }
    ZLOG_TRACE("TcpClose ....Wait Work");
    {
        std::lock_guard<std::mutex> hold(joinLock_);
        // The join waits for ReceiveThread, and so for Teardown and OnDisconnect. It is skipped
        // when Close runs on the receive thread itself.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    ZLOG_TRACE("TcpClose ....Done");
    return 0;
}
