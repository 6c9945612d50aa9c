/*
 * Encodes and decodes AV packets: a 24-byte little-endian header followed by a payload. Control
 * packets are login, login answers, resend requests, frame-done notices, inner, IO-control and
 * reset messages; media packets are video chunks, audio frames and frame answers. Each decoder
 * goes through av_packet_decode, which checks that the buffer holds the payload the header
 * announces, and then checks class and type. Several decoders return pointers into the caller's
 * buffer, which must outlive the result. Most encoders write the header through put_header, which
 * sets class, type and payload size, and then write the payload directly after it.
 */
#include "av_packet.h"

#include <cstring>

#include "byte_io.h"

namespace {

// Written as need <= have, so no subtraction can wrap.
bool fits(size_t have, size_t need) { return need <= have; }

// Writes the header with the given class, type and payload size; the other
// fields come from h. Answers 24 or -1.
int put_header(uint8_t *buf, size_t size, AvPacketHeader h, uint8_t cls, uint8_t type, size_t payload_size)
{
    // The wire field is 16 bits wide, so a larger payload is refused. h is passed by value, so the
    // caller's header is left unchanged.
    if (payload_size > 0xFFFF) return -1;
    h.cls = cls;
    h.type = type;
    h.payload_size = static_cast<uint16_t>(payload_size);
    return av_header_encode(buf, size, h);
}

// Decodes a control or media packet of the expected class and type.
int get_packet(const uint8_t *data, size_t size, uint8_t cls, uint8_t type, AvPacketView &v)
{
    // A buffer shorter than header plus announced payload is refused before class and type are
    // compared.
    if (av_packet_decode(data, size, v) != 0) return -1;
    if (v.h.cls != cls || v.h.type != type) return -1;
    return 0;
}

void copy_field(uint8_t *dst, const char *text, uint32_t field_len)
{
    // Copies at most field_len bytes and zero-fills the rest, so the field always takes exactly
    // field_len bytes. A text of exactly field_len characters goes out with no terminating NUL.
    size_t n = strnlen(text, field_len);
    memcpy(dst, text, n);
    memset(dst + n, 0, field_len - n);
}

// The text of a received field: ends at the first NUL, at the latest at the
// field's last byte (which the login check treats as 0).
void read_field(char *dst, const uint8_t *src, uint32_t field_len)
{
    // At most field_len - 1 bytes are copied, so dst needs field_len bytes; with field_len 5 and
    // field bytes "abcde", dst becomes "abcd".
    size_t n = strnlen(reinterpret_cast<const char *>(src), field_len - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// ---- header --------------------------------------------------------------

int av_header_encode(uint8_t *buf, size_t size, const AvPacketHeader &h)
{
    // Offsets: cls 0, type 1, version 2, number 4, frame_size 8, position 12, info_size 14,
    // payload_size 16, reserved 18, epoch 20; av_header_decode reads the same offsets.
    if (!buf || size < kAvHeaderSize) return -1;
    buf[0] = h.cls;
    buf[1] = h.type;
    cms::store_le16(buf + 2, h.version);
    cms::store_le32(buf + 4, h.number);
    cms::store_le32(buf + 8, h.frame_size);
    cms::store_le16(buf + 12, h.position);
    cms::store_le16(buf + 14, h.info_size);
    cms::store_le16(buf + 16, h.payload_size);
    cms::store_le16(buf + 18, h.reserved);
    cms::store_le32(buf + 20, h.epoch);
    return static_cast<int>(kAvHeaderSize);
}

int av_header_decode(const uint8_t *data, size_t size, AvPacketHeader &h)
{
    if (!data || size < kAvHeaderSize) return -1;
    h.cls = data[0];
    h.type = data[1];
    h.version = cms::load_le16(data + 2);
    h.number = cms::load_le32(data + 4);
    h.frame_size = cms::load_le32(data + 8);
    h.position = cms::load_le16(data + 12);
    h.info_size = cms::load_le16(data + 14);
    h.payload_size = cms::load_le16(data + 16);
    h.reserved = cms::load_le16(data + 18);
    h.epoch = cms::load_le32(data + 20);
    return 0;
}

int av_packet_decode(const uint8_t *data, size_t size, AvPacketView &v)
{
    AvPacketHeader h;
    if (av_header_decode(data, size, h) != 0) return -1;
    size_t len = h.payload_size;
    // For audio, payload_size counts only the data. With payload_size 320 and info_size 16, the
    // view therefore covers 336 bytes.
    bool audio = h.cls == AV_CLASS_MEDIA && (h.type == AV_AUDIO || h.type == AV_AUDIO_RESENT);
    if (audio) len += h.info_size;  // audio carries its information in front of the data
    // size - kAvHeaderSize cannot wrap, because av_header_decode already refused shorter buffers.
    // Trailing bytes past len are allowed and are left out of the view.
    if (!fits(size - kAvHeaderSize, len)) return -1;
    v.h = h;
    v.payload = data + kAvHeaderSize;
    v.payload_len = len;
    return 0;
}

int av_packet_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const uint8_t *payload, size_t len)
{
    // len replaces h.payload_size. A null payload is accepted only when len is 0.
    if (len > 0xFFFF || (len && !payload)) return -1;
    if (!buf || size < kAvHeaderSize || size - kAvHeaderSize < len) return -1;
    AvPacketHeader out = h;
    out.payload_size = static_cast<uint16_t>(len);
    // Its result can be ignored because buf and size were checked just above.
    av_header_encode(buf, size, out);
    if (len) memcpy(buf + kAvHeaderSize, payload, len);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_ack_encode(uint8_t *buf, size_t size, const uint8_t *msg, size_t msg_len, uint8_t type)
{
    AvPacketHeader h;
    // The acknowledgement repeats every header field of the received message and changes only the
    // type, with an empty payload. The result is 24, or -1 when msg is shorter than a header.
    if (av_header_decode(msg, msg_len, h) != 0) return -1;
    h.type = type;
    h.payload_size = 0;
    return av_header_encode(buf, size, h);
}

uint32_t av_frame_positions(uint32_t frame_size, uint32_t info_size)
{
    // Rounds up data plus information to whole chunks, summing in 64 bits so two large values
    // cannot wrap. With 1024-byte chunks, 2500 + 100 bytes need 3 positions.
    uint64_t total = static_cast<uint64_t>(frame_size) + info_size;
    return static_cast<uint32_t>((total + kAvVideoChunk - 1) / kAvVideoChunk);
}

// ---- login ---------------------------------------------------------------

int av_login_encode(uint8_t *buf, size_t size, const AvLogin &m)
{
    uint32_t f = m.field_len;
    // Only the two field widths are allowed. The decoder chooses between them from the header
    // version, so version and field_len must match.
    if (f != kAvLoginFieldOld && f != kAvLoginFieldNew) return -1;
    // Payload layout: account field, password field, one resend byte, three zero padding bytes,
    // then the 20-byte op-code set.
    size_t len = 2 * f + 4 + kAvOpCodeSetWireSize;
    if (!buf || size < kAvHeaderSize + len) return -1;
    AvPacketHeader h{};
    h.version = m.version;
    // The serial travels in the header's epoch field.
    h.epoch = m.serial;
    put_header(buf, size, h, AV_CLASS_CONTROL, AV_LOGIN, len);
    uint8_t *p = buf + kAvHeaderSize;
    copy_field(p, m.account, f);
    copy_field(p + f, m.password, f);
    p[2 * f] = m.resend;
    memset(p + 2 * f + 1, 0, 3);
    av_opcodes_encode(p + 2 * f + 4, kAvOpCodeSetWireSize, m.ops);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_login_decode(const uint8_t *data, size_t size, AvLogin &m)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_CONTROL, AV_LOGIN, v) != 0) return -1;
    // The field width is not sent: a version of 2 or lower means kAvLoginFieldOld, and any higher
    // version means kAvLoginFieldNew.
    uint32_t f = v.h.version <= 2 ? kAvLoginFieldOld : kAvLoginFieldNew;
    if (v.payload_len < 2 * f + 4 + kAvOpCodeSetWireSize) return -1;
    m.version = v.h.version;
    m.serial = v.h.epoch;
    m.field_len = f;
    read_field(m.account, v.payload, f);
    read_field(m.password, v.payload + f, f);
    m.resend = v.payload[2 * f];
    // The padding bytes are skipped. The length check already covered the set's 20 bytes, so this
    // decode cannot fail here.
    return av_opcodes_decode(v.payload + 2 * f + 4, kAvOpCodeSetWireSize, m.ops);
}

// ---- login answer --------------------------------------------------------

int av_login_answer_encode(uint8_t *buf, size_t size, const AvLoginAnswer &m)
{
    // The payload holds result, a zero word and resend (12 bytes), followed by the op-code set
    // only in the AV_LOGIN_ANSWER_OPS type.
    size_t len = 12 + (m.with_ops ? kAvOpCodeSetWireSize : 0);
    if (!buf || size < kAvHeaderSize + len) return -1;
    AvPacketHeader h = m.h;
    // service_type travels in the header's number field; the other header fields come from m.h.
    h.number = m.service_type;
    put_header(buf, size, h, AV_CLASS_CONTROL, m.with_ops ? AV_LOGIN_ANSWER_OPS : AV_LOGIN_ANSWER, len);
    uint8_t *p = buf + kAvHeaderSize;
    cms::store_le32(p, m.result);
    cms::store_le32(p + 4, 0);
    cms::store_le32(p + 8, m.resend);
    if (m.with_ops) av_opcodes_encode(p + 12, kAvOpCodeSetWireSize, m.ops);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_login_answer_decode(const uint8_t *data, size_t size, AvLoginAnswer &m)
{
    AvPacketView v;
    if (av_packet_decode(data, size, v) != 0 || v.h.cls != AV_CLASS_CONTROL) return -1;
    // Either answer type is accepted, and with_ops records which one arrived.
    bool with_ops = v.h.type == AV_LOGIN_ANSWER_OPS;
    if (!with_ops && v.h.type != AV_LOGIN_ANSWER) return -1;
    if (v.payload_len < 12 + (with_ops ? kAvOpCodeSetWireSize : 0)) return -1;
    AvLoginAnswer a{};
    a.h = v.h;
    a.service_type = v.h.number;
    a.result = cms::load_le32(v.payload);
    a.resend = cms::load_le32(v.payload + 8);
    a.with_ops = with_ops;
    // An answer without op-codes is given the fixed Ver1 set.
    if (with_ops)
        av_opcodes_decode(v.payload + 12, kAvOpCodeSetWireSize, a.ops);
    else
        GetOpCodeSupportVer1(&a.ops);
    m = a;
    return 0;
}

// ---- video ---------------------------------------------------------------

uint32_t av_video_packet_count(const AvVideoFrame &f)
{
    // Returns 0, meaning no packets, for empty data, information larger than one chunk, or a
    // missing pointer.
    if (f.size == 0 || f.info_size > kAvVideoChunk || (f.info_size && !f.info) || !f.data) return 0;
    uint32_t data_packets = static_cast<uint32_t>((uint64_t{f.size} + kAvVideoChunk - 1) / kAvVideoChunk);
    size_t room = static_cast<size_t>(data_packets) * kAvVideoChunk - f.size;
    // The information fills the free tail of the last data chunk, and one extra packet is needed
    // only when it does not fit. For size 2000 and info_size 100, two chunks leave 48 bytes,
    // giving 3 packets; for size 1900 they leave 148 bytes, giving 2.
    return data_packets + (f.info_size > room ? 1 : 0);
}

int av_video_packet_encode(uint8_t *buf, size_t size, const AvVideoFrame &f, uint32_t pos, uint8_t type)
{
    uint32_t count = av_video_packet_count(f);
    // pos must lie within the frame's count and fit the 16-bit position field; a count of 0
    // refuses every pos.
    if (pos >= count || pos > 0xFFFF) return -1;
    if (type != AV_VIDEO && type != AV_VIDEO_RESENT) return -1;
    // The frame's bytes are data then information; packet pos carries the
    // 1024 bytes from pos * 1024 on (the last one what is left).
    uint64_t total = uint64_t{f.size} + f.info_size;
    uint64_t from = uint64_t{pos} * kAvVideoChunk;
    // Each packet carries min(1024, total - from) bytes. For size 2000 and info 100, position 2
    // starts at 2048 and carries 52 bytes.
    size_t len = static_cast<size_t>(total - from < kAvVideoChunk ? total - from : kAvVideoChunk);
    if (!buf || size < kAvHeaderSize + len) return -1;
    AvPacketHeader h{};
    h.version = kAvVersion;
    h.number = f.frame_no;
    h.frame_size = f.size;
    h.position = static_cast<uint16_t>(pos);
    h.info_size = f.info_size;
    h.epoch = f.epoch;
    put_header(buf, size, h, AV_CLASS_MEDIA, type, len);
    uint8_t *p = buf + kAvHeaderSize;
    // In that example, position 1 has from 1024, so data_part is 976 and the other 48 of its 1024
    // bytes come from the information.
    size_t data_part = from < f.size ? static_cast<size_t>(f.size - from) : 0;
    if (data_part > len) data_part = len;
    if (data_part) memcpy(p, f.data + from, data_part);
    if (len > data_part) {
        // The offset into the information is the frame bytes already sent past f.size: 0 at
        // position 1 of the example and 48 at position 2.
        size_t info_from = from + data_part - f.size;
        memcpy(p + data_part, f.info + info_from, len - data_part);
    }
    return static_cast<int>(kAvHeaderSize + len);
}

int av_video_packet_decode(const uint8_t *data, size_t size, AvPacketView &v)
{
    if (av_packet_decode(data, size, v) != 0 || v.h.cls != AV_CLASS_MEDIA) return -1;
    if (v.h.type != AV_VIDEO && v.h.type != AV_VIDEO_RESENT) return -1;
    uint64_t total = uint64_t{v.h.frame_size} + v.h.info_size;
    uint64_t from = uint64_t{v.h.position} * kAvVideoChunk;
    // A chunk is accepted only when its position is within the frame's chunk count and its bytes
    // end within data plus information. A short chunk is allowed anywhere.
    if (v.h.position >= av_frame_positions(v.h.frame_size, v.h.info_size)) return -1;
    if (v.payload_len > kAvVideoChunk || from + v.payload_len > total) return -1;
    return 0;
}

// ---- audio ---------------------------------------------------------------

int av_audio_encode(uint8_t *buf, size_t size, const AvAudioFrame &m)
{
    // frame_size records information plus data.
    size_t len = size_t{m.info_size} + m.data_size;
    if (len > kAvAudioFrameMax) return -1;
    if ((m.info_size && !m.info) || (m.data_size && !m.data)) return -1;
    if (m.h.type != AV_AUDIO && m.h.type != AV_AUDIO_RESENT) return -1;
    if (!buf || size < kAvHeaderSize + len) return -1;
    AvPacketHeader h = m.h;
    h.frame_size = static_cast<uint32_t>(len);
    h.info_size = m.info_size;
    // The payload size passed here is data_size alone; av_packet_decode adds info_size back for
    // audio.
    put_header(buf, size, h, AV_CLASS_MEDIA, m.h.type, m.data_size);
    if (m.info_size) memcpy(buf + kAvHeaderSize, m.info, m.info_size);
    if (m.data_size) memcpy(buf + kAvHeaderSize + m.info_size, m.data, m.data_size);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_audio_decode(const uint8_t *data, size_t size, AvAudioFrame &m)
{
    AvPacketView v;
    if (av_packet_decode(data, size, v) != 0 || v.h.cls != AV_CLASS_MEDIA) return -1;
    if (v.h.type != AV_AUDIO && v.h.type != AV_AUDIO_RESENT) return -1;
    if (v.payload_len > kAvAudioFrameMax) return -1;
    m.h = v.h;
    m.info = v.payload;
    m.info_size = v.h.info_size;
    // The information comes first in the payload and the data follows it; both pointers point into
    // the caller's buffer.
    m.data = v.payload + v.h.info_size;
    m.data_size = v.h.payload_size;
    return 0;
}

// ---- audio resend request ------------------------------------------------

uint32_t AvAudioResendReq::frame(uint32_t i) const { return i < count ? cms::load_le32(list + 4 * size_t{i}) : 0; }

int av_audio_resend_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const uint32_t *frames, uint32_t count)
{
    // The payload is count little-endian frame numbers. Because 4 * count must fit 16 bits, the
    // limit is 16383 frames.
    size_t len = 4 * size_t{count};
    if ((count && !frames) || len > 0xFFFF) return -1;
    if (!buf || size < kAvHeaderSize + len) return -1;
    put_header(buf, size, h, AV_CLASS_CONTROL, AV_AUDIO_RESEND_REQ, len);
    for (uint32_t i = 0; i < count; ++i) cms::store_le32(buf + kAvHeaderSize + 4 * size_t{i}, frames[i]);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_audio_resend_decode(const uint8_t *data, size_t size, AvAudioResendReq &m)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_CONTROL, AV_AUDIO_RESEND_REQ, v) != 0) return -1;
    m.h = v.h;
    m.list = v.payload;
    // A trailing partial word is dropped. The list points into the packet and is read through
    // frame(), which returns 0 past count.
    m.count = static_cast<uint32_t>(v.payload_len / 4);
    return 0;
}

