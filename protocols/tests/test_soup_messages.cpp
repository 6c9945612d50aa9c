// SOUP messages without a network: what the reader makes of a device's
// packets (records, stated lengths, refused XML), what the writers send
// (texts, escaping, the PTZ mapping, channel lists, refused requests), the
// alarm pull's wait, and a mutation loop over the reader.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClientInfo.h"
#include "Soup.h"
#include "soup_fixtures.h"

namespace {

using zt::SoupPacket;
using zt::SoupText;

// What the events carried, copied while the call ran.
struct Events : VconSink {
    // Every event id is appended here before the switch, including events the switch does not
    // copy, so a test can check that no unexpected event fired.
    std::vector<int> order;
    std::vector<SOUP::_tagSoupAuthAck> auths;
    std::vector<int> counts;
    std::vector<Protocol::_tagStreamDes> des;
    std::vector<std::string> answers;
    std::vector<std::string> talkData;
    std::vector<SOUP::_tagSoupTalkData> talks;
    std::vector<std::string> camDes;  // "(null)" for none
    std::vector<int> streamResults;
    std::vector<SOUP::_tagAlarmMsgImg> alarms;
    std::vector<std::string> alarmData;
    std::vector<SOUP::_tagSoupFrame> frames;
    std::vector<std::string> frameData;
    std::vector<std::string> lists;  // "(null)" for none
    std::vector<int> totals;
    std::vector<std::pair<int, std::string>> vcons;

    // The packet being read: every data pointer must lie inside it.
    const char *base = nullptr;
    size_t length = 0;

    // Checks that the range [p, p + n) lies within [base, base + length) and returns a copy of
    // those bytes. If it does not, it records a test failure and returns an empty string, so the
    // handler never reads past the packet. Example: with length 10, p = base + 8 and n = 3 gives p
    // + n = base + 11, which fails.
    std::string Inside(const void *data, long long n)
    {
        const char *p = static_cast<const char *>(data);
        EXPECT_TRUE(n >= 0 && p >= base && p + n <= base + length) << "data outside the packet";
        if (n < 0 || p < base || p + n > base + length) return "";
        return std::string(p, static_cast<size_t>(n));
    }

    // Pairs each virtual connection id with a bounds-checked copy of its payload. Only data events
    // reach this sink.
    void OnVconRecv(int id, void *data, unsigned long n) override
    {
        vcons.emplace_back(id, Inside(data, static_cast<long long>(n)));
    }

    // One static handler is registered for every event, with the Events object as user data. It
    // casts the record to the type each event carries and copies it out while the call runs. It
    // checks the stated record length only for the auth and stream description events, and always
    // returns 0.
    static int Handler(SOUP::_enProtocolEvent event, void *record, unsigned length, void *user)
    {
        Events *e = static_cast<Events *>(user);
        e->order.push_back(event);
        switch (event) {
        case SOUP::SOUP_EVENT_AUTH:
            EXPECT_EQ(sizeof(SOUP::_tagSoupAuthAck), length);
            e->auths.push_back(*static_cast<SOUP::_tagSoupAuthAck *>(record));
            break;
        case SOUP::SOUP_EVENT_CHANNEL_COUNT: e->counts.push_back(*static_cast<int *>(record)); break;
        case SOUP::SOUP_EVENT_STREAM_DES:
            EXPECT_EQ(164u, length);
            e->des.push_back(*static_cast<Protocol::_tagStreamDes *>(record));
            break;
        // The talk answer record is copied as a NUL-terminated string.
        case SOUP::SOUP_EVENT_TALK_ANSWER: e->answers.push_back(static_cast<char *>(record)); break;
        case SOUP::SOUP_EVENT_TALK_DATA: {
            SOUP::_tagSoupTalkData *t = static_cast<SOUP::_tagSoupTalkData *>(record);
            e->talks.push_back(*t);
            // The talk payload pointer must lie inside the packet, and so must the alarm and frame
            // payload pointers below.
            e->talkData.push_back(e->Inside(t->data, static_cast<long long>(t->length)));
            break;
        }
        case SOUP::SOUP_EVENT_STREAM_REQ: {
            SOUP::_tagSoupStreamReq *r = static_cast<SOUP::_tagSoupStreamReq *>(record);
            // A null cam_des becomes the text "(null)", so comparing vectors can tell a missing
            // description from an empty one.
            e->camDes.push_back(r->camDes ? r->camDes : "(null)");
            e->streamResults.push_back(r->result);
            break;
        }
        case SOUP::SOUP_EVENT_ALARM_DATA: {
            SOUP::_tagAlarmMsgImg *a = static_cast<SOUP::_tagAlarmMsgImg *>(record);
            e->alarms.push_back(*a);
            e->alarmData.push_back(e->Inside(a->data, a->currentLength));
            break;
        }
        case SOUP::SOUP_EVENT_LIVE_DATA:
        case SOUP::SOUP_EVENT_REPLAY_DATA: {
            SOUP::_tagSoupFrame *f = static_cast<SOUP::_tagSoupFrame *>(record);
            e->frames.push_back(*f);
            e->frameData.push_back(e->Inside(f->data, f->frameSize));
            break;
        }
        case SOUP::SOUP_EVENT_REC_LISTS: {
            SOUP::_tagSoupRecLists *l = static_cast<SOUP::_tagSoupRecLists *>(record);
            // The list text is copied here during the call, so a test can compare it after the
            // packet buffer has been freed.
            e->lists.push_back(l->entries ? l->entries : "(null)");
            e->totals.push_back(l->total);
            break;
        }
        default: break;
        }
        return 0;
    }
};

class SoupReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers the same handler for each event from 0 up to SOUP_EVENT_COUNT - 1, so every
        // event the reader raises is recorded.
        for (int e = 0; e < SOUP::SOUP_EVENT_COUNT; ++e)
            soup.SetProtocolEvent(static_cast<SOUP::_enProtocolEvent>(e), Events::Handler, &ev);
        soup.SetVconSink(&ev);
    }
    // Reads a packet from an exact-size heap copy; answers DataProc's result.
    int Read(const std::string &packet)
    {
        // One byte more than the packet is allocated and left unwritten. Because ev.length is the
        // packet size, Inside treats any pointer into that extra byte as outside the packet.
        char *buf = static_cast<char *>(malloc(packet.size() + 1));
        memcpy(buf, packet.data(), packet.size());
        ev.base = buf;
        ev.length = packet.size();
        // Tests expect 0 when a packet is read and 1 when it is refused.
        int r = soup.DataProc(buf, static_cast<int>(packet.size()));
        // The reader never writes into the packet.
        EXPECT_EQ(0, memcmp(buf, packet.data(), packet.size()));
        free(buf);
        return r;
    }
    SOUP soup;
    Events ev;
};

