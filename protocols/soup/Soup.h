#ifndef ZENTOA_SOUP_H
#define ZENTOA_SOUP_H

// SOUP, the XML control protocol a device speaks over one transfer session.
// A message, both ways:
//
//   <SOUP version="V"><element .../></SOUP>  NUL  [binary data]
//
// V is "1.0" for auth, devinfo, settings, ptz and streamreq, "1.1" for vcon,
// VoP2P, AlarmMsg and Replay. The NUL is sent; binary data (virtual
// connection data, talk audio, media, alarm attachments) follows it and an
// attribute states its count.
//
// The owner (a SOUP-carrying protocol) registers its event handlers, binds
// the transfer session once connected, feeds every received control packet
// to DataProc on its receive thread and calls the writers from any thread.
// Every writer answers -1 and sends nothing while no session is bound, and
// refuses a request whose text does not fit its buffer. Attribute values
// are escaped.
//
// SOUP is also the Vcon of kind 1: virtual connections travel as vcon
// messages inside the same session.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Protocol.h"
#include "Transfer.h"
#include "Vcon.h"

class TiXmlElement;

class SOUP : public Vcon {
public:
    // Events raised to the owner, with their records.
    enum _enProtocolEvent {
        SOUP_EVENT_AUTH = 0,           // _tagSoupAuthAck
        SOUP_EVENT_CHANNEL_COUNT = 1,  // int
        SOUP_EVENT_STREAM_DES = 2,     // Protocol::_tagStreamDes
        SOUP_EVENT_TALK_ANSWER = 3,    // char[64], the status text
        SOUP_EVENT_TALK_DATA = 4,      // _tagSoupTalkData
        SOUP_EVENT_STREAM_REQ = 5,     // _tagSoupStreamReq
        SOUP_EVENT_ALARM_DATA = 6,     // _tagAlarmMsgImg
        SOUP_EVENT_LIVE_DATA = 7,      // _tagSoupFrame
        SOUP_EVENT_REC_LISTS = 8,      // _tagSoupRecLists
        SOUP_EVENT_REPLAY_DATA = 9,    // _tagSoupFrame
        SOUP_EVENT_COUNT = 10,
    };
    typedef int (*EventHandler)(_enProtocolEvent event, void *record, unsigned length, void *user);

    // Records. Texts are terminated unless said; pointers point into the
    // received packet (or the reader's copy of it) and are valid only
    // during the event call.
    struct _tagSoupAuthAck {
        char user[64];
        char password[64];
        int errorCode;  // 0 when the answer has none
    };
    struct _tagSoupTalkData {
        void *data;
        unsigned long long length;
        unsigned long long timestampMs;
        char encoding[8];
        int sampleRate;
        int sampleWidth;
        int channels;
        float compress;
    };
    struct _tagSoupStreamReq {
        const char *camDes;  // null when the answer has none
        int result;
    };
    struct _tagAlarmMsgImg {
        int type;  // AlarmMsgTypeStr2Type
        int channel;
        int64_t ticket;
        char source[64];
        char encoding[8];
        int frameRate;
        int width;
        int height;
        int reserved;
        int length;         // the whole attachment
        int currentLength;  // the bytes in this message
        void *data;
    };
    struct _tagSoupFrame {
        int frameType;
        int frameSize;
        int64_t timestampMs;
        char codec[8];
        int rate;                // video frame rate or audio sample rate
        int widthOrSampleWidth;  // video width or audio sample width
        int heightOrChannels;    // video height or audio channels
        float compressRatio;     // audio; 0 for video
        void *data;
    };
    struct _tagSoupRecLists {
        const char *entries;  // the first "<s>", or null; the text ends where "</Replay>" stood
        int total;
    };

    SOUP();
    ~SOUP() override;
    SOUP(const SOUP &) = delete;
    SOUP &operator=(const SOUP &) = delete;

    // Binding and events.
    void SetSession(Transfer *transfer, void *session);
    void SetOvixId(const char *id);
    int SetProtocolEvent(_enProtocolEvent event, EventHandler handler, void *user);
    int ProtocolEventCall(_enProtocolEvent event, void *record, unsigned length);

