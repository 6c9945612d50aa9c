// IO-control messages and the layer's inner messages, both sides.

#include <cstring>

#include "avapi.h"
#include "av_channel.h"

namespace {

// Index, state and last-status checks of the senders (the layer's lock held).
int sender_record(int avIndex, AvChannelInfo *&out)
{
    // The last status code is checked before the sid. A negative sid marks a record not in use.
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    AvChannelInfo &r = g_stAVInfo[avIndex];
    if (int c = av_last_status_code(r)) return c;
    if (r.sid.load() < 0) return AV_ER_INVALID_ARG;
    out = &r;
    return 0;
}

void send_ack(const uint8_t *msg, size_t len, uint8_t type, AvOutbox &out)
{
    uint8_t ack[kAvHeaderSize];
    // If the acknowledgement cannot be encoded, nothing is sent.
    if (av_ack_encode(ack, sizeof ack, msg, len, type) > 0) out.add(ack, sizeof ack);
}

// Inner messages act on server channels only.
void do_inner(AvChannelInfo &r, uint32_t inner_type, const uint8_t *data, size_t len, uint16_t version)
{
    if (r.role != 1) return;
    if (inner_type == kAvInnerResetVideo) {
        // Reset needs resend on, and it always empties the resend FIFO. From version 4 on, 4 data
        // bytes set the video epoch; shorter data changes nothing more. Below version 4, the next
        // video to send restarts at 0.
        if (!r.resend_on) return;
        pelk_block_FifoEmpty(r.resend);
        if (version >= 4 && len >= 4)
            r.video_epoch = cms::load_le32(data);
        else if (version < 4)
            r.next_video_send = 0;
    } else if (inner_type == kAvInnerSendDelay && len >= 2) {
        uint16_t d = cms::load_le16(data);
        // The delay is clamped to 500.
        r.send_delay = d > 500 ? 500 : d;
    }
}

}  // namespace

void av_on_ioctrl(AvChannelInfo &r, const uint8_t *data, size_t len, const AvPacketHeader &h, AvOutbox &out)
{
    AvIoctlMsg m;
    if (av_ioctl_decode(data, len, m) != 0) return;
    const uint32_t q = h.number;
    // On both roles a number is new only when it is above the last one received. On the server
    // side, the q != 0 test keeps q - 1 from wrapping to the largest value.
    const bool fresh = r.role == 1 ? q - 1 >= r.ioctl_last_recv && q != 0 : q > r.ioctl_last_recv;
    if (fresh && !pelk_block_FifoExist(r.ioctrl, q, &r.ioctl_last_recv)) {
        // The last number seen becomes this one, not merely one more: after a
        // send abandoned with avSendIOCtrlExit the numbers skip one, and a
        // counter that lagged behind would take a late repeat for new.
        r.ioctl_last_recv = q;
        // A full buffer drops the message and records the error; the acknowledgement is still
        // sent.
        if (pelk_block_FifoSize(r.ioctrl) >= gMaxClientBufSize.load()) {
            r.last_ioctl_err = AV_ER_TOO_LARGE;
        } else if (m.ioctl_type < 256) {
            do_inner(r, m.ioctl_type, m.data, m.data_len, h.version);
        } else {
            // The block holds the 4-byte type followed by the data. avRecvIOCtrl reads the type
            // back from its first 4 bytes.
            AvBlock *b = pelk_block_New(data + kAvHeaderSize, 4u + m.data_len);
            if (!b) {
                r.last_ioctl_err = AV_ER_NO_MEMORY;
            } else {
                b->frame_no = q;
                b->position = h.position;
                pelk_block_FifoPut(r.ioctrl, b);
                r.last_ioctl_err = 0;
                av_arrival_notify(r, AV_ARRIVAL_CONTROL);
            }
        }
    }
    // Every decoded message is acknowledged, including repeats and dropped ones, so the sender
    // stops resending.
    send_ack(data, len, AV_IOCTRL_ACK, out);
}

void av_on_ioctrl_ack(AvChannelInfo &r, const AvPacketHeader &h)
{
    // Only the acknowledgement of the last number sent ends the sender's wait. Older ones are
    // ignored.
    if (h.number == r.ioctl_last_sent) {
        r.answer_status = 0;
        av_arrival_notify(r, AV_ARRIVAL_CONTROL);
    }
}

