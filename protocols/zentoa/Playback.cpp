/*
 * Runs record playback for a session, either over a virtual connection named "spook" or through
 * the client's Replay command when the session does not use vcons. PlaybackStart registers a
 * handle in g_handles and as the session's playback, then on the vcon path sends a stream request
 * and waits for the reply before sending the replay request. Received data and replay frames reach
 * the host callback between enterDelivery and leaveDelivery, which count deliveries under recLock
 * so dropHandle can wait before freeing. Control calls first check the handle through acquireFor,
 * and Stop ends with dropHandle.
 */
#include "Playback.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "HandleTable.h"
#include "P2PSession.h"
#include "RecordSearch.h"
#include "bubble_packet.h"
#include "byte_io.h"
#include "cross_log.h"
#include "cross_util.h"

using zentoa::HandleTable;

namespace {

// 15-second bound on waiting for the stream reply in PlaybackStart.
const int kReplyWaitMs = 15000;
// Sent first on the new vcon; its reply moves the handle out of kAsked.
const char kStreamRequest[] = "GET /bubble/live?ch=0&stream=0 HTTP/1.1\r\n\r\n";

// Handles given out and not yet released: a control call finds its handle
// here before it follows the pointer.
std::mutex g_handlesLock;
std::set<const _tagPlaybackHandle *> g_handles;

void freeHandle(_tagPlaybackHandle *h)
{
    {
        std::lock_guard<std::mutex> hold(g_handlesLock);
        // Erased before the memory is freed, so acquireFor can no longer reach a freed handle.
        g_handles.erase(h);
    }
    free(h->masks);
    delete h;
}

bool onDeliveringThread(P2PSession *s)
{
    // True only when the calling thread is the one inside a delivery.
    return s->playDeliveries > 0 && s->playDeliverer == std::this_thread::get_id();
}

// Takes the handle off its session and releases it once no delivery uses it;
// from inside its own delivery the release waits for that to return.
void dropHandle(P2PSession *s, _tagPlaybackHandle *h)
{
    std::unique_lock<std::mutex> hold(s->recLock);
    // Detaching first makes enterDelivery refuse new deliveries, so the wait below can end.
    if (s->playback == h) s->playback = nullptr;
    // Waiting here from inside the host callback would wait on itself forever, so the free is left
    // to leaveDelivery.
    if (onDeliveringThread(s)) {
        h->releaseOnReturn = true;
        return;
    }
    s->recCv.wait(hold, [s] { return s->playDeliveries == 0; });
    // Unlocked before freeHandle, which takes g_handlesLock.
    hold.unlock();
    freeHandle(h);
}

bool enterDelivery(P2PSession *s, _tagPlaybackHandle *h)
{
    // The caller holds recLock. A delivery is refused once the handle is no longer the session's
    // playback or its release is pending.
    if (s->playback != h || h->releaseOnReturn) return false;
    ++s->playDeliveries;
    s->playDeliverer = std::this_thread::get_id();
    return true;
}

void leaveDelivery(P2PSession *s, _tagPlaybackHandle *h)
{
    bool release;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        if (--s->playDeliveries == 0) s->playDeliverer = std::thread::id();
        // Only the last delivery to leave frees a handle flagged by dropHandle.
        release = h->releaseOnReturn && s->playDeliveries == 0;
        // Wakes dropHandle and the reply wait in PlaybackStart.
        s->recCv.notify_all();
    }
    if (release) freeHandle(h);
}

int sendControl(_tagPlaybackHandle *h, int command)
{
    uint8_t frame[10];
    fill_require_buffer(frame, sizeof frame, command);
    return qv_p2p_vcon_send(h->vcon, sizeof frame, frame) < 0 ? -1 : 0;
}

