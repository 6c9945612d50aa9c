/*
 * Carries SOUP to a device through a relay over a WebSocket transfer, and turns live-frame,
 * record-list and playback SOUP events into sink calls. The constructor binds three static
 * handlers, with this as their user pointer, and each handler drops its record unless the protocol
 * is connected. ConnectToServer builds a fresh transfer for every connect. It returns 0 only if
 * the connection did not end while SetSink ran. Every end of the connection goes through goDown:
 * one the transfer reports, and one from a refused stream request. The down_ flag lets only the
 * first reach ProtocolSoup::OnDisconnect, and ConnectToServer clears it for the next connection.
 */
#include "ProtocolSoupOverWebSocket.h"

#include <string.h>

#include "TransferFactory.h"
#include "cross_log.h"

ProtocolSoupOverWebSocket::ProtocolSoupOverWebSocket()
{
    ZLOG_TRACE("ProtocolSoupOverWebSocket[%p]", static_cast<void *>(this));
    // The handlers are static, so this travels as their user argument and is cast back inside each
    // one.
    soup_.SetProtocolEvent(SOUP::SOUP_EVENT_LIVE_DATA, sows_SoupOnLiveData, this);
    soup_.SetProtocolEvent(SOUP::SOUP_EVENT_REC_LISTS, sows_SoupOnFetchRecLists, this);
    soup_.SetProtocolEvent(SOUP::SOUP_EVENT_REPLAY_DATA, sows_SoupOnReplayData, this);
}

ProtocolSoupOverWebSocket::~ProtocolSoupOverWebSocket()
{
    releaseTransfer();
    ZLOG_TRACE("~ProtocolSoupOverWebSocket[%p]", static_cast<void *>(this));
}

int ProtocolSoupOverWebSocket::ConnectToServer(const char *host, unsigned short port, char *deviceId)
{
    setState(kConnecting);
    // Each connect makes its own transfer; one left by a failed connect goes.
    releaseTransfer();
    // Cleared before the new transfer can report anything, so that this connection's first end is
    // passed on; left set, goDown would stay quiet for good.
    down_.store(false);
    transfer_ = CreateTransferInstance(Transfer::TRANSFER_WEBSOCKET);
    if (transfer_ != nullptr) session_ = transfer_->Connect(host, port, nullptr, deviceId);
    if (transfer_ == nullptr || session_ == nullptr) {
        setState(kDisconnected);
        return -1;
    }
    soup_.SetSession(transfer_, session_);
    soup_.SetOvixId(deviceId);
    setState(kConnected);
    setConnected(true);
    transfer_->SetSink(session_, this);
    // The relay may have closed already: its end was just reported.
    return state() == kConnected ? 0 : -1;
}

int ProtocolSoupOverWebSocket::Close()
{
    releaseTransfer();
    setConnected(false);
    setState(kDisconnected);
    return 0;
}

int ProtocolSoupOverWebSocket::CheckUser(char *user, char *password)
{
    // -1 means no answer, and only SoupAuth overwrites it. A login that times out or loses the
    // connection therefore logs -1.
    loginError_.store(-1);
    int r = ProtocolSoup::CheckUser(user, password);
    ZLOG_TRACE("TCPT Login Ecode:%d", loginError_.load());
    return r;
}

int ProtocolSoupOverWebSocket::SoupAuth(const SOUP::_tagSoupAuthAck &ack)
{
    // Stored before the base handles the answer, so the code that CheckUser logs after its wait
    // belongs to this answer.
    loginError_.store(ack.errorCode);
    return ProtocolSoup::SoupAuth(ack);
}

int ProtocolSoupOverWebSocket::FetchRecLists(char *channels, int count, long start, long end, int type, int a, int b)
{
    // Gives -1 without sending when not connected, and SOUP's own result otherwise.
    return connected() ? soup_.FetchRecLists(channels, count, start, end, type, a, b) : -1;
}

int ProtocolSoupOverWebSocket::Replay(const char *command, char *channels, int count, int start, int end, int type)
{
    if (connected()) soup_.Replay(command, channels, count, start, end, type);
    return 0;
}