void av_on_inner(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    AvInnerMsg m;
    if (av_inner_decode(data, len, m) != 0) return;
    const uint8_t q = static_cast<uint8_t>(m.h.number);
    // 8-bit compare: with last 5, q 6 is taken (5 >= 5) and q 5 is not (4 < 5). q 0 gives 255, so
    // it is always taken, which lets the number wrap.
    if (static_cast<uint8_t>(q - 1) >= r.inner_last_recv) {
        r.inner_last_recv = q;
        do_inner(r, m.inner_type, m.data, m.data_len, m.h.version);
    }
    send_ack(data, len, AV_INNER_ACK, out);
}

int avSendIOCtrl(int avIndex, unsigned int ioType, const char *data, int dataSize)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    if (dataSize < 0 || dataSize > static_cast<int>(kAvIoctlDataMax)) return AV_ER_TOO_LARGE;
    if (dataSize > 0 && !data) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = sender_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    uint8_t expected = 0;
    // Allows one sender per channel. The Busy guard clears the flag on every return after this
    // point.
    if (!r.ioctl_busy.compare_exchange_strong(expected, 1)) return AV_ER_IOCTRL_BUSY;
    struct Busy {
        AvChannelInfo &r;
        ~Busy() { r.ioctl_busy = 0; }
    } busy{r};

    uint8_t pkt[kAvHeaderSize + 4 + kAvIoctlDataMax];
    int len;
    {
        AvChannelHold hold(r);
        AvIoctlMsg m{};
        m.h.version = kAvVersion;
        // The number is committed to the record only after encoding succeeds, so a failed encode
        // does not skip a number.
        m.h.number = r.ioctl_send_seq + 1;
        m.ioctl_type = ioType;
        m.data = reinterpret_cast<const uint8_t *>(data);
        m.data_len = static_cast<uint16_t>(dataSize);
        len = av_ioctl_encode(pkt, sizeof pkt, m);
        if (len < 0) return AV_ER_INVALID_ARG;
        r.ioctl_send_seq = m.h.number;
        r.ioctl_last_sent = m.h.number;
        // -1 marks the wait; av_on_ioctrl_ack sets 0.
        r.answer_status = -1;
    }
    int interval = CalculateSendPacketInterval(r.sid.load());
    if (interval <= 0) interval = 100;
    // Written again every interval until the acknowledgement, a session end
    // or an exit ends the wait; each of those wakes it at once.
    for (;;) {
        int w = av_write(r, pkt, static_cast<size_t>(len));
        if (int c = av_note_session_code(r, w)) return c;
        av_arrival_control_until(r, av_now_ms() + static_cast<uint32_t>(interval), [&] {
            return r.answer_status.load() != -1 || av_flag_code(r) != 0 || r.ioctl_exit.load() ||
                   av_last_status_code(r) != 0 || !av_initialized();
        });
        // The acknowledgement is checked first, so an acknowledgement that arrives together with
        // an exit still counts as success.
        if (r.answer_status.load() != -1) return 0;
        if (r.closed_by_peer.load()) return AV_ER_INVALID_SESSION;
        // exchange consumes the exit request.
        if (r.ioctl_exit.exchange(0)) return AV_ER_IOCTRL_EXITED;
        if (int c = av_last_status_code(r)) return c;
        if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
        // The session's end as the next write would report it.
        if (int f = av_flag_code(r)) return f;
    }
}

int avSendIOCtrlExit(int avIndex)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    AvApiEnter enter;
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    // The flag stays set until a sender's loop consumes it, so with no send running it ends the
    // next send after its first write.
    g_stAVInfo[avIndex].ioctl_exit = 1;
    av_arrival_notify(g_stAVInfo[avIndex], AV_ARRIVAL_CONTROL);
    return 0;
}

