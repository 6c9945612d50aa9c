// Server side of a channel: start and login check, video and audio sends,
// resend answers and the buffer reset.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avapi.h"
#include "av_channel.h"

int av_report_start(int sid, int code, const char *fn);

namespace {

// Allocates a zeroed 257-byte text (kAvLoginFieldNew) and copies at most 256 characters, so the
// result always ends in a zero byte; a null source gives an empty text, and a failed allocation
// answers null.
char *copy_text(const char *s)
{
    char *p = static_cast<char *>(std::calloc(1, kAvLoginFieldNew));
    if (p && s) std::strncpy(p, s, kAvLoginFieldNew - 1);
    return p;
}

// Checks that every server call makes before it touches the channel.
int server_record(int avIndex, AvChannelInfo *&out)
{
    // The index is checked against g_nMaxNumSessAllowed before g_stAVInfo is indexed; a nonzero
    // last status code of the record is passed back as it stands.
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    AvChannelInfo &r = g_stAVInfo[avIndex];
    if (!gbFlagIamServer.load()) return AV_ER_NOT_SUPPORTED;
    if (int c = av_last_status_code(r)) return c;
    // Role 1 is the role serv_start claims with, so client records are refused here.
    if (r.sid.load() < 0 || r.role != 1) return AV_ER_NOT_SUPPORTED;
    out = &r;
    return 0;
}

// Claims the channel, stores the credentials or callback, installs the receive and close
// callbacks, then polls every 50 ms until on_login sets login_ok; answers the channel index or a
// negative code.
int serv_start(int sid, const char *account, const char *password, AvLoginCheckFn cb, unsigned timeout,
               unsigned serv_type, uint8_t ch, bool resend_wish, int *resend_out)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (sid < 0) return AV_ER_INVALID_ARG;
    // Texts of up to 256 characters are accepted, so copy_text never cuts them; longer ones fail
    // before any channel is claimed.
    if ((account && std::strlen(account) > kAvLoginFieldNew - 1) ||
        (password && std::strlen(password) > kAvLoginFieldNew - 1))
        return AV_ER_CREDENTIAL_TOO_LONG;
    uint32_t claim = 0;
    // claim identifies this claim of the record; the failure path compares it so that a record
    // stopped and claimed again meanwhile is left alone.
    int av_index = _claimAVChannel(sid, ch, 1, resend_wish, &claim);
    if (av_index < 0) return av_index;
    AvChannelInfo &r = g_stAVInfo[av_index];
    bool no_memory;
    {
        AvChannelHold hold(r);
        r.service_type = serv_type;
        r.login_cb = cb;
        if (account) r.view_account = copy_text(account);
        if (password) r.view_password = copy_text(password);
        // A requested text whose copy came back null means an allocation failed.
        no_memory = (account && !r.view_account) || (password && !r.view_password);
    }
    if (no_memory) {
        av_session().channel_off(sid, ch);
        _unInitAVInfo(av_index, claim);
        return AV_ER_NO_MEMORY;
    }
    // Installed only after the credentials are stored, so a login arriving right away already
    // finds them.
    av_session().set_recv_cb(sid, ch, AvSrvRecvZoltData);
    av_session().set_close_cb(sid, ch, avZOLTSessionCloseCB);
    auto fail = [&](int code) {
        if (r.claim.load() == claim && r.sid.load() == sid) {
            av_session().set_recv_cb(sid, ch, nullptr);
            av_session().set_close_cb(sid, ch, nullptr);
            av_session().channel_off(sid, ch);
            _unInitAVInfo(av_index, claim);
        }
        return code;
    };
    // A timeout of 0 seconds, or 4294967 seconds or more, waits without limit.
    const bool unlimited = timeout == 0 || timeout >= 4294967u;
    // Example: a timeout of 10 seconds gives 200 polls; the loop fails once polls reaches 201,
    // after about 10 seconds of 50 ms sleeps.
    const uint64_t max_polls = unlimited ? 0 : uint64_t{timeout} * 1000 / 50;
    for (uint64_t polls = 0;; ++polls) {
        if (r.login_ok.load()) break;
        int c = av_session().check(sid, nullptr);
        if (c == ZOLT_ER_SESSION_CLOSE_BY_REMOTE || r.closed_by_peer.load()) return fail(AV_ER_SESSION_CLOSE_BY_REMOTE);
        if (c == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT || r.timed_out.load()) return fail(AV_ER_REMOTE_TIMEOUT_DISCONNECT);
        if (c == ZOLT_ER_SESSION_ID_INVALID || r.invalid.load()) return fail(AV_ER_INVALID_SESSION);
        if (r.serv_exit.exchange(0)) return fail(AV_ER_SERVER_EXITED);
        // A status code or a shut-down library returns without the teardown that fail performs.
        if (int s = av_last_status_code(r)) return s;
        if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
        if (!unlimited && polls > max_polls) return fail(AV_ER_TIMEOUT);
        av_sleep_ms(50);
    }
    // server_record refuses every server call until this flag is set by a first successful start.
    gbFlagIamServer = true;
    // resend_on may have been cleared by on_login when the client did not ask for resending.
    if (resend_out) {
        AvChannelHold hold(r);
        *resend_out = r.resend_on;
    }
    return av_index;
}

