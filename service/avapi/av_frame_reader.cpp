#include "av_frame_reader.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "AVAPIs.h"
#include "av_packet.h"

namespace {

// Blocks queued that belong neither to frame n nor to n + 1.
uint32_t others_than(AvBlockFifo *fifo, uint32_t n) {
    return pelk_block_FifoCount(fifo) - pelk_block_FifoCountByFrmNo(fifo, n) -
           pelk_block_FifoCountByFrmNo(fifo, n + 1);
}

}  // namespace

int av_file_video_packet(AvBlockFifo *fifo, const AvPacketView &v, uint32_t next_frame,
                         uint32_t max_bytes) {
    if (!fifo) return AV_ER_INVALID_ARG;
    const uint32_t frame = v.h.number;
    AvBlockFifoHold hold(fifo);
    if (v.h.type == AV_VIDEO && pelk_block_FifoSize(fifo) >= max_bytes) return AV_ER_TOO_LARGE;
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

bool av_video_frame_complete(AvBlockFifo *fifo, uint32_t frame) {
    if (!fifo) return false;
    AvBlockFifoHold hold(fifo);
    uint32_t s = 0;
    uint16_t i = 0;
    pelk_block_FifoGetInfoByFrmNo(fifo, frame, &s, &i);
    uint32_t positions = uint64_t{s} + i == 0 ? 50000 : av_frame_positions(s, i);
    return pelk_block_FifoCountByFrmNo(fifo, frame) >= positions;
}

int av_take_video_frame(AvBlockFifo *fifo, uint32_t &next_frame, bool resend_on, uint8_t *buf,
                        size_t buf_size, uint8_t *info, size_t info_cap, AvFrameTake &out) {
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
    if (buf && (i > info_cap || total > buf_size || total > INT32_MAX)) return AV_ER_INVALID_ARG;
    out.frame_size = s;

    const uint32_t n = pelk_block_FifoCountByFrmNo(fifo, n_frame);
    if (n == 0) {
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
            if (others_than(fifo, n_frame) < 4) return AV_ER_DATA_NOT_READY;
            pelk_block_FifoRemoveAllFramesLessThanFrmNo(fifo, n_frame);
        }
    }
    if (resend_on && n_frame % 30 == 0) pelk_block_FifoRemoveAllFramesLessThanFrmNo(fifo, n_frame);

    // Copy each position once; a block outside the frame or a repeat is
    // skipped, and no copy runs past its position, the frame or the caller's
    // buffer. The table is bounded by the caller's buffer, or by the blocks
    // queued.
    const bool need_table = buf || n >= positions;
    const size_t limit = buf ? static_cast<size_t>(total) : 0;
    std::vector<uint8_t> done(need_table ? positions : 0, 0);
    if (buf) std::memset(buf, 0, limit);
    uint32_t distinct = 0;
    uint64_t copied = 0;
    bool info_arrived = false;
    while (AvBlock *b = pelk_block_FifoGetByFrmNo(fifo, n_frame)) {
        if (need_table && b->position < positions && !done[b->position]) {
            done[b->position] = 1;
            ++distinct;
            if (buf) {
                size_t at = size_t{b->position} * kAvVideoChunk;
                size_t len = b->size < kAvVideoChunk ? b->size : kAvVideoChunk;
                if (at >= limit) len = 0;
                else if (len > limit - at) len = limit - at;
                if (len) std::memcpy(buf + at, b->data, len);
                copied += len;
                if (b->position == positions - 1 && b->info_size) info_arrived = true;
            }
        }
        pelk_block_Release(b);
    }
    // Counted by distinct positions, so a repeated block cannot make a frame
    // with a hole look complete.
    const bool incomplete = distinct < positions;

    if (info_arrived) {
        out.info_size = i;
        if (info && i) {
            std::memcpy(info, buf + s, i);
            copied = copied >= i ? copied - i : 0;
        }
    }
    out.actual_size = static_cast<uint32_t>(copied);
    next_frame = n_frame + 1;
    if (incomplete) return AV_ER_INCOMPLETE_FRAME;
    return buf ? static_cast<int>(s) : 0;
}
