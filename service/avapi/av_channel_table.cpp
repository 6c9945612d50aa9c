// Layer state, the channel table and its records, the close callback.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "avapi.h"
#include "av_channel.h"

// Starts at 0. avInitialize sets 1 only after the table and its size are stored, so a caller that
// reads 1 through av_initialized() also finds g_stAVInfo and g_nMaxNumSessAllowed set.
std::atomic<int> gbFlagAvInitialized{0};
int g_nMaxNumSessAllowed = 128;
AvChannelInfo *g_stAVInfo = nullptr;
std::mutex gAvAPIProtectLock;
std::atomic<int> gAPIEnterCount{0};
// The client's video FIFO limit in bytes. on_video passes it to av_file_video_packet, and
// scan_refused compares the FIFO's size with it; avClientSetMaxBufSize replaces it.
std::atomic<uint32_t> gMaxClientBufSize{1024 * 1024};
std::atomic<bool> gbFlagIamServer{false};

namespace {
// Claims run one at a time: finding a free record and taking it is one step.
std::mutex gClaimLock;
// The release waits here for the last caller inside.
std::mutex gLeaveLock;
// Woken by the last AvApiEnter to leave while the state is 2; avDeInitialize waits on it with
// gLeaveLock.
std::condition_variable gLeft;
}  // namespace

// The count goes up before the caller looks at the state, and the release
// sets the state before it looks at the count (both sequentially
// consistent): a caller either sees the release coming or is waited for.
AvApiEnter::AvApiEnter() { gAPIEnterCount.fetch_add(1); }

AvApiEnter::~AvApiEnter()
{
    // fetch_sub answers the count before the decrement, so 1 means this caller was the last one
    // inside. Outside a release nobody waits, and nothing is notified.
    if (gAPIEnterCount.fetch_sub(1) == 1 && gbFlagAvInitialized.load() == 2) {
        // Taking gLeaveLock before notifying means a release that has just tested its predicate
        // and not yet slept cannot miss the wake-up.
        std::lock_guard<std::mutex> g(gLeaveLock);
        gLeft.notify_all();
    }
}

void AvOutbox::add(const uint8_t *data, size_t len)
{
    // A null, empty or over-long packet is dropped without notice, so lens_ always fits uint32_t.
    if (!data || len == 0 || len > UINT32_MAX) return;
    // Packets are stored back to back; lens_ holds each length so flush can cut them apart again.
    bytes_.insert(bytes_.end(), data, data + len);
    lens_.push_back(static_cast<uint32_t>(len));
}

int AvOutbox::flush(int sid, uint8_t channel)
{
    int w = 0;
    size_t at = 0;
    for (uint32_t len : lens_) {
        w = av_session().write(sid, bytes_.data() + at, static_cast<int>(len), channel);
        at += len;
        // At the first negative write, the packets after it are not sent; they are discarded with
        // the rest below.
        if (w < 0) break;
    }
    // Both vectors are cleared whether or not a write failed, so the outbox holds nothing after a
    // flush.
    bytes_.clear();
    lens_.clear();
    return w;
}