// Login check. Texts come from the decoded login, which ends each field at
// its last byte at the latest.
bool check_login(AvChannelInfo &r, const AvLogin &m)
{
    // A login callback, when set, decides alone; without one and without stored texts every login
    // is accepted, and each stored text is compared only when present.
    if (r.login_cb) return r.login_cb(m.account, m.password) != 0;
    if (!r.view_account && !r.view_password) return true;
    if (r.view_account && std::strcmp(r.view_account, m.account) != 0) return false;
    if (r.view_password && std::strcmp(r.view_password, m.password) != 0) return false;
    return true;
}

// The session was checked before the record's lock was taken.
void on_login(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    // The header is decoded separately because even a malformed login gets an answer built on its
    // header.
    AvLogin m;
    // A login too short for its fields is refused, never read past its end.
    const bool well_formed = av_login_decode(data, len, m) == 0;
    AvPacketHeader h;
    // Fewer than 24 bytes: no answer at all.
    if (av_header_decode(data, len, h) != 0) return;
    if (!well_formed) {
        // Zeroed so that the answer reads no unset fields; login_ok is cleared so the answer
        // reports refusal (result 3).
        std::memset(&m, 0, sizeof m);
        m.version = h.version;
        m.serial = h.epoch;
        r.login_ok = 0;
    } else {
        r.account_len = r.password_len = m.field_len;
        // A version-4 login carrying the same serial as the last one keeps the earlier verdict
        // without calling the check again; any other login is checked and its serial remembered.
        if (!(m.version >= 4 && r.have_login_serial && m.serial == r.last_login_serial)) {
            r.login_ok = check_login(r, m) ? 1 : 0;
            r.last_login_serial = m.serial;
            r.have_login_serial = true;
        }
        // Resending stays on only when both sides ask for it.
        if (!m.resend) r.resend_on = 0;
    }
    AvLoginAnswer a{};
    a.h = h;
    a.h.version = kAvVersion;
    a.service_type = r.service_type;
    a.result = r.login_ok.load() ? 0 : 3;
    a.resend = well_formed ? r.resend_on : 0;
    // Peers of version 2 and up get the type-20 answer with this server's op-code set; older ones
    // get type 1.
    a.with_ops = h.version >= 2;
    if (a.with_ops) {
        GetOpCodeSupportCurrent(&r.own_ops);
        a.ops = r.own_ops;
    }
    // The peer's set is kept for later checks such as avServResetBuffer's test for AV_RESET_REQ.
    if (well_formed) r.peer_ops = m.ops;
    // The local copy of the password is wiped before the function returns.
    std::memset(m.password, 0, sizeof m.password);
    // 24 header bytes plus the largest answer payload: 12 bytes of fields and the 20-byte op-code
    // set.
    uint8_t pkt[kAvHeaderSize + 32];
    int n = av_login_answer_encode(pkt, sizeof pkt, a);
    if (n > 0) out.add(pkt, static_cast<size_t>(n));
}

// Rebuilds one kept video packet: the block holds only the payload and its frame fields, so the
// header is written anew with the channel's current video epoch.
void resend_kept(AvChannelInfo &r, AvBlock *b, AvOutbox &out)
{
    AvVideoFrame f{};
    uint8_t pkt[kAvHeaderSize + kAvVideoChunk];
    AvPacketHeader h{};
    h.version = kAvVersion;
    h.number = b->frame_no;
    h.frame_size = b->frame_size;
    h.position = b->position;
    h.info_size = b->info_size;
    h.epoch = r.video_epoch;
    (void)f;
    int n = av_packet_encode(pkt, sizeof pkt, h, b->data, b->size);
    if (n < 0) return;
    // The header was built with class and type 0, so the wire bytes 0 and 1 are set afterwards to
    // media and AV_VIDEO_RESENT.
    pkt[0] = AV_CLASS_MEDIA;
    pkt[1] = AV_VIDEO_RESENT;
    out.add(pkt, static_cast<size_t>(n));
}