// The session of a valid handle, held for the call; null (logged) otherwise.
P2PSession *acquireFor(_tagPlaybackHandle *h)
{
    P2PSession *s = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_handlesLock);
        // The session is read only after the handle is confirmed to be in g_handles.
        if (h != nullptr && g_handles.count(h) != 0) s = h->session;
    }
    // Peer-closed sessions are accepted, so a playback can still be controlled after the peer
    // left.
    if (s != nullptr) s = HandleTable::Get().Acquire(s, HandleTable::kListedOrPeerClosed);
    bool named = false;
    if (s != nullptr) {
        std::lock_guard<std::mutex> hold(s->recLock);
        // Third check: the handle must still be the session's current playback.
        named = s->playback == h;
    }
    if (!named) {
        ZLOG_ERROR("invalid p2psession/pbHandle");
        if (s != nullptr) HandleTable::Get().Release(s);
        return nullptr;
    }
    return s;
}

// Releases the session's reference on every return path.
struct HeldSession {
    explicit HeldSession(P2PSession *s) : s(s) {}
    ~HeldSession()
    {
        if (s != nullptr) HandleTable::Get().Release(s);
    }
    HeldSession(const HeldSession &) = delete;
    HeldSession &operator=(const HeldSession &) = delete;
    P2PSession *s;
};

void destroyVcon(_tagPlaybackHandle *h)
{
    _tagVconHandle *vcon;
    {
        std::lock_guard<std::mutex> hold(h->session->recLock);
        // Swapped out under recLock so two callers cannot both destroy it; the null vcon also
        // makes VconUsedByPlayback false.
        vcon = h->vcon;
        h->vcon = nullptr;
    }
    if (vcon != nullptr) qv_p2p_vcon_destroy(vcon);
}

}  // namespace

int fill_require_buffer(uint8_t *buf, int size, int command)
{
    memset(buf, 0, static_cast<size_t>(size));
    // Writes the 0xAB byte, big-endian 5 at offset 1, the command at 5 and the tick count at 6. It
    // assumes size is at least 10 and always returns 10.
    buf[0] = 0xAB;
    cms::store_be32(buf + 1, 5);
    buf[5] = static_cast<uint8_t>(command);
    cms::store_be32(buf + 6, static_cast<uint32_t>(GetTickCount()));
    return 10;
}

int MakeBubbleRecRequire(const _tagPlaybackHandle *h, uint8_t *buf, int size)
{
    // The buffer must be larger than 41 bytes.
    if (h == nullptr || buf == nullptr || size <= 41) {
        ZLOG_ERROR("Make BubbleRecRequire failed");
        return -1;
    }
    memset(buf, 0, static_cast<size_t>(size));
    bool longForm;
    // The version comes from the stream reply: "1.0" gives the short form and "1.1" the long one.
    // Any other version returns 0, and callers then send nothing.
    if (strcmp(h->version, "1.0") == 0)
        longForm = false;
    else if (strcmp(h->version, "1.1") == 0)
        longForm = true;
    else
        return 0;
    return bubble::EncodeReplayRequest(buf, static_cast<size_t>(size), longForm, h->masks,
                                       h->masks != nullptr ? h->maskWords : 0, h->type, h->start, h->end,
                                       static_cast<uint32_t>(GetTickCount()));
}

bool VconUsedByPlayback(const _tagPlaybackHandle *h, int vconId)
{
    return h != nullptr && h->vcon != nullptr && h->vconId == vconId;
}