// Wraps the attributes in a version 1.0 auth element; SoupPacket from the fixtures adds the
// framing.
std::string Auth(const std::string &attrs) { return SoupPacket("<SOUP version=\"1.0\"><auth " + attrs + "/></SOUP>"); }

TEST_F(SoupReader, LoginAnswer)
{
    // A 100-character user, a password and error 7 come first. A second login with no error
    // attribute must report errorCode 0.
    ASSERT_EQ(0, Read(Auth("usr=\"" + std::string(100, 'u') + "\" psw=\"pw\" error=\"7\"")));
    ASSERT_EQ(0, Read(Auth("usr=\"admin\"")));
    ASSERT_EQ(2u, ev.auths.size());
    // The 100-character user is cut to 63 characters.
    EXPECT_EQ(std::string(63, 'u'), ev.auths[0].user);
    EXPECT_STREQ("pw", ev.auths[0].password);
    EXPECT_EQ(7, ev.auths[0].errorCode);
    EXPECT_STREQ("admin", ev.auths[1].user);
    EXPECT_EQ(0, ev.auths[1].errorCode);
}

std::string Settings(const std::string &inner)
{
    return SoupPacket("<SOUP version=\"1.0\"><settings method=\"read\">" + inner + "</settings></SOUP>");
}

std::string Name(const Protocol::_tagStreamDes::Entry &e) { return Protocol::StreamName(e); }

TEST_F(SoupReader, StreamDescriptions)
{
    // Two vin0: two events, the second with the streams of both.
    ASSERT_EQ(0, Read(Settings("<vin0><stream0 name=\"main.H264\" size=\"1920x1080\"/></vin0>"
                               "<vin0><stream1 name=\"sub.H265\" size=\"640x360\"/><main name=\"x.H264\"/></vin0>")));
    ASSERT_EQ(2u, ev.des.size());
    EXPECT_EQ(1, ev.des[0].count);
    // The second vin0 event counts two entries, stream0 from the first vin0 and stream1 from the
    // second, so descriptions build up across vin0 elements. The main child adds no entry.
    ASSERT_EQ(2, ev.des[1].count);
    EXPECT_EQ("H264", Name(ev.des[1].entries[0]));
    EXPECT_EQ(1920, ev.des[1].entries[0].width);
    EXPECT_EQ(1080, ev.des[1].entries[0].height);
    EXPECT_EQ("H265", Name(ev.des[1].entries[1]));

    // Twelve children named stream...: ten entries.
    std::string twelve;
    // Names such as stream0x through stream11x still count as stream children.
    for (int i = 0; i < 12; ++i) twelve += "<stream" + std::to_string(i) + "x name=\"n.H264\" size=\"1x2\"/>";
    ASSERT_EQ(0, Read(Settings("<vin0>" + twelve + "</vin0>")));
    // Twelve matching children give a count capped at ten.
    EXPECT_EQ(10, ev.des.back().count);

    // Codec texts: 8 characters fill the field unterminated, longer ones are
    // cut, no point takes the whole name; size without x; missing attributes.
    ASSERT_EQ(0, Read(Settings("<vin0><stream0 name=\"a.ABCDEFGH\" size=\"640\"/><stream1 name=\"b.ABCDEFGHIJ\"/>"
                               "<stream2 name=\"HEVC\" size=\"2x3\"/><stream3/></vin0>")));
    const Protocol::_tagStreamDes &d = ev.des.back();
    ASSERT_EQ(4, d.count);
    // memcmp is used because an 8-character codec fills the name field with no terminator. A size
    // with no x, "640", sets both width and height to 640.
    EXPECT_EQ(0, memcmp(d.entries[0].name, "ABCDEFGH", 8));
    EXPECT_EQ(640, d.entries[0].width);
    EXPECT_EQ(640, d.entries[0].height);
    EXPECT_EQ("ABCDEFGH", Name(d.entries[1]));
    EXPECT_EQ("HEVC", Name(d.entries[2]));
    // A child with no attributes gives an empty name and zero width.
    EXPECT_EQ("", Name(d.entries[3]));
    EXPECT_EQ(0, d.entries[3].width);
}

