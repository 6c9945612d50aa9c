/*
 * Pairs rendezvous registrations by key. OnRead accepts only registration and broken messages,
 * changes the job table under lock_, and sends the collected Out entries after the lock is
 * released. A registration records or refreshes the client's local address and its public address
 * per receiving socket, and is acknowledged with a one-byte '1'. Once the swapped key is
 * registered too, each side gets introductions naming the other. TryDoP2pWork removes jobs whose
 * creation or last pairing is kExpireMs old, and a broken message removes its job at once.
 */
#include "rendezvous_server.h"

#include <arpa/inet.h>
#include <string.h>

#include "linux/rux_clock.h"
#include "rendezvous_msg.h"
#include "runtime/rux_buff.h"
#include "runtime/rux_library.h"
#include "udp/udp_set.h"

namespace RUX2 {

// True for a pub2 that no registration on the second socket has filled yet.
static bool ZeroAddr(const sockaddr_in &a) { return a.sin_addr.s_addr == 0 && a.sin_port == 0; }

// Dotted text up to, not including, its last '.'.
static std::string Subnet(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    std::string s(ip);
    size_t dot = s.rfind('.');
    return dot == std::string::npos ? s : s.substr(0, dot);
}

void CRendezvousServer::OnRead(CRuxBuff *b, CUdp *udp)
{
    uint8_t *p = b->GetHead();
    size_t n = static_cast<size_t>(b->GetLen());
    if (n < kRvMinLen) return;
    int code = RvCode(p);
    if (code != kRvRegister && code != kRvBroken) return;
    PutAddr(p + kRvSourceAt, b->FromAddr(), 16);
    std::vector<Out> out;
    {
        CSubLock g(lock_);
        if (code == kRvRegister) {
            OnConnectS(b, out);
        } else {
            OnBroken(b);
        }
    }
    for (Out &o : out) {
        if (ZeroAddr(o.to)) continue;  // a side the other socket never saw
        udp->__DSendRuxBuff(o.sock, reinterpret_cast<sockaddr *>(&o.to), o.bytes.data(),
                            static_cast<int>(o.bytes.size()));
    }
}

void CRendezvousServer::OnConnectS(CRuxBuff *b, std::vector<Out> &out)
{
    const uint8_t *p = b->GetHead();
    size_t n = static_cast<size_t>(b->GetLen());
    std::string key, text;
    // Short registrations and keys or texts that overflow their fields are refused.
    if (n < kRvRegisterLen || !ReadKey(p, n, key) ||
        !ReadText(p + kRvBodyAt, kRvLocalAt - kRvBodyAt, kRvTextField, text)) {
        ++refused_;
        return;
    }
    auto it = jobs_.find(key);
    if (it != jobs_.end()) {
        P2pJobItem &j = it->second;
        j.local = GetAddr(p + kRvLocalAt);
        // The job's first socket maps to pub1 and any other receiving socket to pub2; the text is
        // kept from the first registration only.
        if (b->recvSock == j.socket) {
            j.pub1 = b->FromAddr();
        } else {
            j.pub2 = b->FromAddr();
        }
    } else {
        // New keys beyond maxRendezvous are refused, while known keys keep updating.
        if (static_cast<int>(jobs_.size()) >= lib_->Limits().maxRendezvous) {
            ++refused_;
            return;
        }
        P2pJobItem j;
        j.key = key;
        j.text = text;
        memset(&j.pub1, 0, sizeof(j.pub1));
        memset(&j.pub2, 0, sizeof(j.pub2));
        j.local = GetAddr(p + kRvLocalAt);
        j.pub1 = b->FromAddr();
        j.lastPair = GetTimer()->GetTickCount();
        j.socket = b->recvSock;
        it = jobs_.emplace(key, j).first;
        lib_->Log("new client sid:%s-W:%s-L:%s\r\n", key.c_str(), GetIpInfo(j.pub1).c_str(),
                  GetIpInfo(j.local).c_str());
    }
    // Every accepted registration is acknowledged, ahead of any introduction.
    out.push_back(Out{b->recvSock, b->FromAddr(), std::vector<uint8_t>{'1'}});
    // A key without '@' names no peer: it never pairs, not even with an empty key.
    std::string peerKey = GetP2pKey(key);
    if (peerKey.empty()) return;
    auto peer = jobs_.find(peerKey);
    if (peer == jobs_.end()) return;
    P2pJobItem &a = it->second;
    P2pJobItem &c = peer->second;
    // Each later registration of either side re-sends both introductions and renews lastPair,
    // which keeps both jobs from expiring.
    a.paired = c.paired = 1;
    TryConnectAB(a, c, out);
    TryConnectAB(c, a, out);
    a.lastPair = c.lastPair = GetTimer()->GetTickCount();
}

void CRendezvousServer::TryConnectAB(const P2pJobItem &a, const P2pJobItem &b, std::vector<Out> &out)
{
    uint8_t m[kRvIntroduceLen];
    if (BuildRendezvous(m, sizeof(m), sizeof(m), kRouteFromServer, kRvIntroduce, a.key) < 0) return;
    PutAddr(m + kRvPeerPublicAt, b.pub1, 0);
    PutAddr(m + kRvPeerLocalAt, b.local, 0);
    // Same network means equal first public IPs and local addresses that agree in their first
    // three octets.
    if (a.pub1.sin_addr.s_addr == b.pub1.sin_addr.s_addr && Subnet(a.local) == Subnet(b.local)) m[kRvSameNetAt] = 1;
    SealRendezvous(m, sizeof(m), lib_->Layout());
    // Sent from A's own first socket to A's first public address, naming B's first public address.
    out.push_back(Out{a.socket, a.pub1, std::vector<uint8_t>(m, m + sizeof(m))});
    // The same again, naming the peer's second public address, to the second of A's.
    PutAddr(m + kRvPeerPublicAt, b.pub2, 0);
    out.push_back(Out{a.socket, a.pub2, std::vector<uint8_t>(m, m + sizeof(m))});
}

void CRendezvousServer::OnBroken(CRuxBuff *b)
{
    std::string key;
    if (!ReadKey(b->GetHead(), static_cast<size_t>(b->GetLen()), key)) return;
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return;
    lib_->Log("Remove key %s\r\n", key.c_str());
    jobs_.erase(it);
}

void CRendezvousServer::TryDoP2pWork()
{
    CSubLock g(lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        // timedOut latches, and the job is removed in the same pass.
        if (GetSpanTime(it->second.lastPair) >= kExpireMs) it->second.timedOut = 1;
        if (it->second.timedOut != 0) {
            lib_->Log("Remove time out %s\r\n", it->first.c_str());
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

void CRendezvousServer::ClearJobs()
{
    CSubLock g(lock_);
    jobs_.clear();
}

int CRendezvousServer::Count()
{
    CSubLock g(lock_);
    return static_cast<int>(jobs_.size());
}

bool CRendezvousServer::Find(const std::string &key, P2pJobItem &out)
{
    CSubLock g(lock_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return false;
    out = it->second;
    return true;
}

}  // namespace RUX2