// Answers a resend record from the kept video packets, damping repeats of the same request.
void on_resend_req(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    // While a video reset is pending, requests for the old epoch's frames are ignored.
    if (r.video_reset_pending.load()) return;
    AvPacketHeader h;
    AvResendRecord rec;
    if (av_resend_req_decode(data, len, h, rec) != 0) return;
    const uint64_t now = av_now_us();
    bool matched = false;
    for (AvResendDamp &d : r.damp) {
        if (d.used && d.frame_no == rec.frame_no && d.count == rec.count) {
            // The same frame and position count within one second is dropped. Example: a repeat
            // after 0.4 s is ignored; one after 1.2 s refreshes the time and is answered.
            if (now - d.time_us < 1000000) return;
            d.time_us = now;
            matched = true;
            break;
        }
    }
    // A request not in the table replaces the last entry only; the others stay.
    if (!matched) r.damp[kAvDampEntries - 1] = AvResendDamp{rec.frame_no, now, rec.count, r.av_index, true};
    // A count of 0 asks for the whole frame; if its position 0 is no longer kept the client is
    // told the frame is unavailable.
    if (rec.count == 0) {
        if (!pelk_block_FifoSeekByFrmNoPos(r.resend, rec.frame_no, 0)) {
            uint8_t pkt[kAvHeaderSize + 4];
            int n = av_frame_unavailable_encode(pkt, sizeof pkt, rec.frame_no, r.video_epoch);
            if (n > 0) out.add(pkt, static_cast<size_t>(n));
            return;
        }
        AvBlockFifoHold hold(r.resend);
        // Positions are sent in order from 0 and the walk stops at the first one not kept.
        for (uint32_t pos = 0; pos <= 0xFFFF; ++pos) {
            AvBlock *b = pelk_block_FifoSeekByFrmNoPos(r.resend, rec.frame_no, static_cast<uint16_t>(pos));
            if (!b) break;
            resend_kept(r, b, out);
        }
        return;
    }
    // Only listed positions still in the FIFO are resent; missing ones are skipped without notice.
    AvBlockFifoHold hold(r.resend);
    for (uint16_t i = 0; i < rec.count; ++i) {
        AvBlock *b = pelk_block_FifoSeekByFrmNoPos(r.resend, rec.frame_no, rec.positions[i]);
        if (b) resend_kept(r, b, out);
    }
}

void on_frame_done(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    if (r.video_reset_pending.load()) return;
    AvFrameDone d;
    // A notice from another epoch belongs to frames from before a reset and is ignored.
    if (av_frame_done_decode(data, len, d) != 0 || d.h.epoch != r.video_epoch) return;
    uint8_t pkt[kAvHeaderSize + 8];
    int n = av_frame_done_answer_encode(pkt, sizeof pkt, d, r.video_epoch);
    if (n > 0) out.add(pkt, static_cast<size_t>(n));
    // The client holds the whole frame, so its kept packets are no longer needed.
    pelk_block_FifoRemoveFrameByFrmNo(r.resend, d.frame_no);
}

void on_audio_resend(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out)
{
    AvAudioResendReq m;
    if (av_audio_resend_decode(data, len, m) != 0 || !r.audio) return;
    for (uint32_t i = 0; i < m.count; ++i) {
        const uint32_t no = m.frame(i);
        uint8_t info[1400], body[1400];
        uint16_t il = 0, dl = 0;
        // Frames no longer stored are skipped; the others go out again as AV_AUDIO_RESENT with the
        // current audio epoch.
        if (!r.audio->copy_out(no, info, sizeof info, il, body, sizeof body, dl)) continue;
        AvAudioFrame f{};
        f.h.version = kAvVersion;
        f.h.type = AV_AUDIO_RESENT;
        f.h.number = no;
        f.h.epoch = r.audio_epoch;
        f.info = info;
        f.info_size = il;
        f.data = body;
        f.data_size = dl;
        uint8_t pkt[kAvHeaderSize + kAvAudioFrameMax];
        int n = av_audio_encode(pkt, sizeof pkt, f);
        // A stored frame that does not fit one audio packet is skipped.
        if (n < 0) continue;
        out.add(pkt, static_cast<size_t>(n));
    }
}

