// The client's life and its forwarding: operations go down to the winning
// protocol, callbacks of the protocols go up to the attached sink on the
// thread that delivered them. The frame path takes no lock of the client.

#include "QuorClient.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "cross_log.h"

// Only kind 0 yields a client; any other kind gives null. A client that could not create every
// protocol instance is deleted here rather than returned, so a non-null result always holds a full
// protocol set.
IClient *CreateClient(int kind)
{
    if (kind != 0) return nullptr;
    QuorClient *client = new (std::nothrow) QuorClient();
    if (client != nullptr && !client->complete()) {
        delete client;
        return nullptr;
    }
    return client;
}

// Deleting runs the destructor, which first waits for every connect, connector, disconnect and
// close-delay thread of the client before the protocols are closed and freed.
void DestroyClient(IClient *client) { delete client; }

// The sink starts at the built-in default. Every protocol slot is created and given this client as
// its sink, so the protocols' callbacks arrive in the On* methods below. A slot whose creation
// failed stays null, and complete() then reports it.
QuorClient::QuorClient() : services_(zentoa::CurrentClientServices()), sink_(&defaultSink_)
{
    memset(&statisticsTask_, 0, sizeof statisticsTask_);
    for (Protocol::_enProtocolType t = Protocol::PROTOCOL_BUBBLE; static_cast<int>(t) < Protocol::kProtocolCount; ++t) {
        protocols_[t] = Protocol::CreateProtocolIns(t);
        if (protocols_[t] != nullptr) protocols_[t]->setSink(this);
    }
}

bool QuorClient::complete() const
{
    for (Protocol *p : protocols_)
        if (p == nullptr) return false;
    return true;
}

// Returns a copy taken under labelLock_, so a log line can keep using the text while the connect
// thread rewrites label_ through setLabel.
QuorClient::Label QuorClient::label() const
{
    Label copy;
    std::lock_guard<std::mutex> hold(labelLock_);
    memcpy(copy.text, label_, sizeof copy.text);
    return copy;
}

void QuorClient::setLabel()
{
    // Formed whole, then cut to the label's 79 characters.
    char whole[sizeof deviceId_ + sizeof host_ + 8];
    // whole holds the widest case: a 63-character id, "/", a 63-character host, ":", a five-digit
    // port and the terminator make 134 bytes, within the 136 of the buffer.
    snprintf(whole, sizeof whole, "%s/%s:%u", deviceId_, host_, static_cast<unsigned>(port_));
    std::lock_guard<std::mutex> hold(labelLock_);
    snprintf(label_, sizeof label_, "%.79s", whole);
}

// The thread handle is not kept, so nothing here joins the thread; callers count their threads and
// wait on cv_ instead. A nonzero result is treated by every caller as a failed start.
int QuorClient::startThread(const char *role, void *(*entry)(void *), void *arg)
{
    pthread_t handle = 0;
    return services_.startThread(role, &handle, entry, arg);
}

// The sink is read once per event. After the disconnect thread detaches it, sink_ is null and the
// event is dropped.
void QuorClient::connectionStatusEvent(int code, int arg)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr) sink->OnConnectStatusChange(code, arg);
}

// Connect2 always fails.
int QuorClient::Connect2(char *, const char *, unsigned, unsigned, int, int) { return -1; }

int QuorClient::GetConnectStatus() { return status_.load(); }

// Null restores the default sink instead of being stored, so only the disconnect thread's exchange
// can leave sink_ empty.
void QuorClient::setSink(IClientSink *sink) { sink_.store(sink != nullptr ? sink : &defaultSink_); }

// ---- operations on the winner

int QuorClient::CheckUser(char *user, char *password)
{
    // The credentials are kept, with an empty string for null, before the caller's own pointers
    // are forwarded. Without a winner the result is 3.
    CMutexHold hold(protocolLock_);
    snprintf(user_, sizeof user_, "%s", user != nullptr ? user : "");
    snprintf(password_, sizeof password_, "%s", password != nullptr ? password : "");
    Protocol *p = current();
    return p != nullptr ? p->CheckUser(user, password) : 3;
}

int QuorClient::OpenChannel(int channel, int stream)
{
    CMutexHold hold(protocolLock_);
    // The pair is remembered so that CloseChannel can later close the same channel and stream.
    channel_ = channel;
    stream_ = stream;
    ZLOG_START("[MILESTONE][%s] client[%p] openchannel ch%d_%d.264.....", label().text, static_cast<void *>(this),
               channel, stream);
    Protocol *p = current();
    return p != nullptr ? p->OpenChannel(channel, stream, true) : -1;
}

void QuorClient::CloseChannel()
{
    CMutexHold hold(protocolLock_);
    Protocol *p = current();
    int result = 0;
    // Closing reuses OpenChannel with false. With no winner or no open pair the call is skipped,
    // result stays 0, and the pair is cleared. A nonzero result keeps the pair, so a later
    // CloseChannel tries the same pair again.
    if (p != nullptr && channel_ >= 0 && stream_ >= 0) result = p->OpenChannel(channel_, stream_, false);
    if (result == 0) {
        channel_ = -1;
        stream_ = -1;
    }
    // Resetting the count lets the first frames of the next stream log milestones again in
    // OnStreamEx.
    bytesReceived_.store(0);
}

