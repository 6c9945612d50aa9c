#ifndef RUXLINK2_RENDEZVOUS_P2P_CLIENT_H
#define RUXLINK2_RENDEZVOUS_P2P_CLIENT_H

// The hole-punching client of an engine. Each attempt to reach one peer is a
// channel keyed "own@peer"; on every timer pass a channel registers with both
// rendezvous server addresses until the server introduces the peer, then
// bursts try-connects at the peer's public address (and the ports around it)
// and at its local address. The first confirm connects the channel; the next
// pass reports the peer's address (result 0), or 1 once the channel timed out.
//
// The client sends and receives on the engine's own sockets, so the address it
// reports is the peer as reachable from that very socket. All channel work runs
// on the client's thread under its lock; datagrams and results leave after the
// lock is released.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "linux/rux_thread.h"
#include "runtime/fifo_array.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CRuxBuff;
class CUdp;
class RuxLibrary;
class CRuxP2pClient;

enum P2pState : int { kP2pRegistering = 0, kP2pIntroduced = 1, kP2pReached = 2, kP2pConnected = 3, kP2pFailed = 4 };

// The port sequence a burst guesses around port (host order).
std::vector<uint16_t> GuessPorts(uint16_t port, int low, int high, int rounds);

class CRuxP2pChannel {
public:
    CRuxP2pChannel(CRuxP2pClient *client, const std::string &local, const std::string &peer, long long user,
                   uint64_t timeoutMs);
    virtual ~CRuxP2pChannel() {}

    void CheckP2pRequest();
    void OnRead(CRuxBuff *b);
    void OnTimer();
    sockaddr_in GetRemoteAddr() const { return peerAddr_; }

    const std::string &Key() const { return key_; }
    int State() const { return state_; }
    int Reported() const { return reported_; }

private:
    friend class CRuxP2pClient;
    void TryConnect(const uint8_t *intro);
    void OnP2pUserConnect(CRuxBuff *b);
    void OnP2pConnectOK(CRuxBuff *b);
    void SendHeartbeat();
    void GuessSendTo(const sockaddr_in &a, const uint8_t *msg, int len);
    int BuildToPeer(uint8_t *m, size_t size, int code, int stage);

    CRuxP2pClient *m_pP2pClient;
    std::string key_;
    std::string local_;
    std::string peer_;
    uint64_t timeout_;
    long long user_;
    uint64_t passes_ = 0;
    uint64_t tries_ = 0;
    uint64_t keepalives_ = 0;
    int state_ = kP2pRegistering;
    void OnIntroduction(const uint8_t *p, const sockaddr_in &from);
    void GuessPairs(const sockaddr_in &a, const uint8_t *msg, int len);

    uint8_t intro_[111];
    uint8_t intro2_[111];  // first generation: the introduction from another address
    int32_t portDelta_ = 0;
    sockaddr_in peerAddr_;
    int introReceived_ = 0;
    int reported_ = 0;
};

class CRuxP2pClient : public IThreadCall, public IRuxP2pClient {
public:
    explicit CRuxP2pClient(RuxLibrary *lib);
    virtual ~CRuxP2pClient();

    // IRuxP2pClient
    void SetSink(IRuxP2pSink *sink) override { sink_.store(sink); }
    void SetNatServer(char *host, long port) override;
    void SetTimeOut(unsigned long ms) override { timeout_.store(ms); }
    int ConnectServer(char *localName, char *peerName, long long user) override;
    sockaddr GetLocalAddr() override;
    void Start() override;
    void Stop() override;
    void Clear() override;
    void SetCB(RuxP2pCallback cb) override { cb_.store(cb); }

    // engine side
    void OnRead(CRuxBuff *b);
    void SetUdp(CUdp *udp, const sockaddr *local);
    bool SendRuxBuff(const sockaddr_in &to, const uint8_t *data, int len);
    uint64_t Sent() const { return sent_.load(); }  // datagrams handed to the socket
    void DoThreadWork0() override;

    // for tests: the state of the channel under key, or -1
    int ChannelState(const std::string &key);
    RuxLibrary *Library() const { return lib_; }

    static const size_t kMaxName = 25;

private:
    friend class CRuxP2pChannel;
    struct Report {
        sockaddr_in addr;
        int result;
        std::string local, peer;
        long long user;
    };
    void InternalOnRead(CRuxBuff *b);
    void OnTimer();
    void Deliver(const std::vector<Report> &reports);
    void Flush();
    void ServerAddrs(sockaddr_in &a, sockaddr_in &b);

    RuxLibrary *lib_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<IRuxP2pSink *> sink_{nullptr};
    std::atomic<RuxP2pCallback> cb_{nullptr};
    std::atomic<unsigned long> timeout_;
    std::atomic<int> stopped_{1};
    CRuxInterEvent wake_;
    CFifoArray queue_;
    CCustCallThread<CRuxP2pClient> thread_;
    CLockBase lock_;
    std::map<std::string, CRuxP2pChannel *> channels_;  // guarded by lock_
    std::vector<Report> reports_;                       // guarded by lock_
    struct Datagram {
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    std::vector<Datagram> outbox_;  // guarded by lock_
    CUdp *udp_ = nullptr;           // guarded by lock_
    sockaddr_in local_;             // guarded by lock_
    sockaddr_in server1_;           // guarded by lock_
    sockaddr_in server2_;
    std::string serverHost_;
    long serverPort_ = 0;
};

}  // namespace RUX2

#endif
