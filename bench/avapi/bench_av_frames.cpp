// Cuts frames into AV packets, decodes and files them into a video FIFO and
// takes them whole again; the reference copies the same bytes into packets
// and back out with plain memcpy. Prints both rates and their ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "avapi.h"
#include "av_block_fifo.h"
#include "av_frame_reader.h"
#include "av_packet.h"

namespace {

// Times whole-frame reassembly through the AV packet layer against a plain memcpy copy of the same
// 100 KiB payload. run_layer encodes each frame into packets, decodes each one back into a view
// and files it into a block FIFO, then takes whole frames out into out. run_reference copies
// 1024-byte chunks into vectors and back out. main only times the reference if the layer run
// returned a non-negative time.
constexpr uint32_t kFrameSize = 100 * 1024;
constexpr uint32_t kFrames = 3000;
constexpr uint32_t kInFlight = 8;  // frames queued before the reader catches up

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double run_layer(const std::vector<uint8_t> &data, std::vector<uint8_t> &out)
{
    AvBlockFifo *fifo = pelk_block_FifoNew();
    uint8_t info[16] = {1};
    uint8_t pkt[24 + 1024];
    uint8_t info_out[16];
    uint32_t next = 0;
    uint32_t taken = 0;
    auto t0 = Clock::now();
    for (uint32_t f = 0; f < kFrames; ++f) {
        AvVideoFrame vf{f, 0, data.data(), kFrameSize, info, sizeof info};
        uint32_t n = av_video_packet_count(vf);
        for (uint32_t p = 0; p < n; ++p) {
            int len = av_video_packet_encode(pkt, sizeof pkt, vf, p, AV_VIDEO);
            AvPacketView v;
            if (len < 0 || av_video_packet_decode(pkt, size_t(len), v) != 0) return -1;
            av_file_video_packet(fifo, v, next, 64u << 20);
        }
        // Taking starts with the eighth frame (f = 7), so eight frames sit in the FIFO before the
        // first take; after that, roughly one frame is taken per frame filed, and the last frame
        // drains the rest.
        if (f + 1 >= kInFlight || f + 1 == kFrames) {
            AvFrameTake t;
            // The loop stops as soon as a take returns anything other than a full frame's byte
            // count.
            while (taken <= f && av_take_video_frame(fifo, next, true, out.data(), out.size(), info_out,
                                                     sizeof info_out, t) == int(kFrameSize))
                ++taken;
        }
    }
    double s = seconds_since(t0);
    pelk_block_FifoRelease(fifo);
    // A negative result means some frame never came out whole; main reports it as a failure.
    return taken == kFrames ? s : -1;
}

double run_reference(const std::vector<uint8_t> &data, std::vector<uint8_t> &out)
{
    std::vector<std::vector<uint8_t>> packets;
    auto t0 = Clock::now();
    for (uint32_t f = 0; f < kFrames; ++f) {
        for (uint32_t at = 0; at < kFrameSize; at += 1024) {
            uint32_t len = kFrameSize - at < 1024 ? kFrameSize - at : 1024;
            packets.emplace_back(data.begin() + at, data.begin() + at + len);
        }
        // Flushes once kInFlight frames' worth of chunks is held: 8 × 100 = 800 packets.
        if (packets.size() >= kInFlight * (kFrameSize / 1024) || f + 1 == kFrames) {
            size_t at = 0;
            for (auto &p : packets) {
                // The modulo sends each frame's chunks back to the start of out, so out always
                // holds one frame.
                std::memcpy(out.data() + at % kFrameSize, p.data(), p.size());
                at += p.size();
            }
            packets.clear();
        }
    }
    return seconds_since(t0);
}

}  // namespace

int main()
{
    std::vector<uint8_t> data(kFrameSize), out(kFrameSize + 16);
    for (uint32_t k = 0; k < kFrameSize; ++k) data[k] = uint8_t(k * 13);
    double layer = run_layer(data, out);
    if (layer < 0) {
        std::fprintf(stderr, "reassembly failed\n");
        return 1;
    }
    double ref = run_reference(data, out);
    double mb = double(kFrameSize) * kFrames / (1024.0 * 1024.0);
    std::printf("AV frame reassembly (100 KiB frames, %u in flight): %.0f MiB/s\n", kInFlight, mb / layer);
    std::printf("reference, packet copies in and out with memcpy:     %.0f MiB/s\n", mb / ref);
    // This divides reference seconds by layer seconds, which equals layer MiB/s over reference
    // MiB/s.
    std::printf("ratio: %.2f\n", ref / layer);
    return 0;
}
