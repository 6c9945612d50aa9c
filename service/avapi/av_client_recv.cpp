// Client side of a channel: the receive callback with the resend book, the
// frame and audio readers, and the buffer cleaning calls.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "avapi.h"
#include "av_channel.h"
#include "av_frame_reader.h"

namespace {

// Periodic resend work, shared by all channels; only its rate depends on it.
std::atomic<uint32_t> g_last_recv_run{0};
// Drops keep a rate counter separate from reads, so each runs the periodic resend work at most
// once per 31 ms (maybe_periodic).
std::atomic<uint32_t> g_last_drop_run{0};

AvPacketHeader control_header(uint32_t epoch)
{
    // Only version and epoch are set; every other header field stays zero.
    AvPacketHeader h{};
    h.version = kAvVersion;
    h.epoch = epoch;
    return h;
}

// The senders below run with the record's lock held and queue their packet.
void send_resend_record(AvChannelInfo &r, const AvResendRecord &rec, AvOutbox &out)
{
    // Room for a header plus a resend record: 10 bytes and 2 bytes per position.
    uint8_t pkt[kAvHeaderSize + 10 + 2 * kAvResendMaxPositions];
    int len = av_resend_req_encode(pkt, sizeof pkt, control_header(r.video_epoch), rec);
    // A failed encoding queues nothing.
    if (len > 0) out.add(pkt, static_cast<size_t>(len));
}

void send_frame_done(AvChannelInfo &r, uint32_t frame, uint32_t time_ms, AvOutbox &out)
{
    AvFrameDone d{};
    d.h = control_header(r.video_epoch);
    d.frame_no = frame;
    d.time_ms = time_ms;
    uint8_t pkt[kAvHeaderSize + 8];
    int len = av_frame_done_encode(pkt, sizeof pkt, d);
    if (len > 0) out.add(pkt, static_cast<size_t>(len));
}

// Queues a resend request (replacing older ones of its frame).
void queue_request(AvChannelInfo &r, const AvResendRecord &rec)
{
    uint8_t body[10 + 2 * kAvResendMaxPositions];
    // The resend FIFO stores the record without a packet header; periodic_run decodes it and sends
    // it again later.
    int len = av_resend_record_encode(body, sizeof body, rec);
    if (len < 0) return;
    // Any older request for the frame is removed first, so at most one request per frame is
    // pending.
    pelk_block_FifoRemoveFrameByFrmNo(r.resend, rec.frame_no);
    AvBlock *b = pelk_block_New(body, static_cast<uint32_t>(len));
    if (!b) return;
    b->frame_no = rec.frame_no;
    pelk_block_FifoPut(r.resend, b);
}

// Builds the request for what frame f still lacks; false when nothing.
bool missing_request(AvChannelInfo &r, uint32_t f, AvResendRecord &rec)
{
    uint16_t count = 0;
    int no_block = 0;
    rec.frame_no = f;
    rec.time_ms = av_now_ms();
    // no_block is set when the frame has no stored block at all; count then receives the positions
    // still missing.
    if (pelk_block_FifoGetLostPos(r.video, f, rec.positions, kAvResendMaxPositions, &count, &no_block) < 0)
        return false;
    // Count 0 in a record marks a frame with no block at all; on_video replaces such a record once
    // a piece of that frame arrives.
    rec.count = no_block ? 0 : count;
    // False for a complete frame or when the lookup fails.
    return no_block || count > 0;
}

// Stalled frame: after 15 reads without progress, ask again for frame N.
void check_resend_request(AvChannelInfo &r)
{
    // read_attempts counts next_frame calls since the last delivered frame (reset in next_frame on
    // success).
    if (r.read_attempts < 15) return;
    if (pelk_block_FifoCountByFrmNo(r.resend, r.next_video) > 0) {
        // A request for frame N is already queued; periodic_run resends it, so only the counter is
        // reset.
        r.read_attempts = 0;
        return;
    }
    AvResendRecord rec;
    // The request is queued with the current time and not sent; periodic_run sends it once more
    // than resend_interval has passed.
    if (missing_request(r, r.next_video, rec)) queue_request(r, rec);
}

// Loss scan: asks for what frames N..last (inclusive) still lack, and moves
// the last checked frame on to last.
void scan_losses(AvChannelInfo &r, uint32_t last, AvOutbox &out)
{
    // Testing with != handles a wrap past UINT32_MAX. Callers keep last at or after next_video and
    // within 2000 frames of it. For example, next_video 10 and last 12 scan 10, 11 and 12.
    for (uint32_t g = r.next_video; g != last + 1; ++g) {
        r.last_checked = g;
        AvResendRecord rec;
        if (!missing_request(r, g, rec)) continue;
        queue_request(r, rec);
        // A scan both queues and sends each request at once.
        send_resend_record(r, rec, out);
    }
    r.last_checked = last;
}

// Fresh packets that a full video FIFO refused are only asked for by a later
// scan; when the stream has stopped by then (its end, a pause), no packet
// comes to start one, and the stalled-frame check would find the refused
// frames one at a time, 15 reads each. Once the reader has made room, they
// are asked for together.
void scan_refused(AvChannelInfo &r, AvOutbox &out)
{
    // Works only when a refusal is recorded and the FIFO has fallen back below the limit.
    if (!r.refused_unscanned || pelk_block_FifoSize(r.video) >= gMaxClientBufSize.load()) return;
    // The mark is cleared even when the checks below skip the scan.
    r.refused_unscanned = false;
    const uint32_t last = r.newest_refused;
    // Skipped when an earlier scan already reached the frame, when it is behind the reader, or
    // when it is more than 2000 frames ahead. For example, next_video 100, last_checked 105 and
    // newest_refused 110 scan 100..110.
    if (static_cast<int32_t>(last - r.last_checked) <= 0 || static_cast<int32_t>(last - r.next_video) < 0 ||
        last - r.next_video > 2000)
        return;
    scan_losses(r, last, out);
}

void periodic_run(AvChannelInfo &r, uint32_t t, AvOutbox &out)
{
    const uint32_t n = r.next_video;
    {
        // The FIFO's lock is held while its blocks are walked and rewritten in place.
        AvBlockFifoHold hold(r.resend);
        for (AvBlock *b = r.resend->head; b; b = b->next) {
            // Unsigned subtraction keeps only frames n..n+4; frames behind n wrap to large values
            // and are skipped. For example, with n = 100, frames 100 to 104 are kept.
            if (b->frame_no - n > 4) continue;
            AvResendRecord rec;
            if (av_resend_record_decode(b->data, b->size, rec) != 0) continue;
            // Elapsed time is taken modulo 65536 ms; the request is sent again only when more than
            // resend_interval (100 by default) has passed.
            if (static_cast<uint16_t>(t - rec.time_ms) <= r.resend_interval) continue;
            rec.time_ms = t;
            // The new send time is written back into the block, so the next repeat waits a full
            // interval again.
            av_resend_record_encode(b->data, b->size, rec);
            send_resend_record(r, rec, out);
        }
    }
    AvBlockFifoHold hold(r.done);
    for (AvBlock *b = r.done->head; b; b = b->next) {
        // A done notice is 8 bytes: the frame number, then the time it was last sent.
        if (b->size < 8) continue;
        uint32_t stamp = cms::load_le32(b->data + 4);
        if (static_cast<uint16_t>(t - stamp) <= r.resend_interval) continue;
        // The signed difference limits repeats to frames up to n+3 and handles a wrap. For
        // example, with n = 100, frame 104 waits.
        if (static_cast<int32_t>(b->frame_no - (n + 3)) > 0) continue;
        // The notice is stamped with the send time so it waits another interval before repeating.
        cms::store_le32(b->data + 4, t);
        send_frame_done(r, b->frame_no, t, out);
    }
}

void maybe_periodic(AvChannelInfo &r, std::atomic<uint32_t> &last, AvOutbox &out)
{
    if (!r.resend_on) return;
    uint32_t t = av_now_ms();
    // The run happens at most once per 31 ms per counter. The counter is shared by every channel
    // that reads, or every channel that drops.
    if (t - last.load() < 31) return;
    periodic_run(r, t, out);
    last = t;
}

void on_video(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    AvPacketView v;
    if (av_video_packet_decode(data, len, v) != 0) return;
    // Packets stamped with another video epoch, such as ones sent before a reset, are not filed.
    if (v.h.epoch != r.video_epoch) return;
    const uint32_t f = v.h.number;
    // After avClientCleanVideoBuf, the first packet that arrives decides where reading restarts;
    // nothing older is asked for.
    if (r.waiting_first_video) {
        r.waiting_first_video = 0;
        r.next_video = r.last_checked = f;
        r.refused_unscanned = false;
    }
    int rc = av_file_video_packet(r.video, v, r.next_video, gMaxClientBufSize.load());
    // Only a newer refused frame replaces the mark; the signed difference handles a wrap. For
    // example, with 50 marked, a refusal of frame 48 leaves the mark at 50.
    if (rc == AV_ER_TOO_LARGE && r.resend_on &&
        (!r.refused_unscanned || static_cast<int32_t>(f - r.newest_refused) > 0)) {
        r.newest_refused = f;
        r.refused_unscanned = true;
    }
    if (rc == AV_ER_TOO_LARGE || rc == AV_ER_NO_MEMORY) {
        r.last_video_err = rc;
        return;
    }
    // Only results other than 0 and the two codes above reach the completion check.
    if (rc == 0) return;

    const bool whole = av_video_frame_complete(r.video, f);
    av_arrival_video_filed(r, f, whole);
    // A finished frame loses its pending request and gains a done notice, which is sent now.
    // periodic_run repeats the notice until an AV_FRAME_DONE_ANSWER removes it (client_media).
    if (r.resend_on && whole) {
        pelk_block_FifoRemoveFrameByFrmNo(r.resend, f);
        uint8_t rec[8];
        const uint32_t now = av_now_ms();
        cms::store_le32(rec, f);
        cms::store_le32(rec + 4, now);
        pelk_block_FifoRemoveFrameByFrmNo(r.done, f);
        if (AvBlock *b = pelk_block_New(rec, sizeof rec)) {
            b->frame_no = f;
            pelk_block_FifoPut(r.done, b);
        }
        send_frame_done(r, f, now, out);
    }
    r.last_video_err = 0;

    // A scan runs when a frame jumps past last_checked + 1 within 2000 frames of the reader. For
    // example, next_video 8, last_checked 10 and f 13 scan 8..12 and set last_checked to 13.
    if (r.resend_on && f - 1 > r.last_checked && f - r.next_video <= 2000) {
        if (f != r.next_video) scan_losses(r, f - 1, out);
        r.last_checked = f;
    }

    if (v.h.type == AV_VIDEO_RESENT) {
        AvBlockFifoHold hold(r.resend);
        AvBlock *b = pelk_block_FifoGetByFrmNo(r.resend, f);
        if (!b) return;
        AvResendRecord rec;
        bool keep = false;
        if (av_resend_record_decode(b->data, b->size, rec) == 0) {
            // The request stood for a frame with no block. Now that part of the frame is here, it
            // is replaced by the positions still missing, and the old time is kept so the resend
            // timing does not restart.
            if (rec.count == 0) {
                AvResendRecord fresh;
                if (missing_request(r, f, fresh) && fresh.count > 0) {
                    fresh.time_ms = rec.time_ms;
                    pelk_block_Release(b);
                    queue_request(r, fresh);
                    return;
                }
            } else {
                // The local count named out shadows the outbox parameter in this block. It drops
                // the position that just arrived; for example, {2, 5, 7} with 5 arriving becomes
                // {2, 7}. An empty list lets the request go.
                uint16_t out = 0;
                for (uint16_t i = 0; i < rec.count; ++i)
                    if (rec.positions[i] != v.h.position) rec.positions[out++] = rec.positions[i];
                if (out > 0) {
                    rec.count = out;
                    keep = true;
                }
            }
        }
        pelk_block_Release(b);
        if (keep) queue_request(r, rec);
    }
}

void on_audio(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    AvAudioFrame f;
    if (av_audio_decode(data, len, f) != 0) return;
    // Frames of another audio epoch, or a channel without a ring, are ignored.
    if (f.h.epoch != r.audio_epoch || !r.audio) return;
    AvAudioLost lost;
    // arrive reports the frames it found missing in lost; a frame that cannot be stored is dropped
    // with a message.
    if (r.audio->arrive(f, lost) == AV_ER_NO_MEMORY) {
        std::printf("audio frame %u lost: no memory\n", f.h.number);
        return;
    }
    av_arrival_notify(r, AV_ARRIVAL_AUDIO);
    // Each of the two loss lists that has entries becomes one audio resend request of 4 bytes per
    // frame.
    for (int k = 0; k < 2; ++k) {
        if (lost.count[k] == 0) continue;
        uint8_t pkt[kAvHeaderSize + 4 * kAvAudioSlots];
        int n = av_audio_resend_encode(pkt, sizeof pkt, control_header(r.audio_epoch), lost.frames[k], lost.count[k]);
        if (n > 0) out.add(pkt, static_cast<size_t>(n));
    }
}

void on_reset(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    AvReset m;
    if (av_reset_req_decode(data, len, m) != 0) return;
    // A newer video epoch removes everything at or after next_video from the three FIFOs.
    if (r.video_epoch < m.video_epoch) {
        r.refused_unscanned = false;
        pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(r.video, r.next_video - 1);
        pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(r.resend, r.next_video - 1);
        pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(r.done, r.next_video - 1);
        // When next_video is 0, next_video - 1 wraps to UINT32_MAX, no frame is bigger, and the
        // calls above remove nothing. The FIFOs are emptied outright instead.
        if (r.next_video == 0) {
            pelk_block_FifoEmpty(r.video);
            pelk_block_FifoEmpty(r.resend);
            pelk_block_FifoEmpty(r.done);
        }
    }
    // A newer audio epoch drops the buffered audio from the next frame to read onward.
    if (r.audio_epoch < m.audio_epoch && r.audio) r.audio->drop_from(r.audio->next_to_read());
    switch (m.mode) {
    // Epochs only grow, so a repeated or stale reset request cannot roll one back. An unknown mode
    // sends no answer.
    case 0: r.video_epoch = std::max(r.video_epoch, m.video_epoch); break;
    case 1: r.audio_epoch = std::max(r.audio_epoch, m.audio_epoch); break;
    case 2:
        r.video_epoch = std::max(r.video_epoch, m.video_epoch);
        r.audio_epoch = std::max(r.audio_epoch, m.audio_epoch);
        break;
    default: return;
    }
    // The answer carries the epochs now in force and both reader positions, so the server knows
    // where the client resumes.
    AvReset a{};
    a.h = control_header(0);
    a.mode = m.mode;
    a.video_epoch = r.video_epoch;
    a.audio_epoch = r.audio_epoch;
    a.next_video = r.next_video;
    a.next_audio = r.audio ? r.audio->next_to_read() : 0;
    uint8_t pkt[kAvHeaderSize + 20];
    int n = av_reset_answer_encode(pkt, sizeof pkt, a);
    if (n > 0) out.add(pkt, static_cast<size_t>(n));
}

void on_login_answer(AvChannelInfo &r, const uint8_t *data, size_t len)
{
    AvLoginAnswer a;
    if (av_login_answer_decode(data, len, a) != 0) return;
    r.service_type = a.service_type;
    r.resend_on = a.resend ? 1 : 0;
    r.peer_ops = a.ops;
    // answer_status leaves its start value -1 here; the control waiters woken below read it.
    r.answer_status = static_cast<int32_t>(a.result);
    av_arrival_notify(r, AV_ARRIVAL_CONTROL);
}

// Checks shared by the client's readers (the layer's lock held).
int reader_record(int avIndex, AvChannelInfo *&out)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    AvChannelInfo &r = g_stAVInfo[avIndex];
    // A record freed by the session layer is reported by its close reason before the free check
    // below turns it into AV_ER_INVALID_ARG.
    if (int c = av_last_status_code(r)) return c;
    if (r.sid.load() < 0) return AV_ER_INVALID_ARG;
    out = &r;
    return 0;
}

