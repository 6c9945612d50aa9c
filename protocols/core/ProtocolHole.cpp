/*
 * Connects to a device by hole punching, stepping through negotiate, choose the transfer, open a
 * session, and wait for the stream. The negotiation runs over the shared RUX transfer; an answer
 * of -5 repeats it over a fresh plain-UDP socket, which is then attached to the own reliable-UDP
 * transfer. Close and OnDisconnect end a running connect by cancelling forceBreak_ and waking the
 * waits. The session and transfer pointers are shared with Close and the destructor under mutex_.
 */
#include "ProtocolHole.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "cross_log.h"

ProtocolHole::ProtocolHole()
{
    // The random number is fixed at construction. Its decimal text goes into the UDP negotiation,
    // and the same number attaches the negotiated socket to the reliable-UDP transfer.
    snprintf(randomText_, sizeof randomText_, "%u", random_);
    ZLOG_TRACE("ProtocolHole[%p]", static_cast<void *>(this));
}

ProtocolHole::~ProtocolHole()
{
    {
        CMutexHold hold(mutex_);
        // The session is dropped under mutex_, the lock that Connect holds while it publishes
        // transfer_ and session_.
        dropSession();
    }
    ZLOG_TRACE("~ProtocolHole[%p]", static_cast<void *>(this));
}

void ProtocolHole::dropSession()
{
    closeSession();
    transfer_ = nullptr;
    session_ = nullptr;
}

int ProtocolHole::ConnectToServer(const char *host, unsigned short port, char *deviceId)
{
    if (closing_.load()) {
        ZLOG_TRACE("HOLE[%p] already closed before Connect!", static_cast<void *>(this));
        return -1;
    }
    // A second Connect while one runs, or after success, returns 0 and leaves the state alone.
    if (state() == kConnected || state() == kConnecting) {
        ZLOG_TRACE("HOLE[%p] refused Connect , cauz it;s already connected or connecting!", static_cast<void *>(this));
        return 0;
    }
    if (deviceId == nullptr) return -1;
    setState(kConnecting);
    setConnected(false);
    // The flag is reset before the loop, so a cancel from an earlier Close does not end this
    // attempt at once.
    forceBreak_.store(false);
    COvixXml::_tagHolePeerInfo peer;
    memset(&peer, 0, sizeof peer);
    bool punchedRoute = true;
    int sock = -1;
    ZLOG_TRACE("HOLE[%p] HOLE REQ:Connect Id:%s P2PDevAddr[%s:%u]", static_cast<void *>(this), deviceId,
               host != nullptr ? host : "", static_cast<unsigned>(port));

    enum Step { kNegotiate, kChoose, kConnect, kWait } step = kNegotiate;
    int result = 0;
    Transfer *transfer = nullptr;
    void *session = nullptr;
    // With a known host and a non-zero port the peer is filled in directly and the loop starts at
    // kChoose. punchedRoute stays true, so the shared RUX transfer carries the stream.
    if (port != 0 && host != nullptr && host[0] != '\0') {
        // The device's address is known: no negotiation.
        inet_pton(AF_INET, host, &peer.peerIPv4);
        peer.peerPort = port;
        peer.transferMethod = 1;
        step = kChoose;
    }
    // The owner holds its relay back until it knows the device is not in error.
    auto answered = [this] { sink()->OnHoleAnswered(this); };
    while (!forceBreak_.load() && state() == kConnecting) {
        if (step == kNegotiate) {
            result = ovix_->HoleReq(rux_, ovixIPv4(), ovixPort(), deviceId, nullptr, &peer, forceBreak_, answered);
            // -5 from the RUX negotiation switches to the plain-UDP route unless a cancel came
            // meanwhile. On success that route leaves sock holding the negotiated socket.
            if (result == -5 && !forceBreak_.load()) {
                punchedRoute = false;
                result = negotiateOverUdp(
                    [&](Transfer *udp) {
                        return ovix_->HoleReq(udp, ovixIPv4(), ovixPort(), deviceId, randomText_, &peer, forceBreak_,
                                              answered);
                    },
                    &sock);
            }
            if (result != 0) {
                ZLOG_ERROR("HOLE[%p] HOLE REQ/PUNCH failed/or breaked(%d):ReqRet:%d", static_cast<void *>(this),
                           forceBreak_.load() ? 1 : 0, result);
                setState(kDisconnected);
                break;
            }
            step = kChoose;
        } else if (step == kChoose) {
            // The punched route reuses RUX, because the holes were opened on its socket.
            if (punchedRoute) {
                transfer = rux_;
            } else {
                transfer = rudp_;
                transfer->Attach(sock, static_cast<int>(random_));
            }
            step = kConnect;
        } else if (step == kConnect) {
            char address[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.peerIPv4, address, sizeof address);
            ZLOG_ERROR("Hole[%p] Start Connnect:%s <%s:%u>", static_cast<void *>(this), deviceId, address,
                       static_cast<unsigned>(peer.peerPort));
            // A null transfer gives a null session, and the wait step then fails the attempt
            // without waiting.
            session = transfer != nullptr ? transfer->Connect(address, peer.peerPort, nullptr, nullptr) : nullptr;
            {
                CMutexHold hold(mutex_);
                // The pointers are published under the lock even when null, so Close and the
                // destructor can drop whatever this attempt opened.
                transfer_ = transfer;
                session_ = session;
            }
            if (session != nullptr) {
                transfer->SetSink(session, this);
                soup_.SetSession(transfer, session);
                // The reliable-UDP route connects within Connect.
                if (!punchedRoute) setConnected(true);
            }
            step = kWait;
        } else {
            // in is true when the wait ended before kStreamConnectMs (10000 ms). A session with no
            // connect after 10 s leaves in false, and the log shows 1.
            bool in = session != nullptr && waitStream(forceBreak_, kStreamConnectMs);
            if (session != nullptr && connected()) {
                setState(kConnected);
                break;
            }
            setState(kDisconnected);
            // A failed attempt is closed: the transfer reports no more on it.
            {
                CMutexHold hold(mutex_);
                dropSession();
            }
            ZLOG_ERROR("HOLE[%p] Connect failed/ or breaked/timeout(%d)!!", static_cast<void *>(this),
                       session != nullptr && !in ? 1 : 0);
            break;
        }
    }
    ZLOG_ERROR("HOLE[%p]: Connect %s: ForceBreakSig(%d)", static_cast<void *>(this),
               state() == kConnected ? "Success" : "Failed", forceBreak_.load() ? 1 : 0);
    // A cancel that comes even after success still drops the session. result is then 0, so the
    // call answers -1.
    if (forceBreak_.load()) {
        {
            CMutexHold hold(mutex_);
            dropSession();
        }
        setState(kDisconnected);
    }
    if (state() == kConnected) return 0;
    // A negotiation failure returns its own code; a failed stream connect or a cancel returns -1.
    return result != 0 ? result : -1;
}

