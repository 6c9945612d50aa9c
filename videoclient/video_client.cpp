#include "video_client.h"

#include <cstring>
#include <utility>

#include "live_header.h"
#include "rgba_scale.h"
#include "sonvix_binding.h"
#include "worker_thread.h"
#include "ws_client.h"
#include "ws_frame.h"

namespace orvane {

namespace {

constexpr size_t kInitialFrameBuffer = 1u << 20;
constexpr int kIdleWaitMs = 20;

}  // namespace

VideoClient::VideoClient(std::string host, StreamCallbacks callbacks, std::mutex *exit_gate)
    : host_(std::move(host)), callbacks_(callbacks), exit_gate_(exit_gate)
{
}

bool VideoClient::Launch(pthread_t *thread)
{
    return StartJoinableThread(thread, [this] { Run(); });
}

bool VideoClient::TryClaim()
{
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true);
}

void VideoClient::Start(const StreamStart &s)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        port_ = s.port;
        route_ = s.route;
        request_ = s.request;
        target_.out = s.out;
        target_.canvas_width = s.canvas_width;
        target_.canvas_height = s.canvas_height;
        ++target_.generation;
        target_.audio = s.audio;
        target_.cut = s.cut;
        target_.user_data = s.user_data;
        // Capture starts disabled in every session; clearing it here rather
        // than at the wake-up keeps a CMSCaptureInit right after this call.
        target_.capture_enabled = false;
    }
    play_mode_.store(s.play_mode);
    decode_lock_.Reset();
    socket_.ClearCancel();
    wake_.Set();
}

void VideoClient::Terminate()
{
    terminate_.store(true);
    socket_.Cancel();
    wake_.Set();
}

void VideoClient::SetPlayMode(int mode) { play_mode_.store(mode >= 0 && mode <= 3 ? mode : 0); }

void VideoClient::Change(int canvas_width, int canvas_height, uint8_t *out)
{
    std::lock_guard<std::mutex> lock(mu_);
    target_.out = out;
    target_.canvas_width = canvas_width;
    target_.canvas_height = canvas_height;
    ++target_.generation;
}

void VideoClient::CaptureImage()
{
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(mu_);
        enabled = target_.capture_enabled;
    }
    if (enabled) capture_requests_.fetch_add(1);
}

void VideoClient::CaptureInit(uint8_t *capture)
{
    std::lock_guard<std::mutex> lock(mu_);
    target_.capture = capture;
    target_.capture_enabled = true;
    ++target_.capture_generation;
}

VideoClient::Target VideoClient::Snapshot()
{
    std::lock_guard<std::mutex> lock(mu_);
    return target_;
}

void VideoClient::ReportStatus(int status, int user_data)
{
    if (callbacks_.status) callbacks_.status(handle(), status, user_data);
}

void VideoClient::Run()
{
    for (;;) {
        wake_.Wait();
        if (!terminate_.load()) RunSession();
        socket_.CloseSocket();
        socket_.ResetLastError();
        const int user_data = Snapshot().user_data;
        frame_.clear();
        frame_.shrink_to_fit();
        busy_.store(false);
        ReportStatus(ORVANE_STATUS_ENDED, user_data);
        if (terminate_.load()) break;
    }
    {
        std::lock_guard<std::mutex> gate(*exit_gate_);
    }
    delete this;
}

void VideoClient::RunSession()
{
    std::string port, route, request;
    {
        std::lock_guard<std::mutex> lock(mu_);
        port = port_;
        route = route_;
        request = request_;
    }
    socket_.Connect(host_, port);
    int err = socket_.LastError();
    if (err == 0) err = WebSocketHandshake(socket_, route, kStreamLineTimeoutMs);
    if (err == 0) err = WriteSoup(socket_, request, nullptr, 0);
    if (err != 0) {
        ReportStatus(err, Snapshot().user_data);
        return;
    }

    Session s;
    frame_.resize(kInitialFrameBuffer);
    for (;;) {
        if (!socket_.CanRead(kIdleWaitMs)) {
            if (socket_.LastError() != 0) {
                socket_.CloseSocket();
                break;
            }
            ++s.idle_waits;
            continue;
        }
        uint64_t length = 0;
        uint8_t opcode = 0;
        err = ReadWebSocketHead(socket_, length, opcode);
        if (err == 0 && opcode != kWsText && opcode != kWsBinary) break;
        if (err == 0 && length == 0) continue;
        if (err == 0) {
            // The length is bounded by the frame reader's cap.
            if (frame_.size() < length) frame_.resize(size_t(length));
            err = ReadExact(socket_, frame_.data(), size_t(length));
        }
        if (err != 0) {
            // A read cut short by the host's own stop is the end of the
            // session, not a socket failure: only status 1 follows, as when
            // the stop lands during the idle wait.
            if (!socket_.Cancelled()) ReportStatus(err, Snapshot().user_data);
            ReleaseDecoder(s);
            return;
        }
        s.play_mode = play_mode_.load();
        try {
            if (opcode == kWsText)
                OnHeader(s, frame_.data(), size_t(length));
            else
                OnPayload(s, frame_.data(), size_t(length));
        } catch (...) {
            ReleaseDecoder(s);
        }
    }
    ReleaseDecoder(s);
}

