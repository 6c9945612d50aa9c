// Audio decoder, encoder and resampler, against ffmpeg's own decode where
// the result is exact.
#include <gtest/gtest.h>

#include <cmath>

#include "sonvix.h"
#include "test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace testsupport;

namespace {

// Legacy codec numbers, matching the codec-id table test: 65543 is pcm_alaw, 65542 is pcm_mulaw
// and 86018 is aac.
constexpr int kAlaw = 65543, kMulaw = 65542, kAac = 86018;

// Because of the declaration order, h is created before the constructor body passes it to
// AudioDecoderInit. init keeps that call's result, and the destructor releases the handle whether
// or not init succeeded.
struct AudioDecoder {
    long h = CreateAudioDecoder();
    int init;
    AudioDecoder(int codec, uint8_t *extra = nullptr, int extra_size = 0)
    {
        init = AudioDecoderInit(h, codec, extra, extra_size);
    }
    ~AudioDecoder() { AudioDecoderRelease(h); }
    int decode(const Bytes &in, uint8_t *out, int *size)
    {
        // size is in and out: it holds the buffer's capacity on entry and the number of bytes
        // written on return.
        return AudioDecoderDecode(h, const_cast<uint8_t *>(in.data()), int(in.size()), out, size);
    }
};

std::vector<float> as_floats(const Bytes &b)
{
    // Trailing bytes beyond a multiple of 4 are dropped, and the floats are read in native byte
    // order to be compared with f32le references.
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Zero crossings per second of a signal sampled at rate.
double crossing_rate(const std::vector<float> &s, int rate)
{
    int n = 0;
    // Each sign change counts once. A sine of f Hz crosses zero 2f times a second, which is why a
    // 1 kHz tone is expected near 2000.
    for (size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n * double(rate) / double(s.size());
}

double rms(const std::vector<float> &s)
{
    double e = 0;
    for (float v : s) e += double(v) * v;
    // A sine of amplitude 0.5 gives 0.5/√2 ≈ 0.354, the figure that the encoder round trip checks.
    return std::sqrt(e / double(s.size()));
}

}  // namespace

// G.711 has no header: the decoder opens as mono 8000 Hz and its samples are
// ffmpeg's, byte for byte. The output buffer is exactly one packet's worth.
TEST(AudioDecoder, G711MatchesFfmpeg)
{
    struct Case {
        int codec;
        const char *fmt;
    } cases[] = {{kAlaw, "alaw"}, {kMulaw, "mulaw"}};
    for (const auto &c : cases) {
        const std::string in =
            make_fixture(std::string("tone.") + c.fmt,
                         "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -f " + std::string(c.fmt));
        const std::string ref = fixture_path(std::string("tone.") + c.fmt + ".s16");
        run("ffmpeg -nostdin -y -loglevel error -f " + std::string(c.fmt) + " -ar 8000 -ac 1 -i '" + in +
            "' -f s16le '" + ref + "'");
        const Bytes data = read_file(in);
        AudioDecoder d(c.codec);
        ASSERT_EQ(d.init, 0) << c.fmt;
        Bytes pcm;
        // The input goes in 160-byte chunks, and the last one may be shorter. G.711 has one byte
        // per sample, so 160 bytes is 20 ms at 8000 Hz.
        for (size_t off = 0; off < data.size(); off += 160) {
            const Bytes chunk(data.begin() + off, data.begin() + std::min(data.size(), off + 160));
            // Each byte becomes one s16 sample of 2 bytes, so this buffer leaves no slack: 160
            // bytes in gives exactly 320 bytes out.
            GuardedBuffer out(chunk.size() * 2);
            int size = int(out.size());
            ASSERT_EQ(d.decode(chunk, out.data(), &size), 0);
            ASSERT_EQ(size, int(chunk.size() * 2));
            pcm.insert(pcm.end(), out.data(), out.data() + size);
        }
        EXPECT_EQ(pcm, read_file(ref)) << c.fmt;
    }
}

// ADTS frames carry their own configuration; planar float output gives the
// (one) channel's samples, equal to ffmpeg's decode.
TEST(AudioDecoder, AacAdtsMatchesFfmpeg)
{
    const std::string in = make_fixture(
        "tone.aac", "-f lavfi -i sine=frequency=1000:sample_rate=16000 -t 1 -c:a aac -b:a 48k -ac 1 -f adts");
    const std::string ref = fixture_path("tone.aac.f32");
    run("ffmpeg -nostdin -y -loglevel error -i '" + in + "' -f f32le '" + ref + "'");
    const auto packets = read_packets(in, "aac");
    ASSERT_GT(packets.size(), 10u);
    AudioDecoder d(kAac);
    ASSERT_EQ(d.init, 0);
    Bytes pcm;
    for (const auto &p : packets) {
        Bytes out(8192);
        int size = int(out.size());
        // Calls that produce no frame return nonzero and are skipped, so only decoded frames reach
        // pcm.
        if (d.decode(p, out.data(), &size) == 0) pcm.insert(pcm.end(), out.begin(), out.begin() + size);
    }
    const Bytes expect = read_file(ref);
    // The total size must match exactly, and the samples must then agree within 1e-5.
    ASSERT_EQ(pcm.size(), expect.size());
    const auto a = as_floats(pcm), b = as_floats(expect);
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    EXPECT_LT(worst, 1e-5);
}

TEST(AudioDecoder, BadInputAndSmallBuffers)
{
    int size = 100;
    uint8_t b[8] = {};
    // Handle 0 makes each of the three calls return -3.
    EXPECT_EQ(AudioDecoderInit(0, kAlaw, nullptr, 0), -3);
    EXPECT_EQ(AudioDecoderDecode(0, b, 8, b, &size), -3);
    EXPECT_EQ(AudioDecoderRelease(0), -3);
    // 28 maps to h264, a video codec, and 12345 maps to nothing; both give -1.
    EXPECT_EQ(AudioDecoder(28).init, -1) << "a video codec";
    EXPECT_EQ(AudioDecoder(12345).init, -1);
    EXPECT_EQ(AudioDecoder(kAac, nullptr, 4).init, -2) << "a length without bytes";

    AudioDecoder d(kAlaw);
    // The capacity given in outsize is kept: a frame that does not fit is not
    // written at all.
    const Bytes packet(160, 0xD5);
    // 160 A-law bytes decode to 320 bytes, so a capacity of 319 is one byte short. The call
    // returns -1, and the 0x11 fill shows that nothing was written.
    GuardedBuffer out(319);
    out.fill(0x11);
    size = 319;
    EXPECT_EQ(d.decode(packet, out.data(), &size), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(out.copy(), Bytes(319, 0x11));
    size = 320;
    EXPECT_EQ(AudioDecoderDecode(d.h, nullptr, 160, out.data(), &size), -1);
    EXPECT_EQ(AudioDecoderDecode(d.h, b, -1, out.data(), &size), -1);

    // A packet that yields no frame.
    AudioDecoder aac(kAac);
    // Bytes of 0x33 do not form an AAC frame, so decoding yields -1 with size set to 0.
    Bytes junk(64, 0x33);
    Bytes pcm(8192);
    size = int(pcm.size());
    EXPECT_EQ(aac.decode(junk, pcm.data(), &size), -1);
    EXPECT_EQ(size, 0);
}

// AAC encoded here decodes again with the configuration the encoder gave.
TEST(AudioEncoder, AacRoundTrip)
{
    long enc = CreateAudioEncoder();
    uint8_t *extra = nullptr;
    int extra_size = -1;
    // The result is the encoder's frame size in samples, 1024 for AAC. extra is allocated by the
    // callee and released below with std::free.
    const int frame = AudioEncoderInit(enc, kAac, 16000, 1, 48000, &extra, &extra_size);
    ASSERT_EQ(frame, 1024);
    ASSERT_GT(extra_size, 0);
    ASSERT_NE(extra, nullptr);

    std::vector<Bytes> packets;
    std::vector<float> samples(frame);
    Bytes out(4096);
    for (int n = 0; n < 40; ++n) {
        // The phase runs on across frames through n * frame + i, so the 40 frames form one
        // continuous tone.
        for (int i = 0; i < frame; ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * (n * frame + i) / 16000.0);
        int size = int(out.size());
        // The encoder may hold output back at first; those calls return nonzero with size 0.
        if (AudioEncoderEncode(enc, reinterpret_cast<uint8_t *>(samples.data()), frame * 4, out.data(), &size) == 0)
            packets.emplace_back(out.begin(), out.begin() + size);
        else
            EXPECT_EQ(size, 0);
    }
    // Too few samples for one frame are refused rather than read past.
    int size = int(out.size());
    // frame * 4 - 1 bytes is one byte short of 1024 floats.
    EXPECT_EQ(AudioEncoderEncode(enc, reinterpret_cast<uint8_t *>(samples.data()), frame * 4 - 1, out.data(), &size),
              -1);
    EXPECT_EQ(AudioEncoderRelease(enc), 0);
    ASSERT_GT(packets.size(), 30u);

    AudioDecoder d(kAac, extra, extra_size);
    std::free(extra);  // the decoder keeps a copy of its own
    ASSERT_EQ(d.init, 0);
    Bytes pcm;
    for (const auto &p : packets) {
        Bytes buf(8192);
        int n = int(buf.size());
        ASSERT_EQ(d.decode(p, buf.data(), &n), 0);
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
    }
    auto s = as_floats(pcm);
    // The first 4096 samples, four frames' worth, are dropped before the level and pitch are
    // measured.
    s.erase(s.begin(), s.begin() + 4096);  // encoder start-up
    EXPECT_NEAR(rms(s), 0.5 / std::sqrt(2.0), 0.05);
    // A 1 kHz tone crosses zero 2000 times a second at any sample rate, here within ±20.
    EXPECT_NEAR(crossing_rate(s, 16000), 2000.0, 20.0);
}

TEST(AudioEncoder, G711HasNoExtraDataAndTakesAnyLength)
{
    long enc = CreateAudioEncoder();
    uint8_t sentinel = 0;
    uint8_t *extra = &sentinel;
    int extra_size = 99;
    // A G.711 init returns 0 rather than a frame size. It sets extra_size to 0 and leaves the
    // extra pointer as it was, which the sentinel shows.
    EXPECT_EQ(AudioEncoderInit(enc, kAlaw, 8000, 1, 64000, &extra, &extra_size), 0);
    EXPECT_EQ(extra_size, 0);
    EXPECT_EQ(extra, &sentinel);
    std::vector<int16_t> pcm(240, 1000);
    GuardedBuffer out(240);
    int size = 240;
    // 480 bytes are 240 s16 samples, which encode to 240 bytes.
    EXPECT_EQ(AudioEncoderEncode(enc, reinterpret_cast<uint8_t *>(pcm.data()), 480, out.data(), &size), 0);
    EXPECT_EQ(size, 240);
    // A packet larger than the capacity is not written.
    size = 100;
    EXPECT_EQ(AudioEncoderEncode(enc, reinterpret_cast<uint8_t *>(pcm.data()), 480, out.data(), &size), -1);
    EXPECT_EQ(AudioEncoderRelease(enc), 0);

    EXPECT_EQ(AudioEncoderInit(0, kAlaw, 8000, 1, 64000, &extra, &extra_size), -3);
    EXPECT_EQ(AudioEncoderEncode(0, out.data(), 1, out.data(), &size), -3);
    EXPECT_EQ(AudioEncoderRelease(0), -3);
    long bad = CreateAudioEncoder();
    // 13 maps to mpeg4, a video codec, so init gives -1; a channel count of 0 gives -2.
    EXPECT_EQ(AudioEncoderInit(bad, 13, 8000, 1, 64000, &extra, &extra_size), -1);
    EXPECT_EQ(AudioEncoderInit(bad, kAac, 16000, 0, 64000, &extra, &extra_size), -2) << "no channels";
    AudioEncoderRelease(bad);
}

namespace {

// A decoder context and one frame of a 1 kHz stereo tone at 48 kHz, planar
// float, both channels alike.
struct StereoFrame {
    // Both members are allocated by their initialisers before the constructor body fills them in;
    // the context supplies the input's format, rate and layout.
    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    AVFrame *f = av_frame_alloc();
    explicit StereoFrame(int samples = 1024)
    {
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = 48000;
        av_channel_layout_default(&ctx->ch_layout, 2);
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = 48000;
        f->nb_samples = samples;
        av_channel_layout_default(&f->ch_layout, 2);
        // An alignment of 0 lets av_frame_get_buffer pick its own. The frame holds one plane per
        // channel, which the loop below fills with the same sine.
        av_frame_get_buffer(f, 0);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                reinterpret_cast<float *>(f->data[c])[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
    }
    ~StereoFrame()
    {
        av_frame_free(&f);
        avcodec_free_context(&ctx);
    }
};

}  // namespace

TEST(AudioResampling, ChannelCountsRatesAndFormats)
{
    struct Case {
        int fmt, channels, rate;
        int out_channels, bytes_per_sample;
    } cases[] = {
        {AV_SAMPLE_FMT_S16, 1, 16000, 1, 2},
        {AV_SAMPLE_FMT_S16, 2, 8000, 2, 2},
        {AV_SAMPLE_FMT_S16, 6, 48000, 3, 2},  // "surround" is three channels
        {AV_SAMPLE_FMT_FLT, 2, 44100, 2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
        StereoFrame in;
        // This is the upper bound on output samples per channel. For example, at 44100 Hz, 1024 ×
        // 44100 / 48000 = 940.8, which rounds up to 941, plus 64 gives 1005.
        const int most = int(std::ceil(1024.0 * c.rate / 48000.0)) + 64;
        Bytes buf(size_t(most) * c.out_channels * c.bytes_per_sample);
        const int bytes = AudioResampling(in.ctx, in.f, c.fmt, c.channels, c.rate, buf.data());
        ASSERT_GT(bytes, 0);
        const int frame_bytes = c.out_channels * c.bytes_per_sample;
        ASSERT_EQ(bytes % frame_bytes, 0);
        const int n = bytes / frame_bytes;
        EXPECT_LE(n, most);
        // At 8000 Hz the lower bound is 1024 × 8000 / 48000 = 170 in integer division, less 64,
        // which is 106 samples.
        EXPECT_GE(n, 1024 * c.rate / 48000 - 64);
        // The tone survives: first channel, 1 kHz.
        std::vector<float> ch0(n);
        // The output is interleaved, so channel 0 sits at every out_channels-th sample. s16 values
        // are divided by 32768 to compare on the same scale as float.
        for (int i = 0; i < n; ++i)
            ch0[i] = c.bytes_per_sample == 2
                         ? float(reinterpret_cast<int16_t *>(buf.data())[i * c.out_channels]) / 32768.0f
                         : reinterpret_cast<float *>(buf.data())[i * c.out_channels];
        // The tolerance is 10% of the expected 2000 crossings a second.
        EXPECT_NEAR(crossing_rate(ch0, c.rate), 2000.0, 2000.0 * 0.1);
    }
}

TEST(AudioResampling, PlanarOutputIsPlanesBackToBack)
{
    StereoFrame in;
    Bytes buf(2 * 4 * 2048);
    const int bytes = AudioResampling(in.ctx, in.f, AV_SAMPLE_FMT_FLTP, 2, 48000, buf.data());
    ASSERT_GT(bytes, 0);
    const size_t half = size_t(bytes) / 2;
    // Planar output puts channel 1's plane right after channel 0's. Since the two input channels
    // are alike, the first half must equal the second.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + half, buf.begin() + half));
}

TEST(AudioResampling, Failures)
{
    StereoFrame in;
    Bytes buf(65536);
    // Sample format 1 is AV_SAMPLE_FMT_S16 in libavutil's enum, while 99 names no format.
    EXPECT_EQ(AudioResampling(nullptr, in.f, 1, 2, 8000, buf.data()), -1);
    EXPECT_EQ(AudioResampling(in.ctx, nullptr, 1, 2, 8000, buf.data()), -1);
    EXPECT_EQ(AudioResampling(in.ctx, in.f, 1, 2, 8000, nullptr), -1);
    EXPECT_EQ(AudioResampling(in.ctx, in.f, 1, 2, 0, buf.data()), -1) << "no output rate";
    EXPECT_EQ(AudioResampling(in.ctx, in.f, 99, 2, 8000, buf.data()), -1) << "no such sample format";
    in.f->nb_samples = 0;
    EXPECT_EQ(AudioResampling(in.ctx, in.f, 1, 2, 8000, buf.data()), -1) << "no samples";
}