// Decides on the next video frame under the record's lock and takes its
// blocks out (0), or answers what the reader answers at once.
int next_frame(AvChannelInfo &r, bool to_buffer, size_t size, size_t info_cap, AvFrameTake &take,
               AvDetachedFrame &frame, std::atomic<uint32_t> &last_run, AvOutbox &out)
{
    // The attempt is counted before any early return, so calls made while waiting also count
    // toward the 15-read stall check.
    ++r.read_attempts;
    take = AvFrameTake{};
    take.frame_no = r.next_video;
    // Until the first packet after a clean has set next_video, no frame can be chosen.
    if (r.waiting_first_video) return AV_ER_DATA_NOT_READY;
    maybe_periodic(r, last_run, out);
    if (r.resend_on) scan_refused(r, out);
    if (r.resend_on && pelk_block_FifoCount(r.video) == 0) {
        check_resend_request(r);
        return AV_ER_DATA_NOT_READY;
    }
    // The frame's blocks are only taken out here; av_copy_video_frame copies them later with no
    // lock held.
    int rc = av_detach_video_frame(r.video, r.next_video, r.resend_on != 0, to_buffer, size, info_cap, take, frame);
    if (rc == AV_ER_DATA_NOT_READY && r.resend_on) check_resend_request(r);
    // Any delivered frame resets the stall counter.
    if (rc == 0) r.read_attempts = 0;
    return rc;
}