// Accepts the client's reset answer: it clears the pending flag that avServResetBuffer waits on
// and takes the client's next frame numbers as the next ones to send.
void on_reset_answer(AvChannelInfo &r, const uint8_t *data, size_t len)
{
    AvReset m;
    if (av_reset_answer_decode(data, len, m) != 0) return;
    const bool video = m.mode == 0 || m.mode == 2;
    const bool audio = m.mode == 1 || m.mode == 2;
    // Modes above 2 are ignored, as is an answer whose epoch is not the current one, which drops
    // answers to an older request.
    if (m.mode > 2) return;
    if (video && m.video_epoch != r.video_epoch) return;
    if (audio && m.audio_epoch != r.audio_epoch) return;
    // A second answer after the flag is cleared changes nothing.
    if (video && r.video_reset_pending.load()) {
        r.next_video_send = m.next_video;
        r.video_reset_pending = 0;
    }
    if (audio && r.audio_reset_pending.load()) {
        r.next_audio_send = m.next_audio;
        r.audio_reset_pending = 0;
    }
}

}  // namespace

// Session receive callback of a server channel: decodes the header, dispatches control packets
// under the record's lock and writes the collected replies after the lock is released.
void AvSrvRecvZoltData(int sid, unsigned char channel, char *data, int length, int status)
{
    AvApiEnter enter;
    AvPacketHeader h;
    AvChannelInfo *rp = av_callback_record(sid, channel, data, length, status, h);
    // Media packets and records that are not server records are ignored.
    if (!rp || rp->role.load() != 1 || h.cls != AV_CLASS_CONTROL) return;
    AvChannelInfo &r = *rp;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    const size_t len = static_cast<size_t>(length);
    // A login is checked against the session before the lock is taken, so that check never runs
    // under the record's lock.
    if (h.type == AV_LOGIN && av_session().check(sid, nullptr) < 0) return;
    AvOutbox out;
    {
        AvChannelHold hold(r);
        // The record may have been stopped or reclaimed between the lookup and the lock.
        if (r.sid.load() != sid || r.channel.load() != channel) return;  // stopped meanwhile
        switch (h.type) {
        case AV_LOGIN: on_login(r, p, len, out); break;
        case AV_RESEND_REQ: on_resend_req(r, p, len, out); break;
        case AV_FRAME_DONE: on_frame_done(r, p, len, out); break;
        case AV_AUDIO_RESEND_REQ: on_audio_resend(r, p, len, out); break;
        case AV_RESET_ANSWER: on_reset_answer(r, p, len); break;
        case AV_INNER: av_on_inner(r, p, len, out); break;
        case AV_IOCTRL: av_on_ioctrl(r, p, len, h, out); break;
        case AV_IOCTRL_ACK: av_on_ioctrl_ack(r, h); break;
        default: break;
        }
    }
    // The flush result is recorded on the record as its session code.
    if (!out.empty()) av_note_session_code(r, out.flush(sid, channel));
}

// Starts with stored account and password, no login callback and no resend wish.
int avServStart(int nSID, const char *account, const char *password, unsigned int timeoutSec, unsigned int servType,
                unsigned char ch)
{
    int rc;
    {
        AvApiEnter enter;
        rc = serv_start(nSID, account, password, nullptr, timeoutSec, servType, ch, false, nullptr);
    }
    // Every failure is reported except bad arguments and the ends of the wait;
    // of the session layer's codes only -26 and -12.
    bool report = rc < 0;
    switch (rc) {
    case AV_ER_INVALID_ARG:
    case AV_ER_SESSION_CLOSE_BY_REMOTE:
    case AV_ER_REMOTE_TIMEOUT_DISCONNECT:
    case AV_ER_INVALID_SESSION:
    case AV_ER_SERVER_EXITED:
    case AV_ER_TIMEOUT: report = false; break;
    default:
        // Codes between AV_ER_INVALID_ARG and 0 are reported only for the two listed session
        // codes; codes further below are reported.
        if (rc < 0 && rc > AV_ER_INVALID_ARG) report = rc == ZOLT_ER_CHANNEL_NOT_ON || rc == ZOLT_ER_NOT_INITIALIZED;
        break;
    }
    // Nothing is reported for a negative session id or before the channel table exists.
    if (report && nSID >= 0 && g_stAVInfo) av_session().report_error(nSID, rc, "avServStart");
    return rc;
}