bool PlaybackVconRecv(P2PSession *s, int id, const void *data, unsigned long length)
{
    _tagPlaybackHandle *h;
    int state;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        h = s->playback;
        // False lets OnVconRecv pass the data on to the capturer and the host.
        if (!VconUsedByPlayback(h, id)) return false;
        state = h->streamState.load();
        // Data on the playback's vcon in any other state is swallowed: the answer is true but
        // nothing is delivered.
        if (state != _tagPlaybackHandle::kAsked && state != _tagPlaybackHandle::kStreaming) return true;
        if (!enterDelivery(s, h)) return true;
    }
    if (state == _tagPlaybackHandle::kAsked) {
        char version[PlaybackStream::kVersionSize];
        // Called outside the lock; the stream is used only by this receive thread.
        PlaybackStream::Reply r = s->stream.AddReply(data, length, version);
        // kReplyPending means the reply is not complete yet, so the function waits for more data.
        if (r != PlaybackStream::kReplyPending) {
            std::lock_guard<std::mutex> hold(s->recLock);
            if (r == PlaybackStream::kReplyAccepted) {
                memcpy(h->version, version, sizeof h->version);
                h->streamState.store(_tagPlaybackHandle::kAccepted);
            } else {
                ZLOG_ERROR("playback start: reply longer than its buffer");
                h->streamState.store(_tagPlaybackHandle::kRefused);
            }
            // Wakes the reply wait in PlaybackStart.
            s->recCv.notify_all();
        }
    } else {
        s->stream.AddFrames(data, length, [h](const PlaybackFrame &f) {
            h->callback(f.data, f.size, f.frameType, f.width, f.height, f.codec, f.sampleRate, f.sampleWidth,
                        f.channels, f.extra, f.timestampMs, f.stamp, h->user);
            // Answering false stops the frames of this chunk once a Stop from inside the callback
            // has flagged the handle.
            return !h->releaseOnReturn;
        });
    }
    leaveDelivery(s, h);
    return true;
}

void PlaybackReplayData(P2PSession *s, const void *data, unsigned length, int frameType, unsigned long long timestamp,
                        const char *codec, const int values[6])
{
    _tagPlaybackHandle *h;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        h = s->playback;
        // Delivered only while the play state is kPlaying.
        if (h == nullptr || h->callback == nullptr || h->playState.load() != _tagPlaybackHandle::kPlaying) return;
        if (!enterDelivery(s, h)) return;
    }
    // Frame rate is not passed. stamp is timestamp/1000, so 5500 gives 5.
    h->callback(data, length, static_cast<uint32_t>(frameType), static_cast<uint32_t>(values[0]),
                static_cast<uint32_t>(values[1]), codec, static_cast<uint32_t>(values[3]),
                static_cast<uint32_t>(values[4]), static_cast<uint32_t>(values[5]), 0, timestamp,
                static_cast<uint32_t>(timestamp / 1000), h->user);
    leaveDelivery(s, h);
}

void PlaybackReleaseWithSession(P2PSession *s)
{
    _tagPlaybackHandle *h;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        h = s->playback;
        s->playback = nullptr;
    }
    // Frees without waiting for running deliveries.
    if (h != nullptr) freeHandle(h);
}

