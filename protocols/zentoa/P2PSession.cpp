/*
 * Implements the session behind a qv_p2p_ handle. Client events arrive through the IClientSink
 * overrides and go up to the host through Call, which reads the callback table atomically, so
 * events from the client's threads touch it without a lock. Status events update atomic flags and
 * wake the waits set up by ExpectConnect/AwaitConnect and ExpectClose/AwaitClose, which share
 * waitLock_ and waitCv_. Frames pass through only while SetReceiving allows it. Vcon data is
 * offered in turn to playback, the capturer and the host. Separate locks guard the vcon slots, the
 * label and login text, and the frame gate.
 */
#include "P2PSession.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "HandleTable.h"
#include "Playback.h"
#include "RecordSearch.h"
#include "VconCapturer.h"
#include "byte_io.h"
#include "cross_log.h"

namespace {

// Indexed by status codes 0..7, as GetStatus reads them.
const char *const kStatusTexts[] = {"Connecting",    "Connect Success",    "Connect Failed",       "Connect Done",
                                    "DisConnecting", "DisConnect Success", "DisConnecting Failed", "Closed By Peer"};

}  // namespace

// Zeroes the 36 bytes, then writes little-endian fields. Offset 0 holds length/320 (640 gives 2)
// and offset 4 holds length. Offset 8 holds the timestamp times 1000 as 64 bits, and offset 16
// holds it divided by 1000 (2500 gives 2500000 and 2). Offset 20 takes up to 4 codec bytes, 28 the
// sample rate and 32 the sample width.
int EncodeAudioHead(uint8_t *buf, size_t size, unsigned length, unsigned long long timestampMs, const char *codec,
                    unsigned sampleRate, unsigned sampleWidth)
{
    if (buf == nullptr || size < P2PSession::kAudioHeadSize) return -1;
    memset(buf, 0, P2PSession::kAudioHeadSize);
    cms::store_le32(buf + 0, length / 320);
    cms::store_le32(buf + 4, length);
    cms::store_le64(buf + 8, timestampMs * 1000);
    cms::store_le32(buf + 16, static_cast<uint32_t>(timestampMs / 1000));
    // strnlen caps the copy at 4 bytes, so a longer codec name is cut. A shorter one keeps the
    // zeroes after it, and no terminator is added beyond that.
    if (codec != nullptr) memcpy(buf + 20, codec, strnlen(codec, 4));
    cms::store_le32(buf + 28, sampleRate);
    cms::store_le32(buf + 32, sampleWidth);
    return P2PSession::kAudioHeadSize;
}

P2PSession::P2PSession()
{
    capturer = VconCapturerAlloc();
    // A failed alloc is only logged; the session carries on with capturer null.
    if (capturer == nullptr) ZLOG_ERROR("vcon capturer alloc error");
}

P2PSession::~P2PSession()
{
    // The playback handle is freed first, then the capturer, then every vcon handle still in a
    // slot.
    PlaybackReleaseWithSession(this);
    VconCapturerFree(capturer);
    for (_tagVconHandle *&v : vcons_) {
        delete v;
        v = nullptr;
    }
}

const char *P2PSession::GetStatus() const
{
    int i = statusText_.load();
    // statusText_ stays -1 until the first code 0..7, which gives "".
    return i >= 0 ? kStatusTexts[i] : "";
}