// The callback alone decides each login; resending is not requested.
int avServStart2(int nSID, avServLoginCheckFn check, unsigned int timeoutSec, unsigned int servType, unsigned char ch)
{
    AvApiEnter enter;
    int rc = serv_start(nSID, nullptr, nullptr, check, timeoutSec, servType, ch, false, nullptr);
    return av_report_start(nSID, rc, "avServStart2");
}

// Like avServStart2 but asks for resending; *resend is 0 unless the start succeeds, and then holds
// whether resending is on.
int avServStart3(int nSID, avServLoginCheckFn check, unsigned int timeoutSec, unsigned int servType, unsigned char ch,
                 int *resend)
{
    AvApiEnter enter;
    if (resend) *resend = 0;
    int rc = serv_start(nSID, nullptr, nullptr, check, timeoutSec, servType, ch, true, resend);
    return av_report_start(nSID, rc, "avServStart3");
}

// av_stop_record does the teardown; false selects the server form.
void avServStop(int avIndex)
{
    AvApiEnter enter;
    av_stop_record(avIndex, false);
}

// Only raises serv_exit; a start waiting in serv_start on that channel takes the flag, tears down
// and answers AV_ER_SERVER_EXITED. An unknown channel is ignored.
void avServExit(int nSID, unsigned char ch)
{
    AvApiEnter enter;
    if (AvChannelInfo *r = av_find(nSID, ch)) r->serv_exit = 1;
}

void avServSetResendSize(int avIndex, unsigned int kilobytes)
{
    AvApiEnter enter;
    if (AvChannelInfo *r = av_record(avIndex)) {
        AvChannelHold hold(*r);
        // Computed in 64 bits and capped: 5000000 KB is 5120000000 bytes, above UINT32_MAX, so the
        // size becomes UINT32_MAX.
        uint64_t b = uint64_t{kilobytes} * 1024;
        r->resend_buf_size = b > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
    }
}