_tagPlaybackHandle *qv_p2p_rec_PlaybackStart(P2PHandle handle, char *channels, int count, int start, int end, int type,
                                             PlaybackFrameCallBack callback, void *user)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_PlaybackStart")) return nullptr;
    // start must be below end, so start 100 with end 100 is rejected; negative values are rejected
    // too.
    if (handle == nullptr || channels == nullptr || count < 0 || start < 0 || end < 0 || start >= end || type < 0 ||
        callback == nullptr) {
        ZLOG_ERROR("playback start: input param error!!!, ch_cnt:%d, time<%d--%d> typo(%d)", count, start, end, type);
        return nullptr;
    }
    // The reference is held for the whole call, including the 15-second wait.
    HeldSession held(HandleTable::Get().Acquire(handle, HandleTable::kListed));
    P2PSession *s = held.s;
    if (s == nullptr) return nullptr;
    _tagPlaybackHandle *h = new (std::nothrow) _tagPlaybackHandle;
    if (h == nullptr) return nullptr;
    h->session = s;
    h->callback = callback;
    h->user = user;
    _tagPlaybackHandle *old;
    {
        std::lock_guard<std::mutex> hold(s->recLock);
        old = s->playback;
        // Only one playback that is not stopped is allowed per session.
        if (old != nullptr && old->playState.load() != _tagPlaybackHandle::kStopped) {
            ZLOG_ERROR("playback start: already has a playback handle");
            delete h;
            return nullptr;
        }
        s->playback = h;
    }
    {
        std::lock_guard<std::mutex> hold(g_handlesLock);
        // The new handle is registered before the old one is dropped.
        g_handles.insert(h);
    }
    // A stopped handle left from an earlier start is replaced.
    if (old != nullptr) {
        destroyVcon(old);
        dropHandle(s, old);
    }
    // Path without a vcon: returns at once, with no reply awaited.
    if (!s->useVcon.load()) {
        // Playing before the request goes: its first frame may come back
        // before Replay returns, and would be dropped.
        h->playState.store(_tagPlaybackHandle::kPlaying);
        s->client->Replay("play", channels, count, start, end, type);
        return h;
    }
    _tagVconHandle *vcon = qv_p2p_vcon_create(handle, "spook");
    if (vcon == nullptr) {
        ZLOG_ERROR("playback start: create virtual connection fail");
        dropHandle(s, h);
        return nullptr;
    }
    {
        // Ready for the reply before the request goes.
        std::lock_guard<std::mutex> hold(s->recLock);
        // Reset and kAsked are set under the lock before the send, so a reply that arrives at once
        // finds them.
        s->stream.Reset();
        h->vcon = vcon;
        h->vconId = vcon->id;
        h->streamState.store(_tagPlaybackHandle::kAsked);
    }
    if (qv_p2p_vcon_send(vcon, static_cast<int>(strlen(kStreamRequest)), kStreamRequest) < 0) {
        ZLOG_ERROR("playback start: send GET BUBBLE fail");
        destroyVcon(h);
        dropHandle(s, h);
        return nullptr;
    }
    bool accepted;
    {
        std::unique_lock<std::mutex> hold(s->recLock);
        // The predicate holds off the wake while the state is kAsked. A timeout leaves kAsked, and
        // a refusal gives kRefused; both fail below.
        s->recCv.wait_for(hold, std::chrono::milliseconds(kReplyWaitMs),
                          [h] { return h->streamState.load() != _tagPlaybackHandle::kAsked; });
        accepted = h->streamState.load() == _tagPlaybackHandle::kAccepted;
    }
    if (!accepted) {
        ZLOG_ERROR("playback start: don't receive a return for GET BUBBLE");
        destroyVcon(h);
        dropHandle(s, h);
        return nullptr;
    }
    // Masks are built only after acceptance, once the version is known.
    h->maskWords = MakeChannelsext(channels, count, &h->masks);
    h->start = start;
    h->end = end;
    h->type = type;
    uint8_t request[1024];
    int n = MakeBubbleRecRequire(h, request, sizeof request);
    // Frames may follow the request at once: the receiver takes them from here.
    h->streamState.store(_tagPlaybackHandle::kStreaming);
    // If n is 0 (unknown version), the handle is returned streaming, but playState is not set
    // here.
    if (n > 0) {
        if (qv_p2p_vcon_send(vcon, n, request) < 0) {
            ZLOG_ERROR("playback start: send playback require fail");
            destroyVcon(h);
            dropHandle(s, h);
            return nullptr;
        }
        h->playState.store(_tagPlaybackHandle::kPlaying);
    }
    return h;
}

namespace {

// Pause and continue: one step of the play state, asked of the device on
// the handle's road.
struct PlayStep {
    const char *call;
    // from is the state the handle must be in; to is the state set once the request is sent.
    int from, to;
    int control;        // the bubble command
    const char *soup;   // the SOUP Replay command
    const char *early;  // logged when the state is not `from`
    const char *unsent;
};

int stepPlay(_tagPlaybackHandle *h, const PlayStep &step)
{
    if (!zentoa::InterfaceInitialised(step.call)) return -1;
    HeldSession held(acquireFor(h));
    if (held.s == nullptr) return -1;
    // For example, pausing a handle that is already paused logs early and returns -1.
    if (h->playState.load() != step.from) {
        ZLOG_ERROR("%s", step.early);
        return -1;
    }
    // Playing again before the request goes: the frames it brings back may
    // come before the call returns. A pause holds until it is sent.
    const bool resumes = step.to == _tagPlaybackHandle::kPlaying;
    if (resumes) h->playState.store(step.to);
    if (h->vcon != nullptr) {
        if (sendControl(h, step.control) != 0) {
            // Rolled back so a failed resume leaves the state as it was.
            if (resumes) h->playState.store(step.from);
            ZLOG_ERROR("%s", step.unsent);
            return -1;
        }
    } else {
        // Without a vcon, the step is sent as the text command given by soup.
        held.s->client->Replay(step.soup, nullptr, 0, 0, 0, 0);
    }
    h->playState.store(step.to);
    return 0;
}

}  // namespace

