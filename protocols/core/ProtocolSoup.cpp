/*
 * Runs the SOUP protocol over a transfer session. Packs arrive at OnPack: stream frames go
 * straight to the sink, and everything else goes to the SOUP parser, whose events come back
 * through EventCallback. Login, channel count, stream descriptions and talk each send a message,
 * then wait on waitCv_ under waitLock_ for the matching event or for the connection to change.
 * setState and setConnected notify the same condition variable, so these waits end as soon as the
 * connection goes. Virtual connections run through a Vcon over the same SOUP object.
 */
#include "ProtocolSoup.h"

#include <limits.h>
#include <string.h>

#include <chrono>

#include "cross_log.h"
#include "stream_frame.h"

namespace {

std::chrono::steady_clock::time_point after(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

template <class Done>
bool ProtocolSoup::waitAnswer(std::unique_lock<std::mutex> &hold, int ms, Done done)
{
    // wait_until with a predicate answers the predicate's last value, so a condition met at the
    // deadline still counts. Each real timeout is counted.
    if (waitCv_.wait_until(hold, after(ms), done)) return true;
    waitsTimedOut_.fetch_add(1);
    return false;
}

ProtocolSoup::ProtocolSoup() : sink_(&defaultSink_)
{
    memset(&des_, 0, sizeof des_);
    static const SOUP::_enProtocolEvent events[] = {
        SOUP::SOUP_EVENT_AUTH,        SOUP::SOUP_EVENT_CHANNEL_COUNT, SOUP::SOUP_EVENT_STREAM_DES,
        SOUP::SOUP_EVENT_TALK_ANSWER, SOUP::SOUP_EVENT_TALK_DATA,     SOUP::SOUP_EVENT_STREAM_REQ,
        SOUP::SOUP_EVENT_ALARM_DATA,
    };
    // Every listed event goes to EventCallback with this as its user pointer.
    for (SOUP::_enProtocolEvent e : events) soup_.SetProtocolEvent(e, EventCallback, this);
    vcon_ = CreateVconInstance(Vcon::VCON_OVER_SOUP, &soup_);
    // Data received on virtual connections comes back through OnVconRecv to the sink.
    vcon_->SetVconSink(this);
}

ProtocolSoup::~ProtocolSoup()
{
    if (vcon_ != nullptr) vcon_->SetVconSink(nullptr);
    DestroyVconInstance(Vcon::VCON_OVER_SOUP, &vcon_);
    // A transfer still set at destruction is deleted here. The cloud-negotiated protocols clear
    // transfer_ first, because theirs is shared.
    if (transfer_ != nullptr) {
        soup_.SetSession(nullptr, nullptr);
        transfer_->SetSink(session_, nullptr);
        delete transfer_;
        transfer_ = nullptr;
    }
}

int ProtocolSoup::EventCallback(SOUP::_enProtocolEvent event, void *record, unsigned, void *user)
{
    ProtocolSoup *self = static_cast<ProtocolSoup *>(user);
    switch (event) {
    // Each record is cast to the type that belongs to its event.
    case SOUP::SOUP_EVENT_AUTH: return self->SoupAuth(*static_cast<const SOUP::_tagSoupAuthAck *>(record));
    case SOUP::SOUP_EVENT_CHANNEL_COUNT: return self->SoupGetChannelCount(*static_cast<const int *>(record));
    case SOUP::SOUP_EVENT_STREAM_DES: return self->SoupGetStreamDes(*static_cast<const _tagStreamDes *>(record));
    case SOUP::SOUP_EVENT_TALK_ANSWER: return self->SoupVoP2PAnswer(static_cast<const char *>(record));
    case SOUP::SOUP_EVENT_TALK_DATA:
        return self->OnSoupVoP2PTalkRecv(static_cast<const SOUP::_tagSoupTalkData *>(record));
    case SOUP::SOUP_EVENT_STREAM_REQ:
        return self->OnSoupStreamReqOpen(static_cast<const SOUP::_tagSoupStreamReq *>(record));
    case SOUP::SOUP_EVENT_ALARM_DATA:
        return self->OnSoupAlarmMsgData(static_cast<const SOUP::_tagAlarmMsgImg *>(record));
    // Events outside the registered list answer 0.
    default: return 0;
    }
}

void ProtocolSoup::setState(State s)
{
    // Changing state under waitLock_ means a waiter testing its predicate cannot miss this notify.
    std::lock_guard<std::mutex> hold(waitLock_);
    state_.store(s);
    waitCv_.notify_all();
}

void ProtocolSoup::setConnected(bool on)
{
    std::lock_guard<std::mutex> hold(waitLock_);
    connected_.store(on);
    waitCv_.notify_all();
}

void ProtocolSoup::releaseTransfer()
{
    if (transfer_ == nullptr) return;
    soup_.SetSession(nullptr, nullptr);
    transfer_->SetSink(session_, nullptr);
    // The session is closed only when one exists, but the transfer is deleted either way.
    if (session_ != nullptr) transfer_->Close(session_);
    delete transfer_;
    transfer_ = nullptr;
    session_ = nullptr;
}

// Null falls back to the default sink, so sink() always has a target.
void ProtocolSoup::setSink(ProtocolSink *sink) { sink_.store(sink != nullptr ? sink : &defaultSink_); }

// ---- operations

int ProtocolSoup::PtzCtrl(int channel, REMOTE_PTZ_CMD cmd, bool start, char param1, char param2)
{
    return soup_.PtzCtlEx(channel, cmd, start, param1, param2);
}

int ProtocolSoup::OpenChannel(int channel, int stream, bool open)
{
    // Channel and stream are kept for OnSoupStreamReqOpen, which reports them.
    channel_.store(channel);
    stream_.store(stream);
    return soup_.OpenChannel(channel, stream, open);
}

int ProtocolSoup::CheckUser(char *user, char *password)
{
    // The codes are 0 accepted, 1 rejected, 2 gate closed, 3 send failed, and 4 no answer in
    // kLoginWaitMs.
    if (!loginGateOpen()) return 2;
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        // Clearing the flags before sending keeps an earlier answer from counting for this login.
        loginResult_ = false;
        loginAnswered_ = false;
    }
    if (soup_.CheckUserMsg(user, password) != 0) return 3;
    std::unique_lock<std::mutex> hold(waitLock_);
    waitAnswer(hold, kLoginWaitMs, [this] { return loginAnswered_ || !loginGateOpen(); });
    // The answer wins over a state change at the same moment.
    if (loginAnswered_) return loginResult_ ? 0 : 1;
    // With no answer, a gate that closed during the wait gives 2, while a pure timeout gives 4.
    return loginGateOpen() ? 4 : 2;
}

int ProtocolSoup::getChannelCount()
{
    if (state_.load() != kConnected) return -1;
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        // The count is reset to -1, so if the state leaves kConnected before any answer the
        // predicate ends the wait and -1 is returned.
        channelCount_ = -1;
        countAnswered_ = false;
    }
    if (soup_.GetChannelCountMsg() != 0) return -1;
    std::unique_lock<std::mutex> hold(waitLock_);
    bool done = waitAnswer(hold, kQueryWaitMs, [this] { return countAnswered_ || state_.load() != kConnected; });
    return done ? channelCount_ : -1;
}