// A packetsPerDelay of 0 pauses after every packet; the delay is capped at 500 ms, and 0 turns
// pacing off.
int avServSetDelayInterval(int avIndex, unsigned short packetsPerDelay, unsigned short delayMs)
{
    AvApiEnter enter;
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    AvChannelInfo *r = av_record(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    AvChannelHold hold(*r);
    r->packets_per_delay = packetsPerDelay;
    // Example: 800 ms is stored as 500.
    r->send_delay = delayMs > 500 ? 500 : delayMs;
    return 0;
}

// Share of the resend buffer in use, from 0 to 1; error codes come back as negative floats.
float avResendBufUsageRate(int avIndex)
{
    AvApiEnter enter;
    if (!av_initialized()) return static_cast<float>(AV_ER_NOT_INITIALIZED);
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return static_cast<float>(AV_ER_INVALID_ARG);
    AvChannelInfo &r = g_stAVInfo[avIndex];
    AvChannelHold hold(r);
    // No buffer size or no FIFO reads as empty.
    if (r.resend_buf_size == 0 || !r.resend) return 0.0f;
    float rate = static_cast<float>(pelk_block_FifoSize(r.resend)) / r.resend_buf_size;
    return rate > 1.0f ? 1.0f : rate;
}

// Cuts one video frame into packets, keeps them for resending when resend is on, then writes them;
// answers 0 or a negative code.
int avSendFrameData(int avIndex, const char *data, int dataSize, const void *frameInfo, int frameInfoSize)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    // Information is limited to 1024 bytes so that its rest fits one extra packet.
    if (!data || dataSize < 1 || avIndex < 0 || avIndex >= g_nMaxNumSessAllowed || frameInfoSize < 0 ||
        frameInfoSize > static_cast<int>(kAvVideoChunk) || (frameInfoSize > 0 && !frameInfo))
        return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = server_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    const int sid = r.sid.load();
    int c = av_session().check(sid, nullptr);
    if (int m = av_note_session_code(r, c)) return m;
    if (int f = av_flag_code(r)) return f;
    if (!r.login_ok.load()) return AV_ER_NO_LOGIN;

    // The frame's number and the channel's settings under the record's lock;
    // then each packet is kept for resending under it and written without it.
    AvVideoFrame f{};
    uint32_t claim;
    bool resend_on;
    uint16_t send_delay, packets_per_delay;
    uint8_t ch;
    {
        AvChannelHold hold(r);
        if (r.sid.load() != sid) return AV_ER_INVALID_ARG;
        resend_on = r.resend_on != 0;
        // With resending on, a full FIFO or a frame as large as the whole buffer is refused before
        // any frame number is used.
        if (resend_on && (pelk_block_FifoSize(r.resend) >= r.resend_buf_size ||
                          static_cast<uint32_t>(dataSize) >= r.resend_buf_size))
            return AV_ER_TOO_LARGE;
        claim = r.claim.load();
        ch = r.channel.load();
        send_delay = r.send_delay;
        packets_per_delay = r.packets_per_delay;
        // The number is used up here even if a later step fails.
        f.frame_no = r.next_video_send++;
        f.epoch = r.video_epoch;
    }
    f.data = reinterpret_cast<const uint8_t *>(data);
    f.size = static_cast<uint32_t>(dataSize);
    f.info = static_cast<const uint8_t *>(frameInfo);
    f.info_size = static_cast<uint16_t>(frameInfoSize);
    const uint32_t count = av_video_packet_count(f);
    // Positions are 16-bit, so frames of more than 65535 packets are refused.
    if (count == 0 || count > 0xFFFF) return AV_ER_INVALID_ARG;
    // Example: S = 2048 and I = 100 give 2 data packets, both full, so the information needs a
    // third packet; count is 3 and total is 2048 + 100 + 3 * 24 = 2220 bytes.
    const uint32_t data_packets = static_cast<uint32_t>((uint64_t{f.size} + kAvVideoChunk - 1) / kAvVideoChunk);

    // The frame's packets are built first: the one copy of the frame, with no
    // lock held. With resend on they are built right into the kept group, so
    // that keeping them costs no second copy.
    // Packets lie end to end: data and information once, a header each.
    const size_t total = size_t{f.size} + f.info_size + size_t{count} * kAvHeaderSize;
    // Reused across calls on the same thread, so only growth allocates.
    thread_local std::vector<uint8_t> scratch;
    thread_local std::vector<size_t> offs;
    AvBlockGroup *kept = nullptr;
    uint8_t *base = nullptr;
    try {
        offs.resize(size_t{count} + 1);
        if (!resend_on) {
            scratch.resize(total);
            base = scratch.data();
        }
    } catch (...) {
        return AV_ER_NO_MEMORY;
    }
    if (resend_on) {
        // One group holds every packet's bytes end to end and count blocks.
        kept = pelk_block_GroupNew(count, total);
        if (!kept) return AV_ER_NO_MEMORY;
        base = kept->bytes;
    }
    auto packet = [&](uint32_t pos) { return base + offs[pos]; };
    auto length = [&](uint32_t pos) { return static_cast<uint32_t>(offs[pos + 1] - offs[pos]); };
    uint32_t sends = 0;  // packets to write: the data, then one information packet
    offs[0] = 0;
    for (uint32_t pos = 0; pos < count; ++pos) {
        // Each packet is written right after the previous one, with the space left in the buffer
        // as its limit.
        int n = av_video_packet_encode(packet(pos), total - offs[pos], f, pos, AV_VIDEO);
        if (n < 0) {
            pelk_block_GroupDrop(kept, count + 1);
            return AV_ER_INVALID_ARG;
        }
        offs[pos + 1] = offs[pos] + static_cast<size_t>(n);
        ++sends;
        if (pos >= data_packets) break;
    }

    // Kept for resending under the record's lock, if it is still this claim;
    // the group outlives the writes by the reference held here.
    if (kept) {
        pelk_block_GroupDrop(kept, count - sends);  // blocks never filled
        for (uint32_t pos = 0; pos < sends; ++pos) {
            AvBlock &b = kept->blocks[pos];
            // Blocks point into the group's bytes past the header, since resend_kept writes a new
            // header.
            b.data = packet(pos) + kAvHeaderSize;
            b.size = length(pos) - kAvHeaderSize;
            b.frame_no = f.frame_no;
            b.frame_size = f.size;
            b.position = static_cast<uint16_t>(pos);
            b.info_size = f.info_size;
        }
        AvChannelHold hold(r);
        // The record was stopped or claimed again while the packets were built, so nothing is kept
        // or sent.
        if (r.claim.load() != claim || r.sid.load() != sid) {
            pelk_block_GroupDrop(kept, sends + 1);
            return AV_ER_INVALID_ARG;
        }
        pelk_block_FifoPutArray(r.resend, kept->blocks, sends);
    }

    // Then the writes: in one run under the session lock, or paced one by
    // one when the channel has a send delay.
    int code = 0;
    // Without a delay all writes happen in one hold of the session lock; with a delay the lock is
    // not held across the sleeps.
    if (send_delay == 0) av_session().lock();
    for (uint32_t pos = 0; pos < sends; ++pos) {
        int w = av_session().write(sid, packet(pos), static_cast<int>(length(pos)), ch);
        if ((code = av_note_session_code(r, w)) != 0) break;
        // Example: 3 packets per delay and 7 packets pause after packets 3 and 6; there is never a
        // pause after the last one.
        if (send_delay > 0 && pos + 1 < sends && (packets_per_delay == 0 || (pos + 1) % packets_per_delay == 0))
            av_sleep_ms(send_delay);
    }
    if (send_delay == 0) av_session().unlock();
    // Drops the reference held by this call; the FIFO holds the kept blocks.
    pelk_block_GroupDrop(kept, 1);
    return code;
}