std::string Vcon(const std::string &attrs, const std::string &binary)
{
    // Version 1.1. The binary part goes after the XML, and the length attribute is checked against
    // the bytes actually present.
    return SoupPacket("<SOUP version=\"1.1\"><vcon " + attrs + "/></SOUP>", binary);
}

TEST_F(SoupReader, VirtualConnectionDataAgainstThePacketEnd)
{
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" id=\"42\" length=\"5\"", "hello")));       // ends exactly at the end
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" id=\"43\" length=\"6\"", "hello")));       // one byte past: dropped
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" id=\"44\" length=\"0\"", "")));            // empty at the end: no call
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" id=\"45\" length=\"-3\"", "abc")));        // negative: dropped
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" id=\"46\" length=\"99999999999\"", "")));  // huge: dropped
    ASSERT_EQ(0, Read(Vcon("cmd=\"create\" id=\"47\" result=\"ok\"", "")));         // answers are ignored
    ASSERT_EQ(0, Read(Vcon("cmd=\"data\" length=\"1\"", "x")));                     // no id
    // Only id 42 is delivered. The drop count of 3 covers lengths 6, -3 and the huge value, so the
    // zero-length, create and missing-id packets each give no call and no drop.
    ASSERT_EQ(1u, ev.vcons.size());
    EXPECT_EQ(42, ev.vcons[0].first);
    EXPECT_EQ("hello", ev.vcons[0].second);
    EXPECT_EQ(3u, soup.DroppedMessages());
}

TEST_F(SoupReader, TalkAnswersAndTalkData)
{
    // The status text of an answer is passed on as is.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><VoP2P cmd=\"answer\" status=\"busy\"/></SOUP>")));
    std::string attrs = "cmd=\"data\" length=\"4\" timestamp_ms=\"18446744073709551615\" enc=\"G711A-long\" "
                        "samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" compress=\"2.5\"";
    // The timestamp is the largest 64-bit unsigned value and the encoding is longer than its
    // field.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><VoP2P " + attrs + "/></SOUP>", "abcd")));
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><VoP2P " + attrs + "/></SOUP>", "abc")));  // short
    std::string missing = "cmd=\"data\" length=\"1\" timestamp_ms=\"1\" enc=\"G711A\"";
    // This packet has no samplerate, samplewidth, channels or compress. It raises no event, and
    // since the drop count ends at 1, only the short payload above is counted as dropped.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><VoP2P " + missing + "/></SOUP>", "a")));
    ASSERT_EQ(std::vector<std::string>{"busy"}, ev.answers);
    ASSERT_EQ(1u, ev.talks.size());
    EXPECT_EQ("abcd", ev.talkData[0]);
    // The full 64-bit timestamp survives parsing without being cut.
    EXPECT_EQ(18446744073709551615ull, ev.talks[0].timestampMs);
    // The encoding "G711A-long" is cut to its first 7 characters.
    EXPECT_STREQ("G711A-l", ev.talks[0].encoding);
    EXPECT_EQ(8000, ev.talks[0].sampleRate);
    EXPECT_FLOAT_EQ(2.5f, ev.talks[0].compress);
    EXPECT_EQ(1u, soup.DroppedMessages());
}

TEST_F(SoupReader, StreamRequestAnswers)
{
    // Three packets give four events, so one of them raises two. The vectors pin the whole
    // sequence of descriptions and results in order.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.0\"><streamreq error=\"-1\"/></SOUP>")));
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.0\"><streamreq cam_des=\"cam 1\" error=\"0\"/></SOUP>")));
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.0\"><streamreq cam_des=\"cam 2\" error=\"-1\"/></SOUP>")));
    EXPECT_EQ((std::vector<std::string>{"(null)", "cam 1", "(null)", "cam 2"}), ev.camDes);
    EXPECT_EQ((std::vector<int>{-1, 0, -1, -1}), ev.streamResults);
}

std::string AlarmData(const std::string &curLength, const std::string &child, const std::string &binary)
{
    // The channel is 2, the ticket is larger than 32 bits, and the total length is 10. cur_length
    // states the size of this piece, which must be present in the binary part.
    return SoupPacket("<SOUP version=\"1.1\"><AlarmMsg cmd=\"data\" chn=\"2\" ticket=\"9000000000\" type=\"img\" "
                      "length=\"10\" cur_length=\"" +
                          curLength + "\">" + child + "</AlarmMsg></SOUP>",
                      binary);
}