void QuorClient::ptzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2)
{
    CMutexHold hold(protocolLock_);
    Protocol *p = current();
    if (p == nullptr) return;
    int c = static_cast<int>(cmd);
    // Commands outside 0..PTZ_CMD_AUX2 reach the protocol as PTZ_CMD_NONE. For example, a value
    // cast from -1 is sent as PTZ_CMD_NONE, while start and both parameters pass unchanged.
    REMOTE_PTZ_CMD passed = c >= 0 && c <= Protocol::PTZ_CMD_AUX2 ? cmd : Protocol::PTZ_CMD_NONE;
    p->PtzCtrl(channel, passed, start, param1, param2);
}

int QuorClient::getChannelCount()
{
    CMutexHold hold(protocolLock_);
    Protocol *p = current();
    return p != nullptr ? p->getChannelCount() : -1;
}

int QuorClient::startMotionDetection()
{
    CMutexHold hold(protocolLock_);
    Protocol *p = current();
    return p != nullptr ? p->startMotionDetection() : -1;
}

int QuorClient::stopMotionDetection()
{
    CMutexHold hold(protocolLock_);
    Protocol *p = current();
    return p != nullptr ? p->stopMotionDetection() : -1;
}

int QuorClient::getStreamDes(_tagStreamDes &des)
{
    Protocol *p = current();
    if (p == nullptr) return -1;
    Protocol::_tagStreamDes got;
    memset(&got, 0, sizeof got);
    if (p->getStreamDes(got) != 0) return -1;
    // The count is clamped to 0..10 before the copy, and des.count reports the clamped number. For
    // example, a protocol count of 14 copies 10 entries, and a count of -3 copies none.
    int count = got.count < 0 ? 0 : got.count > 10 ? 10 : got.count;
    des.count = count;
    memcpy(des.entries, got.entries, static_cast<size_t>(count) * sizeof got.entries[0]);
    return 0;
}

int QuorClient::VconCreate(const char *application)
{
    Protocol *p = current();
    return p != nullptr ? p->VconCreate(application) : -1;
}

int QuorClient::VconSend(int id, const void *data, unsigned long length)
{
    Protocol *p = current();
    return p != nullptr ? p->VconSend(id, data, length) : -1;
}

int QuorClient::VconDestroy(int id)
{
    Protocol *p = current();
    return p != nullptr ? p->VconDestroy(id) : -1;
}

const char *QuorClient::ProtoName()
{
    Protocol *p = current();
    return p != nullptr ? p->ProtoName() : "BadProtoName";
}

const char *QuorClient::ConnectStepStr(const char *protocol)
{
    static const char *const names[] = {"BUBBLE", "HOLE", "TURN"};
    // The name is compared case-insensitively with the three names, and its position i is used as
    // the index into protocols_. A null or unknown name is logged and gives null.
    for (int i = 0; protocol != nullptr && i < 3; ++i) {
        if (strcasecmp(protocol, names[i]) == 0) {
            return protocols_[i]->ConnectStepStr();
        }
    }
    ZLOG_ERROR("ConnectStatusStr calls with invalid proto:%s", protocol != nullptr ? protocol : "(null)");
    return nullptr;
}

int QuorClient::UsedWebsocket()
{
    Protocol *p = current();
    // The result is 1 only while the winner is the websocket instance. With no winner it is 0.
    return p != nullptr && p == protocols_[Protocol::PROTOCOL_SOUP_OVER_WEBSOCKET] ? 1 : 0;
}

int QuorClient::VoP2PCall(int talkChannel)
{
    Protocol *p = current();
    return p != nullptr ? p->VoP2PCall(talkChannel) : -1;
}

int QuorClient::VoP2PHangup()
{
    Protocol *p = current();
    return p != nullptr ? p->VoP2PHangup() : -1;
}

int QuorClient::VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                              int sampleRate, int sampleWidth, int channels, float compress)
{
    Protocol *p = current();
    return p != nullptr
               ? p->VoP2PTalkSend(data, length, timestampMs, encoding, sampleRate, sampleWidth, channels, compress)
               : -1;
}

int QuorClient::PullAlarmMsg(const char *kind, int channel, long ticket)
{
    Protocol *p = current();
    return p != nullptr ? p->PullAlarmMsg(kind, channel, ticket) : -1;
}

int QuorClient::SendData(void *data, unsigned long length)
{
    Protocol *p = current();
    // SendData, FetchRecLists and Replay also require the connected status. While the client is
    // connecting or closing they return -1, even if a current protocol is still set.
    return p != nullptr && connected() ? p->SendData(data, length) : -1;
}

int QuorClient::FetchRecLists(char *channels, int count, long start, long end, int type, int a, int b)
{
    Protocol *p = current();
    return p != nullptr && connected() ? p->FetchRecLists(channels, count, start, end, type, a, b) : -1;
}