void P2PSession::OnConnectStatusChange(int code, int)
{
    // statusCode is stored for every code, but the text index only for 0..7, matching the eight
    // texts.
    statusCode.store(code);
    if (code >= 0 && code <= 7) statusText_.store(code);
    switch (code) {
    case IClient::STATUS_EVENT_CONNECT_SUCCESS: alive.store(true); break;
    case IClient::STATUS_EVENT_CONNECT_FAILED:
    case IClient::STATUS_EVENT_DISCONNECTING:
    case IClient::STATUS_EVENT_DISCONNECT_SUCCESS:
    case IClient::STATUS_EVENT_DISCONNECT_FAILED: alive.store(false); break;
    case IClient::STATUS_EVENT_CLOSED_BY_PEER: {
        alive.store(false);
        const P2PSDKClientCallBack *table = callbacks.load();
        bool hasCallback = table != nullptr && __atomic_load_n(&table->OnDisconnect, __ATOMIC_ACQUIRE) != nullptr;
        // MovePeerClosed runs only when the host set OnDisconnect. It fails while a close runs or
        // once the handle is no longer listed; then no event goes up and the handle stays where it
        // was.
        if (hasCallback && zentoa::HandleTable::Get().MovePeerClosed(this)) {
            Call(&P2PSDKClientCallBack::OnDisconnect, static_cast<P2PHandle>(this), 5);
        } else {
            ZLOG_ERROR("client closebypeer post event err");
        }
        break;
    }
    default:
        // holeResult keeps only codes in this range, so other codes leave it unchanged.
        if (code >= IClient::STATUS_EVENT_NO_CLOUD_ADDR && code <= IClient::STATUS_EVENT_HOLE_PUNCH_NOT_READY)
            holeResult.store(code);
        break;
    }
    {
        // A record list awaited over this connection may never come now.
        std::lock_guard<std::mutex> hold(recLock);
        // Notified under recLock so a waiter checking its condition cannot miss the wake.
        recCv.notify_all();
    }
    // Wake the waits of qv_p2p_connect3 and qv_p2p_close.
    std::lock_guard<std::mutex> hold(waitLock_);
    bool wake = false;
    // Only the first deciding event after ExpectConnect counts, so later codes cannot change the
    // outcome.
    if (connectOutcome_ == kPending) {
        if (code == IClient::STATUS_EVENT_CONNECT_SUCCESS || code == IClient::STATUS_EVENT_CONNECT_DONE) {
            connectOutcome_ = kSucceeded;
            wake = true;
        } else if (code == IClient::STATUS_EVENT_CONNECT_FAILED) {
            connectOutcome_ = kFailed;
            wake = true;
        }
    }
    // Likewise, only the first disconnect result after ExpectClose is kept.
    if (closeEnd_ == 0 &&
        (code == IClient::STATUS_EVENT_DISCONNECT_SUCCESS || code == IClient::STATUS_EVENT_DISCONNECT_FAILED)) {
        closeEnd_ = code;
        wake = true;
    }
    if (wake) waitCv_.notify_all();
}

void P2PSession::ExpectConnect()
{
    std::lock_guard<std::mutex> hold(waitLock_);
    // Must run before the connect is started: calling it after an early event would reset the
    // outcome to kPending and lose that event.
    connectOutcome_ = kPending;
}

P2PSession::Outcome P2PSession::AwaitConnect()
{
    std::unique_lock<std::mutex> hold(waitLock_);
    // No limit of its own: the race ends by itself, and a close ends it.
    waitCv_.wait(hold, [this] { return connectOutcome_ != kPending; });
    return connectOutcome_;
}

void P2PSession::ExpectClose()
{
    std::lock_guard<std::mutex> hold(waitLock_);
    // Same rule as ExpectConnect: call it before the close is started, or an early end is lost.
    closeEnd_ = 0;
}

int P2PSession::AwaitClose()
{
    std::unique_lock<std::mutex> hold(waitLock_);
    waitCv_.wait(hold, [this] { return closeEnd_ != 0; });
    return closeEnd_;
}

void P2PSession::SetReceiving(bool on)
{
    std::lock_guard<std::mutex> hold(frameLock_);
    // OnStreamEx holds frameLock_ across its host calls, so once SetReceiving(false) returns, no
    // frame call is in progress.
    receiving_ = on;
}

