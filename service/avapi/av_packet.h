#ifndef AV_PACKET_H
#define AV_PACKET_H

#include <cstddef>
#include <cstdint>

#include "av_opcodes.h"

// Every datagram of an AV channel starts with this header. The struct holds
// the fields in host order; on the wire every field is little-endian:
//
//   off size field         meaning
//    0  u8   cls           0 control, 1 media or a server's resend answer
//    1  u8   type          packet type (AvPacketType), also its op-code
//    2  u16  version       4 in every packet we send
//    4  u32  number        sequence, frame number or service type, by type
//    8  u32  frame_size    video: frame data bytes; audio: information + data
//   12  u16  position      video: index of the packet within its frame
//   14  u16  info_size     media: bytes of the frame-information record
//   16  u16  payload_size  bytes after the header (audio: data only)
//   18  u16  reserved      0
//   20  u32  epoch         media/resend: stream epoch; login: login serial
//   24  ...  payload
//
// The struct has no padding, so the exported byte-order helpers can work on it
// in place.
struct AvPacketHeader {
    uint8_t cls;
    uint8_t type;
    uint16_t version;
    uint32_t number;
    uint32_t frame_size;
    uint16_t position;
    uint16_t info_size;
    uint16_t payload_size;
    uint16_t reserved;
    uint32_t epoch;
};
static_assert(sizeof(AvPacketHeader) == 24, "AV header is 24 bytes");

constexpr size_t kAvHeaderSize = 24;
constexpr uint16_t kAvVersion = 4;
constexpr size_t kAvVideoChunk = 1024;         // frame bytes per video packet
constexpr size_t kAvAudioFrameMax = 1280;      // information + data of one audio frame
constexpr size_t kAvIoctlDataMax = 1020;       // data bytes of one IO-control message
constexpr size_t kAvResendMaxPositions = 635;  // a resend record fits 1280 bytes
constexpr uint32_t kAvLoginFieldOld = 16;      // account/password field, older peers
constexpr uint32_t kAvLoginFieldNew = 257;

enum AvPacketClass : uint8_t { AV_CLASS_CONTROL = 0, AV_CLASS_MEDIA = 1 };

enum AvPacketType : uint8_t {
    AV_LOGIN = 0,               // control, client -> server
    AV_LOGIN_ANSWER = 1,        // control, server -> client
    AV_VIDEO = 3,               // media
    AV_AUDIO = 4,               // media
    AV_AUDIO_RESENT = 5,        // media: a resent audio frame
    AV_AUDIO_RESEND_REQ = 5,    // control: list of audio frame numbers
    AV_VIDEO_RESENT = 6,        // media
    AV_RESEND_REQ = 7,          // control: resend record
    AV_FRAME_DONE = 8,          // control: frame-complete notice
    AV_FRAME_DONE_ANSWER = 9,   // media: the notice echoed
    AV_FRAME_UNAVAILABLE = 10,  // media
    AV_INNER = 16,              // control: the layer's own requests
    AV_INNER_ACK = 17,
    AV_RESET_REQ = 18,         // control, server -> client
    AV_RESET_ANSWER = 19,      // control, client -> server
    AV_LOGIN_ANSWER_OPS = 20,  // control: login answer with the server's op-codes
    AV_IOCTRL = 112,
    AV_IOCTRL_ACK = 113,
};

// Inner message types carried by AV_INNER.
constexpr uint32_t kAvInnerResetVideo = 187;
constexpr uint32_t kAvInnerSendDelay = 255;

// ---- header --------------------------------------------------------------

int av_header_encode(uint8_t *buf, size_t size, const AvPacketHeader &h);
// Only the 24 header bytes; says nothing about the payload.
int av_header_decode(const uint8_t *data, size_t size, AvPacketHeader &h);

// Header plus a checked view of the payload: the datagram must hold every
// byte the header claims (audio: information and data). Answers 0 or -1.
struct AvPacketView {
    AvPacketHeader h;
    const uint8_t *payload;  // right after the header
    size_t payload_len;      // audio: info_size + payload_size; else payload_size
};
int av_packet_decode(const uint8_t *data, size_t size, AvPacketView &v);