// One read or drop of the next video frame: the decision under the record's
// lock, the copy (buf) with no lock held. *decided tells whether the channel
// was still there to decide on (take is filled then).
int read_frame(AvChannelInfo &r, int sid, uint8_t *buf, size_t size, uint8_t *info, size_t info_cap, AvFrameTake &take,
               std::atomic<uint32_t> &last_run, bool *decided)
{
    AvOutbox out;
    AvDetachedFrame frame;
    int rc;
    uint8_t ch;
    *decided = false;
    {
        AvChannelHold hold(r);
        // A different sid means the record was stopped, or claimed again, after the reader found
        // it.
        if (r.sid.load() != sid) {  // stopped meanwhile
            int c = av_last_status_code(r);
            return c ? c : AV_ER_INVALID_ARG;
        }
        ch = r.channel.load();
        rc = next_frame(r, buf != nullptr, size, info_cap, take, frame, last_run, out);
        *decided = true;
    }
    // Requests built during the decision are sent even when no frame is delivered.
    if (!out.empty()) out.flush(sid, ch);
    if (rc != 0) return rc;
    // frame holds the detached blocks, so the copy needs no lock.
    return av_copy_video_frame(frame, buf, size, info, info_cap, take);
}

}  // namespace

namespace {

void client_control(AvChannelInfo &r, const uint8_t *p, size_t len, const AvPacketHeader &h, AvOutbox &out)
{
    switch (h.type) {
    case AV_LOGIN_ANSWER:
    case AV_LOGIN_ANSWER_OPS: on_login_answer(r, p, len); break;
    case AV_INNER_ACK:
        // Only the number of the last inner message sent is accepted. The < 256 test rejects
        // values such as 261, which the cast alone would turn into 5.
        if (static_cast<uint8_t>(h.number) == r.inner_last_sent && h.number < 256) {
            r.inner_acked = 1;
            av_arrival_notify(r, AV_ARRIVAL_CONTROL);
        }
        break;
    case AV_RESET_REQ: on_reset(r, p, len, out); break;
    case AV_IOCTRL: av_on_ioctrl(r, p, len, h, out); break;
    case AV_IOCTRL_ACK: av_on_ioctrl_ack(r, h); break;
    default: break;
    }
}

void client_media(AvChannelInfo &r, const uint8_t *p, size_t len, const AvPacketHeader &h, AvOutbox &out)
{
    switch (h.type) {
    case AV_VIDEO:
    case AV_VIDEO_RESENT: on_video(r, p, len, out); break;
    case AV_AUDIO:
    case AV_AUDIO_RESENT: on_audio(r, p, len, out); break;
    case AV_FRAME_DONE_ANSWER: {
        AvFrameDone d;
        // A matching answer removes the done notice, so periodic_run stops repeating it.
        if (av_frame_done_answer_decode(p, len, d) == 0 && d.h.epoch == r.video_epoch)
            pelk_block_FifoRemoveFrameByFrmNo(r.done, d.frame_no);
        break;
    }
    case AV_FRAME_UNAVAILABLE: {
        AvPacketHeader uh;
        uint32_t f = 0;
        // The server cannot supply the frame, so its resend request is dropped and no longer
        // repeated.
        if (av_frame_unavailable_decode(p, len, uh, f) == 0 && uh.epoch == r.video_epoch)
            pelk_block_FifoRemoveFrameByFrmNo(r.resend, f);
        break;
    }
    default: break;
    }
}

}  // namespace

