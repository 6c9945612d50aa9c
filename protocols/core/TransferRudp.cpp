/*
 * Wraps one CSession whose events all come back through onEvent, and event routes them. In plain
 * mode only packet and close events are handled, and they go to the sink. OpenTransferChannel
 * before Connect switches on relay mode. Connect then registers four more events. A new session
 * asks the relay for two tokens through getTurnInfo. Sends are refused until an answer arrives,
 * after which each datagram gets a relay head and is redirected to the relay. lock_ and changed_
 * link the event callbacks with getTurnInfo's wait, and Close and destruction end that wait early
 * through closed_.
 */
#include "TransferRudp.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "cross_log.h"
#include "nrut_head.h"

namespace {

// At most 4 requests, sent at 0, 3, 6 and 9 seconds, so a silent relay costs about 9 seconds.
const int kRelayRequests = 4;
const int kRelayRequestGapMs = 3000;
const unsigned kSessionTimeoutS = 5;

}  // namespace

TransferRudp::TransferRudp()
{
    // Packet and close events are always routed. The relay events are added by Connect only in
    // relay mode.
    session_.SetEventProc(CSession::EVENT_PACKET, onEvent, this);
    session_.SetEventProc(CSession::EVENT_CLOSED, onEvent, this);
    session_.SessionTimeout(kSessionTimeoutS);
    ZLOG_TRACE("TransferRudp[%p]", static_cast<void *>(this));
}

TransferRudp::~TransferRudp()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Wakes a getTurnInfo wait before the session is closed.
        closed_ = true;
        changed_.notify_all();
    }
    session_.Close();
    ZLOG_TRACE("~TransferRudp[%p]", static_cast<void *>(this));
}

int TransferRudp::onEvent(int event, void *data, int, void *user)
{
    // user is the TransferRudp that registered the callback.
    return static_cast<TransferRudp *>(user)->event(event, data);
}

int TransferRudp::event(int event, void *data)
{
    switch (event) {
    case CSession::EVENT_PACKET: {
        auto *p = static_cast<RudpEventPacket *>(data);
        sink_.load()->OnPack(p->packet, p->length);
        return 0;
    }
    case CSession::EVENT_CLOSED: sink_.load()->OnDisconnect(); return 0;
    case CSession::EVENT_HEAD_ROOM:
        // Reserves room for the relay head before every datagram, which EVENT_SEND fills in.
        static_cast<RudpEventHeadRoom *>(data)->headRoom = int(zentoa::kNrutHeadSize);
        return 0;
    case CSession::EVENT_RECEIVE: {
        auto *r = static_cast<RudpEventReceive *>(data);
        // Datagrams that are not relay messages stay with the session. A relay message is consumed
        // even when it fails to decode or is not an answer.
        if (r->length < 0 || !zentoa::NrutIsRelayMessage(r->datagram, size_t(r->length))) return 0;
        r->consumed = 1;  // the relay's own message
        zentoa::NrutHead h;
        if (zentoa::NrutDecode(r->datagram, size_t(r->length), h) != 0 || h.command != zentoa::kNrutAnswer) return 0;
        const sockaddr_in *from = reinterpret_cast<const sockaddr_in *>(r->from);
        std::lock_guard<std::mutex> hold(lock_);
        // Only the relay server gives tokens.
        if (from == nullptr || r->fromLength < int(sizeof *from) || from->sin_family != AF_INET ||
            from->sin_addr.s_addr != relay_.sin_addr.s_addr || from->sin_port != relay_.sin_port)
            return 0;
        // Tokens are kept only from the configured relay's address and port, and the waiter in
        // getTurnInfo is woken.
        token1_ = h.token1;
        token2_ = h.token2;
        answered_ = true;
        changed_.notify_all();
        return 0;
    }
    case CSession::EVENT_SEND: {
        auto *s = static_cast<RudpEventSend *>(data);
        std::lock_guard<std::mutex> hold(lock_);
        // Returning 1 refuses the send. That happens before the tokens arrive, or when the
        // datagram does not start right after the reserved head room. An accepted datagram of 100
        // bytes goes to the relay as 100 plus kNrutHeadSize.
        if (!answered_ || s->datagram != s->buffer + zentoa::kNrutHeadSize) return 1;  // refused
        zentoa::NrutEncodeTraffic(s->buffer, nonce_, token1_, token2_);
        s->length += zentoa::kNrutHeadSize;
        s->peer = relay_;
        return 0;
    }
    case CSession::EVENT_NEW_SESSION: {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Clears a closed_ left by an earlier Close, so it does not cut the token wait short.
            closed_ = false;
            nonce_ = static_cast<RudpEventNonce *>(data)->nonce;
        }
        // Nonzero when the relay gave no answer.
        return getTurnInfo() == 0 ? 0 : 1;
    }
    default: return 0;
    }
}

