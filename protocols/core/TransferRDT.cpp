/*
 * Carries length-prefixed frames over one RDT channel. Construction and destruction share a
 * process-wide count under gLibraryLock, so the first object starts the libraries and the last one
 * stops them. Connect opens a session, and ConnectOnSession creates the channel and starts the
 * receive thread. SendData writes a head and a payload through WriteAll, which waits for send room
 * when the buffer is full. The receive thread reads a head and then its payload into one buffer
 * and hands each frame to the sink. running_ separates a stream that ended by itself, which is
 * reported, from one ended by Close or destruction, which is not.
 */
#include "TransferRDT.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "byte_io.h"
#include "cross_log.h"
#include "ltcp_frame.h"
#include "rdt_api.h"
#include "rdt_send_room.h"
#include "zentoa_p2p.h"

// The constructor raises this count and the destructor lowers it, both under gLibraryLock.
int TransferRDT::m_nRefCount = 0;

namespace {

std::mutex gLibraryLock;  // the count with the library's start and stop

// A full send buffer is waited on until it drains; the bound only makes the
// write look again.
enum { kChannelTimeoutMs = 5000, kReadTimeoutMs = 5000, kRoomWaitMs = 1000 };

// True when the session check returns 0. ReadExact uses it to decide whether a quiet channel is
// still worth waiting for.
bool sessionAlive(int sid)
{
    ZoltSessionInfo info;
    return ZOLT_Session_Check(sid, &info) == 0;
}

}  // namespace

TransferRDT::TransferRDT() : sink_(&defaultSink_)
{
    {
        std::lock_guard<std::mutex> hold(gLibraryLock);
        // Only the first object initialises the libraries. Their results are only traced, so the
        // object counts even when a start failed.
        if (m_nRefCount == 0) {
            int r = ZOLT_Initialize2(0);
            ZLOG_TRACE("ZOLT_Initialize2: %d", r);
            r = RDT_Initialize();
            ZLOG_TRACE("RDT_Initialize: %d", r);
        }
        ++m_nRefCount;
    }
    ZLOG_TRACE("TransferRDT[%p]", static_cast<void *>(this));
}

TransferRDT::~TransferRDT()
{
    // Clearing running_ lets the receive thread leave its loop after its current read. A thread
    // cannot join itself, so when the last owner destroys the object on the receive thread (for
    // example from OnDisconnect), the thread is detached instead.
    running_.store(false);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    {
        std::lock_guard<std::mutex> hold(gLibraryLock);
        // With the count at 1 before the decrement, this is the last live object.
        if (m_nRefCount == 1) {
            RDT_DeInitialize();
            ZOLT_DeInitialize();
        }
        --m_nRefCount;
    }
    ZLOG_TRACE("~TransferRDT[%p]", static_cast<void *>(this));
}

void *TransferRDT::Connect(const char *, unsigned short, const char *, const char *deviceId)
{
    // A finished std::thread stays joinable, so each object connects at most once, even after its
    // stream has ended.
    if (deviceId == nullptr || thread_.joinable()) return nullptr;
    const int sid = ZOLT_Connect_ByUID(deviceId);
    if (sid < 0) {
        ZLOG_TRACE("TransferRDT:ZOLT Connect failed(%d)", sid);
        return nullptr;
    }
    return ConnectOnSession(sid);
}

void *TransferRDT::ConnectOnSession(int sid)
{
    if (sid < 0 || thread_.joinable()) return nullptr;
    ZoltSessionInfo info;
    memset(&info, 0, sizeof info);
    ZOLT_Session_Check(sid, &info);
    ZLOG_TRACE("ZOLT Session %s:%u", info.RemoteIP, static_cast<unsigned>(info.RemotePort));
    // The transfer owns sid, so a failed channel closes the session here.
    const int id = RDT_Create(sid, kChannelTimeoutMs, 0);
    if (id < 0) {
        ZLOG_TRACE("TransferRDT:Connect: RDT Create failed(%d)", id);
        ZOLT_Session_Close(sid);
        return nullptr;
    }
    ZLOG_TRACE("RDT Create ID: %d", id);
    // Both ids and running_ are set before the thread starts, so the loop runs and SendData and
    // Close see the channel.
    sid_.store(sid);
    rdtId_.store(id);
    running_.store(true);
    // std::thread can throw. When it does, Close releases the channel and the session that were
    // already set up.
    try {
        thread_ = std::thread(&TransferRDT::ReceiveThread, this, id, sid);
    } catch (...) {
        running_.store(false);
        Close(this);
        return nullptr;
    }
    // The object is its own session handle, and the session arguments of the other methods are
    // ignored.
    return this;
}

void TransferRDT::SetSink(void *, TransferSink *sink)
{
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> hold(sinkLock_);
    sink_.store(sink);
    // Under sinkLock_ this cannot interleave with the thread's end report. An end that only the
    // null sink heard is replayed once to the new sink.
    if (endUnheard_) {
        endUnheard_ = false;
        sink->OnDisconnect();
    }
}

