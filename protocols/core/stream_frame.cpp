/*
 * Recognises a device stream frame by its little-endian magic and decodes the head in place,
 * leaving the payload pointer inside the message. The frame is then handed to a ProtocolSink
 * through two callbacks, with the media fields placed by frame type.
 */
#include "stream_frame.h"

#include <string.h>

#include "byte_io.h"

namespace zentoa {

bool IsStreamFrame(const void *data, size_t length)
{
    return data != nullptr && length >= 4 && cms::load_le32(static_cast<const uint8_t *>(data)) == kStreamMagic;
}

StreamVerdict DecodeStreamFrame(uint8_t *data, size_t length, StreamFrame &f)
{
    if (data == nullptr || length < kStreamHeadSize) return kStreamShort;
    f.type = cms::load_le32(data + 8);
    f.size = cms::load_le32(data + 12);
    uint32_t words = cms::load_le32(data + 24);
    // In 64 bits nothing overflows: at most 40 + 4 * 0xFFFFFFFF + 0xFFFFFFFF.
    uint64_t offset = kStreamHeadSize + 4ull * words;
    uint64_t expected = offset + f.size;
    if (expected > length) return kStreamShort;
    int32_t micros = static_cast<int32_t>(cms::load_le32(data + 16));
    uint32_t seconds = cms::load_le32(data + 20);
    // Example: seconds 10 and micros 250000 give 10250 ms; micros -500000 give 9500 ms.
    f.timeMs = static_cast<unsigned long long>(static_cast<int64_t>(seconds) * 1000 + micros / 1000);
    f.word28 = cms::load_le32(data + 28);
    f.word32 = cms::load_le32(data + 32);
    memset(f.codec, 0, sizeof f.codec);
    memcpy(f.codec, data + 36, 4);
    // The fifth byte marks audio; bytes 5..7 stay zero, so the name is still terminated.
    if (f.type == 0) f.codec[4] = 'A';
    f.payload = data + offset;
    return expected == length ? kStreamWhole : kStreamTrailing;
}

void DeliverStreamFrame(const StreamFrame &f, ProtocolSink &sink)
{
    char codec[8];
    // A local copy gives the sink the non-const char pointer it takes.
    memcpy(codec, f.codec, sizeof codec);
    if (f.type == 1 || f.type == 2) {
        if (f.type == 1) sink.OnIFrame();
        sink.OnStream(f.payload, f.size, f.type, f.timeMs, f.word28, f.word32, 0, 0, 0, codec);
        sink.OnStreamEx(f.payload, f.size, f.type, f.timeMs, f.word28, f.word32, codec, 0, 0, 0, nullptr);
    } else if (f.type == 0) {
        // For audio, word28 and word32 move to the sample-rate and bit-width positions, and the
        // channel count is fixed at 1.
        sink.OnStream(f.payload, f.size, 0, f.timeMs, 0, 0, f.word28, f.word32, 1, codec);
        sink.OnStreamEx(f.payload, f.size, 0, f.timeMs, 0, 0, nullptr, f.word28, f.word32, 1, codec);
    } else {
        sink.OnStream(f.payload, f.size, f.type, f.timeMs, 0, 0, 0, 0, 0, nullptr);
        sink.OnStreamEx(f.payload, f.size, f.type, f.timeMs, 0, 0, nullptr, 0, 0, 0, nullptr);
    }
}

}  // namespace zentoa
