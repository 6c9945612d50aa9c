#ifndef ZENTOA_RAI_TASK_H
#define ZENTOA_RAI_TASK_H

// Everything known about where one device can be reached, kept fresh by
// three kinds of retrieval, each on a short-lived thread of its own: its
// cloud server (the gateway, else every listed cloud server), its bubble
// address (a LAN search, else a relay query to its cloud server) and its RUX
// and TCP ports on the LAN (a SOUP Discover broadcast). Addresses and ports
// are network order. Fields are guarded by the shared state's lock; waits
// wake on its condition variable.

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentoa {

// What the tasks share with the service: settings, the lock of every task's
// fields and the stop that ends every wait.
struct RaiShared {
    uint32_t gwIPv4 = 0;  // network order; 0: no gateway
    uint16_t gwPort = 0;  // network order
    uint16_t svrListPort = 0;
    uint16_t relayQueryPort = 50102;  // host order
    uint16_t bubblePort = 9013;
    uint16_t discoverPort = 9014;
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;  // guarded by lock
    int stopFd = -1;        // readable once stopping: ends socket waits
};

class RAITask {
public:
    RAITask(const char *id, RaiShared *shared);
    ~RAITask();  // joins the retrieval threads (the stop must be raised first)
    RAITask(const RAITask &) = delete;
    RAITask &operator=(const RAITask &) = delete;

    int SetOvixSvrList(const std::vector<std::string> &list, uint16_t port);
    int Break();
    int RetrieveAddr();  // starts whichever retrievals are due; under the service's tasks lock

    // The waiting answers; none holds a lock while it waits.
    int GetOvixAddr(uint32_t *ipv4, uint16_t *port);
    int GetBubbleAddr(uint32_t *ipv4, uint16_t *port);
    int GetP2PLocalTcpAddr(uint32_t *ipv4, uint16_t *port);
    int GetP2PLocalRuxAddr(uint32_t *ipv4, uint16_t *port);

private:
    void retrieveOvix();
    void retrieveBubble();
    void retrieveP2P();
    int fromGateway(int fd);
    int fromAllServers(int fd);
    void uploadInfo(int fd);
    int bubbleFromLocal();
    int bubbleFromRelay();
    int p2pFromLocal();
    void ended(bool *running);
    int localAddr(uint32_t *ipv4, uint16_t *port, bool tcp);

    char deviceId_[32];
    RaiShared *s_;
    // Guarded by s_->lock.
    bool broken_ = false;
    std::vector<std::string> svrList_;
    uint16_t svrListPort_ = 0;
    long lastAsked_ = -1;  // when a caller last asked, for the broadcasts' rest
    long lastOvixStart_ = -1, lastBubbleStart_ = -1, lastRelayQuery_ = -1, lastP2PStart_ = -1;
    bool ovixWanted_ = false, bubbleWanted_ = false, ovixDone_ = false, invalidId_ = false;
    uint32_t ovixIPv4_ = 0;
    bool bubbleDone_ = false;
    uint32_t lanBubbleIPv4_ = 0, relayBubbleIPv4_ = 0;
    uint16_t lanBubblePort_ = 0, relayBubblePort_ = 0;
    bool p2pDone_ = false;
    uint32_t lanIPv4_ = 0;
    uint16_t lanRuxPort_ = 0, lanTcpPort_ = 0;
    bool ovixRunning_ = false, bubbleRunning_ = false, p2pRunning_ = false;
    std::thread ovixThread_, bubbleThread_, p2pThread_;
};

}  // namespace zentoa

#endif
