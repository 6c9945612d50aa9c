/*
 * Runs the decoder's own thread. It takes each window handed over, decodes it unless its session
 * was stopped, and passes the kept pictures of each group of pictures to the player. The codec
 * handle, its initialised flag, the last frame size and the fixed output size live in the object
 * across windows and playbacks. A change of frame size releases the codec, and the next frame
 * creates and initialises it again. Each frame's bytes are freed as soon as it is decoded.
 */
#include "back_play_decoder.h"

#include "live_header.h"
#include "sonvix_binding.h"
#include "video_client.h"
#include "worker_thread.h"

namespace orvane {

bool BackPlayDecoder::Launch()
{
    return StartDetachedThread([this] { Run(); });
}

void BackPlayDecoder::Run()
{
    for (;;) {
        WindowList window;
        windows_.Take(window, -1);
        if (!shared_.Stopped(window.session)) Decode(window);
        window.frames.clear();
        windows_.Done();
    }
}

void BackPlayDecoder::ReleaseDecoder()
{
    if (decoder_) sonvix::VideoDeocderRelease(decoder_);
    decoder_ = 0;
    initialised_ = false;
}

void BackPlayDecoder::Decode(WindowList &window)
{
    std::vector<PlayBuf> &frames = window.frames;
    const uint64_t session = window.session;
    auto stopped = [&] { return shared_.Stopped(session); };
    // i runs from the last frame down, and only an unconsumed key frame starts a group. For frame
    // types 1,2,2,1,2: index 3 decodes 3 and 4; index 0 decodes 0, 1 and 2 and stops at the
    // consumed 3. Frames before the first key frame are never decoded.
    for (size_t i = frames.size(); i-- > 0 && !stopped();) {
        if (frames[i].frame_type != 1 || frames[i].consumed) continue;
        PictureList kept;
        kept.session = session;
        // The consumed flag marks where the later group already began, so each frame is decoded
        // once.
        for (size_t j = i; j < frames.size() && !frames[j].consumed && !stopped(); ++j) {
            // Every frame is decoded because later pictures depend on earlier ones; the position
            // only chooses which are kept (positions 5, 10, 15, ...).
            DecodeFrame(frames[j], int(j - i + 1), kept);
            frames[j].data = std::vector<uint8_t>();
            frames[j].consumed = true;
        }
        // A group shorter than five frames keeps nothing and is not handed on. Passing stopped
        // lets a stop end the wait for the player.
        if (!kept.pictures.empty()) player_.Put(std::move(kept), stopped);
    }
}

void BackPlayDecoder::DecodeFrame(PlayBuf &frame, int position, PictureList &kept)
{
    // On the first frame last_width_ is -1, so this only clears the flags, because decoder_ is
    // still 0.
    if (frame.width != last_width_ || frame.height != last_height_) ReleaseDecoder();
    last_width_ = frame.width;
    last_height_ = frame.height;

    const BackPlayOutput o = shared_.Output();
    int out_width = o.canvas_width, out_height = o.canvas_height;
    // A side of 0 or less takes the frame's side, fixed once per generation. With a 640x0 canvas
    // and a first frame of 1920x1080, every picture of that BP_Play is 640 wide and 1080 high,
    // before FitPictureLimit.
    if (out_width <= 0 || out_height <= 0) {
        if (fixed_generation_ != o.generation) {
            fixed_generation_ = o.generation;
            fixed_width_ = out_width > 0 ? out_width : frame.width;
            fixed_height_ = out_height > 0 ? out_height : frame.height;
            // The picture size is the camera's word: never larger than the limit.
            FitPictureLimit(fixed_width_, fixed_height_);
        }
        out_width = fixed_width_;
        out_height = fixed_height_;
    }
    // The product is taken in 64 bits so large sides cannot overflow an int before the limit
    // check.
    const int64_t bytes = int64_t(out_width) * out_height * 4;
    if (out_width <= 0 || out_height <= 0 || bytes > kMaxOwnPictureBytes) return;
    if (picture_.size() != size_t(bytes)) picture_.assign(size_t(bytes), 0);

    if (!decoder_) decoder_ = sonvix::CreateVideoDecoder();
    if (!decoder_) return;
    // VideoDecoderInit uses the frame's own size and codec, not the output size.
    if (!initialised_) {
        // A failed initialisation is tried again at the next frame.
        if (sonvix::VideoDecoderInit(decoder_, frame.codec, frame.width, frame.height, 0, 0, 0, 0) != 0) return;
        initialised_ = true;
    }
    int used = 0, w = out_width, h = out_height;
    const int r = sonvix::VideoDecoderDecode(decoder_, frame.data.data(), int(frame.data.size()), picture_.data(),
                                             &used, out_width * 4, sonvix::kOutRgba, &w, &h, 0);
    // Results other than a picture, and unkept positions, leave only picture_ changed.
    if (r != sonvix::kDecPicture || position % kKeepEveryNth != 0) return;
    PlayBuf p;
    // This copies picture_, because picture_ is overwritten by the next frame.
    p.data = picture_;
    p.frame_type = frame.frame_type;
    p.width = frame.width;
    p.height = frame.height;
    p.out_width = out_width;
    p.out_height = out_height;
    p.codec = frame.codec;
    p.index = frame.index;
    p.ticket = frame.ticket;
    // The generation lets the player drop this picture if BP_Play replaces the buffer before it is
    // shown.
    p.generation = o.generation;
    kept.pictures.push_back(std::move(p));
}

}  // namespace orvane