int ProtocolSoup::getStreamDes(_tagStreamDes &des)
{
    if (state_.load() != kConnected) return -1;
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        des_.count = 0;
        desAnswered_ = false;
    }
    if (soup_.GetStreamDes() != 0) return -1;
    std::unique_lock<std::mutex> hold(waitLock_);
    waitAnswer(hold, kQueryWaitMs, [this] { return desAnswered_ || state_.load() != kConnected; });
    // A connection that went before the answer is a failure, not an empty list.
    if (!desAnswered_) return -1;
    des.count = des_.count;
    // des_.count is already held to 0..10 by SoupGetStreamDes, so at most ten entries are copied.
    memcpy(des.entries, des_.entries, sizeof des.entries[0] * static_cast<size_t>(des_.count));
    return 0;
}

int ProtocolSoup::VconCreate(const char *application) { return vcon_->VconCreate(application, &soup_); }

int ProtocolSoup::VconSend(int id, const void *data, unsigned long length) { return vcon_->VconSend(id, data, length); }

int ProtocolSoup::VconDestroy(int id) { return vcon_->VconDestroy(id); }

int ProtocolSoup::VoP2PCall(int talkChannel)
{
    if (!connected()) return -1;
    {
        std::lock_guard<std::mutex> hold(waitLock_);
        talkAnswered_.store(false);
        // The result is reset to 0, so an answer with an unrecognised status string reads as 0.
        talkResult_ = 0;
    }
    soup_.VoP2PCall(talkChannel);
    std::unique_lock<std::mutex> hold(waitLock_);
    waitAnswer(hold, kTalkWaitMs, [this] { return talkAnswered_.load() || !connected(); });
    // A lost connection or a timeout without an answer gives -1.
    if (talkAnswered_.load()) return talkResult_;
    return -1;
}