// ---- resend record and request -------------------------------------------

int av_resend_record_encode(uint8_t *buf, size_t size, const AvResendRecord &r)
{
    // The record is frame_no, time_ms, a 16-bit count and count 16-bit positions;
    // av_resend_record_size gives its byte length.
    if (r.count > kAvResendMaxPositions) return -1;
    size_t len = av_resend_record_size(r.count);
    if (!buf || size < len) return -1;
    cms::store_le32(buf, r.frame_no);
    cms::store_le32(buf + 4, r.time_ms);
    cms::store_le16(buf + 8, r.count);
    for (uint16_t i = 0; i < r.count; ++i) cms::store_le16(buf + 10 + 2 * i, r.positions[i]);
    return static_cast<int>(len);
}

int av_resend_record_decode(const uint8_t *data, size_t size, AvResendRecord &r)
{
    if (!data || size < 10) return -1;
    uint16_t count = cms::load_le16(data + 8);
    // The count is bounded by kAvResendMaxPositions and by size before any position is copied.
    if (count > kAvResendMaxPositions || size < av_resend_record_size(count)) return -1;
    r.frame_no = cms::load_le32(data);
    r.time_ms = cms::load_le32(data + 4);
    r.count = count;
    for (uint16_t i = 0; i < count; ++i) r.positions[i] = cms::load_le16(data + 10 + 2 * i);
    return 0;
}

