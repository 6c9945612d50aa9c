#ifndef ORVANE_VIDEO_CLIENT_H
#define ORVANE_VIDEO_CLIENT_H

// TVideoClient: one pooled stream client. Its thread waits to be started,
// then runs one session against a WebSocket stream server of the service
// ("stream" live, "remoteplay" recorded): connect, handshake, send the host's
// request, and read header/payload pairs until the session ends. Video is
// decoded through the codec wrapper straight into the host's buffers; audio
// payloads are copied into the host's audio buffer. After every session the
// client reports status 1 and becomes free for the next stream.
//
// The host's exports change the buffers, canvas, play mode and flags while
// the thread streams; the thread takes them at its next frame. A buffer and
// the canvas size that describes it always travel together.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "auto_reset_event.h"
#include "block_socket.h"
#include "decode_lock.h"
#include "fisheye_crop.h"
#include "orvane.h"

namespace orvane {

struct StreamCallbacks {
    TCallBack status = nullptr;
    TDecodeCallBack decode = nullptr;
    TAudioCallBack audio = nullptr;
    TCaptureCallBack capture = nullptr;
};

struct StreamStart {
    std::string port;
    std::string route;    // "stream" or "remoteplay"
    std::string request;  // the session's first message
    int canvas_width = 0;
    int canvas_height = 0;
    uint8_t *out = nullptr;
    uint8_t *audio = nullptr;
    uint8_t *cut = nullptr;
    int play_mode = 0;
    int user_data = 0;
};

// Largest picture (width x height x 4 bytes) the client keeps a buffer of
// its own for; larger announced sizes are not decoded into such a buffer.
constexpr int64_t kMaxOwnPictureBytes = 256ll << 20;

class VideoClient {
public:
    // The client frees itself when its thread ends, once it holds exit_gate:
    // the owner calls Terminate under that lock, so the object stays alive
    // until Terminate has returned.
    VideoClient(std::string host, StreamCallbacks callbacks, std::mutex *exit_gate);
    VideoClient(const VideoClient &) = delete;
    VideoClient &operator=(const VideoClient &) = delete;

    // Starts the thread; false (and nothing started) when none could be made.
    bool Launch(pthread_t *thread);

    OrvaneHandle handle() const { return reinterpret_cast<OrvaneHandle>(this); }
    // Claims a free client for a new stream.
    bool TryClaim();
    // Stores the stream's values and wakes the thread.
    void Start(const StreamStart &s);
    // Ends the thread at its next wake-up; a running session is ended too.
    void Terminate();

    void SetPlayMode(int mode);
    void LockDec() { decode_lock_.HostLock(); }
    void UnLockDec() { decode_lock_.HostUnlock(); }
    void Change(int canvas_width, int canvas_height, uint8_t *out);
    void Stop() { socket_.Cancel(); }
    void CaptureImage();
    void CaptureInit(uint8_t *capture);

private:
    // What the host published: read as one snapshot per frame.
    struct Target {
        uint8_t *out = nullptr;
        int canvas_width = 0;
        int canvas_height = 0;
        uint64_t generation = 0;  // counts Start and Change
        uint8_t *audio = nullptr;
        uint8_t *cut = nullptr;
        int user_data = 0;
        uint8_t *capture = nullptr;
        bool capture_enabled = false;
        uint64_t capture_generation = 0;  // counts CaptureInit
    };

    // Per-session values, all starting at 0.
    struct Session {
        long decoder = 0;
        int picture_width = 0, picture_height = 0;
        int out_width = 0, out_height = 0;  // size of the last picture shown
        FisheyeCircle circle;
        bool crop_expected = false;
        long idle_waits = 0;
        int play_mode = 0;
        int pending_type = -1;  // frame type of the header the next payload belongs to
        // Picture size of the last decode callback: what the host sizes the
        // buffers it passes later by.
        int told_width = 0, told_height = 0;
        // A canvas side of 0 takes the picture's, fixed until OrvaneChange:
        // the first picture's, after a change the one the host was told.
        uint64_t fixed_generation = UINT64_MAX;
        int fixed_width = 0, fixed_height = 0;
        // Crop size reported for the cut buffer: the host sizes that buffer
        // from the first one, so later crops are written only when they fit.
        int cut_width = 0, cut_height = 0;
        int64_t cut_capacity = 0;
        bool cut_direct = false;  // the decoder writes the crop straight into it
        // Capture size: the picture size the host was told when the capture
        // was enabled.
        uint64_t capture_generation = UINT64_MAX;
        int capture_width = 0, capture_height = 0;
        std::vector<uint8_t> scratch;
    };

    void Run();
    void RunSession();
    void ReportStatus(int status, int user_data);
    Target Snapshot();

    void OnHeader(Session &s, const uint8_t *data, size_t size);
    void OnVideoHeader(Session &s, int width, int height, const std::string &enc);
    void OnPayload(Session &s, uint8_t *data, size_t size);
    void OnVideo(Session &s, uint8_t *data, int size);
    // The display decode; answers the decoder's result (0 = picture shown).
    int ShowDecoded(Session &s, const Target &t, uint8_t *data, int size);
    int ShowCut(Session &s, const Target &t, uint8_t *data, int size);
    // Shows the picture that the capture decode left in t.capture.
    int ShowFromCapture(Session &s, const Target &t);
    void OutputSize(Session &s, const Target &t, int &width, int &height);
    // The picture size the host sizes its buffers by.
    void ToldSize(const Session &s, int &width, int &height) const;
    void ReleaseDecoder(Session &s);

    const std::string host_;
    const StreamCallbacks callbacks_;
    std::mutex *const exit_gate_;

    BlockSocket socket_;
    AutoResetEvent wake_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> terminate_{false};
    std::atomic<int> play_mode_{0};
    std::atomic<int> capture_requests_{0};
    DecodeLock decode_lock_;

    std::mutex mu_;  // guards target_ and the start values below
    Target target_;
    std::string port_, route_, request_;

    std::vector<uint8_t> frame_;              // one payload; grows within a session
    std::atomic<uint64_t> audio_dropped_{0};  // payloads larger than the audio buffer
};

}  // namespace orvane

#endif