int TransferRudp::getTurnInfo()
{
    uint8_t request[zentoa::kNrutHeadSize];
    sockaddr_in relay;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // answered_ is cleared so only an answer to this round counts.
        answered_ = false;
        zentoa::NrutEncodeRequest(request, nonce_, id_, zentoa::NrutRelayKey());
        relay = relay_;
    }
    for (int sent = 0; sent < kRelayRequests;) {
        session_.DirectSendTo(request, sizeof request, 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        if (++sent == kRelayRequests) break;  // the fourth request is the last look
        std::unique_lock<std::mutex> lk(lock_);
        // Wakes early on an answer or a close. After the fourth send, the final check still
        // accepts an answer that arrived in between.
        changed_.wait_for(lk, std::chrono::milliseconds(kRelayRequestGapMs), [this] { return answered_ || closed_; });
        if (answered_ || closed_) break;
    }
    std::lock_guard<std::mutex> hold(lock_);
    return answered_ ? 0 : -1;
}

void *TransferRudp::Connect(const char *host, unsigned short port, const char *, const char *)
{
    bool relay;
    {
        std::lock_guard<std::mutex> hold(lock_);
        relay = relayMode_;
    }
    // Relay mode must be set before Connect. The handlers stay registered afterwards.
    if (relay) {
        for (int ev :
             {CSession::EVENT_RECEIVE, CSession::EVENT_SEND, CSession::EVENT_HEAD_ROOM, CSession::EVENT_NEW_SESSION})
            session_.SetEventProc(ev, onEvent, this);
    }
    // A failed connect reports nothing to the sink. Only success calls OnConnect, and it does so
    // before returning.
    if (host == nullptr || session_.Connect(host, port) != 0) {
        session_.Close();  // a failed session gives its socket back
        return nullptr;
    }
    sink_.load()->OnConnect(this, 0);
    return this;
}

int TransferRudp::Attach(int socket, int nonce)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The value is used as the nonce for both the session and the relay request.
        nonce_ = static_cast<uint32_t>(nonce);
    }
    session_.Attach(socket, static_cast<uint32_t>(nonce));
    return 0;
}

// A null sink reverts to the default sink.
void TransferRudp::SetSink(void *, TransferSink *sink) { sink_.store(sink != nullptr ? sink : &defaultSink_); }

int TransferRudp::SendData(void *, char *data, unsigned long length)
{
    // The length must fit 32 bits. Null data is refused even with length 0.
    if (data == nullptr || length > 0xffffffffUL) return -1;
    return session_.SendData(data, static_cast<uint32_t>(length)) == 0 ? 0 : -1;
}

int TransferRudp::Close(void *)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Ends any wait in getTurnInfo.
        closed_ = true;
        changed_.notify_all();
    }
    session_.Close();
    return 0;
}

int TransferRudp::OpenTransferChannel(char *host, unsigned short port, char *deviceId, char *)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Host is read as an IPv4 literal. The host and device id copies are cut to their buffers, and
    // the channel name is ignored.
    relayMode_ = true;
    snprintf(relayHost_, sizeof relayHost_, "%s", host != nullptr ? host : "");
    relayPort_ = port;
    snprintf(id_, sizeof id_, "%s", deviceId != nullptr ? deviceId : "");
    relay_ = sockaddr_in{};
    relay_.sin_family = AF_INET;
    relay_.sin_port = htons(port);
    inet_pton(AF_INET, relayHost_, &relay_.sin_addr);
    return 0;
}