void AvClientRecvZoltData(int sid, unsigned char channel, char *data, int length, int status)
{
    AvApiEnter enter;
    AvPacketHeader h;
    AvChannelInfo *rp = av_callback_record(sid, channel, data, length, status, h);
    // Packets of any other class are ignored.
    if (!rp || (h.cls != AV_CLASS_CONTROL && h.cls != AV_CLASS_MEDIA)) return;
    AvChannelInfo &r = *rp;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    const size_t len = static_cast<size_t>(length);

    AvOutbox out;
    {
        AvChannelHold hold(r);
        // Between av_callback_record and here, the record may have been stopped or claimed for
        // another session channel.
        if (r.sid.load() != sid || r.channel.load() != channel) return;  // stopped meanwhile
        if (h.cls == AV_CLASS_CONTROL)
            client_control(r, p, len, h, out);
        else
            client_media(r, p, len, h, out);
    }
    // Answers go out only after the record's lock is let go.
    if (!out.empty()) out.flush(sid, channel);
}

int avRecvFrameData2(int avIndex, char *buf, int bufSize, int *actualSize, int *frameSize, char *frameInfo,
                     int frameInfoSize, int *actualInfoSize, unsigned int *frameNo)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || !buf || !actualSize || !frameSize || !frameNo || bufSize < 1) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = reader_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    const int sid = r.sid.load();
    // A failing session check raises the matching flag on the record, so later calls answer the
    // same code.
    int c = av_session().check(sid, nullptr);
    if (c < 0) {
        av_note_session_code(r, c);
        return c;
    }
    if (int f = av_flag_code(r)) return f;
    AvFrameTake take{};
    bool decided = false;
    // Without an info buffer the capacity is 0 and no frame info is copied.
    const size_t info_cap = frameInfo && frameInfoSize > 0 ? static_cast<size_t>(frameInfoSize) : 0;
    int rc = read_frame(r, sid, reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(bufSize),
                        reinterpret_cast<uint8_t *>(frameInfo), info_cap, take, g_last_recv_run, &decided);
    // If the channel was gone before a decision, the output parameters are left untouched.
    if (!decided) return rc;
    *frameNo = take.frame_no;
    // frameNo is written for every decided result. The sizes are also written for the three listed
    // codes, so the caller learns the frame's sizes with those answers too.
    if (rc >= 0 || rc == AV_ER_INCOMPLETE_FRAME || rc == AV_ER_LOSED_THIS_FRAME || rc == AV_ER_INVALID_ARG) {
        *frameNo = take.frame_no;
        *frameSize = static_cast<int>(take.frame_size);
        *actualSize = static_cast<int>(take.actual_size);
        if (actualInfoSize) *actualInfoSize = static_cast<int>(take.info_size);
    }
    return rc;
}

