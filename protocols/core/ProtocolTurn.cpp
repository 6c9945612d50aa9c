/*
 * Connects SOUP to a device through a relay server. ConnectToServer derives a channel name and
 * asks the cloud server for the relay and the transfer method. It then opens the relay channel and
 * connects a session on it, one step per pass of a loop that stops once Close or a state change
 * ends the connect. Close may run while a connect is in progress: it sets the shared forceClose_
 * flag through COvixXml::Cancel and wakes waits, and the connect clears the flag at its end.
 * mutex_ guards transfer_, session_ and the relay address, which dropSession reads to close the
 * session and the relay channel.
 */
#include "ProtocolTurn.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "cross_log.h"
#include "md5_digest.h"

ProtocolTurn::ProtocolTurn() { ZLOG_TRACE("ProtocolTurn[%p]", static_cast<void *>(this)); }

ProtocolTurn::~ProtocolTurn()
{
    {
        // Held because dropSession reads and clears the transfer, session and relay fields that a
        // connect also writes.
        CMutexHold hold(mutex_);
        dropSession();
    }
    ZLOG_TRACE("~ProtocolTurn[%p]", static_cast<void *>(this));
}

int ProtocolTurn::ChannelName(const char *deviceId, uint32_t random, char *out)
{
    if (deviceId == nullptr || deviceId[0] == '\0') return -1;
    char text[64];
    // Example: id ABC with random 7 hashes the text ABC_7. Text longer than 63 characters is cut
    // by snprintf before hashing.
    snprintf(text, sizeof text, "%s_%u", deviceId, random);
    uint8_t digest[16];
    cms::Md5(text, strlen(text), digest);
    char hex[33];
    cms::Md5Hex(digest, hex, true);
    memcpy(out, hex, 16);
    out[16] = '\0';
    return 0;
}

void ProtocolTurn::dropSession()
{
    // Taken before closeSession, so the log line reflects whether a session existed on entry.
    bool had = session_ != nullptr;
    closeSession();
    if (had) ZLOG_TRACE("turn closed transfer!");
    // The relay channel is closed only once its address was recorded. relayHost_ is emptied at
    // every connect start and set just before OpenTransferChannel.
    if (transfer_ != nullptr && relayHost_[0] != '\0')
        transfer_->CloseTransferChannel(relayHost_, relayPort_, deviceId_, channel_);
    // transfer_ is one of rux_, rux2_ or rudp_, which the protocol keeps, so it is only cleared
    // here, not deleted.
    transfer_ = nullptr;
    session_ = nullptr;
}