int av_resend_req_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, const AvResendRecord &r)
{
    if (r.count > kAvResendMaxPositions) return -1;
    size_t len = av_resend_record_size(r.count);
    if (!buf || size < kAvHeaderSize + len) return -1;
    put_header(buf, size, h, AV_CLASS_CONTROL, AV_RESEND_REQ, len);
    // Its result can be ignored because count and buffer size were checked above.
    av_resend_record_encode(buf + kAvHeaderSize, len, r);
    return static_cast<int>(kAvHeaderSize + len);
}

int av_resend_req_decode(const uint8_t *data, size_t size, AvPacketHeader &h, AvResendRecord &r)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_CONTROL, AV_RESEND_REQ, v) != 0) return -1;
    // The record is bounded by payload_len, not by the whole buffer.
    if (av_resend_record_decode(v.payload, v.payload_len, r) != 0) return -1;
    h = v.h;
    return 0;
}

// ---- frame-complete notice and answer ------------------------------------

int av_frame_done_encode(uint8_t *buf, size_t size, const AvFrameDone &m)
{
    if (!buf || size < kAvHeaderSize + 8) return -1;
    // The 8-byte payload is the frame number followed by time_ms.
    put_header(buf, size, m.h, AV_CLASS_CONTROL, AV_FRAME_DONE, 8);
    cms::store_le32(buf + kAvHeaderSize, m.frame_no);
    cms::store_le32(buf + kAvHeaderSize + 4, m.time_ms);
    return static_cast<int>(kAvHeaderSize + 8);
}