// The older reader: expects a frame's packets in order and keeps no resend book.
int avRecvFrameData(int avIndex, char *buf, int bufSize, char *frameInfo, int frameInfoSize, unsigned int *frameNo)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    // frameInfo may be null only when frameInfoSize is 0.
    if (avIndex < 0 || !buf || bufSize < 1 || frameInfoSize < 0 || (frameInfoSize > 0 && !frameInfo))
        return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = reader_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    const int sid = r.sid.load();
    int c = av_session().check(sid, nullptr);
    // Here the session code is returned without raising a flag on the record.
    if (c < 0) return c;

    constexpr uint32_t kSlots = 512;
    // One slot per position, up to 512; a frame with more positions cannot be completed and ends
    // as AV_ER_INCOMPLETE_FRAME.
    std::vector<AvBlock *> slots(kSlots, nullptr);
    auto release_all = [&] {
        for (AvBlock *&b : slots) {
            pelk_block_Release(b);
            b = nullptr;
        }
    };
    uint32_t s = 0, positions = 0;
    uint16_t info_size = 0;
    {
        // The frame's blocks are taken under the record's lock; the copy
        // below runs with no lock held.
        AvChannelHold channel_hold(r);
        if (r.sid.load() != sid) return AV_ER_INVALID_ARG;
        AvBlockFifo *fifo = r.video;
        AvBlockFifoHold hold(fifo);
        auto positions_of = [](const AvBlock *b) { return av_frame_positions(b->frame_size, b->info_size); };
        if (!fifo->head) return AV_ER_DATA_NOT_READY;
        // frameNo is set even when the answer is AV_ER_DATA_NOT_READY.
        if (frameNo) *frameNo = fifo->head->frame_no;
        // All blocks in the FIFO are counted against the head frame's position count, whichever
        // frame they belong to.
        if (pelk_block_FifoCount(fifo) < positions_of(fifo->head)) return AV_ER_DATA_NOT_READY;
        bool released = false;
        // Blocks of frames before next_video are discarded.
        while (fifo->head && fifo->head->frame_no < r.next_video) {
            pelk_block_Release(pelk_block_FifoGet(fifo));
            released = true;
        }
        if (!fifo->head) return AV_ER_DATA_NOT_READY;
        if (released) {
            if (pelk_block_FifoCount(fifo) < positions_of(fifo->head)) return AV_ER_DATA_NOT_READY;
            // The awaited frame is missing. The reader moves on by one and reports the loss; for
            // example, next_video 7 with head 9 answers the loss with next_video 8, and the next
            // call reads frame 9.
            if (fifo->head->frame_no > r.next_video) {
                ++r.next_video;
                return AV_ER_LOSED_THIS_FRAME;
            }
        }
        const uint32_t f = fifo->head->frame_no;
        s = fifo->head->frame_size;
        info_size = fifo->head->info_size;
        r.next_video = f;
        if (frameNo) *frameNo = f;
        // A frame bigger than the buffer stays in the FIFO, and every call answers
        // AV_ER_INVALID_ARG until the buffer is big enough.
        if (s > static_cast<uint32_t>(bufSize)) return AV_ER_INVALID_ARG;

        positions = av_frame_positions(s, info_size);
        uint32_t taken = 0;
        while (fifo->head && fifo->head->frame_no == f && taken < positions) {
            AvBlock *b = pelk_block_FifoGet(fifo);
            ++taken;
            // Blocks that do not describe this frame the way its first one
            // does are not part of it.
            if (b->position < kSlots && b->position < positions && !slots[b->position] && b->frame_size == s &&
                b->info_size == info_size)
                slots[b->position] = b;
            else
                pelk_block_Release(b);
            // Any raised session flag ends the take, releases the blocks and answers
            // AV_ER_SESSION_CLOSE_BY_REMOTE.
            if (av_flag_code(r)) {
                release_all();
                return AV_ER_SESSION_CLOSE_BY_REMOTE;
            }
        }
        // When another frame follows, the reader moves to it; otherwise next_video stays at f.
        if (fifo->head && fifo->head->frame_no != f) r.next_video = fifo->head->frame_no;
    }
    bool complete = positions <= kSlots;
    for (uint32_t p = 0; complete && p < positions; ++p) complete = slots[p] != nullptr;
    if (!complete) {
        release_all();
        return AV_ER_INCOMPLETE_FRAME;
    }
    std::vector<uint8_t> whole;
    try {
        // The frame and its info are assembled in one buffer: chunk p goes at p * kAvVideoChunk,
        // and the info follows the s frame bytes.
        whole.assign(size_t{s} + info_size, 0);
    } catch (...) {
        release_all();
        return AV_ER_NO_MEMORY;
    }
    for (uint32_t p = 0; p < positions; ++p) {
        const size_t at = size_t{p} * kAvVideoChunk;
        // Each block gives at most one chunk, clipped at the end of the buffer.
        size_t n = slots[p]->size < kAvVideoChunk ? slots[p]->size : kAvVideoChunk;
        if (n > whole.size() - at) n = whole.size() - at;
        std::memcpy(whole.data() + at, slots[p]->data, n);
    }
    release_all();
    std::memcpy(buf, whole.data(), s);
    // The info is cut to the caller's capacity; the answer is the frame's size.
    const size_t ilen = info_size < static_cast<size_t>(frameInfoSize) ? info_size : static_cast<size_t>(frameInfoSize);
    if (ilen) std::memcpy(frameInfo, whole.data() + s, ilen);
    return static_cast<int>(s);
}

