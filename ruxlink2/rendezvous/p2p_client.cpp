/*
 * Runs the hole-punching channels of one client. The engine's OnRead queues datagrams, and the
 * client's thread in DoThreadWork0 takes them one at a time and routes each by its key to a
 * channel under lock_. Once per p2pPassMs pass the thread runs every channel's CheckP2pRequest and
 * OnTimer. Channels never touch the socket: SendRuxBuff only appends to outbox_, and Flush sends
 * that batch after the lock is released. A channel moves from registering to introduced, reached
 * (on a try-connect) and connected (on a confirm), or to failed on timeout. Its first pass in
 * connected or failed queues a Report, which Deliver hands to the sink and callback outside the
 * lock; the same pass deletes the channel.
 */
#include "p2p_client.h"

#include <arpa/inet.h>
#include <string.h>

#include "linux/rux_clock.h"
#include "rendezvous_msg.h"
#include "runtime/rux_buff.h"
#include "runtime/resolve_ipv4.h"
#include "runtime/rux_library.h"
#include "udp/udp_set.h"

namespace RUX2 {

// Cap on heartbeats per channel in SendHeartbeat; kMaxTries is the number of timer passes after
// the first introduction before OnTimer gives up.
static const uint64_t kMaxKeepalives = 50;
static const uint64_t kMaxTries = 30;

// Holds rounds copies of the offsets low..high added to port, wrapping modulo 65536 through the
// cast. For example, port 40000, low -2, high 2 and rounds 2 give 39998..40002 twice, ten ports.
// The result is empty when low > high or rounds <= 0.
std::vector<uint16_t> GuessPorts(uint16_t port, int low, int high, int rounds)
{
    std::vector<uint16_t> out;
    for (int r = 0; r < rounds; ++r) {
        for (int off = low; off <= high; ++off) out.push_back(static_cast<uint16_t>(port + off));
    }
    return out;
}

// ---------------------------------------------------------------- channel

CRuxP2pChannel::CRuxP2pChannel(CRuxP2pClient *client, const std::string &local, const std::string &peer, long long user,
                               uint64_t timeoutMs)
    : m_pP2pClient(client), key_(local + "@" + peer), local_(local), peer_(peer), timeout_(timeoutMs), user_(user)
{
    memset(intro_, 0, sizeof(intro_));
    memset(intro2_, 0, sizeof(intro2_));
    memset(&peerAddr_, 0, sizeof(peerAddr_));
}

// Keyed with GetP2pKey(key_), the names swapped, so the receiving client's lookup finds its own
// channel. The stage byte is written before sealing, which finishes the header.
int CRuxP2pChannel::BuildToPeer(uint8_t *m, size_t size, int code, int stage)
{
    int n = BuildRendezvous(m, size, kRvTryLen, kRouteToPeer, code, GetP2pKey(key_));
    if (n < 0) return -1;
    m[kRvBodyAt] = static_cast<uint8_t>(stage);
    SealRendezvous(m, static_cast<size_t>(n), m_pP2pClient->Library()->Layout());
    return n;
}

void CRuxP2pChannel::CheckP2pRequest()
{
    // reported_ latches, so the report is queued only on the first pass that sees connected or
    // failed; the result is 0 for connected and 1 for failed.
    if (reported_ == 0 && (state_ == kP2pConnected || state_ == kP2pFailed)) {
        reported_ = 1;
        m_pP2pClient->reports_.push_back(
            CRuxP2pClient::Report{peerAddr_, state_ == kP2pConnected ? 0 : 1, local_, peer_, user_});
    }
    // Failed channels also stop registering. Until then every pass re-registers, and each
    // registration makes the server refresh this client's addresses.
    if (state_ >= kP2pConnected) return;
    uint8_t m[kRvRegisterLen];
    if (BuildRendezvous(m, sizeof(m), sizeof(m), kRouteToServer, kRvRegister, key_) < 0) return;
    sockaddr_in s1, s2;
    m_pP2pClient->ServerAddrs(s1, s2);
    // The local address goes at 128 with length byte 16; the server passes it on to the peer as
    // this client's local address.
    PutAddr(m + kRvLocalAt, m_pP2pClient->local_, 16);
    SealRendezvous(m, sizeof(m), m_pP2pClient->Library()->Layout());
    // Sent to both server ports so the server records this client's public address as seen on each
    // of its sockets (pub1 and pub2).
    m_pP2pClient->SendRuxBuff(s1, m, sizeof(m));
    m_pP2pClient->SendRuxBuff(s2, m, sizeof(m));
}

void CRuxP2pChannel::OnRead(CRuxBuff *b)
{
    uint8_t *p = b->GetHead();
    size_t n = static_cast<size_t>(b->GetLen());
    // The real source overwrites bytes 11..26 before anything reads the message, so a copied
    // intro_ keeps the sender's address for OnIntroduction.
    PutAddr(p + kRvSourceAt, b->FromAddr(), 16);
    int code = RvCode(p);
    // Each message is read only as far as it was received.
    size_t need = RendezvousLength(code);
    // Unknown codes (length 0) and truncated messages stop here, so the handlers below may read
    // every field of their code.
    if (need == 0 || n < need) return;
    switch (code) {
    case kRvIntroduce:
        if (m_pP2pClient->Library()->Services().p2pFirstGen) {
            OnIntroduction(p, b->FromAddr());
            break;
        }
        // Only the first introduction is kept in intro_ and resets tries_; a repeat still triggers
        // a fresh burst.
        if (introReceived_ == 0) {
            state_ = kP2pIntroduced;
            introReceived_ = 1;
            tries_ = 0;
            memcpy(intro_, p, sizeof(intro_));
        }
        TryConnect(p);
        break;
    case kRvTryConnect: OnP2pUserConnect(b); break;
    case kRvConfirm: OnP2pConnectOK(b); break;
    default: break;
    }
}

// Family, port and IPv4 address; a Linux socket address has no length byte
// to tell two equal addresses apart.
static bool SameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void CRuxP2pChannel::OnIntroduction(const uint8_t *p, const sockaddr_in &from)
{
    sockaddr_in s1, s2;
    m_pP2pClient->ServerAddrs(s1, s2);
    // An introduction from any address other than server1_ goes to intro2_. portDelta_ is its
    // source port minus that of the stored first introduction; for example, 7001 against 7000
    // gives 1. Before any first introduction the stored port reads 0.
    if (!SameAddr(from, s1)) {
        memcpy(intro2_, p, sizeof(intro2_));
        portDelta_ = static_cast<int32_t>(ntohs(from.sin_port)) -
                     static_cast<int32_t>(ntohs(GetAddr(intro_ + kRvSourceAt).sin_port));
    } else if (introReceived_ == 0) {
        memcpy(intro_, p, sizeof(intro_));
        introReceived_ = 1;
        tries_ = 0;
    }
    // Once a nonzero delta is known, every introduction also bursts at the addresses of the second
    // one.
    if (portDelta_ != 0) {
        uint8_t copy[sizeof(intro2_)];
        memcpy(copy, intro2_, sizeof(copy));
        TryConnect(copy);
    }
    TryConnect(p);
    // Reached only when this introduction did not come from server1_ and none was counted before;
    // counting tries_ starts here then.
    if (introReceived_ == 0) {
        state_ = kP2pIntroduced;
        introReceived_ = 1;
        tries_ = 0;
    }
}

// Each call sends one stage-1 try-connect to the peer's public address, to the ports around it
// when the peers are not on one network, to its local address, and to the local port on the public
// IP.
void CRuxP2pChannel::TryConnect(const uint8_t *intro)
{
    uint8_t m[kRvTryLen];
    if (BuildToPeer(m, sizeof(m), kRvTryConnect, 1) < 0) return;
    sockaddr_in pub = GetAddr(intro + kRvPeerPublicAt);
    sockaddr_in loc = GetAddr(intro + kRvPeerLocalAt);
    const bool gen1 = m_pP2pClient->Library()->Services().p2pFirstGen;
    m_pP2pClient->SendRuxBuff(pub, m, sizeof(m));
    // The server writes 0 or 1 here, and with either value both tests guess exactly when the peers
    // are not on the same network.
    if (gen1 ? intro[kRvSameNetAt] == 0 : intro[kRvSameNetAt] != 1) {
        if (gen1) {
            GuessPairs(pub, m, sizeof(m));
        } else {
            GuessSendTo(pub, m, sizeof(m));
        }
    }
    m_pP2pClient->SendRuxBuff(loc, m, sizeof(m));
    sockaddr_in mixed = loc;
    mixed.sin_addr = pub.sin_addr;
    m_pP2pClient->SendRuxBuff(mixed, m, sizeof(m));
    if (gen1) {
        m_pP2pClient->Library()->Log("%s Try p2p to %s-W:%s\r\n", key_.c_str(), GetP2pKey(key_).c_str(),
                                     GetIpInfo(pub).c_str());
    } else {
        m_pP2pClient->Library()->Log("%s Try p2p to %s-W:%s - %d\r\n", key_.c_str(), GetP2pKey(key_).c_str(),
                                     GetIpInfo(pub).c_str(), intro[kRvSameNetAt]);
    }
}

void CRuxP2pChannel::GuessSendTo(const sockaddr_in &a, const uint8_t *msg, int len)
{
    const ServiceTraits &t = m_pP2pClient->Library()->Services();
    sockaddr_in to = a;
    // The IP stays as in a; the traits choose the offset range and the number of rounds.
    for (uint16_t port : GuessPorts(ntohs(a.sin_port), t.p2pGuessLow, t.p2pGuessHigh, t.p2pGuessRounds)) {
        to.sin_port = htons(port);
        m_pP2pClient->SendRuxBuff(to, msg, len);
    }
}

void CRuxP2pChannel::GuessPairs(const sockaddr_in &a, const uint8_t *msg, int len)
{
    const ServiceTraits &t = m_pP2pClient->Library()->Services();
    uint8_t wire[2];
    memcpy(wire, &a.sin_port, 2);
    const uint16_t asStored = static_cast<uint16_t>(wire[0] | (wire[1] << 8));
    const uint16_t host = ntohs(a.sin_port);
    // For port 40000 (bytes 0x9C 0x40) and off 1, the first send goes to bytes 0x9D 0x40, port
    // 40256, and the second to 40001.
    for (int r = 0; r < t.p2pGuessRounds; ++r) {
        for (int off = t.p2pGuessLow; off <= t.p2pGuessHigh; ++off) {
            // The stored port bytes as a little-endian number, moved: the
            // port's high-order byte moves, with carry into its low one.
            sockaddr_in to = a;
            uint16_t v = static_cast<uint16_t>(asStored + off);
            uint8_t out[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
            memcpy(&to.sin_port, out, 2);
            m_pP2pClient->SendRuxBuff(to, msg, len);
            to.sin_port = htons(static_cast<uint16_t>(host + off));
            m_pP2pClient->SendRuxBuff(to, msg, len);
        }
    }
}

void CRuxP2pChannel::OnP2pUserConnect(CRuxBuff *b)
{
    // A try-connect proves the peer reaches this socket. The sender's address replaces the stored
    // public one, and a stage-1 confirm goes straight back to it.
    if (state_ != kP2pReached && state_ != kP2pConnected) state_ = kP2pReached;
    const sockaddr_in &src = b->FromAddr();
    PutAddr(intro_ + kRvPeerPublicAt, src, 16);
    uint8_t m[kRvTryLen];
    if (BuildToPeer(m, sizeof(m), kRvConfirm, 1) < 0) return;
    m_pP2pClient->SendRuxBuff(src, m, sizeof(m));
    m_pP2pClient->Library()->Log("%s confirm1 p2p to %s-W:%s\r\n", key_.c_str(), GetP2pKey(key_).c_str(),
                                 GetIpInfo(src).c_str());
}

void CRuxP2pChannel::OnP2pConnectOK(CRuxBuff *b)
{
    const sockaddr_in &src = b->FromAddr();
    // The first confirm fixes peerAddr_ and restarts passes_, so the pass timeout counts anew;
    // later confirms keep the first address.
    if (state_ != kP2pConnected) {
        peerAddr_ = src;
        state_ = kP2pConnected;
        passes_ = 0;
        m_pP2pClient->Library()->Log("%s  p2p OK\r\n", key_.c_str());
    }
    // A stage-1 confirm is answered with stage 2, and stage 2 goes unanswered, so the exchange
    // ends after two confirms.
    if (b->GetHead()[kRvBodyAt] != 2) {
        uint8_t m[kRvTryLen];
        if (BuildToPeer(m, sizeof(m), kRvConfirm, 2) < 0) return;
        m_pP2pClient->SendRuxBuff(src, m, sizeof(m));
        m_pP2pClient->Library()->Log("%s confirm2 p2p to %s-W:%s\r\n", key_.c_str(), GetP2pKey(key_).c_str(),
                                     GetIpInfo(src).c_str());
    }
}

void CRuxP2pChannel::OnTimer()
{
    const ServiceTraits &t = m_pP2pClient->Library()->Services();
    ++passes_;
    // passes_ always counts, while tries_ counts only after an introduction.
    if (introReceived_ != 0) ++tries_;
    if (state_ == kP2pFailed) return;
    if (tries_ >= kMaxTries && state_ != kP2pConnected) {
        state_ = kP2pFailed;
        if (t.p2pFirstGen) {
            m_pP2pClient->Library()->Log("p2p timeout 1 %d \n", static_cast<int>(tries_));
        } else {
            m_pP2pClient->Library()->Log("p2p timeout 1 %d - %d\n", static_cast<int>(tries_),
                                         static_cast<int>(passes_));
        }
    } else if (passes_ * static_cast<uint64_t>(t.p2pPassMs) > timeout_ && state_ != kP2pConnected) {
        m_pP2pClient->Library()->Log("p2p timeout 2\n");
        state_ = kP2pFailed;
    } else if (passes_ % static_cast<uint64_t>(t.p2pKeepaliveEvery) == 0) {
        SendHeartbeat();
    }
}

void CRuxP2pChannel::SendHeartbeat()
{
    // Only connected channels send heartbeats, at most kMaxKeepalives times, each a 78-byte
    // message sent to peerAddr_.
    if (state_ != kP2pConnected || keepalives_ >= kMaxKeepalives) return;
    uint8_t m[kRvMinLen];
    if (BuildRendezvous(m, sizeof(m), sizeof(m), kRouteToServer, kRvKeepAlive, GetP2pKey(key_)) < 0) return;
    SealRendezvous(m, sizeof(m), m_pP2pClient->Library()->Layout());
    m_pP2pClient->SendRuxBuff(peerAddr_, m, sizeof(m));
    ++keepalives_;
    m_pP2pClient->Library()->Log("%s Try hartbeat to %s-W:%s\r\n", key_.c_str(), GetP2pKey(key_).c_str(),
                                 GetIpInfo(peerAddr_).c_str());
}

// ---------------------------------------------------------------- client

CRuxP2pClient::CRuxP2pClient(RuxLibrary *lib) : lib_(lib), timeout_(lib->Services().p2pTimeoutMs), queue_(lib), lock_(1)
{
    memset(&local_, 0, sizeof(local_));
    memset(&server1_, 0, sizeof(server1_));
    memset(&server2_, 0, sizeof(server2_));
    // Bound so that arrivals on the queue can end the thread's wait in DoThreadWork0.
    queue_.BindEvent(&wake_);
}

CRuxP2pClient::~CRuxP2pClient()
{
    // Stop joins the thread before Clear deletes the channels that thread uses.
    Stop();
    Clear();
    queue_.Clear();
}

void CRuxP2pClient::SetNatServer(char *host, long port)
{
    // Resolved outside the lock. The name and port are stored even on failure, but the server
    // addresses then keep their previous values.
    uint32_t ip = 0;
    bool ok = ResolveIPv4(host, &ip);
    CSubLock g(lock_);
    serverHost_ = host != nullptr ? host : "";
    serverPort_ = port;
    if (!ok) {
        lib_->Log("can not resolve host %s\n", serverHost_.c_str());
        return;
    }
    server1_.sin_family = AF_INET;
    server1_.sin_addr.s_addr = ip;
    server1_.sin_port = htons(static_cast<uint16_t>(port));
    server2_ = server1_;
    // The second server address is the same IP at port + 1.
    server2_.sin_port = htons(static_cast<uint16_t>(port + 1));
}

void CRuxP2pClient::ServerAddrs(sockaddr_in &a, sockaddr_in &b)
{
    a = server1_;
    b = server2_;
}

int CRuxP2pClient::ConnectServer(char *localName, char *peerName, long long user)
{
    if (localName == nullptr || peerName == nullptr) return 0;
    if (strlen(localName) > kMaxName || strlen(peerName) > kMaxName) return 0;
    // Both names and the '@' must fit the key field, or the peer's messages
    // could never name this channel.
    if (strlen(localName) + 1 + strlen(peerName) >= kRvKeyField) return 0;
    // Built before taking the lock; a channel under the same key is deleted and replaced, so the
    // attempt restarts from registering.
    CRuxP2pChannel *c = new CRuxP2pChannel(this, localName, peerName, user, timeout_.load());
    CSubLock g(lock_);
    auto it = channels_.find(c->Key());
    if (it != channels_.end()) {
        delete it->second;
        channels_.erase(it);
    }
    channels_[c->Key()] = c;
    return 1;
}

sockaddr CRuxP2pClient::GetLocalAddr()
{
    CSubLock g(lock_);
    sockaddr a;
    memcpy(&a, &local_, sizeof(a));
    return a;
}

void CRuxP2pClient::SetUdp(CUdp *udp, const sockaddr *local)
{
    CSubLock g(lock_);
    udp_ = udp;
    // A null local keeps the previous local address.
    if (local != nullptr) memcpy(&local_, local, sizeof(local_));
}

void CRuxP2pClient::Start()
{
    // exchange makes Start and Stop idempotent: only the call that flips stopped_ starts or stops
    // the thread.
    if (stopped_.exchange(0) == 0) return;
    thread_.StartEx(this, 0, 1);
}

void CRuxP2pClient::Stop()
{
    if (stopped_.exchange(1) != 0) return;
    // Set after stopped_, so the woken thread sees the flag and leaves its loop before Wait
    // returns.
    wake_.SetEvent();
    thread_.Wait();
}

void CRuxP2pClient::Clear()
{
    CSubLock g(lock_);
    for (auto &c : channels_) delete c.second;
    channels_.clear();
}

int CRuxP2pClient::ChannelState(const std::string &key)
{
    CSubLock g(lock_);
    auto it = channels_.find(key);
    return it == channels_.end() ? -1 : it->second->State();
}

void CRuxP2pClient::OnRead(CRuxBuff *b)
{
    if (stopped_.load() != 0) return;
    queue_.AddBuff(b);
}

bool CRuxP2pClient::SendRuxBuff(const sockaddr_in &to, const uint8_t *data, int len)
{
    // Called from channel code, which runs under lock_, the lock that guards outbox_ and udp_. The
    // bytes are copied, so the caller's stack buffer may go away.
    if (udp_ == nullptr) return false;
    // 0.0.0.0 would reach this very host: an introduction naming an address
    // the server never saw must not spray the local ports.
    if (to.sin_addr.s_addr == 0) return true;
    sent_.fetch_add(1);
    outbox_.push_back(Datagram{to, std::vector<uint8_t>(data, data + len)});
    return true;
}

void CRuxP2pClient::Flush()
{
    std::vector<Datagram> out;
    CUdp *udp;
    {
        CSubLock g(lock_);
        // Takes the whole batch and the socket under the lock and sends outside it; if the socket
        // is gone by then, the batch is discarded.
        out.swap(outbox_);
        udp = udp_;
    }
    if (udp == nullptr) return;
    for (Datagram &d : out)
        udp->__DSendRuxBuff(nullptr, reinterpret_cast<sockaddr *>(&d.to), d.bytes.data(),
                            static_cast<int>(d.bytes.size()));
}

void CRuxP2pClient::InternalOnRead(CRuxBuff *b)
{
    std::string key;
    // Caller holds lock_. A message whose key names no channel is ignored; the peer sends the
    // swapped key, which equals this channel's key.
    if (!ReadKey(b->GetHead(), static_cast<size_t>(b->GetLen()), key)) return;
    auto it = channels_.find(key);
    if (it == channels_.end()) return;
    it->second->OnRead(b);
}

void CRuxP2pClient::OnTimer()
{
    for (auto &c : channels_) {
        c.second->CheckP2pRequest();
        c.second->OnTimer();
    }
    // Runs after every CheckP2pRequest, so each channel whose report was just queued is deleted in
    // the same pass.
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->second->Reported() != 0) {
            delete it->second;
            it = channels_.erase(it);
        } else {
            ++it;
        }
    }
}

