// The plug-in's 13 exports. They store values, wake threads and close
// sockets; all network work, decoding and callbacks happen on the plug-in's
// own threads. No exception leaves an export.
#include <atomic>
#include <mutex>
#include <string>

#include "back_play_client.h"
#include "orvane.h"
#include "stream_pool.h"

namespace {

using orvane::BackPlayClient;
using orvane::StreamPool;
using orvane::VideoClient;

// How long OrvaneUnInit waits for the stream threads to be gone.
constexpr int kUnInitWaitMs = 10000;

// Made once by OrvaneInit and never destroyed: the plug-in's threads run
// until the process ends.
struct Plugin {
    // Both members are set once in OrvaneInit before the Plugin is published. back_play is left
    // null when the backwards player's threads could not start, and every BP_ export checks for
    // that.
    StreamPool *pool = nullptr;
    BackPlayClient *back_play = nullptr;
};

// Published by a release store only after both members are set, so a thread that sees it non-null
// through Get's acquire load also sees the finished pool and player.
std::atomic<Plugin *> g_plugin{nullptr};

Plugin *Get() { return g_plugin.load(std::memory_order_acquire); }

// A null text from the host becomes an empty string, since constructing std::string from a null
// pointer is undefined.
std::string Text(const char *s) { return s ? s : ""; }

template <typename Fn>
void WithStream(OrvaneHandle handle, Fn fn)
{
    // Before OrvaneInit every per-stream export does nothing. Any exception from the pool or from
    // fn is swallowed here, so none crosses the C boundary.
    try {
        if (Plugin *p = Get()) p->pool->With(handle, fn);
    } catch (...) {
    }
}

}  // namespace

ORVANE_API void OrvaneInit(const char *host, const char *livePort, const char *remotePlayPort, TCallBack status,
                           TDecodeCallBack decode, TAudioCallBack audio, TCaptureCallBack capture)
{
    // Heap-allocated and never freed, so it stays usable during process exit. It makes concurrent
    // first calls build at most one Plugin.
    static std::mutex *init_mu = new std::mutex;
    try {
        std::lock_guard<std::mutex> lock(*init_mu);
        // A later call keeps the first plugin, even when it passes other ports or callbacks.
        if (Get()) return;
        orvane::StreamCallbacks cb;
        cb.status = status;
        cb.decode = decode;
        cb.audio = audio;
        cb.capture = capture;
        auto *p = new Plugin;
        p->pool = new StreamPool(Text(host), Text(livePort), Text(remotePlayPort), cb);
        p->back_play = new BackPlayClient(Text(host));
        if (!p->back_play->Launch()) {
            // Without its threads the backwards player could never answer.
            p->back_play = nullptr;
        }
        // Stored last, so an exception while building leaves g_plugin null and a later OrvaneInit
        // tries again.
        g_plugin.store(p, std::memory_order_release);
    } catch (...) {
    }
}

ORVANE_API OrvaneHandle OrvaneStream(int isRemotePlay, int canvasWidth, int canvasHeight, const char *request,
                                     uint8_t *outBuf, uint8_t *audioBuf, uint8_t *cutBuf, int playMode, int userData)
{
    try {
        Plugin *p = Get();
        // 0 is the handle for no stream, and it is also answered when the pool throws.
        if (!p) return 0;
        return p->pool->Stream(isRemotePlay != 0, canvasWidth, canvasHeight, request, outBuf, audioBuf, cutBuf,
                               playMode, userData);
    } catch (...) {
        return 0;
    }
}

ORVANE_API void CMSSetPlayMode(OrvaneHandle handle, int mode)
{
    WithStream(handle, [mode](VideoClient &c) { c.SetPlayMode(mode); });
}

ORVANE_API void OrvaneLockDec(OrvaneHandle handle)
{
    WithStream(handle, [](VideoClient &c) { c.LockDec(); });
}

ORVANE_API void OrvaneUnLockDec(OrvaneHandle handle)
{
    WithStream(handle, [](VideoClient &c) { c.UnLockDec(); });
}

ORVANE_API void OrvaneChange(OrvaneHandle handle, int canvasWidth, int canvasHeight, uint8_t *outBuf)
{
    WithStream(handle, [=](VideoClient &c) { c.Change(canvasWidth, canvasHeight, outBuf); });
}

ORVANE_API void OrvaneStopStream(OrvaneHandle handle)
{
    WithStream(handle, [](VideoClient &c) { c.Stop(); });
}

ORVANE_API void OrvaneUnInit(void)
{
    try {
        // Only the stream pool is ended, with a wait of up to kUnInitWaitMs. g_plugin is not
        // cleared, so the backwards player stays and a later OrvaneInit returns at once.
        if (Plugin *p = Get()) p->pool->End(kUnInitWaitMs);
    } catch (...) {
    }
}

ORVANE_API void CMSCaptureImage(OrvaneHandle handle)
{
    WithStream(handle, [](VideoClient &c) { c.CaptureImage(); });
}

ORVANE_API void CMSCaptureInit(OrvaneHandle handle, uint8_t *captureBuf)
{
    WithStream(handle, [captureBuf](VideoClient &c) { c.CaptureInit(captureBuf); });
}

ORVANE_API OrvaneHandle BP_Play(uint8_t *outBuf, const char *httpPort, const char *wsPort, const char *devId,
                                int channel, const char *date, const char *start, const char *end, int canvasWidth,
                                int canvasHeight, TBackPlayCallBack status, TBackPlayDecodeCallBack decode,
                                int userData)
{
    try {
        Plugin *p = Get();
        // Answers 0 when OrvaneInit has not run or the backwards player's Launch failed.
        if (!p || !p->back_play) return 0;
        orvane::BackPlayRequest r;
        r.out = outBuf;
        r.http_port = Text(httpPort);
        r.ws_port = Text(wsPort);
        r.dev_id = Text(devId);
        r.channel = channel;
        r.date = Text(date);
        r.start = Text(start);
        r.end = Text(end);
        r.canvas_width = canvasWidth;
        r.canvas_height = canvasHeight;
        r.status = status;
        r.decode = decode;
        r.user_data = userData;
        return p->back_play->Play(r);
    } catch (...) {
        return 0;
    }
}

ORVANE_API void BP_Stop(void)
{
    try {
        Plugin *p = Get();
        if (p && p->back_play) p->back_play->Stop();
    } catch (...) {
    }
}

ORVANE_API void BP_PlayControl(OrvaneHandle /*handle*/, int type)
{
    Plugin *p = Get();
    // The handle is ignored: the single backwards player gets type as it is.
    if (p && p->back_play) p->back_play->Control(type);
}