int avRecvIOCtrl(int avIndex, unsigned int *ioType, char *buf, int bufSize, unsigned int timeoutMs)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed || (!ioType && !buf)) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = sender_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    // The wait ends after time-out / 40 + 1 rounds of 40 ms; a message or the
    // session's end wakes it at once.
    const uint32_t deadline = av_now_ms() + (timeoutMs / 40 + 1) * 40;
    for (;;) {
        // The arrival count is read before the FIFO is looked at, so a message that lands between
        // the look and the wait ends the wait.
        const uint64_t seen = av_arrival_count(r, AV_ARRIVAL_CONTROL);
        AvBlock *b;
        {
            // Taken under the record's lock, so that a stop on another thread
            // cannot empty the FIFO under the take; copied after.
            AvChannelHold hold(r);
            if (int c = av_last_status_code(r)) return c;
            if (r.sid.load() < 0) return AV_ER_INVALID_SESSION;
            b = pelk_block_FifoGet(r.ioctrl);
        }
        if (b) {
            const uint32_t n = b->size >= 4 ? b->size - 4 : 0;
            int rc;
            // The block is released in either case, so a buffer that is too small loses the
            // message.
            if (b->size < 4 || bufSize < 0 || n > static_cast<uint32_t>(bufSize)) {
                rc = AV_ER_BUFFER_TOO_SMALL;
            } else {
                if (ioType) *ioType = cms::load_le32(b->data);
                if (buf && n > 0) std::memcpy(buf, b->data + 4, n);
                // With no buf only the type is returned, and the answer is 0.
                rc = buf ? static_cast<int>(n) : 0;
            }
            pelk_block_Release(b);
            return rc;
        }
        int c = av_session().check(r.sid.load(), nullptr);
        // Session codes and the record's own flags map to the same answers.
        if (c == ZOLT_ER_SESSION_CLOSE_BY_REMOTE || r.closed_by_peer.load()) return AV_ER_SESSION_CLOSE_BY_REMOTE;
        if (c == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT || r.timed_out.load()) return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
        if (c == ZOLT_ER_SESSION_ID_INVALID || r.invalid.load()) return AV_ER_INVALID_SESSION;
        if (timeoutMs == 0) return AV_ER_DATA_NOT_READY;
        if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
        const uint32_t now = av_now_ms();
        // The signed difference keeps the deadline test right when the millisecond clock wraps.
        if (static_cast<int32_t>(deadline - now) <= 0) return AV_ER_TIMEOUT;
        // Looks at the session again at least every 40 ms.
        const uint32_t step = now + 40;
        // Waits until the next arrival, 40 ms or the deadline, whichever comes first.
        av_arrival_wait_control(r, seen, static_cast<int32_t>(deadline - step) < 0 ? deadline : step);
    }
}

// The inner-message sender; its only caller is the video buffer cleaning.
int av_send_inner(int avIndex, uint32_t inner_type, const uint8_t *data, uint16_t len)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (len > kAvIoctlDataMax) return AV_ER_TOO_LARGE;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = sender_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    uint8_t pkt[kAvHeaderSize + 4 + kAvIoctlDataMax];
    int n;
    {
        AvChannelHold hold(r);
        AvInnerMsg m{};
        m.h.version = kAvVersion;
        // The 8-bit sequence wraps from 255 to 0, matching the receiver's 8-bit compare.
        r.inner_seq = static_cast<uint8_t>(r.inner_seq + 1);
        r.inner_last_sent = r.inner_seq;
        m.h.number = r.inner_seq;
        m.inner_type = inner_type;
        m.data = data;
        m.data_len = len;
        n = av_inner_encode(pkt, sizeof pkt, m);
        // Cleared before the first write, so only an acknowledgement of this send sets it.
        r.inner_acked = 0;
    }
    if (n < 0) return AV_ER_INVALID_ARG;
    int interval = CalculateSendPacketInterval(r.sid.load());
    if (interval <= 0) interval = 100;
    // No time-out of its own: the session's end or the channel's release ends it.
    for (;;) {
        int w = av_write(r, pkt, static_cast<size_t>(n));
        if (int c = av_note_session_code(r, w)) return c;
        // Session state is checked after each write and before the wait.
        if (r.closed_by_peer.load()) return AV_ER_INVALID_SESSION;
        if (int c = av_last_status_code(r)) return c;
        if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
        av_arrival_control_until(r, av_now_ms() + static_cast<uint32_t>(interval), [&] {
            return r.inner_acked.load() || av_flag_code(r) != 0 || av_last_status_code(r) != 0 || !av_initialized();
        });
        if (r.inner_acked.load()) return 0;
        if (int f = av_flag_code(r)) return f;
    }
}