TEST_F(SoupReader, AlarmAttachmentPieces)
{
    std::string img = "<img src=\"" + std::string(70, 's') +
                      "\" enc=\"jpeg-baseline\" width=\"64\" height=\"48\" "
                      "framerate=\"1\"/>";
    // Six bytes stated and six present gives one event.
    ASSERT_EQ(0, Read(AlarmData("6", img, "012345")));
    // Stating 7 bytes with 6 present is dropped and makes up the single counted drop.
    ASSERT_EQ(0, Read(AlarmData("7", img, "012345")));  // states more than arrived
    // An audio child instead of img gives no event and no counted drop.
    ASSERT_EQ(0,
              Read(AlarmData("6", "<audio src=\"a\" enc=\"b\" width=\"1\" height=\"1\" framerate=\"1\"/>", "012345")));
    ASSERT_EQ(1u, ev.alarms.size());
    const SOUP::_tagAlarmMsgImg &a = ev.alarms[0];
    EXPECT_EQ(3, a.type);
    EXPECT_EQ(2, a.channel);
    EXPECT_EQ(9000000000ll, a.ticket);
    // The 70-character src is cut to 63 and the encoding to 7. length keeps the whole size, 10,
    // while currentLength is this piece, 6.
    EXPECT_EQ(std::string(63, 's'), a.source);
    EXPECT_STREQ("jpeg-ba", a.encoding);
    EXPECT_EQ(64, a.width);
    EXPECT_EQ(10, a.length);
    EXPECT_EQ(6, a.currentLength);
    EXPECT_EQ("012345", ev.alarmData[0]);
    EXPECT_EQ(1u, soup.DroppedMessages());
}

TEST_F(SoupReader, LiveAndPlaybackFrames)
{
    std::string video = "<video enc=\"H264\" width=\"640\" height=\"480\" framerate=\"25\"/>";
    std::string audio = "<audio enc=\"G711A\" samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" "
                        "compress_ratio=\"0.5\"/>";
    // A Live frame with a ticket and a video child is delivered as live data.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Live frametype=\"1\" framesize=\"3\" timestamp_ms=\"40\" "
                                 "ticket=\"1\">" +
                                     video + "</Live></SOUP>",
                                 "vvv")));
    // A Replay without cmd is a playback frame; no ticket needed.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Replay frametype=\"0\" framesize=\"2\" timestamp_ms=\"80\">" +
                                     audio + "</Replay></SOUP>",
                                 "aa")));
    // Stated more than arrived; a Live without its ticket.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Replay frametype=\"0\" framesize=\"3\" timestamp_ms=\"80\">" +
                                     audio + "</Replay></SOUP>",
                                 "aa")));
    // This Live frame has no ticket. Together with the short Replay above it, it raises nothing,
    // so order holds just two events.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Live frametype=\"1\" framesize=\"1\" timestamp_ms=\"40\">" +
                                     video + "</Live></SOUP>",
                                 "v")));
    EXPECT_EQ((std::vector<int>{SOUP::SOUP_EVENT_LIVE_DATA, SOUP::SOUP_EVENT_REPLAY_DATA}), ev.order);
    ASSERT_EQ(2u, ev.frames.size());
    EXPECT_EQ("vvv", ev.frameData[0]);
    // For video, the width goes into widthOrSampleWidth and the framerate into rate. For the audio
    // frame, samplerate goes into rate and channels into heightOrChannels.
    EXPECT_EQ(640, ev.frames[0].widthOrSampleWidth);
    EXPECT_EQ(25, ev.frames[0].rate);
    EXPECT_STREQ("H264", ev.frames[0].codec);
    EXPECT_EQ("aa", ev.frameData[1]);
    EXPECT_EQ(8000, ev.frames[1].rate);
    EXPECT_EQ(1, ev.frames[1].heightOrChannels);
    EXPECT_FLOAT_EQ(0.5f, ev.frames[1].compressRatio);
    EXPECT_EQ(80, ev.frames[1].timestampMs);
}

TEST_F(SoupReader, RecordListsAreCutInACopy)
{
    // The list text is the inner markup of the Replay element, with total taken from its
    // attribute.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Replay cmd=\"onfetch\" total=\"2\"><s>a</s><s>b</s>"
                                 "</Replay></SOUP>")));
    // Self-closing: no list text, nothing written anywhere.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Replay cmd=\"onfetch\" total=\"0\"/></SOUP>")));
    // A negative total raises no event, so lists and totals each hold only two entries.
    ASSERT_EQ(0, Read(SoupPacket("<SOUP version=\"1.1\"><Replay cmd=\"onfetch\" total=\"-1\"/></SOUP>")));
    EXPECT_EQ((std::vector<std::string>{"<s>a</s><s>b</s>", "(null)"}), ev.lists);
    EXPECT_EQ((std::vector<int>{2, 0}), ev.totals);
}