int ProtocolSoup::VoP2PHangup()
{
    if (!connected() || !talkAnswered_.load()) return -1;
    // Clearing the flag makes later talk sends and hangups refuse until the next call is answered.
    talkAnswered_.store(false);
    return soup_.VoP2PHangup();
}

int ProtocolSoup::VoP2PTalkSend(void *data, unsigned long length, unsigned long long timestampMs, const char *encoding,
                                int sampleRate, int sampleWidth, int channels, float compress)
{
    // The gate is that an answer came, not that it was "ok".
    if (!connected() || !talkAnswered_.load()) return -1;
    return soup_.VoP2PTalkSend(data, length, timestampMs, encoding, sampleRate, sampleWidth, channels, compress);
}

int ProtocolSoup::PullAlarmMsg(const char *kind, int channel, long ticket)
{
    if (!connected()) return -1;
    // The pull is bounded by kPullWaitSeconds inside SOUP.
    return soup_.PullAlarmMsg(kind, channel, ticket, kPullWaitSeconds);
}

int ProtocolSoup::SendData(void *data, unsigned long length)
{
    if (!connected()) return -1;
    return soup_.SendData(data, length);
}

// ---- receive path

void ProtocolSoup::OnPack(void *data, unsigned length)
{
    // Packs are ignored entirely while acceptsPacks() is false.
    if (!acceptsPacks()) return;
    if (zentoa::IsStreamFrame(data, length)) {
        // The frame length is clamped to INT_MAX; for example, 3000000000 is passed as 2147483647.
        StreamData(data, static_cast<int>(length > static_cast<unsigned>(INT_MAX) ? INT_MAX : length));
        return;
    }
    // A non-frame pack longer than INT_MAX is dropped rather than truncated.
    if (length > static_cast<unsigned>(INT_MAX)) return;
    soup_.DataProc(static_cast<char *>(data), static_cast<int>(length));
}

void ProtocolSoup::StreamData(void *data, int length)
{
    if (data == nullptr || length < 0) return;
    zentoa::StreamFrame f;
    zentoa::StreamVerdict v = zentoa::DecodeStreamFrame(static_cast<uint8_t *>(data), static_cast<size_t>(length), f);
    if (v != zentoa::kStreamWhole) {
        ZLOG_TRACE("BadFrame FrameSize != RcvDataSize!! type:%u size:%u received:%d", f.type, f.size, length);
        // Only short frames are dropped and counted; other verdicts that are not whole are logged
        // and still delivered.
        if (v == zentoa::kStreamShort) {
            droppedFrames_.fetch_add(1);
            return;
        }
    }
    zentoa::DeliverStreamFrame(f, *sink());
}

void ProtocolSoup::OnConnect(void *, int)
{
    setConnected(true);
    setState(kConnected);
}

