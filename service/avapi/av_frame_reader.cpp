/*
 * Moves video blocks from the receive path to the reader through a channel's block FIFO.
 * av_file_video_packet queues one block per accepted packet, and av_video_frame_complete tells
 * whether a frame's positions are covered. Reading is split in two: av_detach_video_frame decides
 * under the FIFO's lock whether frame next_frame is delivered, waited for or skipped, and unlinks
 * its blocks. av_copy_video_frame then assembles those blocks into the caller's buffer with no
 * lock held, and av_take_video_frame runs the two in order. next_frame belongs to the caller and
 * only the detach step moves it.
 */
#include "av_frame_reader.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "avapi.h"
#include "av_packet.h"

namespace {

// Blocks queued that belong neither to frame n nor to n + 1.
uint32_t others_than(AvBlockFifo *fifo, uint32_t n)
{
    // Unsigned subtraction; it relies on the blocks of n and n + 1 being part of the FIFO's total
    // count.
    return pelk_block_FifoCount(fifo) - pelk_block_FifoCountByFrmNo(fifo, n) - pelk_block_FifoCountByFrmNo(fifo, n + 1);
}

}  // namespace

int av_file_video_packet(AvBlockFifo *fifo, const AvPacketView &v, uint32_t next_frame, uint32_t max_bytes)
{
    if (!fifo) return AV_ER_INVALID_ARG;
    const uint32_t frame = v.h.number;
    AvBlockFifoHold hold(fifo);
    // The size limit applies only to fresh AV_VIDEO packets, so resent packets can still fill
    // holes in a full FIFO.
    if (v.h.type == AV_VIDEO && pelk_block_FifoSize(fifo) >= max_bytes) return AV_ER_TOO_LARGE;
    // The subtraction cannot wrap because earlier frames are rejected first. With next_frame 100,
    // frame 2100 is taken and 2101 dropped.
    if (frame < next_frame || frame - next_frame > 2000) return 0;
    if (pelk_block_FifoSeekByFrmNoPos(fifo, frame, v.h.position)) return 0;
    AvBlock *b = pelk_block_New(v.payload, static_cast<uint32_t>(v.payload_len));
    if (!b) return AV_ER_NO_MEMORY;
    b->frame_no = frame;
    b->frame_size = v.h.frame_size;
    b->position = v.h.position;
    b->info_size = v.h.info_size;
    pelk_block_FifoPut(fifo, b);
    return 1;
}

bool av_video_frame_complete(AvBlockFifo *fifo, uint32_t frame)
{
    if (!fifo) return false;
    AvBlockFifoHold hold(fifo);
    uint32_t s = 0;
    uint16_t i = 0;
    pelk_block_FifoGetInfoByFrmNo(fifo, frame, &s, &i);
    // The sum is taken in 64 bits. A frame with zero claimed size needs 50000 blocks.
    uint32_t positions = uint64_t{s} + i == 0 ? 50000 : av_frame_positions(s, i);
    return pelk_block_FifoCountByFrmNo(fifo, frame) >= positions;
}

int av_detach_video_frame(AvBlockFifo *fifo, uint32_t &next_frame, bool resend_on, bool to_buffer, size_t buf_size,
                          size_t info_cap, AvFrameTake &out, AvDetachedFrame &frame)
{
    if (!fifo) return AV_ER_INVALID_ARG;
    // One step against the receive thread: nothing of frame N may arrive
    // between counting its blocks and taking them.
    AvBlockFifoHold hold(fifo);
    const uint32_t n_frame = next_frame;
    out = AvFrameTake{};
    out.frame_no = n_frame;

    if (resend_on && pelk_block_FifoCount(fifo) == 0) return AV_ER_DATA_NOT_READY;

    uint32_t s = 0;
    uint16_t i = 0;
    pelk_block_FifoGetInfoByFrmNo(fifo, n_frame, &s, &i);
    const uint64_t total = uint64_t{s} + i;
    // Size checks apply only when copying. The frame stays queued, so a larger buffer can take it
    // later.
    if (to_buffer && (i > info_cap || total > buf_size || total > INT32_MAX)) return AV_ER_INVALID_ARG;
    out.frame_size = s;

    const uint32_t n = pelk_block_FifoCountByFrmNo(fifo, n_frame);
    if (n == 0) {
        // Without resend, a frame with no blocks is skipped once at least 5 blocks are queued.
        // With 4 queued, the reader waits.
        if (resend_on || pelk_block_FifoCount(fifo) < 5) return AV_ER_DATA_NOT_READY;
        pelk_block_FifoRemoveAllFramesLessThanFrmNo(fifo, n_frame);
        next_frame = n_frame + 1;
        return AV_ER_LOSED_THIS_FRAME;
    }

    const uint32_t positions = av_frame_positions(s, i);
    if (n < positions) {
        if (resend_on) return AV_ER_DATA_NOT_READY;
        // Without resend a hole never fills: give up on it once the stream
        // has clearly moved on.
        if (pelk_block_FifoCountByFrmNo(fifo, n_frame + 2) == 0) {
            // A hole is given up on only when frame n + 2 has no blocks yet and at least 4 blocks
            // of other frames are queued. Once n + 2 has blocks, the incomplete frame is delivered
            // at once.
            if (others_than(fifo, n_frame) < 4) return AV_ER_DATA_NOT_READY;
            pelk_block_FifoRemoveAllFramesLessThanFrmNo(fifo, n_frame);
        }
    }
    // With resend on, every 30th frame also clears any older frames still queued.
    if (resend_on && n_frame % 30 == 0) pelk_block_FifoRemoveAllFramesLessThanFrmNo(fifo, n_frame);

    // Releases blocks left in the frame object by an earlier detach before taking new ones.
    pelk_block_ReleaseList(frame.blocks);
    frame.blocks = pelk_block_FifoDetachFrame(fifo, n_frame);
    frame.positions = positions;
    frame.frame_size = s;
    frame.info_size = i;
    next_frame = n_frame + 1;
    return 0;
}