int avClientDropFrames(int avIndex)
{
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = reader_record(avIndex, rp)) return c;
    if (int f = av_flag_code(*rp)) return f;
    AvFrameTake take{};
    bool decided = false;
    // A null buffer tells next_frame to drop the frame instead of copying it; drops use their own
    // periodic rate counter.
    return read_frame(*rp, rp->sid.load(), nullptr, 0, nullptr, 0, take, g_last_drop_run, &decided);
}

int avRecvAudioData(int avIndex, char *buf, int bufSize, char *frameInfo, int frameInfoSize, unsigned int *frameNo)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || bufSize < 0 || frameInfoSize < 0) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = reader_record(avIndex, rp)) return c;
    if (int f = av_flag_code(*rp)) return f;
    // The ring has a lock of its own and stays with the record.
    if (!rp->audio) return AV_ER_NO_MEMORY;
    uint32_t no = 0;
    int rc = rp->audio->take(reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(bufSize),
                             reinterpret_cast<uint8_t *>(frameInfo), static_cast<size_t>(frameInfoSize), no);
    // frameNo is written on success and on AV_ER_LOSED_THIS_FRAME.
    if (frameNo && (rc >= 0 || rc == AV_ER_LOSED_THIS_FRAME)) *frameNo = no;
    return rc;
}