int av_frame_done_decode(const uint8_t *data, size_t size, AvFrameDone &m)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_CONTROL, AV_FRAME_DONE, v) != 0) return -1;
    if (v.payload_len < 8) return -1;
    m.h = v.h;
    m.frame_no = cms::load_le32(v.payload);
    m.time_ms = cms::load_le32(v.payload + 4);
    return 0;
}

int av_frame_done_answer_encode(uint8_t *buf, size_t size, const AvFrameDone &notice, uint32_t video_epoch)
{
    if (!buf || size < kAvHeaderSize + 8) return -1;
    AvPacketHeader h = notice.h;
    // The answer keeps the notice's header apart from version, number and epoch, and it is sent as
    // media class.
    h.version = kAvVersion;
    h.number = 0;
    h.epoch = video_epoch;
    // Payload size 0, yet the notice's 8 bytes travel along: peers expect 32 bytes.
    put_header(buf, size, h, AV_CLASS_MEDIA, AV_FRAME_DONE_ANSWER, 0);
    cms::store_le32(buf + kAvHeaderSize, notice.frame_no);
    cms::store_le32(buf + kAvHeaderSize + 4, notice.time_ms);
    return static_cast<int>(kAvHeaderSize + 8);
}

int av_frame_done_answer_decode(const uint8_t *data, size_t size, AvFrameDone &m)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_MEDIA, AV_FRAME_DONE_ANSWER, v) != 0) return -1;
    // The frame number is read past the declared empty payload, straight from data. When the
    // sender leaves out the last 4 bytes, time_ms becomes 0.
    if (size < kAvHeaderSize + 4) return -1;
    m.h = v.h;
    m.frame_no = cms::load_le32(data + kAvHeaderSize);
    m.time_ms = size >= kAvHeaderSize + 8 ? cms::load_le32(data + kAvHeaderSize + 4) : 0;
    return 0;
}