// Stores one audio frame for resending, then writes it; answers 0 or a negative code.
int avSendAudioData(int avIndex, const char *data, int dataSize, const void *frameInfo, int frameInfoSize)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (!data || dataSize < 1 || frameInfoSize < 0 || (frameInfoSize > 0 && !frameInfo)) return AV_ER_INVALID_ARG;
    // Information and data together must fit one 1280-byte audio frame.
    if (static_cast<size_t>(dataSize) + static_cast<size_t>(frameInfoSize) > kAvAudioFrameMax) return AV_ER_TOO_LARGE;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    if (int c = server_record(avIndex, rp)) return c;
    AvChannelInfo &r = *rp;
    const int sid = r.sid.load();
    if (!r.login_ok.load()) return AV_ER_NO_LOGIN;
    if (int f = av_flag_code(r)) return f;
    if (!r.audio) return AV_ER_NO_MEMORY;
    AvAudioFrame f{};
    uint32_t claim;
    uint8_t ch;
    {
        AvChannelHold hold(r);
        if (r.sid.load() != sid) return AV_ER_INVALID_ARG;
        claim = r.claim.load();
        ch = r.channel.load();
        // The number is only read here; it advances after a successful write, so a failed write
        // leaves it for the next frame.
        f.h.number = r.next_audio_send;
        f.h.epoch = r.audio_epoch;
    }
    const uint32_t no = f.h.number;
    int rc = r.audio->store(no, static_cast<const uint8_t *>(frameInfo), static_cast<uint16_t>(frameInfoSize),
                            reinterpret_cast<const uint8_t *>(data), static_cast<uint16_t>(dataSize));
    // Store failures other than a lack of memory are answered as a buffer too small.
    if (rc < 0) return rc == AV_ER_NO_MEMORY ? rc : AV_ER_BUFFER_TOO_SMALL;
    f.h.version = kAvVersion;
    f.h.type = AV_AUDIO;
    f.info = static_cast<const uint8_t *>(frameInfo);
    f.info_size = static_cast<uint16_t>(frameInfoSize);
    f.data = reinterpret_cast<const uint8_t *>(data);
    f.data_size = static_cast<uint16_t>(dataSize);
    uint8_t pkt[kAvHeaderSize + kAvAudioFrameMax];
    int n = av_audio_encode(pkt, sizeof pkt, f);
    if (n < 0) return AV_ER_INVALID_ARG;
    int w = av_session().write(sid, pkt, n, ch);
    // Codes that end the session are recorded on the record as well as returned.
    if (w == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT || w == ZOLT_ER_SESSION_CLOSE_BY_REMOTE ||
        w == ZOLT_ER_SESSION_ID_INVALID) {
        av_note_session_code(r, w);
        return w;
    }
    if (w < 0) return w;
    AvChannelHold hold(r);
    // Advanced only when the record is still this claim and no reset has set a new number
    // meanwhile.
    if (r.claim.load() == claim && r.next_audio_send == no) r.next_audio_send = no + 1;
    return 0;
}

// Modes as in AvReset: 0 video, 1 audio, 2 both.
void _resetResetStatus(AvChannelInfo *r, int mode)
{
    if (!r) return;
    if (mode == 0 || mode == 2) r->video_reset_pending = 0;
    if (mode == 1 || mode == 2) r->audio_reset_pending = 0;
}

// Drops every kept video packet.
void _resetVideoBuffer(AvChannelInfo *r)
{
    if (r) pelk_block_FifoEmpty(r->resend);
}

