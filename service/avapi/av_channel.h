#ifndef AV_CHANNEL_H
#define AV_CHANNEL_H

// The channel table of the AV layer: one record per AV index.
//
// Every call and session callback that uses the table counts itself in
// (AvApiEnter), and avDeInitialize frees the table only once the count is
// back at 0, so the table never goes away under a caller. The layer's locks,
// in the order they may be taken:
//   gAvAPIProtectLock    initialisation and release, one at a time;
//   AvChannelInfo::lock  one per record, around that record's fields only;
//   the FIFOs' and the audio ring's own locks.
// None of them is held across a session call, a frame copy or a wait. The
// session library's lock belongs to the session calls alone (a session
// callback arrives with it held; the layer takes none of its own locks
// around a session call, so no order between the two arises). Fields that a
// waiting call polls without the record's lock are atomics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "av_arrival.h"
#include "av_audio_slots.h"
#include "av_block_fifo.h"
#include "byte_io.h"
#include "av_opcodes.h"
#include "av_packet.h"
#include "av_session_port.h"

typedef int (*AvLoginCheckFn)(const char *account, const char *password);

// One remembered resend request of a server (damping of repeats).
struct AvResendDamp {
    uint32_t frame_no;
    uint64_t time_us;
    uint16_t count;
    uint16_t av_index;
    bool used;
};
constexpr int kAvDampEntries = 60;

struct AvChannelInfo {
    std::recursive_mutex lock;  // the record's own (see above); an application callback made under it may call in again
    std::atomic<int32_t> sid{-1};    // -1 while free
    std::atomic<uint32_t> claim{0};  // counts claims: a call that let the lock go knows it is the same one
    uint32_t service_type = 0;
    uint32_t account_len = kAvLoginFieldNew;
    uint32_t password_len = kAvLoginFieldNew;
    std::atomic<uint8_t> role{0};  // 1 server, 0 client
    std::atomic<uint8_t> login_ok{0};
    std::atomic<uint8_t> invalid{0}, closed_by_peer{0}, timed_out{0};
    uint16_t send_delay = 0;
    bool have_login_serial = false;
    uint32_t last_login_serial = 0;
    char *view_account = nullptr;
    char *view_password = nullptr;
    AvBlockFifo *video = nullptr;
    AvBlockFifo *ioctrl = nullptr;
    AvBlockFifo *resend = nullptr;  // client: pending requests; server: kept packets
    AvBlockFifo *done = nullptr;    // client: frame-complete notices awaiting answers
    uint32_t resend_buf_size = 0x40000;
    uint32_t next_video_send = 0;
    uint32_t ioctl_send_seq = 0;
    uint32_t ioctl_last_recv = 0;
    uint32_t next_video = 0;  // client: next frame to deliver
    std::atomic<int32_t> answer_status{-1};
    int32_t last_video_err = 0;
    int32_t last_ioctl_err = 0;
    AvAudioRing *audio = nullptr;
    uint32_t next_audio_send = 0;
    std::atomic<uint8_t> channel{0};
    std::atomic<uint8_t> serv_exit{0}, client_exit{0};
    uint16_t av_index = 0;
    std::atomic<uint8_t> ioctl_busy{0}, ioctl_exit{0};
    uint16_t packets_per_delay = 0;
    uint8_t resend_on = 0;
    uint32_t ioctl_last_sent = 0;
    AvLoginCheckFn login_cb = nullptr;
    uint32_t last_checked = 0;
    // client: the newest frame whose fresh packet a full video FIFO refused,
    // while no loss scan has covered it yet
    bool refused_unscanned = false;
    uint32_t newest_refused = 0;
    uint16_t resend_interval = 100;
    uint8_t read_attempts = 0;
    std::atomic<uint8_t> inner_acked{0};
    uint8_t inner_seq = 0, inner_last_sent = 0, inner_last_recv = 0;
    std::atomic<uint32_t> video_reset_pending{0}, audio_reset_pending{0};
    uint32_t video_epoch = 0, audio_epoch = 0;
    AvOpCodeSet own_ops{};
    AvOpCodeSet peer_ops{};
    std::atomic<uint32_t> last_status{0};  // close reason (1 or 2) after a release by the session layer
    uint8_t waiting_first_video = 0;
    AvResendDamp damp[kAvDampEntries] = {};
    AvArrival arrival;  // wakes the channel's waiting readers
};

// Layer state: 0 not initialised, 1 initialised, 2 being released.
extern std::atomic<int> gbFlagAvInitialized;
extern int g_nMaxNumSessAllowed;
extern AvChannelInfo *g_stAVInfo;
extern std::mutex gAvAPIProtectLock;
extern std::atomic<int> gAPIEnterCount;  // callers inside
extern std::atomic<uint32_t> gMaxClientBufSize;
extern std::atomic<bool> gbFlagIamServer;