void P2PSession::OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp,
                            unsigned width, unsigned height, char *videoCodec, unsigned sampleRate,
                            unsigned sampleWidth, unsigned channels, char *audioCodec)
{
    P2PHandle self = static_cast<P2PHandle>(this);
    unsigned short type = static_cast<unsigned short>(frameType);
    // frameType 0 is audio; any other type goes up as a video frame.
    if (frameType != 0) {
        // Types other than 1 and 2 are logged but still delivered.
        if (frameType != 1 && frameType != 2) ZLOG_ERROR("OnRecvFrameEx: OOB, size:%d", static_cast<int>(length));
        std::lock_guard<std::mutex> hold(frameLock_);
        if (!receiving_) return;
        Call(&P2PSDKClientCallBack::OnRecvFrame, self, 0, type, static_cast<const void *>(data), length);
        Call(&P2PSDKClientCallBack::OnRecvFrameEx, self, type, static_cast<const void *>(data), length, timestamp,
             width, height, 0u, 0u, 0u, static_cast<const char *>(videoCodec));
        return;
    }
    // Audio goes up behind its head; the copy is made before the lock, on
    // the stack for the usual sizes.
    size_t total = static_cast<size_t>(length) + kAudioHeadSize;
    // The stack buffer is used while total is at most 4096, that is for length up to 4060; length
    // 4061 takes malloc.
    uint8_t small[4096];
    uint8_t *buf = total <= sizeof small ? small : static_cast<uint8_t *>(malloc(total));
    if (buf == nullptr) {
        ZLOG_ERROR("calloc audio buf err OnStream");
        return;
    }
    // The head fills the first 36 bytes and the payload follows it.
    EncodeAudioHead(buf, total, length, timestamp, audioCodec, sampleRate, sampleWidth);
    if (length > 0) memcpy(buf + kAudioHeadSize, data, length);
    {
        std::lock_guard<std::mutex> hold(frameLock_);
        if (receiving_) {
            // The size handed up includes the head, so a 1000-byte payload goes up as 1036.
            unsigned n = static_cast<unsigned>(total);
            Call(&P2PSDKClientCallBack::OnRecvFrame, self, 0, type, static_cast<const void *>(buf), n);
            Call(&P2PSDKClientCallBack::OnRecvFrameEx, self, type, static_cast<const void *>(buf), n, timestamp, 0u, 0u,
                 sampleRate, sampleWidth, channels, static_cast<const char *>(audioCodec));
        }
    }
    if (buf != small) free(buf);
}

void P2PSession::OnVconRecv(int id, void *data, unsigned long length)
{
    // Order: playback first, then the capturer, then the host's OnVconRecv, then OnVconRecv2 on
    // the vcon handle.
    if (PlaybackVconRecv(this, id, data, length)) return;
    // The capturer counts only when it took the whole length; a partial write falls through.
    if (VconCapturerWrite(capturer, id, data, length) == static_cast<long>(length)) return;
    unsigned n = static_cast<unsigned>(length);
    // OnVconRecv2 is tried only when OnVconRecv is not set.
    if (Call(&P2PSDKClientCallBack::OnVconRecv, static_cast<P2PHandle>(this), static_cast<const void *>(data), n))
        return;
    const P2PSDKClientCallBack *table = callbacks.load();
    if (table == nullptr || __atomic_load_n(&table->OnVconRecv2, __ATOMIC_ACQUIRE) == nullptr) {
        ZLOG_ERROR("on VconRecv OnVconRecv2 both nil");
        return;
    }
    // Recursive because FindVcon takes this same lock while it is held here.
    std::lock_guard<std::recursive_mutex> hold(vconLock_);
    _tagVconHandle *vh = FindVcon(id);
    if (vh == nullptr) {
        ZLOG_ERROR("can't fidn vcon_handle OnVconRecv2");
        return;
    }
    Call(&P2PSDKClientCallBack::OnVconRecv2, vh, static_cast<const void *>(data), n);
}

void P2PSession::OnConnectReq(int a, int b, unsigned ipv4, unsigned short port, unsigned c)
{
    Call(&P2PSDKClientCallBack::OnConnectReq, static_cast<P2PHandle>(this), a, b, ipv4, port, c);
}

void P2PSession::OnStreamReqOpen(int channel, int stream, const char *text)
{
    Call(&P2PSDKClientCallBack::OnOpenChannel, static_cast<P2PHandle>(this), channel, stream, text);
}

void P2PSession::OnRecvAlarmMsgImg(int kind, int channel, long ticket, const char *source, const char *encoding,
                                   int width, int height, int frameRate, int totalLength, int chunkLength, void *data)
{
    if (source == nullptr || encoding == nullptr || data == nullptr) {
        ZLOG_ERROR("OnRecvAlarmMsg err: invalid img attr, check the proto content");
        return;
    }
    // Zeroed so unused fields and string tails are zero. The record lives on the stack and data is
    // not copied, so both are valid only during the call.
    _tagAlarmMsgImg rec;
    memset(&rec, 0, sizeof rec);
    rec.type = kind;
    rec.chn = channel;
    rec.ticket = ticket;
    // snprintf cuts source and encoding to their field sizes and keeps them terminated.
    snprintf(rec.src, sizeof rec.src, "%s", source);
    snprintf(rec.enc, sizeof rec.enc, "%s", encoding);
    rec.framerate = frameRate;
    rec.width = width;
    rec.height = height;
    rec.length = totalLength;
    rec.cur_length = chunkLength;
    rec.data = data;
    Call(&P2PSDKClientCallBack::OnRecvAlarmMsg, static_cast<P2PHandle>(this),
         static_cast<const _tagAlarmMsgImg *>(&rec));
}