void VideoClient::ReleaseDecoder(Session &s)
{
    if (s.decoder) sonvix::VideoDeocderRelease(s.decoder);
    s.decoder = 0;
    s.cut_direct = false;
}

void VideoClient::OnHeader(Session &s, const uint8_t *data, size_t size)
{
    LiveHeader h;
    if (!ParseLiveHeader(data, size, h)) {
        s.pending_type = -1;
        ReleaseDecoder(s);
        return;
    }
    s.pending_type = h.frametype;
    switch (h.frametype) {
    case kFrameEnd: ReportStatus(ORVANE_STATUS_RECORDING_END, Snapshot().user_data); break;
    case kFrameFisheye: s.crop_expected = true; break;
    case kFrameKey: OnVideoHeader(s, h.width, h.height, h.enc); break;
    default: break;
    }
}

void VideoClient::OnVideoHeader(Session &s, int width, int height, const std::string &enc)
{
    ClampPictureSize(width, height);
    // A taller picture of the same width still fits the decoder's buffers.
    if (s.decoder && (width != s.picture_width || height < s.picture_height)) ReleaseDecoder(s);
    s.picture_width = width;
    s.picture_height = height;
    if (s.decoder) return;
    s.decoder = sonvix::CreateVideoDecoder();
    if (!s.decoder) return;
    CropBox box;
    if (s.circle.radius >= 1) box = CropFromCircle(s.circle, width, height);
    // A failed initialisation keeps the decoder; its decodes then fail until
    // it is made again.
    sonvix::VideoDecoderInit(s.decoder, LiveCodecFor(enc), width, height, box.top, box.left, box.width, box.height);
}

void VideoClient::OnPayload(Session &s, uint8_t *data, size_t size)
{
    // The header's frame type says what the payload is: an end notice or an
    // unannounced payload never reaches the host's audio buffer.
    const int type = s.pending_type;
    s.pending_type = -1;
    if (s.crop_expected) {
        FisheyeCircle c;
        if (DecodeFisheyeDescription(data, size, c) == 0) s.circle = c;
        s.crop_expected = false;
        return;
    }
    if (!s.decoder) return;
    if (type == kFrameAudio) {
        const Target t = Snapshot();
        if (callbacks_.audio && t.audio) {
            // The host's buffer holds one device audio frame.
            if (size > ORVANE_MAX_AUDIO_PAYLOAD) {
                audio_dropped_.fetch_add(1);
                return;
            }
            std::memcpy(t.audio, data, size);
            callbacks_.audio(handle(), 0, 0, 0, int(size), t.user_data);
        }
    } else if (type == kFrameKey || type == kFrameVideo) {
        OnVideo(s, data, int(size));
    }
}

void VideoClient::OnVideo(Session &s, uint8_t *data, int size)
{
    const Target t = Snapshot();
    int shown = -1;
    bool decoded = false;
    if (capture_requests_.load() != 0) {
        if (t.capture_enabled && t.capture) {
            // The capture is the one decode of this unit; the display picture
            // is made from it. Decoding the unit twice would corrupt the
            // pictures that refer to it.
            if (s.capture_generation != t.capture_generation) {
                s.capture_generation = t.capture_generation;
                ToldSize(s, s.capture_width, s.capture_height);
            }
            int w = s.capture_width, h = s.capture_height, used = 0;
            const int r =
                sonvix::VideoDecoderDecode(s.decoder, data, size, t.capture, &used, w * 4, sonvix::kOutRgba, &w, &h, 0);
            decoded = true;
            capture_requests_.fetch_sub(1);
            shown = r == sonvix::kDecPicture ? ShowFromCapture(s, t) : r;
            if (callbacks_.capture) {
                if (r == sonvix::kDecPicture)
                    callbacks_.capture(handle(), 1, t.user_data, s.capture_width, s.capture_height);
                else
                    callbacks_.capture(handle(), 0, t.user_data, 0, 0);
            }
        } else {
            // Left over from an earlier session: dropped.
            capture_requests_.fetch_sub(1);
        }
    }
    if (!decoded) shown = ShowDecoded(s, t, data, size);
    if (shown == 0 && callbacks_.decode) {
        s.told_width = s.picture_width;
        s.told_height = s.picture_height;
        callbacks_.decode(handle(), s.out_width, s.out_height, t.user_data, s.picture_width, s.picture_height,
                          s.play_mode);
    }
}