int ProtocolHole::Close()
{
    // The exchange lets only one Close run at a time; a concurrent second one returns -1 and also
    // makes Connect refuse while this one runs.
    if (closing_.exchange(true)) {
        ZLOG_TRACE("HOLE[%p] close already!", static_cast<void *>(this));
        return -1;
    }
    ZLOG_TRACE("HOLE[%p] close called, rux:%p, session:%p", static_cast<void *>(this), static_cast<void *>(rux_),
               session_);
    // When already disconnected there is nothing to cancel. closing_ is reset, so a later Connect
    // is not refused.
    if (state() == kDisconnected) {
        ZLOG_TRACE("HOLE[%p] close called, when disconnected or disconnecting", static_cast<void *>(this));
        closing_.store(false);
        return 0;
    }
    // Cancelling first makes a running negotiation return and lets waitStream see the stop.
    COvixXml::Cancel(forceBreak_);
    wakeWaits();
    // Only a connected session is dropped here. During connecting, the connect loop drops its own
    // session once it sees the cancel.
    if (connected()) {
        CMutexHold hold(mutex_);
        dropSession();
    }
    soup_.SetSession(nullptr, nullptr);
    setState(kDisconnected);
    ZLOG_TRACE("HOLE[%p] colse over!!", static_cast<void *>(this));
    closing_.store(false);
    return 0;
}

void ProtocolHole::OnDisconnect()
{
    // Called from the transfer when the stream ends. The cancel also ends a connect still running,
    // and the sink then hears OnClose.
    setState(kDisconnected);
    setConnected(false);
    COvixXml::Cancel(forceBreak_);
    sink()->OnClose(this);
}