void P2PSession::OnFetchRecLists(const char *text, int count)
{
    ZLOG_TRACE("FetchList:%d\n%s", count, text != nullptr ? text : "");
    // A list for a task already closed is dropped.
    std::lock_guard<std::mutex> hold(recLock);
    // A null searchTask means no search is waiting, so the list is dropped.
    if (searchTask == nullptr) return;
    ParseFetchRecLists(searchTask, text, count);
    recCv.notify_all();
}

void P2PSession::OnReplayData(unsigned, void *data, unsigned length, int frameType, unsigned long long timestamp,
                              const char *codec, int width, int height, int frameRate, int sampleRate, int sampleWidth,
                              int channels, float)
{
    // Order fixed by PlaybackReplayData, which reads these values by index; the compress argument
    // is dropped.
    const int values[6] = {width, height, frameRate, sampleRate, sampleWidth, channels};
    PlaybackReplayData(this, data, length, frameType, timestamp, codec, values);
}

_tagVconHandle *P2PSession::AllocVcon(int id)
{
    std::lock_guard<std::recursive_mutex> hold(vconLock_);
    // Takes the first free of the 32 slots; with slots 0 and 1 in use, slot 2 is taken.
    for (_tagVconHandle *&slot : vcons_) {
        if (slot != nullptr) continue;
        slot = new (std::nothrow) _tagVconHandle;
        // If new fails, the slot stays null and the answer is null.
        if (slot == nullptr) return nullptr;
        slot->id = id;
        slot->session = this;
        return slot;
    }
    // All 32 slots are in use.
    return nullptr;
}

_tagVconHandle *P2PSession::FindVcon(int id)
{
    std::lock_guard<std::recursive_mutex> hold(vconLock_);
    // Returns the lowest slot with this id. AllocVcon does not prevent duplicate ids.
    for (_tagVconHandle *slot : vcons_)
        if (slot != nullptr && slot->id == id) return slot;
    ZLOG_TRACE("vcon[%d] not exist", id);
    return nullptr;
}

int P2PSession::FreeVcon(int id)
{
    std::lock_guard<std::recursive_mutex> hold(vconLock_);
    for (_tagVconHandle *&slot : vcons_) {
        if (slot != nullptr && slot->id == id) {
            delete slot;
            slot = nullptr;
            return 0;
        }
    }
    // No slot has that id.
    return -1;
}

void P2PSession::SetLabel(const char *id, const char *address, unsigned port)
{
    std::lock_guard<std::mutex> hold(textLock_);
    // Cut to 255 characters.
    snprintf(label_, sizeof label_, "%s/%s:%u", id != nullptr ? id : "", address != nullptr ? address : "", port);
}

void P2PSession::AddChannelToLabel(int channel, int stream)
{
    std::lock_guard<std::mutex> hold(textLock_);
    // Appends only once: "id/addr:port" becomes "id/addr:port/ch1_0", and any later call finds
    // "ch" and does nothing.
    if (strstr(label_, "ch") != nullptr) return;
    size_t n = strlen(label_);
    // Writes at the current end into the room left.
    snprintf(label_ + n, sizeof label_ - n, "/ch%d_%d", channel, stream);
}

void P2PSession::CopyLabel(char *out, size_t size) const
{
    std::lock_guard<std::mutex> hold(textLock_);
    snprintf(out, size, "%s", label_);
}

void P2PSession::CopyLogin(char *user, char *password, size_t size) const
{
    std::lock_guard<std::mutex> hold(textLock_);
    // Both output buffers must hold size bytes.
    snprintf(user, size, "%s", user_);
    snprintf(password, size, "%s", password_);
}

void P2PSession::StoreLogin(const char *user, const char *password)
{
    std::lock_guard<std::mutex> hold(textLock_);
    snprintf(user_, sizeof user_, "%s", user != nullptr ? user : "");
    snprintf(password_, sizeof password_, "%s", password != nullptr ? password : "");
}
