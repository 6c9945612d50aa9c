// SOUP: binding, events and the writers. The reader is in SoupReader.cpp.

#include "Soup.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "ClientInfo.h"
#include "cross_log.h"
#include "cross_util.h"
#include "soup_text.h"

using zentoa::soup::FormatRequest;
using zentoa::soup::XmlEscape;

namespace {

// Buffer sizes of the requests.
const size_t kRequestSize = 1024;
const size_t kShortRequestSize = 256;  // settings, AlarmMsg
const size_t kTalkCallSize = 512;      // VoP2P call and hangup
const size_t kReplaySize = 2048;
const size_t kChannelListSize = 512;
const size_t kTalkHeadSize = 512;

// The tick count in full, used as the ticket attribute of settings, ptz and VoP2P requests.
unsigned long ticket() { return static_cast<unsigned long>(GetTickCount()); }

// The channel numbers (one signed byte each) joined by "|"; false when they
// do not fit.
bool channelList(const char *channels, int count, char *out, size_t size)
{
    // Emptied first, so a count of 0 gives "" and true. For example, channels {0, 3, -1} give
    // "0|3|-1". The cast to signed char prints bytes above 127 as negative numbers.
    out[0] = '\0';
    if (count > 0 && channels == nullptr) return false;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        int n = FormatRequest(out + used, size - used, i == 0 ? "%d" : "|%d", static_cast<signed char>(channels[i]));
        // A negative count means the rest of the list did not fit.
        if (n < 0) return false;
        used += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// With every handler null, an event nobody registered reaches ProtocolEventCall and answers 0.
SOUP::SOUP() { memset(eventTable_, 0, sizeof eventTable_); }

SOUP::~SOUP() = default;

void SOUP::SetSession(Transfer *transfer, void *session)
{
    {
        // Both fields are replaced under sendLock_, so send never sees the transfer of one binding
        // paired with the session of another.
        std::lock_guard<std::mutex> hold(sendLock_);
        transfer_ = transfer;
        session_ = session;
    }
    if (transfer == nullptr) {
        // A pull in progress will get no answer over this session.
        std::lock_guard<std::mutex> hold(pullLock_);
        pullCv_.notify_all();
    }
}

void SOUP::SetOvixId(const char *id)
{
    std::lock_guard<std::mutex> hold(idLock_);
    // Writes under idLock_, which CheckUserMsg also takes while it reads the id.
    zentoa::soup::CopyCut(ovixId_, sizeof ovixId_, id, sizeof ovixId_ - 1);
}

int SOUP::SetProtocolEvent(_enProtocolEvent event, EventHandler handler, void *user)
{
    // An event outside the table answers 2. A null handler is stored as given and makes the event
    // silent.
    if (event < 0 || event >= SOUP_EVENT_COUNT) return 2;
    eventTable_[event] = EventEntry{event, handler, user};
    return 0;
}

int SOUP::ProtocolEventCall(_enProtocolEvent event, void *record, unsigned length)
{
    if (event < 0 || event >= SOUP_EVENT_COUNT) return 2;
    const EventEntry &e = eventTable_[event];
    if (e.handler == nullptr) return 0;
    // The handler's return value becomes the caller's result.
    return e.handler(event, record, length, e.user);
}

void SOUP::SetVconSink(VconSink *sink) { vconSink_.store(sink); }

int SOUP::send(const char *message, unsigned long length)
{
    // The transfer is called while the lock is held, so sends from different threads go out one at
    // a time and the binding cannot change during a send.
    std::lock_guard<std::mutex> hold(sendLock_);
    if (transfer_ == nullptr) return -1;
    return transfer_->SendData(session_, const_cast<char *>(message), length);
}

// A request with binary data: the text of n characters, its NUL, the data,
// as one message (the transfer keeps messages whole).
int SOUP::sendWithData(const char *head, int n, const void *data, unsigned long length)
{
    // For example, a 60-character head with 100 data bytes gives 60 + 1 + 100 = 161 bytes; the
    // head is copied together with its NUL.
    unsigned long total = static_cast<unsigned long>(n) + 1 + length;
    char *msg = static_cast<char *>(malloc(total));
    if (msg == nullptr) return -1;
    memcpy(msg, head, static_cast<size_t>(n) + 1);
    if (length > 0) memcpy(msg + n + 1, data, length);
    int r = send(msg, total);
    free(msg);
    return r;
}

// A request of text only: the text and its terminating NUL.
int SOUP::sendText(const char *text, int length)
{
    if (length < 0) {
        ZLOG_ERROR("SOUP request does not fit its buffer; not sent");
        return -1;
    }
    // The +1 sends the terminating NUL that ends every SOUP text.
    return send(text, static_cast<unsigned long>(length) + 1);
}

int SOUP::CheckUserMsg(const char *user, const char *password)
{
    std::string id;
    {
        std::lock_guard<std::mutex> hold(idLock_);
        id = XmlEscape(ovixId_);
    }
    std::string info[5];
    // Indices 0 to 4 fill nat, client, imei, isp and buddleid, in that order.
    for (int i = 0; i < 5; ++i) info[i] = XmlEscape(ClientInfo::GetClientInfo(i));
    std::string u = XmlEscape(user), p = XmlEscape(password);
    char buf[kRequestSize];
    int n = FormatRequest(buf, sizeof buf,
                          "<SOUP version=\"1.0\"><auth usr=\"%s\" psw=\"%s\" ovixid=\"%s\" nat=\"%s\" client=\"%s\" "
                          "imei=\"%s\" isp=\"%s\" buddleid=\"%s\"/></SOUP>",
                          u.c_str(), p.c_str(), id.c_str(), info[0].c_str(), info[1].c_str(), info[2].c_str(),
                          info[3].c_str(), info[4].c_str());
    int r = sendText(buf, n);
    memset(buf, 0, sizeof buf);  // it held the password
    return r;
}

int SOUP::GetChannelCountMsg()
{
    char buf[kRequestSize];
    return sendText(buf, FormatRequest(buf, sizeof buf, "<SOUP version=\"1.0\"><devinfo camcnt=\"\"/></SOUP>"));
}

int SOUP::GetStreamDes()
{
    char buf[kShortRequestSize];
    return sendText(buf, FormatRequest(buf, sizeof buf,
                                       "<SOUP version=\"1.0\"><settings method=\"read\" ticket=\"%lu\"><vin0/>"
                                       "</settings></SOUP>",
                                       ticket()));
}

int SOUP::OpenChannel(int channel, int stream, bool open)
{
    char buf[kRequestSize];
    return sendText(buf, FormatRequest(buf, sizeof buf,
                                       "<SOUP version=\"1.0\"><streamreq ch=\"vin%d\" stream=\"stream%d\" "
                                       "opt=\"%s\"/></SOUP>",
                                       channel, stream, open ? "start" : "stop"));
}

int SOUP::PtzCtlEx(int channel, Protocol::REMOTE_PTZ_CMD command, bool start, char param1, char)
{
    // start: act, param1 (-1 = the caller's), param2; stop: "stop" 0 0 unless said.
    struct Move {
        const char *act;
        int p1;
        int p2;
        const char *stopAct;
        int stopP1;
    };
    static const Move moves[] = {
        {"up", -1, 0, "stop", 0},      {"down", -1, 0, "stop", 0},   {"left", -1, 0, "stop", 0},
        {"right", -1, 0, "stop", 0},   {"auto", 1, 0, "auto", 0},    {"focus_f", -1, 0, "stop", 0},
        {"focus_n", -1, 0, "stop", 0}, {"zoom_i", -1, 0, "stop", 0}, {"zoom_o", -1, 0, "stop", 0},
        {"iris_o", -1, 0, "stop", 0},  {"iris_c", -1, 0, "stop", 0}, {"aux1", 1, 1, "aux", 1},
        {"aux2", 2, 1, "aux", 2},
    };
    // An index outside the table does nothing on start and answers 0; on stop it sends a plain
    // "stop". A p1 of -1 takes the caller's param1. For example, aux2 on start sends "aux2" 2 1
    // and on stop sends "aux" 2 0. The caller's param2 is never used.
    int c = static_cast<int>(command);
    if (c < 0 || c >= static_cast<int>(sizeof moves / sizeof moves[0])) {
        if (start) return 0;
        return PtzCtrl(channel, "stop", 0, 0);
    }
    const Move &m = moves[c];
    if (!start) return PtzCtrl(channel, m.stopAct, static_cast<char>(m.stopP1), 0);
    return PtzCtrl(channel, m.act, m.p1 < 0 ? param1 : static_cast<char>(m.p1), static_cast<char>(m.p2));
}

int SOUP::PtzCtrl(int channel, const char *act, char param1, char param2)
{
    {
        std::lock_guard<std::mutex> hold(sendLock_);
        // Unlike the other writers, this one also refuses when the session is null. The lock is
        // released before the request is built.
        if (transfer_ == nullptr || session_ == nullptr) return -1;
    }
    std::string a = XmlEscape(act);
    char buf[kRequestSize];
    return sendText(buf,
                    FormatRequest(buf, sizeof buf,
                                  "<SOUP version=\"1.0\"><ptz chl=\"%d\" act=\"%s\" param1=\"%d\" param2=\"%d\" "
                                  "ticket=\"%lu\"/></SOUP>",
                                  channel, a.c_str(), static_cast<int>(param1), static_cast<int>(param2), ticket()));
}

int SOUP::VconCreate(const char *application, void *)
{
    int id = GenVconId();
    std::string app = XmlEscape(application);
    char buf[kRequestSize];
    // The send result is ignored: the id goes back to the caller even when nothing was sent.
    sendText(buf, FormatRequest(buf, sizeof buf,
                                "<SOUP version=\"1.1\"><vcon cmd=\"create\" id=\"%d\" app=\"%s\" />"
                                "</SOUP>",
                                id, app.c_str()));
    return id;
}

int SOUP::VconSend(int id, const void *data, unsigned long length)
{
    // The length attribute is written with %d, so a length above INT_MAX is refused.
    if ((data == nullptr && length > 0) || length > static_cast<unsigned long>(INT_MAX)) return -1;
    char head[kRequestSize];
    int n =
        FormatRequest(head, sizeof head, "<SOUP version=\"1.1\"><vcon cmd=\"data\" id=\"%d\" length=\"%d\"/></SOUP>",
                      id, static_cast<int>(length));
    if (n < 0) return -1;
    return sendWithData(head, n, data, length);
}

int SOUP::VconDestroy(int id)
{
    char buf[kRequestSize];
    return sendText(
        buf, FormatRequest(buf, sizeof buf, "<SOUP version=\"1.1\"><vcon cmd=\"destroy\" id=\"%d\" /></SOUP>", id));
}

int SOUP::VoP2PCall(int talkChannel)
{
    char buf[kTalkCallSize];
    return sendText(buf, FormatRequest(buf, sizeof buf,
                                       "<SOUP version=\"1.1\"><VoP2P cmd=\"call\" talkChn=\"%d\" ticket=\"%lu\"/>"
                                       "</SOUP>",
                                       talkChannel, ticket()));
}

int SOUP::VoP2PHangup()
{
    char buf[kTalkCallSize];
    return sendText(buf,
                    FormatRequest(buf, sizeof buf,
                                  "<SOUP version=\"1.1\"><VoP2P cmd=\"hangup\" ticket=\"%lu\"/></SOUP>", ticket()));
}

int SOUP::VoP2PTalkSend(const void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                        int sampleRate, int sampleWidth, int channels, float compress)
{
    if (data == nullptr && length > 0) return -1;
    std::string enc = XmlEscape(encoding);
    std::string ratio = zentoa::soup::OneDecimal(compress);
    char head[kTalkHeadSize];
    int n = FormatRequest(head, sizeof head,
                          "<SOUP version=\"1.1\"><VoP2P cmd=\"data\"  length=\"%lu\" source=\"client\" "
                          "timestamp_ms=\"%llu\" enc=\"%s\" samplerate=\"%d\" samplewidth=\"%d\" channels=\"%d\" "
                          "compress=\"%s\" ticket=\"%llu\" /></SOUP>",
                          length, timestampMs, enc.c_str(), sampleRate, sampleWidth, channels, ratio.c_str(),
                          static_cast<unsigned long long>(GetTickCount()));
    // Nothing is sent when the head does not fit; the audio is dropped with it.
    if (n < 0) {
        ZLOG_ERROR("SOUP talk head does not fit its buffer; not sent");
        return -1;
    }
    return sendWithData(head, n, data, length);
}

int SOUP::PullAlarmMsg(const char *kind, int channel, long ticket, int timeoutSeconds)
{
    Transfer *bound;
    {
        std::lock_guard<std::mutex> hold(pullLock_);
        // The state is reset before the request goes out, so an answer to an earlier pull cannot
        // be counted. pullStatus_ starts as -2, the failure answer.
        pullTicket_ = ticket;
        pullAnswered_ = false;
        pullStatus_ = -2;
    }
    std::string k = XmlEscape(kind);
    char buf[kShortRequestSize];
    int n = FormatRequest(buf, sizeof buf,
                          "<SOUP version=\"1.1\"><AlarmMsg cmd=\"pull\" chn=\"%d\" ticket=\"%ld\" type=\"%s\" />"
                          "</SOUP>",
                          channel, ticket, k.c_str());
    // A failed send answers -2 without waiting.
    if (sendText(buf, n) != 0) return -2;
    // A timeout of zero or less puts the deadline at now, so the predicate is tested once and the
    // call returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
    std::unique_lock<std::mutex> hold(pullLock_);
    pullCv_.wait_until(hold, deadline, [&] {
        if (pullAnswered_) return true;
        // sendLock_ is taken while pullLock_ is held. SetSession releases sendLock_ before it
        // takes pullLock_, so the two locks are never waited on in opposite order.
        std::lock_guard<std::mutex> send(sendLock_);
        bound = transfer_;
        return bound == nullptr;
    });
    // Only a recorded answer gives a status; a timeout or an unbound session gives -2.
    return pullAnswered_ ? pullStatus_ : -2;
}

int SOUP::FetchRecLists(const char *channels, int count, long start, long end, int type, int, int)
{
    char list[kChannelListSize];
    if (!channelList(channels, count, list, sizeof list)) return -1;
    char buf[kRequestSize];
    // Here the ticket is whole seconds of the 32-bit tick count. start and end are cut to int.
    return sendText(buf, FormatRequest(buf, sizeof buf,
                                       "<SOUP version=\"1.1\"><Replay ticket=\"%u\" cmd=\"fetch\" chn=\"%s\" "
                                       "starttime=\"%d\" endtime=\"%d\" type=\"%d\"/></SOUP>",
                                       static_cast<uint32_t>(GetTickCount()) / 1000, list, static_cast<int>(start),
                                       static_cast<int>(end), type));
}

void SOUP::Replay(const char *command, const char *channels, int count, int start, int end, int type)
{
    // Answers nothing. An unknown command, or a channel list that does not fit, sends nothing.
    if (command == nullptr) return;
    unsigned t = static_cast<uint32_t>(GetTickCount()) / 1000;
    char buf[kReplaySize];
    int n = -1;
    if (strcmp(command, "play") == 0) {
        char list[kChannelListSize];
        if (!channelList(channels, count, list, sizeof list)) return;
        n = FormatRequest(buf, sizeof buf,
                          "<SOUP version=\"1.1\"><Replay ticket=\"%u\" cmd=\"%s\" chn=\"%s\"  starttime=\"%d\" "
                          "endtime=\"%d\" type=\"%d\"/></SOUP>",
                          t, command, list, start, end, type);
    } else if (strcmp(command, "pause") == 0 || strcmp(command, "continue") == 0 || strcmp(command, "stop") == 0) {
        n = FormatRequest(buf, sizeof buf, "<SOUP version=\"1.1\"><Replay ticket=\"%u\" cmd=\"%s\" /></SOUP>", t,
                          command);
    } else if (strcmp(command, "seek") == 0) {
        n = FormatRequest(buf, sizeof buf,
                          "<SOUP version=\"1.1\"><Replay ticket=\"%u\" cmd=\"%s\" starttime=\"%d\" endtime=\"%d\" "
                          "type=\"%d\"/></SOUP>",
                          t, command, start, end, type);
    } else {
        return;
    }
    sendText(buf, n);
}

int SOUP::SendData(const void *data, unsigned long length)
{
    if (data == nullptr) return -1;
    // Sends the bytes exactly as given, with no NUL added.
    return send(static_cast<const char *>(data), length);
}

int SOUP::AlarmMsgTypeStr2Type(const char *kind)
{
    // A kind's index is its type number: "text" is 0 and "video" is 5. Matching is case-sensitive,
    // and a null or unknown kind answers -1.
    static const char *const kinds[] = {"text", "audio", "small_img", "img", "large_img", "video"};
    if (kind != nullptr) {
        for (int i = 0; i < 6; ++i) {
            if (strcmp(kind, kinds[i]) == 0) return i;
        }
    }
    ZLOG_TRACE("Not Support AlarmMsgType:%s", kind != nullptr ? kind : "(null)");
    return -1;
}