int av_copy_video_frame(AvDetachedFrame &frame, uint8_t *buf, size_t buf_size, uint8_t *info, size_t info_cap,
                        AvFrameTake &out)
{
    const uint32_t positions = frame.positions;
    const uint32_t s = frame.frame_size;
    const uint16_t i = frame.info_size;
    // Copy each position once; a block outside the frame or a repeat is
    // skipped, and no copy runs past its position, the frame or the caller's
    // buffer.
    const size_t total = size_t{s} + i;
    // No byte is copied past the smaller of the frame's claimed size and the caller's buffer;
    // without a buffer the limit is 0.
    const size_t limit = buf ? (total < buf_size ? total : buf_size) : 0;
    std::vector<uint8_t> done(positions, 0);
    if (buf) std::memset(buf, 0, limit);
    uint32_t distinct = 0;
    uint64_t copied = 0;
    bool info_arrived = false;
    for (AvBlock *b = frame.blocks; b; b = b->next) {
        if (b->position >= positions || done[b->position]) continue;
        done[b->position] = 1;
        ++distinct;
        if (!buf) continue;
        // Position p starts at p * kAvVideoChunk. Each copy is cut to one chunk, then to what
        // remains below the limit.
        size_t at = size_t{b->position} * kAvVideoChunk;
        size_t len = b->size < kAvVideoChunk ? b->size : kAvVideoChunk;
        if (at >= limit)
            len = 0;
        else if (len > limit - at)
            len = limit - at;
        if (len) std::memcpy(buf + at, b->data, len);
        copied += len;
        // Information counts as arrived only when the last position's block carries an info size.
        if (b->position == positions - 1 && b->info_size) info_arrived = true;
    }
    pelk_block_ReleaseList(frame.blocks);
    frame.blocks = nullptr;
    // Counted by distinct positions, so a repeated block cannot make a frame
    // with a hole look complete.
    const bool incomplete = distinct < positions;

    if (info_arrived) {
        out.info_size = i;
        // The information sits after the S data bytes in buf. It is moved to info only if it fits
        // info_cap and lies inside the copied range, and it is then subtracted so actual_size
        // counts frame data alone.
        if (info && i && i <= info_cap && size_t{s} + i <= limit) {
            std::memcpy(info, buf + s, i);
            copied = copied >= i ? copied - i : 0;
        }
    }
    out.actual_size = static_cast<uint32_t>(copied);
    if (incomplete) return AV_ER_INCOMPLETE_FRAME;
    return buf ? static_cast<int>(s) : 0;
}

int av_take_video_frame(AvBlockFifo *fifo, uint32_t &next_frame, bool resend_on, uint8_t *buf, size_t buf_size,
                        uint8_t *info, size_t info_cap, AvFrameTake &out)
{
    // Its destructor releases blocks if the copy step is never reached.
    AvDetachedFrame frame;
    int rc = av_detach_video_frame(fifo, next_frame, resend_on, buf != nullptr, buf_size, info_cap, out, frame);
    if (rc != 0) return rc;
    return av_copy_video_frame(frame, buf, buf_size, info, info_cap, out);
}