inline bool av_initialized() { return gbFlagAvInitialized.load() == 1; }

// Counts a caller inside for the lifetime of the object: every call and
// session callback that uses the table makes one first and checks
// av_initialized() after it.
class AvApiEnter {
public:
    AvApiEnter();
    ~AvApiEnter();
    AvApiEnter(const AvApiEnter &) = delete;
    AvApiEnter &operator=(const AvApiEnter &) = delete;
};

// A record's lock for a scope.
class AvChannelHold {
public:
    explicit AvChannelHold(AvChannelInfo &r) : r_(r) { r_.lock.lock(); }
    ~AvChannelHold() { r_.lock.unlock(); }
    AvChannelHold(const AvChannelHold &) = delete;
    AvChannelHold &operator=(const AvChannelHold &) = delete;

private:
    AvChannelInfo &r_;
};

// Packets a handler decided to send while it held a record's lock; they go
// out once the lock is let go.
class AvOutbox {
public:
    void add(const uint8_t *data, size_t len);
    bool empty() const { return lens_.empty(); }
    // Writes every packet on the session channel, stopping at the first
    // failure; answers the last write's result (0 when there was nothing).
    int flush(int sid, uint8_t channel);

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> lens_;
};

// Record helpers; the callers hold the layer's lock (AvApiEnter).
// A stop: the session calls (the close callback too when asked), then the
// record, if it is still the claim it was.
void av_stop_record(int avIndex, bool close_cb);
int _allocFreeAVIndex(int sid, uint8_t channel);
void _initAVInfo(int av_index);  // record lock held
// Claims a free record for the session channel, fills its identity and turns
// the channel on afresh; answers the index (its claim number in *claim), or
// a code with nothing claimed.
int _claimAVChannel(int sid, uint8_t channel, uint8_t role, bool resend_wish, uint32_t *claim);
// Frees the record when it is in use and, with a claim given, still that
// claim; answers whether it did. Takes the record's lock.
bool _unInitAVInfo(int av_index, uint32_t claim = 0);
AvChannelInfo *av_find(int sid, uint8_t channel);
// In range and in use (a claim may end at any time; the caller checks again
// under the record's lock where it matters).
AvChannelInfo *av_record(int av_index);
// The record of an index in range, in use or not, or null.
AvChannelInfo *av_slot(int av_index);

// -20025 / -20026 for a record released by the session layer, else 0.
int av_last_status_code(const AvChannelInfo &r);
// -20015 / -20016 / -20010 for a raised session flag, else 0.
int av_flag_code(const AvChannelInfo &r);
// Raises the flag of a session code -23/-22/-14 and answers the layer's code
// for it, or 0 for any other value.
int av_note_session_code(AvChannelInfo &r, int code);

// 50 ms local network, 400 ms relay, 100 ms peer to peer; the session code
// when the check fails.
int CalculateSendPacketInterval(int sid);

// Monotonic clock.
uint32_t av_now_ms();
uint64_t av_now_us();
void av_sleep_ms(unsigned ms);

// Writes one packet on the record's channel (never under the record's lock).
int av_write(const AvChannelInfo &r, const uint8_t *data, size_t len);

// Shared handling of IO-control and inner messages in both receive callbacks
// (record lock held; answers go to the outbox).
void av_on_ioctrl(AvChannelInfo &r, const uint8_t *data, size_t len, const AvPacketHeader &h, AvOutbox &out);
void av_on_ioctrl_ack(AvChannelInfo &r, const AvPacketHeader &h);
void av_on_inner(AvChannelInfo &r, const uint8_t *data, size_t len, AvOutbox &out);

// The close callback registered by every successful start.
void avZOLTSessionCloseCB(int sid, unsigned char channel, int reason);
// The start of both receive callbacks (the caller counted in): the record of
// the session channel with the packet's header decoded, or null when there
// is nothing to handle (a session code is noted on the record first).
AvChannelInfo *av_callback_record(int sid, uint8_t channel, const char *data, int length, int status,
                                  AvPacketHeader &h);
// Receive callbacks of the two sides.
void AvClientRecvZoltData(int sid, unsigned char channel, char *data, int length, int status);
void AvSrvRecvZoltData(int sid, unsigned char channel, char *data, int length, int status);

// Server side helpers without an exported name.
void _resetResetStatus(AvChannelInfo *r, int mode);
void _resetVideoBuffer(AvChannelInfo *r);
void _resetAudioBuffer(AvChannelInfo *r);

#endif
