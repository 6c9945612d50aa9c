/*
 * Runs each bubble virtual connection as a table entry with its own socket and receive thread.
 * VconCreateSession claims a Free or Ended entry as Closing, VconCreate makes it Running once
 * connected with its thread started, and VconDestroy makes it Closing again; the thread marks it
 * Ended when it leaves. sessionLock_ guards states, descriptors and threads, each entry's io lock
 * keeps a send apart from the close, and sinkLock_ serialises every delivery. An ended thread is
 * joined when its entry is taken again, in VconDestroy or in the destructor.
 */
#include "VconOverBubble.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "communication.h"
#include "cross_log.h"

VconOverBubble::VconOverBubble() = default;

// Running entries are destroyed first, which wakes and joins their threads; entries already
// Closing or Ended only have their threads joined. Joins happen outside sessionLock_ because a
// thread takes that lock as it ends.
VconOverBubble::~VconOverBubble()
{
    for (VconSession &s : sessions_) {
        int id = -1;
        {
            std::lock_guard<std::mutex> hold(sessionLock_);
            if (s.state == VconSession::kRunning) id = s.socket;
        }
        if (id >= 0) VconDestroy(id);
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(sessionLock_);
            t = std::move(s.thread);
        }
        if (t.joinable()) t.join();
    }
}

// Returns the claimed index, or -1 when all 100 entries are Running or Closing. A Closing entry is
// invisible to VconFindSession, so no send or destroy reaches it before it runs.
int VconOverBubble::VconCreateSession()
{
    std::thread finished;
    int index = -1;
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        for (int i = 0; i < kMaxSessions; ++i) {
            VconSession &s = sessions_[i];
            if (s.state != VconSession::kFree && s.state != VconSession::kEnded) continue;
            // Found and taken in one step: a second open finds another entry.
            finished = std::move(s.thread);
            s.state = VconSession::kClosing;
            s.owner = this;
            index = i;
            break;
        }
    }
    if (finished.joinable()) finished.join();  // it has ended; only its return is left
    return index;
}

VconOverBubble::VconSession *VconOverBubble::VconFindSession(int id)
{
    for (VconSession &s : sessions_) {
        if (s.state == VconSession::kRunning && s.socket == id) return &s;
    }
    return nullptr;
}

int VconOverBubble::VconCreate(const char *application, void *address)
{
    if (address == nullptr) return -1;
    int index = VconCreateSession();
    if (index < 0) {
        ZLOG_TRACE("vcon session create failed, max:%d", static_cast<int>(kMaxSessions));
        return -1;
    }
    VconSession &s = sessions_[index];
    // Puts the claimed entry back to Free on each failure before its thread exists.
    auto release = [&] {
        std::lock_guard<std::mutex> hold(sessionLock_);
        s.state = VconSession::kFree;
    };
    const unsigned char *rec = static_cast<const unsigned char *>(address);
    char ip[INET_ADDRSTRLEN] = {0};
    // Reads the first 4 bytes of address as the IPv4 address.
    inet_ntop(AF_INET, rec, ip, sizeof ip);
    // Bytes 4 and 5 hold the port, high byte first: 0x1F 0x90 gives 8080.
    unsigned short port = static_cast<unsigned short>((rec[4] << 8) | rec[5]);

    _Communication c;
    CommunicationStruct(&c, 0);
    if (c.init(&c) != 0) {
        ZLOG_TRACE("bubble vcon create socket failed");
        release();
        return -1;
    }
    if (c.connect(&c, ip, static_cast<short>(port)) != 0) {
        ZLOG_TRACE("bubble vcon Connect svr failed");
        close(c.socket);
        release();
        return -1;
    }
    int fd = c.socket;
    {
        // Socket, state and thread are set under one lock, so a concurrent VconFindSession never
        // sees a Running entry without its thread.
        std::lock_guard<std::mutex> hold(sessionLock_);
        s.socket = fd;
        s.running.store(true);
        s.state = VconSession::kRunning;
        try {
            s.thread = std::thread(&VconOverBubble::bubbleVconRecvThread, this, &s);
        } catch (...) {
            ZLOG_TRACE("bubble vcon create thread failed");
            close(fd);
            s.socket = -1;
            s.running.store(false);
            s.state = VconSession::kFree;
            return -1;
        }
    }
    ZLOG_TRACE("bubble vcon create app:%s id:%d", application != nullptr ? application : "", fd);
    return fd;
}

