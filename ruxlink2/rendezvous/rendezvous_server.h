#ifndef RUXLINK2_RENDEZVOUS_RENDEZVOUS_SERVER_H
#define RUXLINK2_RENDEZVOUS_RENDEZVOUS_SERVER_H

// The rendezvous server every engine runs: hole-punching clients register
// under "own@peer"; once both keys of a pair are registered, each side is
// told the other's public and local addresses (one introduction per public
// address the server saw it on). Registrations expire 5 s after their
// creation or last pairing. The table is capped; messages whose key or text
// overflow their fields are refused.

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "linux/rux_lock.h"

namespace RUX2 {

class CRuxBuff;
class CSubUdp;
class CUdp;
class RuxLibrary;

struct P2pJobItem {
    std::string key;
    std::string text;   // kept, not used
    sockaddr_in pub1;   // seen on the socket of the first registration
    sockaddr_in pub2;   // seen on any other socket
    sockaddr_in local;  // as the client reports it
    int timedOut = 0;
    uint32_t lastPair = 0;
    int paired = 0;
    CSubUdp *socket = nullptr;
};

class CRendezvousServer {
public:
    explicit CRendezvousServer(RuxLibrary *lib) : lib_(lib), lock_(1) {}

    // A rendezvous message addressed to the server (route 0).
    void OnRead(CRuxBuff *b, CUdp *udp);
    // Expiry pass (engine upkeep).
    void TryDoP2pWork();
    void ClearJobs();
    int Count();
    bool Find(const std::string &key, P2pJobItem &out);
    uint64_t Refused() const { return refused_; }

    static const uint32_t kExpireMs = 5000;

private:
    struct Out {
        CSubUdp *sock;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    void OnConnectS(CRuxBuff *b, std::vector<Out> &out);
    void OnBroken(CRuxBuff *b);
    void TryConnectAB(const P2pJobItem &a, const P2pJobItem &b, std::vector<Out> &out);

    RuxLibrary *lib_;
    CLockBase lock_;
    std::map<std::string, P2pJobItem> jobs_;
    uint64_t refused_ = 0;  // guarded by lock_
};

}  // namespace RUX2

#endif
