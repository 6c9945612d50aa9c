#ifndef AV_FRAME_READER_H
#define AV_FRAME_READER_H

#include <cstddef>
#include <cstdint>

#include "av_block_fifo.h"
#include "av_packet.h"

// Takes the next video frame whole out of a channel's video FIFO. This is the
// part of the frame reader that works on the FIFO alone; session checks, the
// wait for the first packet, read-attempt counting and the resend book stay
// with the caller.

// Files a checked video packet (av_video_packet_decode) into the video FIFO.
// A fresh packet (AV_VIDEO) is refused with AV_ER_TOO_LARGE once the FIFO
// holds max_bytes; a resent one is taken regardless. Packets of frames before
// next_frame or more than 2000 after it, and repeats of a queued frame and
// position, are dropped (0). Answers 1 when filed, or AV_ER_NO_MEMORY.
int av_file_video_packet(AvBlockFifo *fifo, const AvPacketView &v, uint32_t next_frame, uint32_t max_bytes);

// True when the frame's blocks cover its positions (a frame that claims no
// bytes at all counts as 50000 positions, so it never completes).
bool av_video_frame_complete(AvBlockFifo *fifo, uint32_t frame);

struct AvFrameTake {
    uint32_t frame_no;     // the frame looked at (next_frame on entry)
    uint32_t frame_size;   // S from its first block (0 when it has none)
    uint32_t actual_size;  // frame data bytes placed in the buffer
    uint32_t info_size;    // I when the frame's last position arrived with it, else 0
};

// next_frame is the channel's next frame to deliver and moves on when a frame
// is delivered or skipped. Answers:
//   S (>= 0)                a complete frame: S data bytes in buf, its
//                           information in info (when given)
//   AV_ER_INCOMPLETE_FRAME  delivered with holes: buf holds what arrived, zeros
//                           elsewhere (only without resend)
//   AV_ER_LOSED_THIS_FRAME  no packet of the frame arrived; it is skipped
//                           (only without resend)
//   AV_ER_DATA_NOT_READY    wait; with resend on the caller then checks for a
//                           stalled frame
//   AV_ER_INVALID_ARG       the frame does not fit buf or info; it stays queued
// A null buf drops the frame under the same rules without copying (no size
// check) and answers 0 for a complete frame. Every block copy is bounded by
// buf_size, whatever the packets claim.
int av_take_video_frame(AvBlockFifo *fifo, uint32_t &next_frame, bool resend_on, uint8_t *buf, size_t buf_size,
                        uint8_t *info, size_t info_cap, AvFrameTake &out);

// The same in two steps, so that the copy runs under no lock: the decision
// and the unlinking of the frame's blocks under the FIFO's lock (and the
// caller's), then the copy from blocks that belong to the caller alone.
struct AvDetachedFrame {
    AvBlock *blocks = nullptr;  // the frame's blocks, owned
    uint32_t positions = 0;
    uint32_t frame_size = 0;
    uint16_t info_size = 0;
    AvDetachedFrame() = default;
    ~AvDetachedFrame() { pelk_block_ReleaseList(blocks); }
    AvDetachedFrame(const AvDetachedFrame &) = delete;
    AvDetachedFrame &operator=(const AvDetachedFrame &) = delete;
};
// Answers 0 with the frame's blocks taken (next_frame moved on; finish with
// av_copy_video_frame), or one of the final answers above with nothing taken.
// to_buffer tells whether the caller will copy (a buffer of buf_size bytes).
int av_detach_video_frame(AvBlockFifo *fifo, uint32_t &next_frame, bool resend_on, bool to_buffer, size_t buf_size,
                          size_t info_cap, AvFrameTake &out, AvDetachedFrame &frame);
// Copies a detached frame (buf null: only counts) and releases its blocks;
// answers the final answer of av_take_video_frame.
int av_copy_video_frame(AvDetachedFrame &frame, uint8_t *buf, size_t buf_size, uint8_t *info, size_t info_cap,
                        AvFrameTake &out);

#endif