// Delivers each received piece under sinkLock_ until the peer closes, a receive fails, running is
// cleared or the sink is null. Then this thread alone closes the descriptor and marks the entry
// Ended.
void VconOverBubble::bubbleVconRecvThread(VconSession *s)
{
    int fd = s->socket;
    char *buf = static_cast<char *>(malloc(kRecvSize));
    ssize_t n = 0;
    int err = 0;
    while (buf != nullptr && s->running.load()) {
        n = recv(fd, buf, kRecvSize, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) {
            // A result of 0 is an orderly close, logged with error 0.
            err = n < 0 ? errno : 0;
            break;
        }
        std::lock_guard<std::mutex> hold(sinkLock_);
        if (!s->running.load() || vconSink_ == nullptr) break;
        // Records the delivering thread, so VconDestroy and SetVconSink called from inside
        // OnVconRecv neither join this thread nor take sinkLock_ again.
        deliverer_.store(std::this_thread::get_id());
        vconSink_->OnVconRecv(fd, buf, static_cast<unsigned long>(n));
        deliverer_.store(std::thread::id());
    }
    free(buf);
    ZLOG_TRACE("exit bubbleVconRecvThread(err:%s, sz:%zd)", strerror(err), n);
    // io is taken first, so a send in progress finishes before the descriptor closes. VconSend
    // never holds sessionLock_ while taking io, so this order cannot deadlock with it.
    std::lock_guard<std::mutex> io(s->io);
    std::lock_guard<std::mutex> hold(sessionLock_);
    close(fd);
    s->socket = -1;
    s->running.store(false);
    s->state = VconSession::kEnded;
}

int VconOverBubble::VconSend(int id, const void *data, unsigned long length)
{
    // Null data with zero length is accepted and sends nothing.
    if (data == nullptr && length > 0) return -1;
    VconSession *s;
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        s = VconFindSession(id);
    }
    if (s == nullptr) return -1;
    std::lock_guard<std::mutex> io(s->io);
    // The entry may have ended (and its descriptor gone) since the search.
    if (s->socket != id) return -1;
    _Communication c;
    CommunicationStruct(&c, id);
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        // Writes pieces of at most 2^30 bytes so each fits write's int count; 3 GiB goes out as
        // three pieces.
        int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        // A short or failed write returns -1; the bytes already written stay sent.
        if (c.write(&c, const_cast<char *>(p), chunk) != chunk) {
            ZLOG_TRACE("bubble vcon send failed, err(%d)", errno);
            return -1;
        }
        p += chunk;
        length -= static_cast<unsigned long>(chunk);
    }
    return 0;
}

int VconOverBubble::VconDestroy(int id)
{
    std::thread t;
    {
        std::lock_guard<std::mutex> hold(sessionLock_);
        VconSession *s = VconFindSession(id);
        // An unknown id, or one already ending, is also reported as success.
        if (s == nullptr) {
            ZLOG_TRACE("bubble vconSession already destroied id:%d", id);
            return 0;
        }
        s->running.store(false);
        s->state = VconSession::kClosing;
        // Wakes the thread's receive; the thread closes the descriptor.
        shutdown(s->socket, SHUT_RDWR);
        // From inside a delivery the thread cannot end before the delivery
        // returns: it ends by itself and is joined when its entry is reused.
        if (!onDeliveryThread()) t = std::move(s->thread);
    }
    if (t.joinable()) t.join();
    ZLOG_TRACE("VconDestory id:%d done!", id);
    return 0;
}

void VconOverBubble::SetVconSink(VconSink *sink)
{
    if (onDeliveryThread()) {
        vconSink_ = sink;  // this thread holds sinkLock_ already
        return;
    }
    // Waits for any delivery in progress, so once this returns the old sink gets no further call.
    std::lock_guard<std::mutex> hold(sinkLock_);
    vconSink_ = sink;
}