    // Vcon (kind 1).
    // A fresh id whatever the send gave; the context is not used.
    int VconCreate(const char *application, void *context) override;
    int VconSend(int id, const void *data, unsigned long length) override;
    int VconDestroy(int id) override;
    void SetVconSink(VconSink *sink) override;

    // Writers: the transfer's send result, or -1.
    int CheckUserMsg(const char *user, const char *password);
    int GetChannelCountMsg();
    int GetStreamDes();
    int OpenChannel(int channel, int stream, bool open);
    int PtzCtlEx(int channel, Protocol::REMOTE_PTZ_CMD command, bool start, char param1, char param2);
    int PtzCtrl(int channel, const char *act, char param1, char param2);
    int VoP2PCall(int talkChannel);
    int VoP2PHangup();
    int VoP2PTalkSend(const void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                      int sampleRate, int sampleWidth, int channels, float compress);
    // Sends the pull and waits up to timeoutSeconds for the answer with the
    // same ticket: 0 success, -1 not found, -2 failed; -2 also when no answer
    // came in time or the session was unbound meanwhile.
    int PullAlarmMsg(const char *kind, int channel, long ticket, int timeoutSeconds);
    int FetchRecLists(const char *channels, int count, long start, long end, int type, int, int);
    void Replay(const char *command, const char *channels, int count, int start, int end, int type);
    // The caller's bytes as they are, no SOUP text.
    int SendData(const void *data, unsigned long length);

    // Reader: 0 after the walk; 1 when the packet holds no "</SOUP>" or its
    // XML is refused (too long or nested too deep); -1 when out of memory.
    int DataProc(char *data, int length);
    static int AlarmMsgTypeStr2Type(const char *kind);

    // Messages whose stated data length runs past the received packet: dropped.
    unsigned long long DroppedMessages() const { return dropped_.load(); }

    // Limits of what the reader parses.
    enum { kMaxXmlBytes = 1048576, kMaxXmlDepth = 32 };

private:
    struct Packet;

    int send(const char *message, unsigned long length);
    int sendText(const char *text, int length);
    int sendWithData(const char *head, int n, const void *data, unsigned long length);
    void dropped(const char *what, long long stated, size_t available);

    void AuthProc(TiXmlElement *e);
    void GetChannelCountProc(TiXmlElement *e);
    void GetSettings(TiXmlElement *e);
    void VconProc(TiXmlElement *e, const Packet &p);
    void VoP2PProc(TiXmlElement *e, const Packet &p);
    void StreamReqProc(TiXmlElement *e);
    void AlarmMsgProc(TiXmlElement *e, const Packet &p);
    void LiveProc(TiXmlElement *e, const Packet &p);
    void ReplayProc(TiXmlElement *e, Packet &p);
    // Live and playback frames: true when the record was filled.
    bool readFrame(TiXmlElement *e, const Packet &p, _tagSoupFrame &f, const char *what);

    struct EventEntry {
        int event;
        EventHandler handler;
        void *user;
    };

    std::mutex sendLock_;  // the binding and every send
    Transfer *transfer_ = nullptr;
    void *session_ = nullptr;
    EventEntry eventTable_[SOUP_EVENT_COUNT];
    std::atomic<VconSink *> vconSink_{nullptr};

    // The pull in progress.
    std::mutex pullLock_;
    std::condition_variable pullCv_;
    bool pullAnswered_ = false;
    int64_t pullTicket_ = 0;
    int pullStatus_ = -2;

    std::mutex idLock_;
    char ovixId_[32] = {0};

    std::atomic<unsigned long long> dropped_{0};
};

static_assert(sizeof(SOUP::_tagSoupAuthAck) == 132, "login answer record is 132 bytes");
static_assert(sizeof(SOUP::_tagSoupTalkData) == 48, "talk record is 48 bytes");
static_assert(sizeof(SOUP::_tagSoupStreamReq) == 16, "stream request record is 16 bytes");
static_assert(sizeof(SOUP::_tagAlarmMsgImg) == 120, "alarm record is 120 bytes");
static_assert(sizeof(SOUP::_tagSoupRecLists) == 16, "record list record is 16 bytes");

#endif