TEST_F(SoupReader, RefusedPackets)
{
    // "</SOUP>" only counts inside the stated length.
    std::string whole = Auth("usr=\"a\"");
    // Cutting after 5 of the 7 characters of "</SOUP>" leaves "</SOU" at the end, so no complete
    // closing tag lies within the bytes, and the packet is refused with 1.
    EXPECT_EQ(1, Read(whole.substr(0, whole.find("</SOUP>") + 5)));
    EXPECT_EQ(1, Read("no soup here"));
    EXPECT_EQ(1, Read(""));
    // Nesting: 100000 levels are refused before the parser runs; a usual
    // message is far inside the limit.
    std::string deep;
    // 100000 unclosed opening tags, refused by the depth check.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_EQ(1, Read(SoupPacket("<SOUP version=\"1.0\">" + deep + "</SOUP>")));
    std::string ok;
    // The root SOUP, kMaxXmlDepth - 2 levels of a and the auth element make exactly kMaxXmlDepth
    // levels. Each attribute value holds a '>' inside quotes, so the depth count must not treat it
    // as the end of a tag. The auth is still found though deeply nested.
    for (int i = 0; i < SOUP::kMaxXmlDepth - 2; ++i) ok += "<a x=\">\">";
    ok += "<auth usr=\"deep\"/>";
    for (int i = 0; i < SOUP::kMaxXmlDepth - 2; ++i) ok += "</a>";
    EXPECT_EQ(0, Read(SoupPacket("<SOUP version=\"1.0\">" + ok + "</SOUP>")));
    ASSERT_EQ(1u, ev.auths.size());
    EXPECT_STREQ("deep", ev.auths[0].user);
}

// ---- writers

class SoupWriter : public ::testing::Test {
protected:
    // The capture transfer is bound in both session roles, so every writer's output lands in t.
    void SetUp() override { soup.SetSession(&t, &t); }
    // The one message sent since the last call, its text checked to end in NUL.
    std::string Last()
    {
        // Exactly one new message must have been sent since the last call. If none was, it returns
        // "" and does not advance seen.
        std::vector<std::string> s = t.Sent();
        EXPECT_EQ(seen + 1, s.size());
        if (s.size() <= seen) return "";
        seen = s.size();
        return s.back();
    }
    TiXmlElement *Parse(TiXmlDocument &doc, const std::string &message)
    {
        // SoupText takes the XML text from the message, which is parsed with legacy encoding. The
        // result is the root's first child, which is the command element, or null.
        doc.Parse(SoupText(message).c_str(), nullptr, TIXML_ENCODING_LEGACY);
        EXPECT_FALSE(doc.Error()) << message;
        TiXmlElement *root = doc.RootElement();
        return root != nullptr ? root->FirstChildElement() : nullptr;
    }
    zt::CaptureTransfer t;
    SOUP soup;
    size_t seen = 0;
};

TEST_F(SoupWriter, RequestTexts)
{
    // The channel count request is a devinfo element with an empty camcnt.
    ASSERT_EQ(0, soup.GetChannelCountMsg());
    EXPECT_EQ(SoupPacket("<SOUP version=\"1.0\"><devinfo camcnt=\"\"/></SOUP>"), Last());
    // Channel 1 with stream index 0 maps to vin1 and stream0; passing false as the last argument
    // turns opt into stop.
    ASSERT_EQ(0, soup.OpenChannel(1, 0, true));
    EXPECT_EQ(SoupPacket("<SOUP version=\"1.0\"><streamreq ch=\"vin1\" stream=\"stream0\" opt=\"start\"/></SOUP>"),
              Last());
    ASSERT_EQ(0, soup.OpenChannel(1, 0, false));
    EXPECT_NE(std::string::npos, Last().find("opt=\"stop\""));
    ASSERT_EQ(0, soup.VconDestroy(12));
    EXPECT_EQ(SoupPacket("<SOUP version=\"1.1\"><vcon cmd=\"destroy\" id=\"12\" /></SOUP>"), Last());
    // The payload holds a NUL byte and still goes whole after the XML, with its stated length of
    // 4.
    ASSERT_EQ(0, soup.VconSend(12, "ab\0c", 4));
    EXPECT_EQ(
        SoupPacket("<SOUP version=\"1.1\"><vcon cmd=\"data\" id=\"12\" length=\"4\"/></SOUP>", std::string("ab\0c", 4)),
        Last());
    // SendData passes the bytes through with no SOUP wrapping.
    ASSERT_EQ(0, soup.SendData("raw", 3));
    EXPECT_EQ("raw", Last());
    ASSERT_EQ(0, soup.GetStreamDes());
    // The ticket value varies, so only the fixed start of the text is checked.
    EXPECT_EQ(0u, Last().find("<SOUP version=\"1.0\"><settings method=\"read\" ticket=\""));
}