// ---- frame unavailable ---------------------------------------------------

int av_frame_unavailable_encode(uint8_t *buf, size_t size, uint32_t frame_no, uint32_t video_epoch)
{
    if (!buf || size < kAvHeaderSize + 4) return -1;
    AvPacketHeader h{};
    h.version = kAvVersion;
    h.epoch = video_epoch;
    // The frame number goes both in the header's number and in the 4-byte payload.
    h.number = frame_no;
    put_header(buf, size, h, AV_CLASS_MEDIA, AV_FRAME_UNAVAILABLE, 4);
    cms::store_le32(buf + kAvHeaderSize, frame_no);
    return static_cast<int>(kAvHeaderSize + 4);
}

int av_frame_unavailable_decode(const uint8_t *data, size_t size, AvPacketHeader &h, uint32_t &frame_no)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_MEDIA, AV_FRAME_UNAVAILABLE, v) != 0) return -1;
    // The frame number follows the header whatever its payload size says.
    if (size < kAvHeaderSize + 4) return -1;
    h = v.h;
    frame_no = cms::load_le32(data + kAvHeaderSize);
    return 0;
}

// ---- inner message -------------------------------------------------------

namespace {

// Control packets of a u32 word and data: the inner and the IO-control message.
int word_data_encode(uint8_t *buf, size_t size, const AvPacketHeader &h, uint8_t type, uint32_t word,
                     const uint8_t *data, uint16_t data_len)
{
    // The payload is the 32-bit word followed by data_len bytes. With data_len 0xFFFF, len exceeds
    // 16 bits and put_header's -1 is passed on.
    size_t len = 4 + size_t{data_len};
    if ((data_len && !data) || !buf || size < kAvHeaderSize + len) return -1;
    if (put_header(buf, size, h, AV_CLASS_CONTROL, type, len) < 0) return -1;
    cms::store_le32(buf + kAvHeaderSize, word);
    if (data_len) memcpy(buf + kAvHeaderSize + 4, data, data_len);
    return static_cast<int>(kAvHeaderSize + len);
}

int word_data_decode(const uint8_t *packet, size_t size, uint8_t type, AvPacketHeader &h, uint32_t &word,
                     const uint8_t *&data, uint16_t &data_len)
{
    AvPacketView v;
    if (get_packet(packet, size, AV_CLASS_CONTROL, type, v) != 0) return -1;
    if (v.payload_len < 4) return -1;
    h = v.h;
    word = cms::load_le32(v.payload);
    data = v.payload + 4;
    // Control payloads never exceed 0xFFFF bytes, so payload_len - 4 fits 16 bits. data points
    // into the packet.
    data_len = static_cast<uint16_t>(v.payload_len - 4);
    return 0;
}

}  // namespace

