#ifndef MIRELO_IOCTRL_MESSAGES_H
#define MIRELO_IOCTRL_MESSAGES_H

// Payloads of the IO-control messages the service exchanges with devices on
// an AV channel. Every multi-byte field is little-endian. encode() answers the
// payload length or -1 when the buffer is too small; decode() answers 0, or -1
// when the payload is too short for its fixed part. Lists read only the
// entries that lie inside the payload.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devwire {

// Message types.
constexpr uint32_t IOTYPE_USER_IPCAM_START = 0x1FF;
constexpr uint32_t IOTYPE_USER_IPCAM_STOP = 0x2FF;
constexpr uint32_t IOTYPE_USER_IPCAM_AUDIOSTART = 0x300;
constexpr uint32_t IOTYPE_USER_IPCAM_AUDIOSTOP = 0x301;
constexpr uint32_t IOTYPE_USER_IPCAM_LISTEVENT_REQ = 0x318;
constexpr uint32_t IOTYPE_USER_IPCAM_LISTEVENT_RESP = 0x319;
constexpr uint32_t IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL = 0x31A;
constexpr uint32_t IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL_RESP = 0x31B;
constexpr uint32_t IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ = 0x328;
constexpr uint32_t IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP = 0x329;
constexpr uint32_t IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ = 0x5A4;
constexpr uint32_t IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP = 0x5A5;
constexpr uint32_t IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ = 0x5B6;
constexpr uint32_t IOTYPE_USER_IPCAM_SETSTREAMCTRL_RESP = 0x5B7;
constexpr uint32_t IOTYPE_USER_IPCAM_PTZ_COMMAND = 0x1001;

// Playback-control commands. Pause and continue send the same command.
constexpr uint32_t AVIOCTRL_RECORD_PLAY_PAUSE = 0;
constexpr uint32_t AVIOCTRL_RECORD_PLAY_STOP = 1;
constexpr uint32_t AVIOCTRL_RECORD_PLAY_START = 16;

// Answer buffers and time-outs of the waits for answers.
constexpr int kIOCtrlAnswerBufferSize = 1024;
constexpr int kStreamChoiceAnswerBufferSize = 8;
constexpr int kIOCtrlAnswerTimeoutMs = 25000;
constexpr int kChannelCountTimeoutMs = 10000;

// Streams a device can list; the device registry has this many slots.
constexpr int kMaxStreams = 64;

// Date and time (8 bytes), device's local calendar:
//   0 u16 year | 2 u8 month 1-12 | 3 u8 day | 4 u8 day of week (sent 0)
//   5 u8 hour  | 6 u8 minute     | 7 u8 second
struct SDateTime {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t wday = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
};
constexpr size_t kDateTimeSize = 8;

// 4 zero bytes: GETSUPPORTSTREAM_REQ and GET_NVR_CHANNEL_NUMBER_REQ.
struct SEmptyRequest {};
constexpr size_t kEmptyRequestSize = 4;

// START, STOP, AUDIOSTART, AUDIOSTOP (8 bytes):
//   0 u32 device channel of the stream | 4..7 zero
struct SStreamCommand {
    uint32_t channel = 0;
};
constexpr size_t kStreamCommandSize = 8;

// GETSUPPORTSTREAM_RESP:
//   0 u32 stream count | 4 entries of 8 bytes:
//   +0 u16 stream index | +2 u16 device channel (low 8 bits used) | +4..7 reserved
struct SSupportStream {
    uint16_t index = 0;
    uint16_t channel = 0;
};
struct SSupportStreamList {
    uint32_t count = 0;                   // as the device states it
    std::vector<SSupportStream> streams;  // those inside the payload, at most kMaxStreams
};
constexpr size_t kSupportStreamHeadSize = 4;
constexpr size_t kSupportStreamEntrySize = 8;

// SETSTREAMCTRL_REQ (4 bytes):
//   0 u8 device channel | 1 u8 stream choice (1 or 0) | 2..3 zero
struct SStreamChoice {
    uint8_t channel = 0;
    uint8_t choice = 0;
};
constexpr size_t kStreamChoiceSize = 4;

// The choice byte for a requested stream: 1 for stream 1, else 0.
uint8_t StreamChoiceByte(int stream);

// PTZ_COMMAND (8 bytes):
//   0 u8 command code | 1 u8 speed | 2..4 zero | 5 u8 channel | 6..7 zero
struct SPtzCommand {
    uint8_t code = 0;
    uint8_t speed = 0;
    uint8_t channel = 0;
};
constexpr size_t kPtzCommandSize = 8;