int QuorClient::Replay(const char *command, char *channels, int count, int start, int end, int type)
{
    Protocol *p = current();
    return p != nullptr && connected() ? p->Replay(command, channels, count, start, end, type) : -1;
}

int QuorClient::SetTcptServer(const char *host, unsigned short port)
{
    // A null host is rejected, and a host longer than 63 characters is cut by snprintf. The
    // websocket connector reads these fields under the same relayLock_.
    if (host == nullptr) return -1;
    ZLOG_TRACE("SetTcptServer [%s/%u]", host, static_cast<unsigned>(port));
    std::lock_guard<std::mutex> hold(relayLock_);
    snprintf(relayHost_, sizeof relayHost_, "%s", host);
    relayPort_ = port;
    return 0;
}

int QuorClient::GetTcptServer(char *buffer, int size, unsigned short *port)
{
    if (buffer == nullptr || port == nullptr || size <= 0) return -1;
    std::lock_guard<std::mutex> hold(relayLock_);
    size_t length = strlen(relayHost_);
    // The buffer must hold the whole host plus its terminator. For example, a 13-character host
    // needs a size of at least 14; with less, -1 is returned and nothing is written.
    if (static_cast<size_t>(size) < length + 1) return -1;
    memcpy(buffer, relayHost_, length + 1);
    *port = relayPort_;
    ZLOG_TRACE("GetTcptServer [%s/%u]", relayHost_, static_cast<unsigned>(relayPort_));
    return 0;
}

// ---- callbacks of the protocols

void QuorClient::OnIFrame()
{
    IClientSink *sink = sink_.load();
    // Stream-related callbacks go up only while the status is connected. Motion, refusal,
    // virtual-connection data and connect requests pass regardless of status.
    if (sink != nullptr && connected()) sink->OnIFrame();
}

void QuorClient::OnStream(void *data, unsigned length, unsigned frameType, unsigned long long timestamp, unsigned width,
                          unsigned height, unsigned sampleRate, unsigned sampleWidth, unsigned channels,
                          const char *codec)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr && connected())
        sink->OnStream(data, length, frameType, timestamp, width, height, sampleRate, sampleWidth, channels, codec);
}

void QuorClient::OnStreamEx(void *data, unsigned length, unsigned frameType, unsigned long long timestamp,
                            unsigned width, unsigned height, char *videoCodec, unsigned sampleRate,
                            unsigned sampleWidth, unsigned channels, char *audioCodec)
{
    IClientSink *sink = sink_.load();
    if (sink == nullptr || !connected()) return;
    // fetch_add returns the total before this frame, and a frame is logged only while that total
    // is under 1000. With 600-byte frames, the first is logged (before 0), the second too (before
    // 600), and the third is not (before 1200).
    unsigned long long before = bytesReceived_.fetch_add(length, std::memory_order_relaxed);
    if (before < 1000) {
        ZLOG_START("[MILESTONE][%s] client[%p] Recvd Frames type:%u size:%u", label().text, static_cast<void *>(this),
                   frameType, length);
    }
    sink->OnStreamEx(data, length, frameType, timestamp, width, height, videoCodec, sampleRate, sampleWidth, channels,
                     audioCodec);
}

void QuorClient::OnMotionDetectionSignal(bool active)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr) sink->OnMotionDetectionSignal(active);
}

void QuorClient::OnConnectRefuse()
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr) sink->OnConnectRefuse();
}

void QuorClient::OnVconRecv(int id, void *data, unsigned long length)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr) sink->OnVconRecv(id, data, length);
}

void QuorClient::OnConnectReq(int a, int b, unsigned ipv4, unsigned short port, unsigned c)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr) sink->OnConnectReq(a, b, ipv4, port, c);
}

void QuorClient::OnStreamReqOpen(int channel, int stream, const char *text)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr && connected()) sink->OnStreamReqOpen(channel, stream, text);
}

void QuorClient::OnRecvAlarmMsgImg(int kind, int channel, long ticket, const char *source, const char *encoding,
                                   int width, int height, int frameRate, int totalLength, int chunkLength, void *data)
{
    IClientSink *sink = sink_.load();
    if (sink == nullptr || !connected()) return;
    // Alarm image chunks count toward the bytes that Close turns into throughput. A chunk length
    // of zero or less adds nothing.
    if (chunkLength > 0) bytesReceived_.fetch_add(static_cast<unsigned long long>(chunkLength));
    sink->OnRecvAlarmMsgImg(kind, channel, ticket, source, encoding, width, height, frameRate, totalLength, chunkLength,
                            data);
}

void QuorClient::OnFetchRecLists(const char *text, int length)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr && connected()) sink->OnFetchRecLists(text, length);
}

void QuorClient::OnReplayData(unsigned channel, void *data, unsigned length, int frameType,
                              unsigned long long timestamp, const char *codec, int width, int height, int frameRate,
                              int sampleRate, int sampleWidth, int channels, float compress)
{
    IClientSink *sink = sink_.load();
    if (sink != nullptr && connected())
        sink->OnReplayData(channel, data, length, frameType, timestamp, codec, width, height, frameRate, sampleRate,
                           sampleWidth, channels, compress);
}