void _resetAudioBuffer(AvChannelInfo *r)
{
    if (r && r->audio) r->audio->clear();
}

// Starts a new video and/or audio epoch, empties the matching buffers and repeats the reset
// request until the client's answer clears the pending flags; answers the send interval in ms on
// success or a negative code.
int avServResetBuffer(int avIndex, int mode, unsigned int timeoutMs)
{
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    if (avIndex < 0 || avIndex >= g_nMaxNumSessAllowed) return AV_ER_INVALID_ARG;
    AvApiEnter enter;
    AvChannelInfo *rp = nullptr;
    uint8_t pkt[kAvHeaderSize + 12];
    int n;
    uint32_t claim;
    if (int c = server_record(avIndex, rp)) return c;
    {
        AvChannelInfo &r = *rp;
        AvChannelHold hold(r);
        if (r.sid.load() < 0) return AV_ER_NOT_SUPPORTED;
        claim = r.claim.load();
        // A peer whose op-code set lacks AV_RESET_REQ cannot answer, so nothing is changed.
        if (IsOpCodeSupported(&r.peer_ops, AV_RESET_REQ) <= 0) return AV_ER_NOT_SUPPORTED;
        AvReset m{};
        m.h.version = kAvVersion;
        m.mode = static_cast<uint32_t>(mode);
        // Epochs are raised and buffers emptied before the request is sent, so frames and resend
        // requests of the old epoch are dropped from here on.
        switch (mode) {
        case 2:
            r.video_reset_pending = 1;
            r.audio_reset_pending = 1;
            ++r.video_epoch;
            ++r.audio_epoch;
            _resetVideoBuffer(&r);
            _resetAudioBuffer(&r);
            m.video_epoch = r.video_epoch;
            m.audio_epoch = r.audio_epoch;
            break;
        case 1:
            r.audio_reset_pending = 1;
            ++r.audio_epoch;
            _resetAudioBuffer(&r);
            m.audio_epoch = r.audio_epoch;
            break;
        case 0:
            r.video_reset_pending = 1;
            ++r.video_epoch;
            _resetVideoBuffer(&r);
            m.video_epoch = r.video_epoch;
            break;
        // An unknown mode returns before any state is changed.
        default: return AV_ER_INVALID_ARG;
        }
        n = av_reset_req_encode(pkt, sizeof pkt, m);
    }
    AvChannelInfo &r = *rp;
    // A non-positive interval from the session layer is replaced by 100 ms.
    int interval = CalculateSendPacketInterval(r.sid.load());
    if (interval <= 0) interval = 100;
    auto pending = [&] {
        return ((mode == 0 || mode == 2) && r.video_reset_pending.load()) ||
               ((mode == 1 || mode == 2) && r.audio_reset_pending.load());
    };
    int code = 0;
    for (uint64_t sends = 0;; ++sends) {
        // Example: timeoutMs 1000 with interval 100 allows 11 requests before AV_ER_TIMEOUT; a
        // timeout below the interval allows one. A timeoutMs of 0 waits without limit.
        if (timeoutMs != 0 && sends > timeoutMs / static_cast<unsigned>(interval)) {
            code = AV_ER_TIMEOUT;
            break;
        }
        int w = av_write(r, pkt, static_cast<size_t>(n));
        if (w == ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT) {
            code = AV_ER_REMOTE_TIMEOUT_DISCONNECT;
            break;
        }
        if (w == ZOLT_ER_SESSION_ID_INVALID) {
            code = AV_ER_INVALID_SESSION;
            break;
        }
        if (w == ZOLT_ER_SESSION_CLOSE_BY_REMOTE) {
            code = AV_ER_SESSION_CLOSE_BY_REMOTE;
            break;
        }
        if (r.closed_by_peer.load()) {
            code = AV_ER_INVALID_SESSION;
            break;
        }
        if (!av_initialized()) {
            code = AV_ER_NOT_INITIALIZED;
            break;
        }
        // Waits in 5 ms steps for up to one interval, ending early once on_reset_answer clears the
        // flags.
        for (int waited = 0; waited < interval && pending(); waited += 5) av_sleep_ms(5);
        if (!pending()) return interval;
    }
    AvChannelHold hold(r);
    // On failure the pending flags are cleared so that sends and resend answers go on, unless the
    // record was claimed again meanwhile.
    if (r.claim.load() == claim) _resetResetStatus(rp, mode);
    return code;
}