// Device command code of a front-end action: 0->9, 1->1, 2->6, 3->2, 4->3,
// 5->26, 6->25, 7->23, 8->24, 9->21, 10->22; anything else 0.
uint8_t PtzActionToCode(int action);

// GET_NVR_CHANNEL_NUMBER_RESP: 0 u32 number of channels.
struct SChannelCount {
    uint32_t channels = 0;
};
constexpr size_t kChannelCountSize = 4;

// LISTEVENT_REQ (28 bytes):
//   0 u32 channel | 4 u32 search index | 8 start (date-time) | 16 end (date-time)
//   24 u8 event | 25 zero | 26 u8 event again | 27 zero
struct SRecordListRequest {
    uint32_t channel = 0;
    uint32_t index = 0;
    SDateTime start;
    SDateTime end;
    uint8_t event = 0;
};
constexpr size_t kRecordListRequestSize = 28;

// What a record type asks the device for and which answers it keeps:
// 1 -> event 1, keep event 0; 2 -> event 0, keep event 1; other -> event 1, all.
struct SRecordFilter {
    uint8_t requestEvent = 1;
    int keepEvent = -1;  // -1 keeps every entry
    bool keeps(uint8_t event) const { return keepEvent < 0 || event == keepEvent; }
};
SRecordFilter RecordFilterForType(int recordType);

// LISTEVENT_RESP:
//   0 u32 channel | 4..11 unused | 12 u32 entries in this message
//   16 u32 total records | 20..23 unused | 24 entries of 12 bytes:
//   +0 start (date-time, day of week not read) | +8 u8 event | +9..11 unused
struct SRecordEntry {
    SDateTime start;
    uint8_t event = 0;
};
struct SRecordList {
    uint32_t channel = 0;
    uint32_t entryCount = 0;  // as the device states it
    uint32_t total = 0;
    std::vector<SRecordEntry> entries;  // those inside the payload
};
constexpr size_t kRecordListHeadSize = 24;
constexpr size_t kRecordEntrySize = 12;

// RECORD_PLAYCONTROL (24 bytes):
//   0 u32 channel | 4 u32 command | 8 u32 parameter (0)
//   12 start time (date-time; zero unless command 16) | 20..23 zero
struct SPlayControl {
    uint32_t channel = 0;
    uint32_t command = 0;
    uint32_t param = 0;
    SDateTime start;
};
constexpr size_t kPlayControlSize = 24;

// RECORD_PLAYCONTROL_RESP (12 bytes read):
//   0 u32 result (logged) | 4 u32 stream channel (low 8 bits) | 8 u32 total
struct SPlayAnswer {
    uint32_t result = 0;
    uint32_t streamChannel = 0;
    uint32_t total = 0;
};
constexpr size_t kPlayAnswerSize = 12;

// The end of a playback is a video frame of exactly these 8 bytes.
constexpr uint8_t kRecordPlayEndFrame[8] = {0, 0, 0, 1, 0, 0, 0, 0};
bool IsRecordPlayEndFrame(const uint8_t *frame, int length);

int encode(uint8_t *buf, size_t size, const SDateTime &m);
int decode(const uint8_t *data, size_t size, SDateTime &m);
int encode(uint8_t *buf, size_t size, const SEmptyRequest &m);
int encode(uint8_t *buf, size_t size, const SStreamCommand &m);
int decode(const uint8_t *data, size_t size, SStreamCommand &m);
int encode(uint8_t *buf, size_t size, const SSupportStreamList &m);
int decode(const uint8_t *data, size_t size, SSupportStreamList &m);
int encode(uint8_t *buf, size_t size, const SStreamChoice &m);
int decode(const uint8_t *data, size_t size, SStreamChoice &m);
int encode(uint8_t *buf, size_t size, const SPtzCommand &m);
int decode(const uint8_t *data, size_t size, SPtzCommand &m);
int encode(uint8_t *buf, size_t size, const SChannelCount &m);
int decode(const uint8_t *data, size_t size, SChannelCount &m);
int encode(uint8_t *buf, size_t size, const SRecordListRequest &m);
int decode(const uint8_t *data, size_t size, SRecordListRequest &m);
int encode(uint8_t *buf, size_t size, const SRecordList &m);
int decode(const uint8_t *data, size_t size, SRecordList &m);
int encode(uint8_t *buf, size_t size, const SPlayControl &m);
int decode(const uint8_t *data, size_t size, SPlayControl &m);
int encode(uint8_t *buf, size_t size, const SPlayAnswer &m);
int decode(const uint8_t *data, size_t size, SPlayAnswer &m);

}  // namespace devwire

#endif