uint32_t av_now_ms()
{
    using namespace std::chrono;
    // Truncated to 32 bits, so the value wraps about every 49.7 days. Callers compare unsigned
    // differences such as t - last rather than the raw values.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t av_now_us()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void av_sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int av_write(const AvChannelInfo &r, const uint8_t *data, size_t len)
{
    return av_session().write(r.sid.load(), data, static_cast<int>(len), r.channel);
}

int av_last_status_code(const AvChannelInfo &r)
{
    // The values are the close reasons that avZOLTSessionCloseCB stores once it has freed a
    // record: 2 and 1. Any other value, including the initial 0, gives 0.
    switch (r.last_status.load()) {
    case 2: return AV_ER_CLOSED_BY_CALL;
    case 1: return AV_ER_CLOSED_BY_DEINIT;
    default: return 0;
    }
}

int av_flag_code(const AvChannelInfo &r)
{
    // When several flags are up, the peer close wins over the time-out, and the time-out wins over
    // the invalid session.
    if (r.closed_by_peer.load()) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (r.timed_out.load()) return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    if (r.invalid.load()) return AV_ER_INVALID_SESSION;
    return 0;
}

int av_note_session_code(AvChannelInfo &r, int code)
{
    // Each case also wakes the record's waiting readers, so they see the flag at once rather than
    // at their time-out.
    switch (code) {
    case ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT:
        r.timed_out = 1;
        av_arrival_notify_all(r);
        return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    case ZOLT_ER_SESSION_CLOSE_BY_REMOTE:
        r.closed_by_peer = 1;
        av_arrival_notify_all(r);
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    case ZOLT_ER_SESSION_ID_INVALID:
        r.invalid = 1;
        av_arrival_notify_all(r);
        return AV_ER_INVALID_SESSION;
    default: return 0;
    }
}

int CalculateSendPacketInterval(int sid)
{
    AvSessionInfo info{};
    int rc = av_session().check(sid, &info);
    if (rc < 0) return rc;
    switch (info.mode) {
    case 2: return 50;
    case 1: return 400;
    default: return 100;
    }
}

AvChannelInfo *av_slot(int av_index)
{
    // Answers a slot whether or not it is claimed; null before initialisation, during a release,
    // or for an index outside 0..count-1.
    if (!av_initialized() || !g_stAVInfo || av_index < 0 || av_index >= g_nMaxNumSessAllowed) return nullptr;
    return &g_stAVInfo[av_index];
}

AvChannelInfo *av_record(int av_index)
{
    AvChannelInfo *r = av_slot(av_index);
    return r && r->sid.load() >= 0 ? r : nullptr;
}

AvChannelInfo *av_find(int sid, uint8_t channel)
{
    if (!av_initialized() || !g_stAVInfo || sid < 0) return nullptr;
    // Free records hold sid -1, and the sid < 0 test above keeps them from ever matching. The
    // first match wins.
    for (int i = 0; i < g_nMaxNumSessAllowed; ++i) {
        AvChannelInfo &r = g_stAVInfo[i];
        if (r.sid.load() == sid && r.channel == channel) return &r;
    }
    return nullptr;
}

AvChannelInfo *av_callback_record(int sid, uint8_t channel, const char *data, int length, int status, AvPacketHeader &h)
{
    if (!av_initialized()) return nullptr;
    AvChannelInfo *r = av_find(sid, channel);
    if (!r) return nullptr;
    if (status < 0) {
        av_note_session_code(*r, status);
        return nullptr;
    }
    // A packet shorter than a header is ignored before decoding.
    if (!data || length < static_cast<int>(kAvHeaderSize)) return nullptr;
    if (av_header_decode(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(length), h) != 0) return nullptr;
    return r;
}

int _allocFreeAVIndex(int sid, uint8_t channel)
{
    // -2 when the session channel already owns a record. A free record needs both sid < 0 and
    // last_status 0, so a record released by the session layer keeps its close reason for
    // AvCheckChannelLastStatus and is passed over here.
    if (av_find(sid, channel)) return -2;
    for (int i = 0; i < g_nMaxNumSessAllowed; ++i) {
        if (g_stAVInfo[i].sid.load() < 0 && g_stAVInfo[i].last_status.load() == 0) return i;
    }
    return -1;
}

int _claimAVChannel(int sid, uint8_t channel, uint8_t role, bool resend_wish, uint32_t *claim)
{
    int av_index;
    uint32_t mine;
    {
        // Finding a free index and publishing its sid happen under one lock, so two concurrent
        // claims cannot pick the same record.
        std::lock_guard<std::mutex> one(gClaimLock);
        av_index = _allocFreeAVIndex(sid, channel);
        if (av_index == -2) return AV_ER_CHANNEL_TAKEN;
        if (av_index == -1) return AV_ER_NO_FREE_CHANNEL;
        AvChannelInfo &r = g_stAVInfo[av_index];
        AvChannelHold hold(r);
        // _initAVInfo raises the claim number, so mine is the number of this claim alone.
        _initAVInfo(av_index);
        r.role = role;
        r.channel = channel;
        r.av_index = static_cast<uint16_t>(av_index);
        r.resend_on = resend_wish ? 1 : 0;
        mine = r.claim.load();
        // av_find and av_record treat sid >= 0 as in use, so every field above is filled before
        // another thread can see the record.
        r.sid = sid;  // last: from here on others see the record in use
    }
    // The channel is turned off and then on outside every layer lock. Following the header's rule,
    // no layer lock is held across a session call.
    int rc = av_session().channel_off(sid, channel);
    if (rc >= 0) rc = av_session().channel_on(sid, channel);
    if (rc < 0) {
        // Frees the record only if it still holds this claim, so a stop and a new claim that
        // happened meanwhile are not undone.
        _unInitAVInfo(av_index, mine);
        return rc;
    }
    if (claim) *claim = mine;
    return av_index;
}

namespace {

void free_credentials(AvChannelInfo &r)
{
    // The password buffer is wiped before it is freed.
    if (r.view_password) std::memset(r.view_password, 0, kAvLoginFieldNew);
    std::free(r.view_account);
    std::free(r.view_password);
    r.view_account = r.view_password = nullptr;
}

// The FIFOs and the audio ring stay with a record for the table's life (a
// call that let the record's lock go may still hold them); a release only
// empties them.
void free_owned(AvChannelInfo &r)
{
    // Reached only from avDeInitialize after every caller has left, because the FIFOs otherwise
    // live as long as the table.
    pelk_block_FifoRelease(r.video);
    pelk_block_FifoRelease(r.ioctrl);
    pelk_block_FifoRelease(r.resend);
    pelk_block_FifoRelease(r.done);
    r.video = r.ioctrl = r.resend = r.done = nullptr;
    // The ring may be null after a failed allocation; deleting null does nothing.
    delete r.audio;
    r.audio = nullptr;
    free_credentials(r);
}

void empty_owned(AvChannelInfo &r)
{
    pelk_block_FifoEmpty(r.video);
    pelk_block_FifoEmpty(r.ioctrl);
    pelk_block_FifoEmpty(r.resend);
    pelk_block_FifoEmpty(r.done);
    // The ring may be missing when its allocation failed in _initAVInfo.
    if (r.audio) r.audio->reset();
    free_credentials(r);
}

// Every field back to its start value; the last status is the caller's.
void clear_record(AvChannelInfo &r)
{
    // sid, claim, av_index and last_status are left untouched, so each caller decides them.
    empty_owned(r);
    r.service_type = 0;
    r.account_len = r.password_len = kAvLoginFieldNew;
    r.role = 0;
    r.login_ok = 0;
    r.invalid = r.closed_by_peer = r.timed_out = 0;
    r.send_delay = 0;
    r.have_login_serial = false;
    r.last_login_serial = 0;
    r.resend_buf_size = 0x40000;
    r.next_video_send = r.ioctl_send_seq = r.ioctl_last_recv = r.next_video = 0;
    r.answer_status = -1;
    r.last_video_err = r.last_ioctl_err = 0;
    r.next_audio_send = 0;
    r.channel = 0;
    r.serv_exit = r.client_exit = 0;
    r.ioctl_busy = r.ioctl_exit = 0;
    r.packets_per_delay = 0;
    r.resend_on = 0;
    r.ioctl_last_sent = 0;
    r.login_cb = nullptr;
    r.last_checked = 0;
    r.refused_unscanned = false;
    r.newest_refused = 0;
    r.resend_interval = 100;
    r.read_attempts = 0;
    r.inner_acked = 0;
    r.inner_seq = r.inner_last_sent = r.inner_last_recv = 0;
    r.arrival.any_video = false;
    r.video_reset_pending = r.audio_reset_pending = 0;
    r.video_epoch = r.audio_epoch = 0;
    // The peer is assumed to support the version-1 op codes until a login answer supplies its own
    // set (see on_login_answer).
    GetOpCodeSupportCurrent(&r.own_ops);
    GetOpCodeSupportVer1(&r.peer_ops);
    r.waiting_first_video = 0;
    // Zeroing the damping table leaves every entry unused.
    std::memset(r.damp, 0, sizeof r.damp);
}

}  // namespace

void _initAVInfo(int av_index)
{
    AvChannelInfo &r = g_stAVInfo[av_index];
    clear_record(r);
    // sid goes to -1 before the claim number changes, so the record is free while the claim moves
    // on.
    r.sid = -1;
    // A call that let the lock go and kept the old number sees a mismatch and leaves the new claim
    // alone.
    r.claim++;
    // The FIFOs are created on the first claim of a record and are then reused by every later
    // claim.
    if (!r.video) r.video = pelk_block_FifoNew();
    if (!r.ioctrl) r.ioctrl = pelk_block_FifoNew();
    if (!r.resend) r.resend = pelk_block_FifoNew();
    if (!r.done) r.done = pelk_block_FifoNew();
    if (!r.audio) r.audio = new (std::nothrow) AvAudioRing();
    // Allocation failure leaves audio null; audio readers check for this and answer
    // AV_ER_NO_MEMORY.
    if (!r.audio) std::printf("_initAVInfo: no memory for the audio slots\n");
}

bool _unInitAVInfo(int av_index, uint32_t claim)
{
    if (!g_stAVInfo || av_index < 0 || av_index >= g_nMaxNumSessAllowed) return false;
    AvChannelInfo &r = g_stAVInfo[av_index];
    AvChannelHold hold(r);
    // False when the record is already free, or when a non-zero claim no longer matches. A late
    // stop of an earlier claim therefore does nothing; claim 0 frees whatever claim is current.
    if (r.sid.load() < 0 || (claim != 0 && r.claim.load() != claim)) return false;
    r.sid = -1;
    clear_record(r);
    // The arrival notification comes after sid is reset, so woken readers find the record gone
    // when they check again.
    av_arrival_notify_all(r);  // its waiting readers find it gone
    return true;
}

int avInitialize(int nMaxChannelNum)
{
    std::lock_guard<std::mutex> one(gAvAPIProtectLock);
    // A repeated initialisation keeps the existing table and answers its size; nMaxChannelNum is
    // then ignored.
    if (gbFlagAvInitialized.load() != 0) return g_nMaxNumSessAllowed;
    // A count below 1 becomes 1.
    int n = nMaxChannelNum < 1 ? 1 : nMaxChannelNum;
    AvChannelInfo *table = new (std::nothrow) AvChannelInfo[n];
    if (!table) {
        std::printf("avInitialize malloc err!!!\n");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        clear_record(table[i]);
        table[i].av_index = static_cast<uint16_t>(i);
    }
    g_stAVInfo = table;
    g_nMaxNumSessAllowed = n;
    // The state is set last, after the table and its size.
    gbFlagAvInitialized = 1;
    return n;
}

int avDeInitialize(void)
{
    // First the state, so that calls inside end their waits and new ones
    // stay out; then the session callbacks (session calls; the release's own
    // lock is never taken under the session lock); then, once every caller
    // inside has left, the table.
    struct Channel {
        int sid;
        uint8_t channel;
    };
    std::vector<Channel> used;
    std::lock_guard<std::mutex> one(gAvAPIProtectLock);
    // Only an initialised layer can be released; a second call answers AV_ER_NOT_INITIALIZED.
    if (gbFlagAvInitialized.load() != 1) return AV_ER_NOT_INITIALIZED;
    // From now on av_initialized() is false, new calls stay out, and ~AvApiEnter starts signalling
    // gLeft.
    gbFlagAvInitialized = 2;
    for (int i = 0; i < g_nMaxNumSessAllowed; ++i) {
        AvChannelInfo &r = g_stAVInfo[i];
        av_arrival_notify_all(r);  // waiting readers leave at once rather than at their time-outs
        int sid = r.sid.load();
        // The session channels are gathered here and their callbacks cleared after the loop.
        if (sid >= 0) used.push_back(Channel{sid, r.channel.load()});
    }
    for (const Channel &c : used) {
        // Clearing both callbacks stops the session layer from entering again.
        av_session().set_recv_cb(c.sid, c.channel, nullptr);
        av_session().set_close_cb(c.sid, c.channel, nullptr);
    }
    {
        std::unique_lock<std::mutex> l(gLeaveLock);
        // avDeInitialize holds no AvApiEnter itself, so the count can reach 0. The predicate is
        // checked again after each wake-up.
        gLeft.wait(l, [] { return gAPIEnterCount.load() == 0; });
    }
    // Every slot's FIFOs, ring and credentials are freed only after the last caller inside has
    // left.
    for (int i = 0; i < g_nMaxNumSessAllowed; ++i) free_owned(g_stAVInfo[i]);
    delete[] g_stAVInfo;
    g_stAVInfo = nullptr;
    gbFlagIamServer = false;
    // State 0 allows avInitialize to run again.
    gbFlagAvInitialized = 0;
    return 0;
}

int AvCheckChannelLastStatus(int avIndex)
{
    if (avIndex < 0) return -1;
    AvApiEnter enter;
    AvChannelInfo *r = av_slot(avIndex);
    // Answers 0 for an index past the table or before initialisation.
    return r ? av_last_status_code(*r) : 0;
}

void avClientSetMaxBufSize(unsigned int kilobytes)
{
    // The multiplication is done in 64 bits and then clamped. For example, 5,000,000 KB gives
    // 5,120,000,000 bytes, which is stored as UINT32_MAX.
    uint64_t bytes = uint64_t{kilobytes} * 1024;
    gMaxClientBufSize = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

void avServSetMaxBufSize(unsigned int) {}
void AV_Set_Log_Path(const char *, int) {}

void avZOLTSessionCloseCB(int sid, unsigned char channel, int reason)
{
    // Any other close reason leaves the records alone.
    if (reason != 1 && reason != 2) return;
    AvApiEnter enter;
    if (!av_initialized()) return;
    // Every record of the session is stopped, whatever its channel.
    for (int i = 0; i < g_nMaxNumSessAllowed; ++i) {
        AvChannelInfo &r = g_stAVInfo[i];
        uint32_t claim;
        uint8_t ch;
        {
            // Claim and channel are read under the record's lock, which is let go before the
            // session calls below.
            AvChannelHold hold(r);
            if (r.sid.load() != sid) continue;
            claim = r.claim.load();
            ch = r.channel.load();
        }
        av_session().set_close_cb(sid, channel, nullptr);
        av_session().set_recv_cb(sid, ch, nullptr);
        av_session().channel_off(sid, ch);
        // The close reason is stored only when this call freed the record. This marks it for
        // AvCheckChannelLastStatus and keeps _allocFreeAVIndex from handing the record out again.
        if (_unInitAVInfo(i, claim)) r.last_status = static_cast<uint32_t>(reason);
    }
}