TEST_F(SoupWriter, AttributeValuesAreEscaped)
{
    // The password holds a double quote, an apostrophe, a slash, angle brackets and an ampersand,
    // enough to close the attribute and open a new element if they were not escaped.
    const char *hostile = "p\"w' /><x a=\"<&>";
    // ClientInfo slot 2 is global, so it is saved before the test and restored afterwards.
    std::string savedImei = ClientInfo::GetClientInfo(2);
    ClientInfo::SetClientInfo("imei\"x", 2);
    ASSERT_EQ(0, soup.CheckUserMsg("us\"er", hostile));
    ClientInfo::SetClientInfo(savedImei.c_str(), 2);
    TiXmlDocument doc;
    TiXmlElement *auth = Parse(doc, Last());
    ASSERT_NE(nullptr, auth);
    EXPECT_STREQ("auth", auth->Value());
    EXPECT_STREQ("us\"er", auth->Attribute("usr"));
    EXPECT_STREQ(hostile, auth->Attribute("psw"));
    EXPECT_STREQ("imei\"x", auth->Attribute("imei"));
    int attributes = 0;
    for (TiXmlAttribute *a = auth->FirstAttribute(); a != nullptr; a = a->Next()) ++attributes;
    // Exactly eight attributes and no sibling element show that the escaped values did not add
    // attributes or elements.
    EXPECT_EQ(8, attributes);
    EXPECT_EQ(nullptr, auth->NextSiblingElement());

    // The app name is escaped the same way in the vcon create request.
    soup.VconCreate("app\"><y/>", nullptr);
    TiXmlDocument vdoc;
    TiXmlElement *vcon = Parse(vdoc, Last());
    ASSERT_NE(nullptr, vcon);
    EXPECT_STREQ("app\"><y/>", vcon->Attribute("app"));
}