int av_inner_encode(uint8_t *buf, size_t size, const AvInnerMsg &m)
{
    return word_data_encode(buf, size, m.h, AV_INNER, m.inner_type, m.data, m.data_len);
}

int av_inner_decode(const uint8_t *data, size_t size, AvInnerMsg &m)
{
    return word_data_decode(data, size, AV_INNER, m.h, m.inner_type, m.data, m.data_len);
}

// ---- reset ---------------------------------------------------------------

namespace {

// The request is the answer's first 12 bytes; only the answer (20) carries
// the next frame numbers.
constexpr size_t kResetReqLen = 12;
constexpr size_t kResetAnswerLen = 20;

// One writer serves both messages, told apart by len. Only the 20-byte answer writes next_video
// and next_audio.
int reset_encode(uint8_t *buf, size_t size, const AvReset &m, uint8_t type, size_t len)
{
    if (!buf || size < kAvHeaderSize + len) return -1;
    put_header(buf, size, m.h, AV_CLASS_CONTROL, type, len);
    uint8_t *p = buf + kAvHeaderSize;
    cms::store_le32(p, m.mode);
    cms::store_le32(p + 4, m.video_epoch);
    cms::store_le32(p + 8, m.audio_epoch);
    if (len == kResetAnswerLen) {
        cms::store_le32(p + 12, m.next_video);
        cms::store_le32(p + 16, m.next_audio);
    }
    return static_cast<int>(kAvHeaderSize + len);
}

int reset_decode(const uint8_t *data, size_t size, AvReset &m, uint8_t type, size_t len)
{
    AvPacketView v;
    if (get_packet(data, size, AV_CLASS_CONTROL, type, v) != 0) return -1;
    if (v.payload_len < len) return -1;
    m.h = v.h;
    m.mode = cms::load_le32(v.payload);
    m.video_epoch = cms::load_le32(v.payload + 4);
    m.audio_epoch = cms::load_le32(v.payload + 8);
    const bool answer = len == kResetAnswerLen;
    // A request carries no next numbers, so they are set to 0.
    m.next_video = answer ? cms::load_le32(v.payload + 12) : 0;
    m.next_audio = answer ? cms::load_le32(v.payload + 16) : 0;
    return 0;
}

}  // namespace