int avCheckAudioBuf(int avIndex)
{
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = reader_record(avIndex, rp)) return c;
    if (int f = av_flag_code(*rp)) return f;
    // Answers the number of frames in the ring, or 0 when the channel has none.
    return rp->audio ? rp->audio->count() : 0;
}

int avClientCleanLocalVideoBuf(int avIndex)
{
    AvApiEnter enter;
    {
        AvChannelInfo *rp = nullptr;
        int c = reader_record(avIndex, rp);
        if (c == AV_ER_NOT_INITIALIZED) return c;
        // Any other failure of the record check becomes AV_ER_INVALID_ARG.
        if (c) return AV_ER_INVALID_ARG;
    }
    // Drops continue until one fails (for example when nothing is ready), at most 100000 times.
    for (int i = 0; i < 100000 && avClientDropFrames(avIndex) == 0; ++i) {}
    return 0;
}

int avClientCleanAudioBuf(int avIndex)
{
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    int c = reader_record(avIndex, rp);
    if (c == AV_ER_NOT_INITIALIZED) return c;
    if (c) return AV_ER_INVALID_ARG;
    if (rp->audio) rp->audio->clear();
    return 0;
}

int avClientCleanLocalBuf(int avIndex)
{
    // Audio is cleaned only when the video clean succeeded.
    int rc = avClientCleanLocalVideoBuf(avIndex);
    return rc < 0 ? rc : avClientCleanAudioBuf(avIndex);
}

