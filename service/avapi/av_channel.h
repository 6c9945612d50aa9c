#ifndef AV_CHANNEL_H
#define AV_CHANNEL_H

// The channel table of the AV layer: one record per AV index, kept under the
// session library's session lock. Fields that a waiting call polls without
// that lock are atomics.

#include <atomic>
#include <cstdint>
#include <mutex>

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
    std::atomic<int32_t> sid{-1};  // -1 while free
    uint32_t service_type = 0;
    uint32_t account_len = kAvLoginFieldNew;
    uint32_t password_len = kAvLoginFieldNew;
    uint8_t role = 0;  // 1 server, 0 client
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
    uint8_t channel = 0;
    std::atomic<uint8_t> serv_exit{0}, client_exit{0};
    uint16_t av_index = 0;
    std::atomic<uint8_t> ioctl_busy{0}, ioctl_exit{0};
    uint16_t packets_per_delay = 0;
    uint8_t resend_on = 0;
    uint32_t ioctl_last_sent = 0;
    AvLoginCheckFn login_cb = nullptr;
    uint32_t last_checked = 0;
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
};

// Layer state: 0 not initialised, 1 initialised, 2 being released.
extern std::atomic<int> gbFlagAvInitialized;
extern int g_nMaxNumSessAllowed;
extern AvChannelInfo *g_stAVInfo;
extern std::recursive_mutex gAvAPIProtectLock;
extern int gAPIEnterCount;
extern std::atomic<uint32_t> gMaxClientBufSize;
extern std::atomic<bool> gbFlagIamServer;

inline bool av_initialized() { return gbFlagAvInitialized.load() == 1; }

// Counts a caller inside a start, send or wait call for the lifetime of the
// object, so that the release waits for it.
class AvApiEnter {
public:
    AvApiEnter();
    ~AvApiEnter();
    AvApiEnter(const AvApiEnter &) = delete;
    AvApiEnter &operator=(const AvApiEnter &) = delete;
};

// Record helpers; the callers hold the session lock.
int _allocFreeAVIndex(int sid, uint8_t channel);
void _initAVInfo(int av_index);
// Claims a free record for the session channel, fills its identity and turns
// the channel on afresh; answers the index, or a code with nothing claimed.
int _claimAVChannel(int sid, uint8_t channel, uint8_t role, bool resend_wish);
void _unInitAVInfo(int av_index);
AvChannelInfo *av_find(int sid, uint8_t channel);
// In range and in use (session lock held by the caller).
AvChannelInfo *av_record(int av_index);

// -20025 / -20026 for a record released by the session layer, else 0.
int av_last_status_code(const AvChannelInfo &r);
// -20015 / -20016 / -20010 for a raised session flag, else 0.
int av_flag_code(const AvChannelInfo &r);
// Raises the flag of a session code -23/-22/-14 and answers the layer's code
// for it, or 0 for any other value.
int av_note_session_code(AvChannelInfo &r, int code);

// 50 ms local network, 400 ms relay, 100 ms peer to peer; the session code
// when the check fails.
int CalculatSendPacketInterval(int sid);

// Monotonic clock.
uint32_t av_now_ms();
uint64_t av_now_us();
void av_sleep_ms(unsigned ms);

// Writes one packet on the record's channel.
int av_write(const AvChannelInfo &r, const uint8_t *data, size_t len);

// Shared handling of IO-control and inner messages in both receive callbacks.
void av_on_ioctrl(AvChannelInfo &r, const uint8_t *data, size_t len, const AvPacketHeader &h);
void av_on_ioctrl_ack(AvChannelInfo &r, const AvPacketHeader &h);
void av_on_inner(AvChannelInfo &r, const uint8_t *data, size_t len);

// The close callback registered by every successful start.
void avZOLTSesstionCloseCB(int sid, unsigned char channel, int reason);
// Receive callbacks of the two sides.
void AvClientRecvZoltData(int sid, unsigned char channel, char *data, int length, int status);
void AvSrvRecvZoltData(int sid, unsigned char channel, char *data, int length, int status);

// Server side helpers without an exported name.
void _resetResetStatus(AvChannelInfo *r, int mode);
void _resetVideoBuffer(AvChannelInfo *r);
void _resetAudioBuffer(AvChannelInfo *r);

#endif