// RDT_Write takes an int count, so chunks are capped at 0x7FFFFFFF. A partial write advances done.
// For example, 10 bytes with a write returning 6 retries with the 4 bytes at offset 6.
bool TransferRDT::WriteAll(const char *data, unsigned long n)
{
    const int id = rdtId_.load();
    unsigned long done = 0;
    while (done < n) {
        const unsigned long left = n - done;
        const int chunk = static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
        int r = RDT_Write(id, data + done, chunk);
        if (r == RDT_ER_SEND_BUFFER_FULL) {
            // Ends early when the channel or its session dies: its error is the write's.
            const int room = rdt::WaitSendRoom(id, chunk, kRoomWaitMs);
            // With room available, the same chunk is written again.
            if (room >= 0) continue;
            r = room;
        }
        if (r >= 0) {
            done += static_cast<unsigned long>(r);
        } else {
            zentoa::Print("TransferRDT:InternalSend Send error code(%d)\n", r);
            fflush(stdout);
            return false;
        }
    }
    return true;
}

int TransferRDT::SendData(void *, char *data, unsigned long length)
{
    // The peer ends the stream at a frame it cannot hold.
    if ((data == nullptr && length > 0) || length > zentoa::ltcp::kMaxPayload) return -1;
    // The head is the mark and then the length, both big-endian. For example, length 300 gives
    // 0x0000012C in the second word. A zero length sends only the head, because WriteAll with n 0
    // returns at once.
    uint8_t head[zentoa::ltcp::kHeadSize];
    cms::store_be32(head, zentoa::ltcp::kMark);
    cms::store_be32(head + 4, static_cast<uint32_t>(length));
    if (!WriteAll(reinterpret_cast<char *>(head), sizeof head)) return -1;
    return WriteAll(data, length) ? 0 : -1;
}

bool TransferRDT::ReadExact(int rdtId, int sid, char *buf, unsigned n)
{
    unsigned got = 0;
    while (got < n) {
        // Each read asks for only the bytes still missing. A timeout loops for as long as running_
        // holds and the session lives.
        int r = RDT_Read(rdtId, buf + got, static_cast<int>(n - got), kReadTimeoutMs);
        if (r >= 0) {
            got += static_cast<unsigned>(r);
        } else if (r == RDT_ER_TIMEOUT) {
            // A quiet channel is waited for only while its session lives.
            if (!running_.load() || !sessionAlive(sid)) return false;
        } else {
            // A normal peer finish, or an error after Close, is not printed.
            if (r != RDT_ER_PEER_FINISHED && running_.load()) {
                zentoa::Print("TransferRDT:InternalRecv Recv error code(%d)\n", r);
                fflush(stdout);
            }
            return false;
        }
    }
    return true;
}

void TransferRDT::ReceiveThread(int rdtId, int sid)
{
    // One buffer of the largest payload serves every frame, so data passed to OnPack is
    // overwritten by the next frame. If allocation fails, the loop is skipped and the end is
    // reported like any self-ended stream.
    char *buf = static_cast<char *>(malloc(zentoa::ltcp::kMaxPayload));
    while (buf != nullptr && running_.load()) {
        uint8_t raw[zentoa::ltcp::kHeadSize];
        if (!ReadExact(rdtId, sid, reinterpret_cast<char *>(raw), sizeof raw)) break;
        zentoa::ltcp::Head head;
        zentoa::ltcp::DecodeHead(raw, sizeof raw, head);
        // A head that Judge rejects ends the stream, and the end is reported.
        if (zentoa::ltcp::Judge(head) != zentoa::ltcp::kHeadOk) {
            ZLOG_TRACE("TransferRDT: bad head %08x[%08x]", head.mark, head.length);
            break;
        }
        if (!ReadExact(rdtId, sid, buf, head.length)) break;
        // sink_ is read per frame without sinkLock_, so a SetSink takes effect from the next
        // frame.
        sink_.load()->OnPack(buf, head.length);
    }
    free(buf);
    // An end the owner asked for (Close) is not reported.
    if (!running_.exchange(false)) return;
    std::lock_guard<std::mutex> hold(sinkLock_);
    TransferSink *sink = sink_.load();
    // An end heard only by the null sink is flagged for SetSink to replay.
    endUnheard_ = sink == &defaultSink_;
    sink->OnDisconnect();
}

int TransferRDT::Close(void *)
{
    // running_ is cleared first so the receive thread treats the coming read failure as an
    // asked-for end. closeLock_ with exchange(-1) means concurrent or repeated Close calls destroy
    // each id once.
    running_.store(false);
    std::lock_guard<std::mutex> hold(closeLock_);
    const int id = rdtId_.exchange(-1);
    const int sid = sid_.exchange(-1);
    if (id >= 0) RDT_Destroy(id);
    if (sid >= 0) ZOLT_Session_Close(sid);
    return 0;
}