TEST_F(SoupWriter, PanTiltZoomMapping)
{
    // Each case gives the command, start or stop, the act expected in the sent element (null means
    // nothing is sent), and the expected param1 and param2.
    struct Case {
        int command;
        bool start;
        const char *act;  // null: nothing sent
        int p1, p2;
    } cases[] = {
        {11, true, "aux1", 1, 1},   {11, false, "aux", 1, 0},  {12, true, "aux2", 2, 1},  {12, false, "aux", 2, 0},
        {0, true, "up", 5, 0},      {0, false, "stop", 0, 0},  {4, true, "auto", 1, 0},   {4, false, "auto", 0, 0},
        {10, true, "iris_c", 5, 0}, {13, true, nullptr, 0, 0}, {13, false, "stop", 0, 0}, {99, true, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        // Channel 3 with the speed arguments 5 and 9. Only 5 shows up in the expected params, as
        // param1 of up and iris_c. The call returns 0 even when nothing is sent.
        int r = soup.PtzCtlEx(3, static_cast<Protocol::REMOTE_PTZ_CMD>(c.command), c.start, 5, 9);
        EXPECT_EQ(0, r);
        if (c.act == nullptr) {
            // When nothing is sent, the message count still equals seen, because Last was not
            // called.
            EXPECT_EQ(seen, t.Sent().size()) << c.command;
            continue;
        }
        TiXmlDocument doc;
        TiXmlElement *ptz = Parse(doc, Last());
        ASSERT_NE(nullptr, ptz);
        EXPECT_STREQ("3", ptz->Attribute("chl"));
        EXPECT_STREQ(c.act, ptz->Attribute("act")) << c.command << " " << c.start;
        EXPECT_EQ(std::to_string(c.p1), ptz->Attribute("param1")) << c.command << " " << c.start;
        EXPECT_EQ(std::to_string(c.p2), ptz->Attribute("param2")) << c.command << " " << c.start;
        EXPECT_NE(nullptr, ptz->Attribute("ticket"));
    }
}

TEST_F(SoupWriter, ChannelListsAndPlaybackCommands)
{
    // The channel numbers are joined with '|' into "1|2|5".
    const char channels[] = {1, 2, 5};
    ASSERT_EQ(0, soup.FetchRecLists(channels, 3, 100, 200, 1, 0, 0));
    TiXmlDocument doc;
    TiXmlElement *fetch = Parse(doc, Last());
    ASSERT_NE(nullptr, fetch);
    EXPECT_STREQ("1|2|5", fetch->Attribute("chn"));
    EXPECT_STREQ("fetch", fetch->Attribute("cmd"));
    soup.Replay("play", channels, 3, 1, 2, 0);
    // The exact text, including the double space before starttime, is matched.
    EXPECT_NE(std::string::npos, Last().find("cmd=\"play\" chn=\"1|2|5\"  starttime=\"1\""));
    soup.Replay("pause", nullptr, 0, 0, 0, 0);
    // Without channels, pause carries only its cmd.
    EXPECT_NE(std::string::npos, Last().find("cmd=\"pause\" />"));
    soup.Replay("rewind", nullptr, 0, 0, 0, 0);
    // The unknown command rewind sends nothing.
    EXPECT_EQ(seen, t.Sent().size());
    std::vector<char> many(200, 100);  // "100|" two hundred times does not fit
    // 200 channels at 4 characters each ("100|") need 800 characters. The request is refused with
    // -1 and nothing is sent.
    EXPECT_EQ(-1, soup.FetchRecLists(many.data(), 200, 0, 0, 0, 0, 0));
    EXPECT_EQ(seen, t.Sent().size());
}

TEST_F(SoupWriter, TalkHeadFitsAnyValuesAndLongRequestsAreRefused)
{
    std::string enc(40, 'e');
    // Extreme values: the largest 64-bit timestamp, a 40-character encoding, INT_MIN and INT_MAX,
    // and 3.0e38. The head must still fit, with the encoding kept whole.
    ASSERT_EQ(0, soup.VoP2PTalkSend("pcm!", 4, 18446744073709551615ull, enc.c_str(), -2147483647 - 1, 2147483647,
                                    -2147483647 - 1, 3.0e38f));
    std::string m = Last();
    TiXmlDocument doc;
    TiXmlElement *talk = Parse(doc, m);
    ASSERT_NE(nullptr, talk);
    EXPECT_EQ(enc, talk->Attribute("enc"));
    EXPECT_STREQ("18446744073709551615", talk->Attribute("timestamp_ms"));
    // compress is printed in plain digits, starting with "3000000" rather than in exponent form.
    EXPECT_EQ(0u, std::string(talk->Attribute("compress")).find("3000000"));
    // The payload starts one byte after the XML text, past the byte that ends the text.
    EXPECT_EQ("pcm!", m.substr(SoupText(m).size() + 1));

    // A request that does not fit its buffer is refused whole, never cut.
    std::string user(2000, 'u');
    // A 2000-character user overflows the request buffer. The call returns -1 and sends nothing.
    EXPECT_EQ(-1, soup.CheckUserMsg(user.c_str(), "pw"));
    EXPECT_EQ(seen, t.Sent().size());
}

TEST(SoupUnbound, WritersAnswerFailureAndSendNothing)
{
    // No session is bound until SetSession below, so each writer fails.
    zt::CaptureTransfer t;
    SOUP soup;
    EXPECT_EQ(-1, soup.CheckUserMsg("a", "b"));
    EXPECT_EQ(-1, soup.GetChannelCountMsg());
    EXPECT_EQ(-1, soup.OpenChannel(0, 0, true));
    EXPECT_EQ(-1, soup.PtzCtrl(0, "up", 1, 0));
    EXPECT_EQ(-1, soup.VconSend(1, "x", 1));
    EXPECT_EQ(-1, soup.SendData("x", 1));
    // An unbound pull returns -2 at once instead of waiting out its timeout.
    EXPECT_EQ(-2, soup.PullAlarmMsg("img", 0, 1, 10));  // no wait when the pull cannot be sent
    // VconCreate still returns a non-negative id without a session.
    EXPECT_GE(soup.VconCreate("app", nullptr), 0);      // a fresh id all the same
    soup.SetSession(&t, &t);
    // Binding and then unbinding leaves the SOUP unbound again, and nothing was ever sent.
    soup.SetSession(nullptr, nullptr);
    EXPECT_EQ(-1, soup.GetChannelCountMsg());
    EXPECT_TRUE(t.Sent().empty());
}

TEST(SoupVconId, DrawsWithoutReseedingRand)
{
    // The first value after srand(77) is noted and the same seed is set again. After 100 ids, rand
    // must still return that first value, so GenVconId neither uses nor reseeds the global rand
    // sequence.
    srand(77);
    int expected = rand();
    srand(77);
    std::map<int, int> ids;
    for (int i = 0; i < 100; ++i) {
        int id = GenVconId();
        EXPECT_GE(id, 0);
        ++ids[id];
    }
    EXPECT_EQ(expected, rand());
    // More than 95 distinct values out of 100 draws.
    EXPECT_GT(ids.size(), 95u);
}

// ---- the alarm pull

class SoupPull : public SoupReader {
protected:
    // Adds a bound session to the reader fixture, so a pull can go out while answers arrive
    // through Read.
    void SetUp() override
    {
        SoupReader::SetUp();
        soup.SetSession(&t, &t);
    }
    std::string Answer(const char *status, const char *ticket)
    {
        return SoupPacket(std::string("<SOUP version=\"1.1\"><AlarmMsg cmd=\"pull\" status=\"") + status +
                          "\" ticket=\"" + ticket + "\"/></SOUP>");
    }
    // Waits until the pull went out (the puller is then waiting).
    void AwaitSent()
    {
        // Polls every millisecond, up to 20000 times.
        for (int i = 0; i < 20000 && t.Sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(t.Sent().empty());
    }
    zt::CaptureTransfer t;
};

TEST_F(SoupPull, AnswerWithAnotherTicketKeepsWaiting)
{
    std::atomic<int> result{99};
    // The pull runs on its own thread with ticket 555. result stays 99 until the pull returns.
    std::thread puller([&] { result = soup.PullAlarmMsg("img", 1, 555, 30); });
    AwaitSent();
    // An answer for ticket 554 is ignored, and 50 ms later the puller is still waiting.
    Read(Answer("success", "554"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(99, result.load()) << "the pull ended on another pull's answer";
    // A "not found" answer for the matching ticket ends the pull with -1.
    Read(Answer("not found", "555"));
    puller.join();
    EXPECT_EQ(-1, result.load());
    TiXmlDocument doc;
    // The sent pull carries the requested ticket and type.
    doc.Parse(SoupText(t.Sent()[0]).c_str());
    TiXmlElement *pull = doc.RootElement()->FirstChildElement();
    EXPECT_STREQ("555", pull->Attribute("ticket"));
    EXPECT_STREQ("img", pull->Attribute("type"));
}

TEST_F(SoupPull, NoAnswerAndUnbindingAnswerFailure)
{
    // An earlier success does not make a later pull that times out succeed.
    std::thread answer([&] {
        AwaitSent();
        Read(Answer("success", "1"));
    });
    EXPECT_EQ(0, soup.PullAlarmMsg("img", 0, 1, 30));
    answer.join();
    // Ticket 2 with timeout 1 and no answer gives -2, so the earlier success for ticket 1 is not
    // reused.
    EXPECT_EQ(-2, soup.PullAlarmMsg("img", 0, 2, 1));

    // Unbinding the session wakes a waiting pull.
    size_t before = t.Sent().size();
    std::atomic<int> result{99};
    std::thread puller([&] { result = soup.PullAlarmMsg("img", 0, 3, 30); });
    // Waits for a new message, since t already holds the earlier pulls.
    for (int i = 0; i < 20000 && t.Sent().size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Unbinding the session while the pull waits makes it return -2.
    soup.SetSession(nullptr, nullptr);
    puller.join();
    EXPECT_EQ(-2, result.load());
}

// ---- a mutation loop over the reader

TEST_F(SoupReader, MutatedPacketsAreReadWithinTheirBytes)
{
    // One seed per kind of message the reader handles, each valid before it is mutated.
    std::vector<std::string> seeds = {
        Auth("usr=\"admin\" psw=\"x\" error=\"0\""),
        Settings("<vin0><stream0 name=\"m.H264\" size=\"1x2\"/><stream1 name=\"s.H265\" size=\"3x4\"/></vin0>"),
        Vcon("cmd=\"data\" id=\"1\" length=\"5\"", "hello"),
        SoupPacket("<SOUP version=\"1.1\"><VoP2P cmd=\"data\" length=\"4\" timestamp_ms=\"1\" enc=\"G711A\" "
                   "samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" compress=\"1.0\"/></SOUP>",
                   "abcd"),
        AlarmData("6", "<img src=\"s\" enc=\"jpeg\" width=\"1\" height=\"1\" framerate=\"1\"/>", "012345"),
        SoupPacket("<SOUP version=\"1.1\"><Live frametype=\"1\" framesize=\"3\" timestamp_ms=\"40\" ticket=\"1\">"
                   "<video enc=\"H264\" width=\"1\" height=\"1\" framerate=\"1\"/></Live></SOUP>",
                   "vvv"),
        SoupPacket("<SOUP version=\"1.1\"><Replay cmd=\"onfetch\" total=\"2\"><s>a</s></Replay></SOUP>"),
        SoupPacket("<SOUP version=\"1.0\"><streamreq cam_des=\"c\" error=\"-1\"/></SOUP>"),
    };
    // Boundary numbers: negative, just past the 32-bit signed range in both directions, zero, and
    // far beyond 64 bits.
    const char *numbers[] = {"-1", "2147483648", "99999999999999999999", "0", "-2147483649"};
    // A fixed seed makes every run mutate the same way, so a failing round can be repeated.
    std::mt19937 rng(110);
    for (int round = 0; round < 20000; ++round) {
        // The seeds are used in turn, and each round mutates a fresh copy.
        std::string p = seeds[static_cast<size_t>(round) % seeds.size()];
        switch (rng() % 5) {
        // Truncates to any length from 0 up to the full packet.
        case 0: p.resize(rng() % (p.size() + 1)); break;
        case 1:
            // Flips one random bit in each of three random bytes.
            for (int k = 0; k < 3; ++k) p[rng() % p.size()] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 2: {  // a stated number becomes huge, negative or odd
            // Finds an attribute value at or after a random position and replaces it with one of
            // the numbers.
            size_t q = p.find("=\"", rng() % p.size());
            if (q != std::string::npos) {
                size_t e = p.find('"', q + 2);
                if (e != std::string::npos) p.replace(q + 2, e - q - 2, numbers[rng() % 5]);
            }
            break;
        }
        // Inserts 1 to 4 copies of one of '<', '>', '/', '"' or a NUL byte, all five being
        // characters of the literal.
        case 3: p.insert(rng() % p.size(), std::string(1 + rng() % 4, "<>/\"\0"[rng() % 5])); break;
        case 4: {  // nesting far beyond the limit
            std::string deep;
            for (int i = 0; i < 2000; ++i) deep += "<n>";
            // Inserts 2000 levels after the first '>', far beyond the depth limit.
            p.insert(p.find('>') + 1, deep);
            break;
        }
        }
        // The result is ignored. Read's unchanged-packet check and the bounds check in each
        // handler are the assertions.
        Read(p);
        // Stops at the first failing round and reports its number, so one fault does not flood the
        // output.
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

}  // namespace