void VideoClient::ToldSize(const Session &s, int &width, int &height) const
{
    // Before the first callback the host could only go by the first picture.
    width = s.told_width > 0 ? s.told_width : s.picture_width;
    height = s.told_height > 0 ? s.told_height : s.picture_height;
    FitPictureLimit(width, height);
}

void VideoClient::OutputSize(Session &s, const Target &t, int &width, int &height)
{
    width = t.canvas_width;
    height = t.canvas_height;
    if (width > 0 && height > 0) return;
    if (s.fixed_generation != t.generation) {
        s.fixed_generation = t.generation;
        int pw, ph;
        ToldSize(s, pw, ph);
        s.fixed_width = width > 0 ? width : pw;
        s.fixed_height = height > 0 ? height : ph;
        FitPictureLimit(s.fixed_width, s.fixed_height);
    }
    width = s.fixed_width;
    height = s.fixed_height;
}

int VideoClient::ShowDecoded(Session &s, const Target &t, uint8_t *data, int size)
{
    const bool cut = (s.play_mode & ORVANE_MODE_CUT) != 0;
    uint8_t *dst = cut ? t.cut : t.out;
    if (!dst || !decode_lock_.TryClientLock()) {
        // The host holds the buffer (or gave none): the unit is decoded all
        // the same, without output, so the pictures after it stay whole.
        int used = 0, w = 0, h = 0;
        sonvix::VideoDecoderDecode(s.decoder, data, size, nullptr, &used, 0, sonvix::kOutNone, &w, &h, 0);
        // While the host holds it, the host still hears of the frame, with
        // the size of the last picture.
        return dst ? 0 : -1;
    }
    int r;
    if (cut) {
        r = ShowCut(s, t, data, size);
    } else {
        int w, h;
        OutputSize(s, t, w, h);
        int ow = w, oh = h, used = 0;
        r = sonvix::VideoDecoderDecode(s.decoder, data, size, t.out, &used, w * 4, sonvix::kOutRgba, &ow, &oh, 0);
        if (r == sonvix::kDecPicture) {
            s.out_width = w;
            s.out_height = h;
        }
    }
    decode_lock_.ClientUnlock();
    return r;
}

int VideoClient::ShowCut(Session &s, const Target &t, uint8_t *data, int size)
{
    if (s.cut_direct) {
        int w = s.cut_width, h = s.cut_height, used = 0;
        const int r =
            sonvix::VideoDecoderDecode(s.decoder, data, size, t.cut, &used, w * 4, sonvix::kOutRgba, &w, &h, 1);
        if (r == sonvix::kDecPicture) {
            s.out_width = w;
            s.out_height = h;
        } else if (r == sonvix::kDecNoScaler) {
            s.cut_direct = false;  // the crop no longer fits: learn it again
        }
        return r;
    }
    // The crop size is not known yet (or changed): decode into a picture of
    // our own, learn the crop's size, and hand it on with rows of exactly
    // its width. The host sizes the cut buffer from the first crop size it
    // is told, so a later, larger crop is not written.
    const int64_t bytes = int64_t(s.picture_width) * s.picture_height * 4;
    int used = 0, w = s.picture_width, h = s.picture_height;
    if (bytes <= 0 || bytes > kMaxOwnPictureBytes) {
        sonvix::VideoDecoderDecode(s.decoder, data, size, nullptr, &used, 0, sonvix::kOutNone, &w, &h, 0);
        return -1;
    }
    s.scratch.resize(size_t(bytes));
    const int r = sonvix::VideoDecoderDecode(s.decoder, data, size, s.scratch.data(), &used, s.picture_width * 4,
                                             sonvix::kOutRgba, &w, &h, 1);
    if (r != sonvix::kDecPicture) return r;
    const int64_t need = int64_t(w) * h * 4;
    if (w <= 0 || h <= 0 || w > s.picture_width || h > s.picture_height) return -1;
    if (s.cut_capacity == 0) s.cut_capacity = need;
    if (need > s.cut_capacity) return -1;
    for (int y = 0; y < h; ++y)
        std::memcpy(t.cut + size_t(y) * size_t(w) * 4, s.scratch.data() + size_t(y) * size_t(s.picture_width) * 4,
                    size_t(w) * 4);
    s.cut_width = w;
    s.cut_height = h;
    s.cut_direct = true;
    s.out_width = w;
    s.out_height = h;
    return 0;
}

int VideoClient::ShowFromCapture(Session &s, const Target &t)
{
    // A cut view cannot be made from the capture: that one picture is not shown.
    if ((s.play_mode & ORVANE_MODE_CUT) || !t.out) return -1;
    if (!decode_lock_.TryClientLock()) return 0;
    int w, h;
    OutputSize(s, t, w, h);
    ScaleRgba(t.capture, s.capture_width, s.capture_height, t.out, w, h);
    decode_lock_.ClientUnlock();
    s.out_width = w;
    s.out_height = h;
    return 0;
}

}  // namespace orvane