// Generic writer: header (its payload_size replaced by len) then len bytes.
int av_packet_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const uint8_t *payload, size_t len);

// An acknowledgement: the first 24 bytes of a received message with the type
// replaced (AV_IOCTRL_ACK, AV_INNER_ACK) and payload size 0.
int av_ack_encode(uint8_t *buf, size_t size, const uint8_t *msg, size_t msg_len, uint8_t type);

// Frame size of a video frame in packet positions: ceil((S + I) / 1024),
// computed without overflow.
uint32_t av_frame_positions(uint32_t frame_size, uint32_t info_size);

// ---- login (control 0) ---------------------------------------------------
// payload: account[F] password[F] resend u8, 3 zero bytes, op-code set (20)
struct AvLogin {
    uint16_t version;    // ours: 4
    uint32_t serial;     // login serial, carried in the epoch field
    uint32_t field_len;  // F: 16 for older servers, 257 otherwise
    char account[kAvLoginFieldNew + 1];
    char password[kAvLoginFieldNew + 1];
    uint8_t resend;
    AvOpCodeSet ops;
};
// Texts are cut at F bytes. Answers 24 + 2F + 24 or -1.
int av_login_encode(uint8_t *buf, size_t size, const AvLogin &m);
// The field length follows the login's version (16 up to version 2, else 257);
// a login whose payload does not hold both fields, the resend byte and the set
// is malformed. The texts end at the field's last byte at the latest.
int av_login_decode(const uint8_t *data, size_t size, AvLogin &m);

// ---- login answer (control 1 or 20) --------------------------------------
// payload: result u32, reserved u32 (0), resend u32 [, op-code set (20) for type 20]
struct AvLoginAnswer {
    AvPacketHeader h;       // the login's header; type/number/payload size are set
    uint32_t service_type;  // carried in number
    uint32_t result;        // 0 accepted, 3 account or password refused
    uint32_t resend;
    bool with_ops;  // type 20 with the server's set, else type 1
    AvOpCodeSet ops;
};
int av_login_answer_encode(uint8_t *buf, size_t size, const AvLoginAnswer &m);
// Type 1 answers report the version-1 set in ops.
int av_login_answer_decode(const uint8_t *data, size_t size, AvLoginAnswer &m);

// ---- video packets (media 3 and 6) ---------------------------------------
// A frame of S data bytes and I information bytes is cut into ceil(S / 1024)
// packets (at least one); the last data packet also takes the information
// that fits, a rest goes in one more packet.
struct AvVideoFrame {
    uint32_t frame_no;
    uint32_t epoch;
    const uint8_t *data;
    uint32_t size;  // S
    const uint8_t *info;
    uint16_t info_size;  // I, at most 1024 so that the rest fits one packet
};
// Number of packets the frame is cut into, 0 when it cannot be sent.
uint32_t av_video_packet_count(const AvVideoFrame &f);
// Writes the packet at position pos (type AV_VIDEO or AV_VIDEO_RESENT).
int av_video_packet_encode(uint8_t *buf, size_t size, const AvVideoFrame &f, uint32_t pos, uint8_t type);
// Checks that the packet's bytes lie inside its frame: position below the
// frame's positions and position * 1024 + payload within S + I.
int av_video_packet_decode(const uint8_t *data, size_t size, AvPacketView &v);

// ---- audio frames (media 4 and 5) ----------------------------------------
// payload: information (info_size bytes), then data (payload_size bytes)
struct AvAudioFrame {
    AvPacketHeader h;  // number = frame number, epoch = audio epoch
    const uint8_t *info;
    uint16_t info_size;
    const uint8_t *data;
    uint16_t data_size;
};
int av_audio_encode(uint8_t *buf, size_t size, const AvAudioFrame &m);
// Refuses frames whose information plus data exceed 1280 bytes.
int av_audio_decode(const uint8_t *data, size_t size, AvAudioFrame &m);