void ProtocolSoup::OnDisconnect()
{
    // The state drops before the sink hears OnClose, so waits have already been woken.
    setState(kDisconnected);
    setConnected(false);
    sink()->OnClose(this);
}

void ProtocolSoup::OnVconRecv(int id, void *data, unsigned long length) { sink()->OnVconRecv(id, data, length); }

// ---- SOUP events

int ProtocolSoup::SoupAuth(const SOUP::_tagSoupAuthAck &ack)
{
    std::lock_guard<std::mutex> hold(waitLock_);
    // An error code of 0 means accepted; any other value means rejected.
    loginResult_ = ack.errorCode == 0;
    loginAnswered_ = true;
    waitCv_.notify_all();
    return 0;
}

int ProtocolSoup::SoupGetChannelCount(int count)
{
    std::lock_guard<std::mutex> hold(waitLock_);
    channelCount_ = count;
    countAnswered_ = true;
    waitCv_.notify_all();
    return 0;
}

int ProtocolSoup::SoupGetStreamDes(const _tagStreamDes &des)
{
    std::lock_guard<std::mutex> hold(waitLock_);
    // The count is clamped to 0..10, so -3 becomes 0 and 15 becomes 10.
    int count = des.count < 0 ? 0 : des.count > 10 ? 10 : des.count;
    des_.count = count;
    memcpy(des_.entries, des.entries, sizeof des_.entries[0] * static_cast<size_t>(count));
    desAnswered_ = true;
    waitCv_.notify_all();
    return 0;
}

int ProtocolSoup::SoupVoP2PAnswer(const char *status)
{
    ZLOG_TRACE("VoP2P Answered:%s....", status);
    std::lock_guard<std::mutex> hold(waitLock_);
    // An unknown status keeps the result VoP2PCall set, 0, but still counts as answered.
    if (strcmp(status, "ok") == 0) {
        talkResult_ = 0;
    } else if (strcmp(status, "failed") == 0) {
        talkResult_ = -1;
    } else if (strcmp(status, "busy") == 0) {
        talkResult_ = -2;
    }
    talkAnswered_.store(true);
    waitCv_.notify_all();
    return 0;
}

int ProtocolSoup::OnSoupVoP2PTalkRecv(const SOUP::_tagSoupTalkData *talk)
{
    if (talk == nullptr) return -1;
    char encoding[8];
    memcpy(encoding, talk->encoding, sizeof encoding);
    unsigned length = static_cast<unsigned>(talk->length);
    ProtocolSink *s = sink();
    // Talk audio reaches the sink twice, first OnStream and then OnStreamEx with a null codec
    // argument.
    s->OnStream(talk->data, length, 0, talk->timestampMs, 0, 0, static_cast<unsigned>(talk->sampleRate),
                static_cast<unsigned>(talk->sampleWidth), static_cast<unsigned>(talk->channels), encoding);
    s->OnStreamEx(talk->data, length, 0, talk->timestampMs, 0, 0, nullptr, static_cast<unsigned>(talk->sampleRate),
                  static_cast<unsigned>(talk->sampleWidth), static_cast<unsigned>(talk->channels), encoding);
    return 0;
}

int ProtocolSoup::OnSoupStreamReqOpen(const SOUP::_tagSoupStreamReq *req)
{
    if (req == nullptr || req->camDes == nullptr) return -1;
    // The request is reported with the last channel and stream that OpenChannel set, not values
    // taken from the request.
    sink()->OnStreamReqOpen(channel_.load(), stream_.load(), req->camDes);
    return 0;
}

int ProtocolSoup::OnSoupAlarmMsgData(const SOUP::_tagAlarmMsgImg *img)
{
    if (img == nullptr) return -1;
    // Only alarm types 2 through 4 reach the sink; other types are ignored and answer 0.
    if (img->type < 2 || img->type > 4) return 0;
    sink()->OnRecvAlarmMsgImg(img->type, img->channel, static_cast<long>(img->ticket), img->source, img->encoding,
                              img->width, img->height, img->frameRate, img->length, img->currentLength, img->data);
    return 0;
}