void ProtocolSoupOverWebSocket::goDown()
{
    // exchange sets the flag and returns the old value in one step. Of two ends that race, a
    // transfer disconnect and a refused stream, only the one that found false reports.
    if (down_.exchange(true)) return;
    ZLOG_TRACE("TCPT on Disconnect!");
    ProtocolSoup::OnDisconnect();
}

void ProtocolSoupOverWebSocket::OnDisconnect() { goDown(); }

int ProtocolSoupOverWebSocket::OnSoupStreamReqOpen(const SOUP::_tagSoupStreamReq *req)
{
    if (req != nullptr && req->result == -1) {
        // A refusal raised twice (once more with its cam_des) ends the
        // connection once.
        if (transfer_ != nullptr && session_ != nullptr) transfer_->SetSink(session_, nullptr);
        goDown();
    }
    // The base still sees the request, refused or not, after the end has been reported.
    return ProtocolSoup::OnSoupStreamReqOpen(req);
}

int ProtocolSoupOverWebSocket::sows_SoupOnLiveData(SOUP::_enProtocolEvent, void *record, unsigned, void *user)
{
    ProtocolSoupOverWebSocket *self = static_cast<ProtocolSoupOverWebSocket *>(user);
    const SOUP::_tagSoupFrame *f = static_cast<const SOUP::_tagSoupFrame *>(record);
    if (f == nullptr || !self->connected()) return -1;
    // The same three words fill the video and the audio positions.
    char codec[sizeof f->codec];
    memcpy(codec, f->codec, sizeof codec);
    // Narrowed once to unsigned, then passed unchanged in both the video and the audio positions.
    unsigned w = static_cast<unsigned>(f->widthOrSampleWidth), h = static_cast<unsigned>(f->heightOrChannels);
    self->sink()->OnStreamEx(f->data, static_cast<unsigned>(f->frameSize), static_cast<unsigned>(f->frameType),
                             static_cast<unsigned long long>(f->timestampMs), w, h, codec,
                             static_cast<unsigned>(f->rate), w, h, codec);
    return -1;
}

int ProtocolSoupOverWebSocket::sows_SoupOnFetchRecLists(SOUP::_enProtocolEvent, void *record, unsigned, void *user)
{
    ProtocolSoupOverWebSocket *self = static_cast<ProtocolSoupOverWebSocket *>(user);
    const SOUP::_tagSoupRecLists *l = static_cast<const SOUP::_tagSoupRecLists *>(record);
    // A list that arrives after Close, when no longer connected, is dropped with -1.
    if (l == nullptr || !self->connected()) return -1;
    self->sink()->OnFetchRecLists(l->entries, l->total);
    return 0;
}

int ProtocolSoupOverWebSocket::sows_SoupOnReplayData(SOUP::_enProtocolEvent, void *record, unsigned, void *user)
{
    ProtocolSoupOverWebSocket *self = static_cast<ProtocolSoupOverWebSocket *>(user);
    const SOUP::_tagSoupFrame *f = static_cast<const SOUP::_tagSoupFrame *>(record);
    if (f == nullptr || !self->connected()) return -1;
    unsigned size = static_cast<unsigned>(f->frameSize);
    unsigned long long t = static_cast<unsigned long long>(f->timestampMs);
    // For frameType 0, the sink gets type 0, zeroes in the three leading slots, and rate, the two
    // size fields and compressRatio in the trailing group. Any other type does the reverse: it
    // passes its type and gives compression 0.0.
    if (f->frameType == 0)
        self->sink()->OnReplayData(0, f->data, size, 0, t, f->codec, 0, 0, 0, f->rate, f->widthOrSampleWidth,
                                   f->heightOrChannels, f->compressRatio);
    else
        self->sink()->OnReplayData(0, f->data, size, f->frameType, t, f->codec, f->widthOrSampleWidth,
                                   f->heightOrChannels, f->rate, 0, 0, 0, 0.0f);
    return 0;
}