// ---- audio resend request (control 5) ------------------------------------
// payload: count x u32 frame number
struct AvAudioResendReq {
    AvPacketHeader h;
    const uint8_t *list;  // count little-endian u32 values (decode: into the datagram)
    uint32_t count;
    uint32_t frame(uint32_t i) const;
};
int av_audio_resend_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const uint32_t *frames, uint32_t count);
int av_audio_resend_decode(const uint8_t *data, size_t size, AvAudioResendReq &m);

// ---- resend record (control 7 payload; also kept in the client's resend FIFO)
// frame_no u32, time_ms u32, count u16, count x u16 position (ascending)
struct AvResendRecord {
    uint32_t frame_no;
    uint32_t time_ms;
    uint16_t count;  // 0 asks for the whole frame
    uint16_t positions[kAvResendMaxPositions];
};
inline size_t av_resend_record_size(uint16_t count) { return 10 + 2u * count; }
int av_resend_record_encode(uint8_t *buf, size_t size, const AvResendRecord &r);
int av_resend_record_decode(const uint8_t *data, size_t size, AvResendRecord &r);
int av_resend_req_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const AvResendRecord &r);
int av_resend_req_decode(const uint8_t *data, size_t size, AvPacketHeader &h, AvResendRecord &r);

// ---- frame-complete notice (control 8) and answer (media 9) --------------
// notice payload: frame_no u32, time_ms u32 (payload size 8)
// answer: the notice with type 9, class 1, number 0, payload size 0, its 8
// bytes kept (32 bytes in all)
struct AvFrameDone {
    AvPacketHeader h;
    uint32_t frame_no;
    uint32_t time_ms;
};
int av_frame_done_encode(uint8_t *buf, size_t size, const AvFrameDone &m);
int av_frame_done_decode(const uint8_t *data, size_t size, AvFrameDone &m);
int av_frame_done_answer_encode(uint8_t *buf, size_t size, const AvFrameDone &notice, uint32_t video_epoch);
// Needs the frame number after the header; the time is 0 when absent.
int av_frame_done_answer_decode(const uint8_t *data, size_t size, AvFrameDone &m);

// ---- frame unavailable (media 10): frame_no u32, 28 bytes ----------------
int av_frame_unavailable_encode(uint8_t *buf, size_t size, uint32_t frame_no, uint32_t video_epoch);
int av_frame_unavailable_decode(const uint8_t *data, size_t size, AvPacketHeader &h, uint32_t &frame_no);

// ---- inner control message (control 16): inner type u32, then data -------
struct AvInnerMsg {
    AvPacketHeader h;  // number = 8-bit inner sequence
    uint32_t inner_type;
    const uint8_t *data;
    uint16_t data_len;
};
int av_inner_encode(uint8_t *buf, size_t size, const AvInnerMsg &m);
int av_inner_decode(const uint8_t *data, size_t size, AvInnerMsg &m);

// ---- reset request (control 18) and answer (control 19) ------------------
// request payload: mode u32, video epoch u32, audio epoch u32 (12)
// answer payload:  mode, video epoch, audio epoch, next video frame, next audio frame (20)
struct AvReset {
    AvPacketHeader h;
    uint32_t mode;  // 0 video, 1 audio, 2 both
    uint32_t video_epoch;
    uint32_t audio_epoch;
    uint32_t next_video;  // answer only
    uint32_t next_audio;  // answer only
};
int av_reset_req_encode(uint8_t *buf, size_t size, const AvReset &m);
int av_reset_req_decode(const uint8_t *data, size_t size, AvReset &m);
int av_reset_answer_encode(uint8_t *buf, size_t size, const AvReset &m);
int av_reset_answer_decode(const uint8_t *data, size_t size, AvReset &m);

// ---- IO-control message (control 112): ioctl type u32, data (<= 1020) ----
struct AvIoctlMsg {
    AvPacketHeader h;  // number = sequence
    uint32_t ioctl_type;
    const uint8_t *data;
    uint16_t data_len;
};
int av_ioctl_encode(uint8_t *buf, size_t size, const AvIoctlMsg &m);
int av_ioctl_decode(const uint8_t *data, size_t size, AvIoctlMsg &m);

#endif