void CRuxP2pClient::Deliver(const std::vector<Report> &reports)
{
    IRuxP2pSink *sink = sink_.load();
    RuxP2pCallback cb = cb_.load();
    for (const Report &r : reports) {
        sockaddr a;
        memcpy(&a, &r.addr, sizeof(a));
        // Copies give the sink and callback writable char buffers; each report goes to whichever
        // of the two are set.
        std::string local = r.local, peer = r.peer;
        if (sink != nullptr) sink->OnP2pResult(a, r.result, &local[0], &peer[0], r.user);
        if (cb != nullptr) cb(&a, r.result, &local[0], &peer[0], r.user);
    }
}

void CRuxP2pClient::DoThreadWork0()
{
    const uint32_t pass = static_cast<uint32_t>(lib_->Services().p2pPassMs);
    // Starting one pass back makes the first timer pass run at once.
    uint32_t last = GetTimer()->GetTickCount() - pass;
    while (stopped_.load() == 0) {
        CRuxBuff *b = queue_.GetBuff();
        if (b != nullptr) {
            {
                CSubLock g(lock_);
                InternalOnRead(b);
            }
            b->Release();
            Flush();
        } else {
            uint32_t since = GetSpanTime(last);
            // Waits at most the rest of the pass, ending early for a buffer or Stop.
            if (since < pass)
                wake_.WaitUnless([this] { return queue_.GetCount() > 0 || stopped_.load() != 0; }, pass - since);
        }
        if (GetSpanTime(last) >= pass) {
            last = GetTimer()->GetTickCount();
            std::vector<Report> reports;
            {
                CSubLock g(lock_);
                OnTimer();
                reports.swap(reports_);
            }
            Flush();
            Deliver(reports);
        }
    }
    // All channels are deleted when the thread ends, so a restarted client begins with none.
    Clear();
}

}  // namespace RUX2