int qv_p2p_rec_PlaybackPause(_tagPlaybackHandle *h)
{
    static const PlayStep pause = {"qv_p2p_rec_PlaybackPause",
                                   _tagPlaybackHandle::kPlaying,
                                   _tagPlaybackHandle::kPaused,
                                   kPlayPause,
                                   "pause",
                                   "playback pause: operate timing error!",
                                   "playback pause: send pause require fail"};
    return stepPlay(h, pause);
}

int qv_p2p_rec_PlaybackContinue(_tagPlaybackHandle *h)
{
    static const PlayStep resume = {"qv_p2p_rec_PlaybackContinue",
                                    _tagPlaybackHandle::kPaused,
                                    _tagPlaybackHandle::kPlaying,
                                    kPlayContinue,
                                    "continue",
                                    "playback continue:operate timing error!",
                                    "playback continue: send continue require fail"};
    return stepPlay(h, resume);
}

int qv_p2p_rec_PlaybackSeek(_tagPlaybackHandle *h, int start, int end, int type)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_PlaybackSeek")) return -1;
    HeldSession held(acquireFor(h));
    if (held.s == nullptr) return -1;
    // Without a vcon, the seek goes to the client with no state check.
    if (h->vcon == nullptr) {
        held.s->client->Replay("seek", nullptr, 0, start, end, type);
        return 0;
    }
    // A running play is stopped before the new range is asked for.
    if (h->playState.load() == _tagPlaybackHandle::kPlaying) {
        if (sendControl(h, kPlayStop) != 0) {
            ZLOG_ERROR("playback stop: send stop require fail");
            return -1;
        }
        h->playState.store(_tagPlaybackHandle::kStopped);
    }
    h->start = start;
    h->end = end;
    h->type = type;
    uint8_t request[128];
    int n = MakeBubbleRecRequire(h, request, sizeof request);
    // Unknown version: returns 0 with nothing sent, and a stop made above leaves the handle in
    // kStopped.
    if (n <= 0) return 0;
    if (qv_p2p_vcon_send(h->vcon, n, request) < 0) {
        ZLOG_ERROR("playback seek: send pause require fail");
        return -1;
    }
    h->playState.store(_tagPlaybackHandle::kPlaying);
    return 0;
}

int qv_p2p_rec_PlaybackStop(_tagPlaybackHandle *h)
{
    if (!zentoa::InterfaceInitialised("qv_p2p_rec_PlaybackStop")) return -1;
    HeldSession held(acquireFor(h));
    P2PSession *s = held.s;
    if (s == nullptr) return -1;
    if (h->playState.load() == _tagPlaybackHandle::kStopped) {
        ZLOG_ERROR("qv_p2p_rec_PlaybackStop: already stop stream");
        return -1;
    }
    if (h->vcon != nullptr) {
        // A failed send returns -1 and leaves the handle in place.
        if (sendControl(h, kPlayStop) != 0) return -1;
        h->playState.store(_tagPlaybackHandle::kStopped);
        // From inside a delivery the connection's thread ends by itself.
        destroyVcon(h);
    } else {
        s->client->Replay("stop", nullptr, 0, 0, 0, 0);
        h->playState.store(_tagPlaybackHandle::kStopped);
    }
    // After this the handle must not be used. From inside a delivery, its free waits until the
    // callback returns.
    dropHandle(s, h);
    return 0;
}