int av_send_inner(int avIndex, uint32_t inner_type, const uint8_t *data, uint16_t len);

int avClientCleanVideoBuf(int avIndex)
{
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    int c = reader_record(avIndex, rp);
    if (c == AV_ER_NOT_INITIALIZED) return c;
    if (c) return AV_ER_INVALID_ARG;
    AvChannelInfo &r = *rp;
    const int sid = r.sid.load();
    bool resend, new_peer = false;
    uint32_t claim;
    {
        AvChannelHold hold(r);
        // Claim and resend mode are read under the lock, which is let go before the session check
        // below.
        claim = r.claim.load();
        resend = r.resend_on != 0;
    }
    if (resend) {
        AvSessionInfo info{};
        av_session().check(sid, &info);
        // Only peers reporting at least this version move to a new video epoch; older peers get
        // the reset message with the current epoch.
        new_peer = info.peer_version >= 0x02010003u;
    }
    if (resend) {
        uint32_t epoch;
        {
            AvChannelHold hold(r);
            // If the record changed hands meanwhile, the call answers 0 and cleans nothing.
            if (r.claim.load() != claim) return 0;
            if (new_peer) ++r.video_epoch;
            epoch = r.video_epoch;
        }
        uint8_t body[4];
        cms::store_le32(body, epoch);
        // The reset message is sent without the record's lock; its result is not checked.
        av_send_inner(avIndex, kAvInnerResetVideo, body, sizeof body);
        AvChannelHold hold(r);
        if (r.claim.load() == claim && r.sid.load() >= 0) {
            pelk_block_FifoEmpty(r.resend);
            pelk_block_FifoEmpty(r.done);
            // Reading restarts at the first video packet that arrives after the reset (see
            // on_video).
            r.waiting_first_video = 1;
            if (new_peer) r.read_attempts = 0;
        }
    }
    AvChannelHold hold(r);
    // The video FIFO is emptied in both modes, provided the claim is still the same.
    if (r.claim.load() == claim && r.sid.load() >= 0) pelk_block_FifoEmpty(r.video);
    return 0;
}

int avClientCleanBuf(int avIndex)
{
    // Same order as avClientCleanLocalBuf: audio is cleaned only after the video clean succeeded.
    int rc = avClientCleanVideoBuf(avIndex);
    return rc < 0 ? rc : avClientCleanAudioBuf(avIndex);
}