int av_reset_req_encode(uint8_t *buf, size_t size, const AvReset &m)
{
    return reset_encode(buf, size, m, AV_RESET_REQ, kResetReqLen);
}

int av_reset_req_decode(const uint8_t *data, size_t size, AvReset &m)
{
    return reset_decode(data, size, m, AV_RESET_REQ, kResetReqLen);
}

int av_reset_answer_encode(uint8_t *buf, size_t size, const AvReset &m)
{
    return reset_encode(buf, size, m, AV_RESET_ANSWER, kResetAnswerLen);
}

int av_reset_answer_decode(const uint8_t *data, size_t size, AvReset &m)
{
    return reset_decode(data, size, m, AV_RESET_ANSWER, kResetAnswerLen);
}

// ---- IO-control ----------------------------------------------------------

int av_ioctl_encode(uint8_t *buf, size_t size, const AvIoctlMsg &m)
{
    // The kAvIoctlDataMax limit is checked only when encoding.
    if (m.data_len > kAvIoctlDataMax) return -1;
    return word_data_encode(buf, size, m.h, AV_IOCTRL, m.ioctl_type, m.data, m.data_len);
}

int av_ioctl_decode(const uint8_t *data, size_t size, AvIoctlMsg &m)
{
    return word_data_decode(data, size, AV_IOCTRL, m.h, m.ioctl_type, m.data, m.data_len);
}