int ProtocolTurn::ConnectToServer(const char *host, unsigned short port, char *deviceId)
{
    if (deviceId == nullptr || deviceId[0] == '\0') {
        ZLOG_TRACE("TRANSFER[%p], Connect, invalid id", static_cast<void *>(this));
        return -1;
    }
    // A Close that left the flag set refuses this one connect and clears the flag, so the connect
    // after it proceeds.
    if (forceClose_.load()) {
        setState(kDisconnected);
        forceClose_.store(false);
        ZLOG_TRACE("TRANSFER[%p], Connect with a Pre ForceClosed", static_cast<void *>(this));
        return -1;
    }
    setState(kConnecting);
    setConnected(false);
    {
        CMutexHold hold(mutex_);
        snprintf(deviceId_, sizeof deviceId_, "%s", deviceId);
        // random_ stays the same across connects, so each reconnect to the same id asks for the
        // same channel name.
        ChannelName(deviceId_, random_, channel_);
        // Emptied so that dropSession cannot close an earlier connect's relay channel before this
        // one opens its own.
        relayHost_[0] = '\0';
        relayPort_ = 0;
    }
    ZLOG_TRACE("TRANSFER[%p], genChannaleName:%s", static_cast<void *>(this), channel_);

    COvixXml::_tagTurnServerInfo relay;
    memset(&relay, 0, sizeof relay);
    if (host != nullptr && host[0] != '\0') relay.turnServerIPv4 = inet_addr(host);
    relay.turnServerPort = port;
    bool ruxRoute = true;
    int sock = -1;
    int result = -1;
    Transfer *transfer = nullptr;
    void *session = nullptr;

    // Each pass runs one step. The loop ends on a break, or once forceClose_ is set or the state
    // leaves kConnecting; both are checked before every step.
    enum Step { kNegotiate, kChoose, kOpen, kConnect, kWait } step = kNegotiate;
    while (!forceClose_.load() && state() == kConnecting) {
        if (step == kNegotiate) {
            result = ovix_->TurnReq(rux_, ovixIPv4(), ovixPort(), deviceId_, channel_, &relay, forceClose_);
            // On -4, and only if not cancelled, the request is repeated through negotiateOverUdp,
            // which returns a socket in sock. ruxRoute false then selects rudp_ in the next step.
            if (result == -4 && !forceClose_.load()) {
                ruxRoute = false;
                result = negotiateOverUdp(
                    [&](Transfer *udp) {
                        return ovix_->TurnReq(udp, ovixIPv4(), ovixPort(), deviceId_, channel_, &relay, forceClose_);
                    },
                    &sock);
            }
            if (result != 0) {
                ZLOG_ERROR("TRANSFER[%p]: TurnReq Failed/or breaked(%d):ReqRet:%d", static_cast<void *>(this),
                           forceClose_.load() ? 1 : 0, result);
                setState(kDisconnected);
                break;
            }
            step = kChoose;
        } else if (step == kChoose) {
            if (ruxRoute) {
                // transferMethod 1 picks rux_ and 2 picks rux2_. Any other value ends the connect
                // with result still 0, so ConnectToServer returns -1.
                if (relay.transferMethod == 1) {
                    transfer = rux_;
                } else if (relay.transferMethod == 2) {
                    transfer = rux2_;
                } else {
                    ZLOG_ERROR("Transfer invalid transfer:%d", relay.transferMethod);
                    setState(kDisconnected);
                    break;
                }
            } else {
                transfer = rudp_;
                // The negotiated socket goes to rudp_ along with the same random that names the
                // channel.
                transfer->Attach(sock, static_cast<int>(random_));
                // The device joins the channel meanwhile; a close ends the pause.
                waitFor([this] { return forceClose_.load() || state() != kConnecting; }, kRudpPauseMs);
            }
            step = kOpen;
        } else if (step == kOpen) {
            {
                CMutexHold hold(mutex_);
                // The relay address from the answer becomes text in relayHost_, which
                // OpenTransferChannel, Connect and dropSession all use.
                inet_ntop(AF_INET, &relay.turnServerIPv4, relayHost_, sizeof relayHost_);
                relayPort_ = relay.turnServerPort;
                transfer_ = transfer;
            }
            ZLOG_ERROR("TRANSFER[%p]: Start Connect<%s:%u> chnName:%s", static_cast<void *>(this), relayHost_,
                       static_cast<unsigned>(relayPort_), channel_);
            transfer->OpenTransferChannel(relayHost_, relayPort_, deviceId_, channel_);
            step = kConnect;
        } else if (step == kConnect) {
            session = transfer->Connect(relayHost_, relayPort_, channel_, nullptr);
            {
                CMutexHold hold(mutex_);
                session_ = session;
            }
            // A null session still moves on to the wait step, which then drops it and fails.
            if (session != nullptr) {
                transfer->SetSink(session, this);
                soup_.SetSession(transfer, session);
                // The reliable-UDP route connects within Connect.
                if (!ruxRoute) setConnected(true);
            }
            ZLOG_TRACE("TRANSFER[%p]: chName:%s, ConnSession:%p", static_cast<void *>(this), channel_, session);
            step = kWait;
        } else {
            // in only marks a time-out in the log. Success is judged by connected() alone.
            bool in = session != nullptr && waitStream(forceClose_, kStreamConnectMs);
            if (session != nullptr && connected()) {
                setState(kConnected);
                break;
            }
            // A failed attempt closes its session and its relay channel.
            {
                CMutexHold hold(mutex_);
                dropSession();
            }
            ZLOG_ERROR("TRANSFER[%p]: Connect failed / or breaked /timeout(%d)", static_cast<void *>(this),
                       session != nullptr && !in ? 1 : 0);
            setState(kDisconnected);
            break;
        }
    }
    ZLOG_ERROR("TRANSFER[%p]: Connect  %s: ForceClosed(%d)", static_cast<void *>(this),
               state() == kConnected ? "Success" : "Failed", forceClose_.load() ? 1 : 0);
    // A Close during the connect may have come after the session was made, so the session and
    // relay channel are dropped here as well.
    if (forceClose_.load()) {
        {
            CMutexHold hold(mutex_);
            dropSession();
        }
        setState(kDisconnected);
    }
    // Cleared last, after every check, so a Close that raced this connect does not refuse the next
    // one.
    forceClose_.store(false);
    if (state() == kConnected) return 0;
    // A failed negotiation returns its own code. Any later failure leaves result at 0 and returns
    // -1.
    return result != 0 ? result : -1;
}

int ProtocolTurn::Close()
{
    // Cancel is given forceClose_, the flag that the running TurnReq calls and the connect loop
    // watch.
    COvixXml::Cancel(forceClose_);
    ZLOG_TRACE("TRANSFER[%p] close called, rux:%p, Session:%p", static_cast<void *>(this), static_cast<void *>(rux_),
               session_);
    int s = state();
    if (s == kDisconnected) {
        ZLOG_TRACE("TRANSFER[%p] close called, when disconnected or disconnecting", static_cast<void *>(this));
        // Nothing runs: the next connect is not refused for it.
        forceClose_.store(false);
        return 0;
    }
    // Wakes the reliable-UDP pause in the connect loop, so it sees the flag now instead of after
    // up to 1000 ms.
    wakeWaits();
    // Only a finished connect's session is dropped here. While connecting, the connect loop drops
    // its own on seeing the flag.
    if (s == kConnected) {
        CMutexHold hold(mutex_);
        dropSession();
    }
    soup_.SetSession(nullptr, nullptr);
    setState(kDisconnected);
    ZLOG_TRACE("TRANSFER[%p] colse over!!", static_cast<void *>(this));
    // A running connect clears the flag at its end, after it saw it.
    if (s == kConnected) forceClose_.store(false);
    return 0;
}

void ProtocolTurn::OnDisconnect()
{
    // The state is left as it was, so a following Close still sees kConnected and drops the
    // session and relay channel.
    setConnected(false);
    sink()->OnClose(this);
}
