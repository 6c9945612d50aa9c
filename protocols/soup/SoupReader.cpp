// SOUP reader: one received control packet is parsed and its elements
// raise the owner's events. Binary data starts one byte after the first
// "</SOUP>" (past the NUL); every stated data length is checked against the
// bytes that arrived.

#include <stdlib.h>
#include <string.h>

#include <tinyxml.h>

#include "Soup.h"
#include "XmlTraversal.h"
#include "cross_log.h"
#include "soup_text.h"

using zentoa::soup::CopyCut;
using zentoa::soup::ReadDouble;
using zentoa::soup::ReadInt;
using zentoa::soup::ReadInt64;
using zentoa::soup::ReadUint64;

namespace {

// The terminator that ends the XML part; the binary data begins one byte after it.
const char kSoupEnd[] = "</SOUP>";
// The length without the array's trailing NUL, that is 7, the count memmem compares.
const size_t kSoupEndLength = sizeof kSoupEnd - 1;

// True only when every listed attribute is present, whatever its value; handlers still parse each
// value, and ReadInt gives 0 for text without digits.
bool hasAll(TiXmlElement *e, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (e->Attribute(n) == nullptr) return false;
    }
    return true;
}

// A null text gives false, so callers can pass an Attribute result directly; an empty prefix
// matches any non-null text.
bool startsWith(const char *text, const char *prefix)
{
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// The packet as the handlers see it: the received bytes, and the reader's
// terminated copy of its XML text.
struct SOUP::Packet {
    // The bytes passed to DataProc; the reader neither copies nor frees them, so data pointers
    // handed to events point straight into them.
    char *data;
    size_t length;
    // Set to the XML length plus one. For a packet that holds only the XML, say 100 bytes, binary
    // is 101, past length, and dataOf refuses every stated length.
    size_t binary;  // offset of the binary data (may lie at or past the end)
    char *xml;      // the copy up to and including "</SOUP>", terminated
    // The copy's length without its terminator; ReplayProc searches only within it.
    size_t xmlLength;

    // The binary data when `stated` bytes of it arrived; null otherwise.
    char *dataOf(long long stated) const
    {
        // The binary > length test comes before the subtraction, so length - binary cannot wrap.
        // Example: length 120 and binary 101 leave 19 bytes; a stated 19 passes and 20 gives null.
        // A stated 0 passes when binary equals length.
        if (stated < 0 || binary > length || static_cast<unsigned long long>(stated) > length - binary) return nullptr;
        return data + binary;
    }
    // Zero when the offset is at or past the end; used only for the drop trace.
    size_t available() const { return binary < length ? length - binary : 0; }
};

// Called by the data handlers in place of delivery. It counts the element with an atomic add, so
// drops from several threads are all counted, and traces it.
void SOUP::dropped(const char *what, long long stated, size_t available)
{
    dropped_.fetch_add(1);
    ZLOG_TRACE("%s data length %lld runs past the packet (%zu bytes): dropped", what, stated, available);
}

// Returns 1 for a packet refused as malformed or oversized, -1 when the copy cannot be allocated,
// and 0 after the walk, even when the XML did not parse or held no known element.
int SOUP::DataProc(char *data, int length)
{
    if (data == nullptr || length <= 0) {
        ZLOG_TRACE("invalid soup packet!");
        return 1;
    }
    size_t size = static_cast<size_t>(length);
    // memmem and not strstr: data need not be terminated and the binary part may hold NULs. The
    // first match wins, so a "</SOUP>" later in the binary data is never reached.
    const char *end = static_cast<const char *>(memmem(data, size, kSoupEnd, kSoupEndLength));
    if (end == nullptr) {
        ZLOG_TRACE("invalid soup packet!");
        return 1;
    }
    // Includes the terminator: with "</SOUP>" found at offset 50, xmlLength is 57.
    size_t xmlLength = static_cast<size_t>(end - data) + kSoupEndLength;
    // Checked before allocating, so the copy's size is bounded.
    if (xmlLength > kMaxXmlBytes) {
        ZLOG_TRACE("soup packet refused: %zu bytes of XML", xmlLength);
        return 1;
    }
    // TinyXML parses a NUL-terminated string, and the transfer buffer has no NUL at the end of the
    // XML. ReplayProc also writes into this copy, never into data.
    char *buf = static_cast<char *>(malloc(xmlLength + 1));
    if (buf == nullptr) {
        ZLOG_TRACE("error malloc SoupDataBuf");
        return -1;
    }
    memcpy(buf, data, xmlLength);
    buf[xmlLength] = '\0';
    // The parser recurses once per level: refuse deep nesting before it runs.
    if (!zentoa::soup::NestingWithin(buf, xmlLength, kMaxXmlDepth)) {
        ZLOG_TRACE("soup packet refused: nested deeper than %d", static_cast<int>(kMaxXmlDepth));
        free(buf);
        return 1;
    }
    // The binary offset skips the byte right after "</SOUP>" without looking at it.
    Packet p{data, size, xmlLength + 1, buf, xmlLength};
    {
        // Scoped so that the document, and every element and attribute text handed to handlers, is
        // gone before buf is freed; event receivers cannot keep those pointers.
        TiXmlDocument doc;
        // The parse result is not checked: a failed parse leaves RootElement null, and no event is
        // raised.
        doc.Parse(buf, nullptr, TIXML_ENCODING_LEGACY);
        TiXmlElement *root = doc.RootElement();
        if (root != nullptr) {
            CXmlTraversal walk(root);
            // Each element the traversal yields is dispatched by its exact name, and unknown names
            // are skipped. Several matching elements in one packet each raise their own event.
            for (TiXmlElement *e = walk.FindNextElement(); e != nullptr; e = walk.FindNextElement()) {
                const char *name = e->Value();
                if (name == nullptr) continue;
                if (strcmp(name, "auth") == 0) {
                    AuthProc(e);
                } else if (strcmp(name, "devinfo") == 0) {
                    GetChannelCountProc(e);
                } else if (strcmp(name, "settings") == 0) {
                    GetSettings(e);
                } else if (strcmp(name, "vcon") == 0) {
                    VconProc(e, p);
                } else if (strcmp(name, "VoP2P") == 0) {
                    VoP2PProc(e, p);
                } else if (strcmp(name, "streamreq") == 0) {
                    StreamReqProc(e);
                } else if (strcmp(name, "AlarmMsg") == 0) {
                    AlarmMsgProc(e, p);
                } else if (strcmp(name, "Live") == 0) {
                    LiveProc(e, p);
                } else if (strcmp(name, "Replay") == 0) {
                    ReplayProc(e, p);
                }
            }
        }
    }
    free(buf);
    return 0;
}

// A missing usr, psw or error leaves its field zero, because the struct is cleared first and
// CopyCut clears its field. Each text keeps at most 63 characters.
void SOUP::AuthProc(TiXmlElement *e)
{
    _tagSoupAuthAck ack;
    memset(&ack, 0, sizeof ack);
    CopyCut(ack.user, sizeof ack.user, e->Attribute("usr"), 63);
    CopyCut(ack.password, sizeof ack.password, e->Attribute("psw"), 63);
    if (const char *error = e->Attribute("error")) ack.errorCode = ReadInt(error);
    ProtocolEventCall(SOUP_EVENT_AUTH, &ack, sizeof ack);
    // Clears the credentials from this stack copy once the event has returned.
    memset(&ack, 0, sizeof ack);
}

void SOUP::GetChannelCountProc(TiXmlElement *e)
{
    // A missing camcnt gives 0, since ReadInt returns 0 for null.
    int count = ReadInt(e->Attribute("camcnt"));
    ProtocolEventCall(SOUP_EVENT_CHANNEL_COUNT, &count, sizeof count);
}

// Numbers the stream children of each vin0 child into des and raises one stream description event
// per vin0. count and des are not reset between vin0 elements, so each event holds all entries so
// far, at most 10 in total.
void SOUP::GetSettings(TiXmlElement *e)
{
    Protocol::_tagStreamDes des;
    memset(&des, 0, sizeof des);
    int count = 0;
    CXmlTraversal vins(e, "vin0");
    for (TiXmlElement *vin = vins.FindNextElement(); vin != nullptr; vin = vins.FindNextElement()) {
        for (TiXmlElement *c = vin->FirstChildElement(); c != nullptr && count < 10; c = c->NextSiblingElement()) {
            // Only children whose name begins with "stream" take an entry, e.g. stream0 or
            // streamMain.
            if (!startsWith(c->Value(), "stream")) continue;
            // A child without name or size still takes its place: the
            // entries' order is the streams' numbering.
            Protocol::_tagStreamDes::Entry &entry = des.entries[count++];
            if (const char *name = c->Attribute("name")) {
                // A dotted name keeps the part after the first dot, so "cam.main" gives "main";
                // without a dot the whole name is used.
                const char *dot = strchr(name, '.');
                strncpy(entry.name, dot != nullptr ? dot + 1 : name, sizeof entry.name);
            }
            if (const char *size = c->Attribute("size")) {
                // ReadInt stops at the x, so "1920x1080" gives width 1920 and height 1080. Without
                // an x both take the same number: "720" gives 720 by 720.
                const char *x = strchr(size, 'x');
                entry.width = ReadInt(size);
                entry.height = ReadInt(x != nullptr ? x + 1 : size);
            }
        }
        des.count = count;
        ProtocolEventCall(SOUP_EVENT_STREAM_DES, &des, sizeof des);
    }
}

void SOUP::VconProc(TiXmlElement *e, const Packet &p)
{
    // Elements whose cmd does not begin with "data", or that lack length or id, are ignored and
    // not counted as dropped.
    if (!startsWith(e->Attribute("cmd"), "data") || !hasAll(e, {"length", "id"})) return;
    long long stated = ReadInt64(e->Attribute("length"));
    char *data = p.dataOf(stated);
    if (data == nullptr) {
        ZLOG_TRACE("Vcon Data Size bad!!VconDataLen:%lld nSize:%zu", stated, p.length);
        dropped("vcon", stated, p.available());
        return;
    }
    // Loaded once, so the test and the call use the same sink.
    VconSink *sink = vconSink_.load();
    // With no binary byte present, not even a stated length of 0 is delivered. Without a sink the
    // data is discarded, and no drop is counted.
    if (p.binary < p.length && sink != nullptr)
        sink->OnVconRecv(ReadInt(e->Attribute("id")), data, static_cast<unsigned long>(stated));
}

void SOUP::VoP2PProc(TiXmlElement *e, const Packet &p)
{
    const char *cmd = e->Attribute("cmd");
    if (cmd == nullptr) return;
    // The status reaches the event in a zero-filled 64-byte buffer, cut to at most 63 characters.
    if (strcmp(cmd, "answer") == 0) {
        const char *status = e->Attribute("status");
        if (status == nullptr) return;
        char text[64];
        CopyCut(text, sizeof text, status, 63);
        ProtocolEventCall(SOUP_EVENT_TALK_ANSWER, text, sizeof text);
        return;
    }
    if (strcmp(cmd, "data") != 0 ||
        !hasAll(e, {"length", "timestamp_ms", "enc", "samplerate", "samplewidth", "channels", "compress"}))
        return;
    // Only length is checked against the packet; the other attributes only need to be present, and
    // text without a number parses to 0.
    long long stated = ReadInt64(e->Attribute("length"));
    char *data = p.dataOf(stated);
    if (data == nullptr) {
        dropped("talk", stated, p.available());
        return;
    }
    _tagSoupTalkData talk;
    memset(&talk, 0, sizeof talk);
    talk.data = data;
    talk.length = static_cast<unsigned long long>(stated);
    talk.timestampMs = ReadUint64(e->Attribute("timestamp_ms"));
    CopyCut(talk.encoding, sizeof talk.encoding, e->Attribute("enc"), 7);
    talk.sampleRate = ReadInt(e->Attribute("samplerate"));
    talk.sampleWidth = ReadInt(e->Attribute("samplewidth"));
    talk.channels = ReadInt(e->Attribute("channels"));
    talk.compress = static_cast<float>(ReadDouble(e->Attribute("compress")));
    ProtocolEventCall(SOUP_EVENT_TALK_DATA, &talk, sizeof talk);
}

// An error of -1 raises an event with result -1, and a cam_des raises one with the description and
// the result so far. An element with both raises two events, and without error the result stays 0.
void SOUP::StreamReqProc(TiXmlElement *e)
{
    _tagSoupStreamReq req;
    memset(&req, 0, sizeof req);
    if (const char *error = e->Attribute("error")) {
        req.result = ReadInt(error);
        ZLOG_TRACE("OnStreamReq :%d", req.result);
    }
    if (req.result == -1) ProtocolEventCall(SOUP_EVENT_STREAM_REQ, &req, sizeof req);
    if (const char *des = e->Attribute("cam_des")) {
        req.camDes = des;
        ProtocolEventCall(SOUP_EVENT_STREAM_REQ, &req, sizeof req);
    }
}

void SOUP::AlarmMsgProc(TiXmlElement *e, const Packet &p)
{
    const char *cmd = e->Attribute("cmd");
    if (cmd == nullptr) return;
    if (strcmp(cmd, "pull") == 0) {
        const char *status = e->Attribute("status");
        const char *ticketText = e->Attribute("ticket");
        if (status == nullptr || ticketText == nullptr) return;
        std::lock_guard<std::mutex> hold(pullLock_);
        // An answer whose ticket is not the pending one is ignored, so a late answer to an earlier
        // pull does not settle the current one.
        if (ReadInt64(ticketText) != pullTicket_) return;
        // An unknown status word leaves pullStatus_ as it was, but the pull is still marked
        // answered.
        if (strcmp(status, "success") == 0) {
            pullStatus_ = 0;
        } else if (strcmp(status, "not found") == 0) {
            pullStatus_ = -1;
        } else if (strcmp(status, "failed") == 0) {
            pullStatus_ = -2;
        }
        // Set under pullLock_ before notify_all, so a waiter that tests pullAnswered_ under the
        // same lock cannot miss the wake-up.
        pullAnswered_ = true;
        pullCv_.notify_all();
        return;
    }
    if (strcmp(cmd, "data") != 0 || !hasAll(e, {"chn", "ticket", "type", "length", "cur_length"})) return;
    // Only the first child element is read. It must be img or video and carry all five attributes.
    TiXmlElement *media = e->FirstChildElement();
    if (media == nullptr || (strcmp(media->Value(), "img") != 0 && strcmp(media->Value(), "video") != 0) ||
        !hasAll(media, {"src", "enc", "width", "height", "framerate"}))
        return;
    // cur_length, the size of this piece, is checked against the packet; length, read later, is
    // passed on as stated.
    long long stated = ReadInt64(e->Attribute("cur_length"));
    char *data = p.dataOf(stated);
    if (data == nullptr) {
        dropped("alarm", stated, p.available());
        return;
    }
    _tagAlarmMsgImg img;
    memset(&img, 0, sizeof img);
    img.type = AlarmMsgTypeStr2Type(e->Attribute("type"));
    img.channel = ReadInt(e->Attribute("chn"));
    img.ticket = ReadInt64(e->Attribute("ticket"));
    CopyCut(img.source, sizeof img.source, media->Attribute("src"), 63);
    CopyCut(img.encoding, sizeof img.encoding, media->Attribute("enc"), 7);
    img.frameRate = ReadInt(media->Attribute("framerate"));
    img.width = ReadInt(media->Attribute("width"));
    img.height = ReadInt(media->Attribute("height"));
    img.length = ReadInt(e->Attribute("length"));
    // Fits in int: stated passed dataOf, so it is at most the packet size, which arrived as an
    // int.
    img.currentLength = static_cast<int>(stated);
    img.data = data;
    ProtocolEventCall(SOUP_EVENT_ALARM_DATA, &img, sizeof img);
}

// Fills f from the frame attributes and the first child, video or audio. It returns true only when
// f is complete; after false, f may be untouched or partly filled.
bool SOUP::readFrame(TiXmlElement *e, const Packet &p, _tagSoupFrame &f, const char *what)
{
    TiXmlElement *media = e->FirstChildElement();
    if (media == nullptr) {
        ZLOG_TRACE("%s Data Error:%s", what, p.xml);
        return false;
    }
    long long stated = ReadInt64(e->Attribute("framesize"));
    char *data = p.dataOf(stated);
    if (data == nullptr) {
        dropped(what, stated, p.available());
        return false;
    }
    // Cleared only after the data check, so an earlier false return leaves f as the caller had it.
    memset(&f, 0, sizeof f);
    f.frameType = ReadInt(e->Attribute("frametype"));
    f.frameSize = static_cast<int>(stated);
    f.timestampMs = ReadInt64(e->Attribute("timestamp_ms"));
    f.data = data;
    if (strcmp(media->Value(), "video") == 0) {
        if (!hasAll(media, {"enc", "width", "height", "framerate"})) {
            ZLOG_TRACE("%s VideoData Error:%s", what, p.xml);
            return false;
        }
        CopyCut(f.codec, sizeof f.codec, media->Attribute("enc"), 7);
        // The shared fields hold width and height for video, and sample width and channels for
        // audio; rate holds the frame rate or the sample rate.
        f.widthOrSampleWidth = ReadInt(media->Attribute("width"));
        f.heightOrChannels = ReadInt(media->Attribute("height"));
        f.rate = ReadInt(media->Attribute("framerate"));
        return true;
    }
    if (strcmp(media->Value(), "audio") == 0) {
        if (!hasAll(media, {"enc", "samplerate", "samplewidth", "channels", "compress_ratio"})) {
            ZLOG_TRACE("%s AudioData Error:%s", what, p.xml);
            return false;
        }
        CopyCut(f.codec, sizeof f.codec, media->Attribute("enc"), 7);
        f.rate = ReadInt(media->Attribute("samplerate"));
        f.widthOrSampleWidth = ReadInt(media->Attribute("samplewidth"));
        f.heightOrChannels = ReadInt(media->Attribute("channels"));
        f.compressRatio = static_cast<float>(ReadDouble(media->Attribute("compress_ratio")));
        return true;
    }
    ZLOG_TRACE("%s Data Error:%s", what, p.xml);
    return false;
}

void SOUP::LiveProc(TiXmlElement *e, const Packet &p)
{
    // ticket must be present, though nothing here reads it.
    if (!hasAll(e, {"frametype", "framesize", "timestamp_ms", "ticket"})) return;
    _tagSoupFrame f;
    if (readFrame(e, p, f, "Live")) ProtocolEventCall(SOUP_EVENT_LIVE_DATA, &f, sizeof f);
}

void SOUP::ReplayProc(TiXmlElement *e, Packet &p)
{
    const char *cmd = e->Attribute("cmd");
    // An onfetch element delivers the recording list text; any other Replay element is read as a
    // frame.
    if (cmd != nullptr && strcmp(cmd, "onfetch") == 0) {
        const char *total = e->Attribute("total");
        if (total == nullptr || ReadInt(total) < 0) {
            ZLOG_TRACE("OnFetch Result error:%s", p.xml);
            return;
        }
        // The list is cut in the reader's copy, never in the transfer's buffer;
        // without "</Replay>" (a self-closing element) it ends with the XML.
        char *close = static_cast<char *>(memmem(p.xml, p.xmlLength, "</Replay>", 9));
        if (close != nullptr) *close = '\0';
        _tagSoupRecLists lists;
        // Points at the first "<s>" in the copy, or is null when there is none. It stays valid
        // only until DataProc frees buf after the walk.
        lists.entries = strstr(p.xml, "<s>");
        lists.total = ReadInt(total);
        ProtocolEventCall(SOUP_EVENT_REC_LISTS, &lists, sizeof lists);
        return;
    }
    if (!hasAll(e, {"frametype", "framesize", "timestamp_ms"})) {
        ZLOG_TRACE("Replay Data Error:%s", p.xml);
        return;
    }
    _tagSoupFrame f;
    if (readFrame(e, p, f, "Replay")) ProtocolEventCall(SOUP_EVENT_REPLAY_DATA, &f, sizeof f);
}
