/*
 * Turns the bytes of a playback's virtual connection into media frames. AddReply gathers the HTTP
 * reply to the stream request in a 1 MiB buffer and picks out the bubble version. AddFrames reuses
 * the same buffer to rebuild bubble packets across calls and passes each media frame to a
 * callback. Both share fill_: AddReply clears it when it accepts, and AddFrames clears it at each
 * packet start.
 */
#include "PlaybackStream.h"

#include <stdio.h>
#include <string.h>

#include "byte_io.h"
#include "cross_log.h"

// The buffer is resized only when its size is wrong, so a repeated Reset does not reallocate 1
// MiB.
void PlaybackStream::Reset()
{
    if (buffer_.size() != kBufferSize) buffer_.assign(kBufferSize, 0);
    fill_ = 0;
    frameLength_ = 0;
    lengthBytes_ = 0;
    inFrame_ = false;
    lengthComplete_ = false;
}

PlaybackStream::Reply PlaybackStream::AddReply(const void *data, size_t length, char version[kVersionSize])
{
    if (buffer_.size() != kBufferSize) Reset();
    // The reply is kept whole or refused; it is never cut.
    if (length > kBufferSize - 1 - fill_) return kReplyTooLong;
    memcpy(&buffer_[fill_], data, length);
    fill_ += length;
    // The length check keeps one byte free, so the held text is NUL-terminated for the string
    // searches.
    buffer_[fill_] = 0;
    const char *text = reinterpret_cast<const char *>(buffer_.data());
    // Text after a NUL byte is not looked at, as a C string would not be.
    const char *crlf = strstr(text, "\r\n\r\n");
    if (crlf == nullptr && strstr(text, "\n\n") == nullptr) return kReplyPending;
    // The status line ends at the first CRLF when the header used CRLF, and at the first LF
    // otherwise. It is cut to 127 characters.
    const char *eol = crlf != nullptr ? strstr(text, "\r\n") : strchr(text, '\n');
    char line[128];
    size_t n = static_cast<size_t>(eol - text);
    if (n > sizeof line - 1) n = sizeof line - 1;
    memcpy(line, text, n);
    line[n] = '\0';
    // A reply that is not 200 is dropped whole, and the stream goes on waiting for another reply.
    if (strstr(line, "200") == nullptr) {
        fill_ = 0;
        return kReplyPending;
    }
    // A 200 reply shorter than 1024 bytes stays held. Later bytes are appended and every check
    // runs again.
    if (fill_ < kMinReply) return kReplyPending;
    version[0] = '\0';
    // The version is the text between the first two double quotes after the tag, cut to 15
    // characters. With no tag or no closing quote it stays empty.
    const char *v = strstr(text, "<bubble version");
    if (v != nullptr) {
        const char *q1 = strchr(v, '"');
        const char *q2 = q1 != nullptr ? strchr(q1 + 1, '"') : nullptr;
        if (q2 != nullptr) {
            size_t k = static_cast<size_t>(q2 - q1 - 1);
            if (k > kVersionSize - 1) k = kVersionSize - 1;
            memcpy(version, q1 + 1, k);
            version[k] = '\0';
        }
    }
    ZLOG_TRACE("bubble version:%s", version);
    fill_ = 0;
    return kReplyAccepted;
}

bool PlaybackStream::mediaFrame(const uint8_t *body, size_t length, PlaybackFrame &f, char *codec, size_t codecSize)
{
    const size_t kM = 5;
    // Body byte 0 is the packet type, so head M starts at byte 5. A 143-byte body is the shortest
    // that reaches M+138.
    if (length < kM + 138) return false;
    const uint8_t *m = body + kM;
    uint32_t l = cms::load_be32(m);
    memset(&f, 0, sizeof f);
    f.frameType = m[4];
    f.extra = static_cast<int8_t>(m[5]);
    f.timestampMs = cms::load_le64(m + 70) / 1000;
    f.stamp = cms::load_le32(m + 78);
    size_t offset;
    int64_t size;
    if (f.frameType == 0) {
        // L counts from M+6, so audio data is L minus 132 and video data is L minus 128. For
        // example, a video L of 1128 gives 1000 bytes and needs a body of at least 5+134+1000 =
        // 1139. The signed size lets a small L be refused instead of wrapping.
        size = static_cast<int64_t>(l) - 132;
        offset = 138;
        f.sampleRate = cms::load_le32(m + 26);
        f.sampleWidth = cms::load_le32(m + 38);
        f.channels = 1;
        f.codec = "G711";
    } else if (f.frameType == 1 || f.frameType == 2) {
        size = static_cast<int64_t>(l) - 128;
        offset = 134;
        f.width = cms::load_le32(m + 14);
        f.height = cms::load_le32(m + 18);
        if (memcmp(m + 126, "BRS ", 4) == 0) {
            // The codec text ends at the marker at the latest.
            size_t k = strnlen(reinterpret_cast<const char *>(m + 82), 126 - 82);
            if (k > codecSize - 1) k = codecSize - 1;
            memcpy(codec, m + 82, k);
            codec[k] = '\0';
            f.codec = codec;
        } else {
            f.codec = "H264";
        }
    } else {
        ZLOG_ERROR("OnRecvRecFrame: OOB, size:%d", static_cast<int>(l) - 128);
        return false;
    }
    // Head and data must lie within the body.
    if (size <= 0 || static_cast<uint64_t>(size) > length - kM - offset) return false;
    f.data = m + offset;
    f.size = static_cast<uint32_t>(size);
    return true;
}

// The parse state lives in the members, so a packet may be split anywhere across calls.
void PlaybackStream::AddFrames(const void *data, size_t length,
                               const std::function<bool(const PlaybackFrame &)> &deliver)
{
    if (buffer_.size() != kBufferSize) Reset();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint8_t *end = p + length;
    while (p < end) {
        if (!inFrame_) {
            const void *start = memchr(p, 0xAB, static_cast<size_t>(end - p));
            if (start == nullptr) return;
            p = static_cast<const uint8_t *>(start) + 1;
            inFrame_ = true;
            fill_ = 0;
            frameLength_ = 0;
            lengthBytes_ = 0;
            lengthComplete_ = false;
            continue;
        }
        if (!lengthComplete_) {
            // The four length bytes are big-endian: 00 00 04 00 gives 1024. A length above the
            // buffer size drops the packet, and the search for 0xAB resumes.
            frameLength_ = frameLength_ * 256 + *p++;
            if (++lengthBytes_ == 4) {
                lengthComplete_ = true;
                if (frameLength_ > kBufferSize) inFrame_ = false;  // look for the next start
            }
            // A zero-length packet falls through, copies nothing and is not delivered because
            // fill_ stays 0.
            if (!inFrame_ || frameLength_ > 0 || !lengthComplete_) continue;
        }
        size_t n = static_cast<size_t>(end - p);
        if (n > frameLength_) n = frameLength_;
        memcpy(&buffer_[fill_], p, n);
        fill_ += n;
        frameLength_ -= n;
        p += n;
        // The body is incomplete, so the bytes so far are held and the next call goes on filling
        // it.
        if (frameLength_ > 0) return;
        inFrame_ = false;
        PlaybackFrame f;
        char codec[64];
        if (fill_ > 0 && buffer_[0] == 1 && mediaFrame(buffer_.data(), fill_, f, codec, sizeof codec)) {
            // On false the rest of the input is not read.
            if (!deliver(f)) return;
        }
    }
}
